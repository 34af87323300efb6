/*
 * Edits the memory text as plain strings: each operation finds a section as byte offsets, then
 * builds a new string from the pieces around the change. Find supplies those offsets to reading,
 * adding, replacing and deleting alike, so they agree on where a body begins and ends. The offsets
 * index the caller's view and hold only for that exact text. A refused edit returns an Error and
 * no text.
 */
#include "internal/memory/sections.hpp"

#include <optional>
#include <vector>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::memory {
namespace {

std::string_view TrimTrailingNewlines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

// Trims before looking for the dash, so "  - w  " and "w" compare equal. Space after the dash is
// not trimmed again: "-  w" gives " w".
std::string_view WithoutDash(std::string_view text) {
  text = TrimSpace(text);
  if (text.starts_with("- ")) text.remove_prefix(2);
  return text;
}

struct Span {
  std::size_t heading = 0;
  bool has_line_end = false;  // a newline follows the heading
  std::size_t body_start = 0;
  std::size_t body_end = 0;
  bool has_next = false;  // another "## " heading ends the body
};

// Offsets for "## A\n- a\n\n## B\n" and "A": heading 0, body_start 5, body_end 9, so the body is
// "- a\n" and the blank line's newline belongs to what follows.
std::optional<Span> Find(std::string_view content, std::string_view section) {
  const std::string heading = "## " + std::string(section);
  const std::size_t at = content.find(heading);
  if (at == std::string_view::npos) return std::nullopt;
  Span span{.heading = at};
  const std::size_t line_end = content.find('\n', at);
  if (line_end == std::string_view::npos) {
    span.body_start = span.body_end = content.size();
    return span;
  }
  span.has_line_end = true;
  span.body_start = line_end + 1;
  const std::size_t next = content.find("\n## ", span.body_start);
  span.has_next = next != std::string_view::npos;
  span.body_end = span.has_next ? next : content.size();
  return span;
}

}  // namespace

std::string extractSection(std::string_view content, std::string_view section) {
  auto span = Find(content, section);
  if (!span) return "";
  return std::string(
      TrimSpace(content.substr(span->body_start, span->body_end - span->body_start)));
}

std::string AddEntry(std::string_view content, std::string_view section, std::string_view text) {
  std::string entry(TrimSpace(text));
  if (!entry.starts_with("- ")) entry.insert(0, "- ");
  auto span = Find(content, section);
  if (!span) {
    return std::string(TrimTrailingNewlines(content)) + "\n\n## " + std::string(section) + "\n\n" +
           entry + "\n";
  }
  // Two newlines finish the heading line and leave a blank line: "## A" plus "x" gives "## A\n\n-
  // x\n".
  if (!span->has_line_end) return std::string(content) + "\n\n" + entry + "\n";
  if (!span->has_next) return std::string(TrimTrailingNewlines(content)) + "\n" + entry + "\n";
  // Before the newline that precedes the next heading, so the blank line in front of the
  // next heading stays where it is; on a line of its own even when the last line is not empty.
  std::string_view before = content.substr(0, span->body_end);
  std::string out(before);
  // With a blank line before the next heading, `before` already ends in the last entry's newline.
  // Without one it ends in "- a", and the entry would be glued to it.
  if (!before.ends_with('\n')) out += '\n';
  out += entry;
  out += '\n';
  out += content.substr(span->body_end);
  return out;
}

Result<std::string> ReplaceInSection(std::string_view content, std::string_view section,
                                     std::string_view old_text, std::string_view new_text) {
  if (content.empty()) return Fail("no memory file to update");
  // An empty result covers both a missing heading and a blank body, so Find below is certain to
  // return a span.
  if (extractSection(content, section).empty()) {
    return Fail(Sprintf("section '%s' not found", section));
  }
  if (extractSection(content, section).find(old_text) == std::string::npos) {
    return Fail(Sprintf("text not found in section '%s'", section));
  }
  // The check above searched a trimmed copy; the edit needs an offset into the raw body, which
  // counts from body_start.
  auto span = Find(content, section);
  std::string_view body = content.substr(span->body_start, span->body_end - span->body_start);
  const std::size_t at = body.find(old_text);
  if (at == std::string_view::npos) return Fail(Sprintf("text not found in section '%s'", section));
  std::string out(content.substr(0, span->body_start + at));
  out += new_text;
  out += content.substr(span->body_start + at + old_text.size());
  return out;
}

Result<std::string> DeleteEntry(std::string_view content, std::string_view section,
                                std::string_view entry) {
  if (content.empty()) return Fail("no memory file to delete from");
  auto span = Find(content, section);
  if (!span) return Fail(Sprintf("entry not found in section '%s'", section));
  std::string_view body = content.substr(span->body_start, span->body_end - span->body_start);
  const std::string_view wanted = WithoutDash(entry);
  std::vector<std::string_view> lines;
  bool removed = false;
  // Splitting keeps the empty piece after a final newline, so joining restores the body exactly.
  // "- a\n- b\n" gives "- a", "- b" and ""; without "- b" it joins to "- a\n".
  for (std::size_t pos = 0;;) {
    const std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos);
    // Once `removed` is set, later equal lines are kept, so one call removes one duplicate.
    if (!removed && WithoutDash(line) == wanted) {
      removed = true;
    } else {
      lines.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!removed) return Fail(Sprintf("entry not found in section '%s'", section));
  std::string out(content.substr(0, span->body_start));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += content.substr(span->body_end);
  return out;
}

}  // namespace quarn::memory
