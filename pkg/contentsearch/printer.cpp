/*
 * Converts the records of a search to JSON objects with a fixed key order; a file's object is
 * built through the overloads for the matches, submatches and counts nested in it.
 */
#include "pkg/contentsearch/printer.hpp"

namespace quarn::contentsearch {

void to_json(ordered_json& j, const Submatch& m) {
  j = ordered_json{{"start", m.Start}, {"end", m.End}, {"text", m.Text}};
}

void to_json(ordered_json& j, const SearchMatch& m) {
  j = ordered_json{{"line", m.Line},
                   {"line_number", m.LineNum},
                   {"is_context", m.IsContext},
                   {"submatches", m.Submatches}};
}

void to_json(ordered_json& j, const FileStats& s) {
  j = ordered_json{{"searched_lines", s.SearchedLines}, {"matches", s.Matches}};
}

void to_json(ordered_json& j, const FileResult& r) {
  // The elapsed time is written as a bare number of nanoseconds.
  j = ordered_json{{"path", r.Path},
                   {"matches", r.Matches},
                   {"stats", r.Stats},
                   {"elapsed", r.Elapsed.count()}};
}

}  // namespace quarn::contentsearch
