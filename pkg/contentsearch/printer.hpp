// The records of a content search: per file, the selected lines with their matches and
// context lines, and two counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn::contentsearch {

/// One match inside a reported line: byte offsets into the line, `End` exclusive.
struct Submatch {
  int64_t Start = 0;
  int64_t End = 0;
  std::string Text;
  bool operator==(const Submatch&) const = default;
};

/// One reported line, without its line terminator.
struct SearchMatch {
  std::string Line;
  int64_t LineNum = 0;  // from 1
  bool IsContext = false;
  std::vector<Submatch> Submatches;  // empty for context lines and inverted searches
  bool operator==(const SearchMatch&) const = default;
};

struct FileStats {
  int64_t SearchedLines = 0;
  int64_t Matches = 0;  // lines selected
  bool operator==(const FileStats&) const = default;
};

/// The outcome for one file (or one zip entry, whose path is "archive//entry").
struct FileResult {
  std::string Path;
  std::vector<SearchMatch> Matches;  // in increasing line order
  FileStats Stats;
  std::chrono::nanoseconds Elapsed{0};
};

void to_json(ordered_json& j, const Submatch& m);
void to_json(ordered_json& j, const SearchMatch& m);
void to_json(ordered_json& j, const FileStats& s);
void to_json(ordered_json& j, const FileResult& r);

}  // namespace quarn::contentsearch
