/*
 * Finds a one-line description for a skill in its markdown text. extractDescription walks the
 * lines as a small state machine: it prefers the description in a leading front-matter block and
 * otherwise takes the first non-blank line of the body, without its heading marks. The helpers
 * work on views into the text, so the text must outlive the call.
 */
#include <string>
#include <vector>

#include "internal/skills/skill.hpp"
#include "internal/skills/text.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skills {
namespace {

bool IsFence(std::string_view line) { return TrimSpace(line) == "---"; }

// Strips one pair of matching quotes and leaves escapes inside as they are. The size check keeps a
// lone quote character from counting as both ends of a pair.
std::string_view Unquote(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

// The `description:` value of a front-matter block (its lines between the fences). Block
// scalars ("|", ">") and plain values continued on indented lines are joined with blanks.
std::string FrontMatterDescription(const std::vector<std::string_view>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Matches only at the start of the untrimmed line, so an indented key of the same name inside
    // another mapping is passed over.
    if (!line.starts_with("description:")) continue;
    std::string_view value = TrimSpace(line.substr(std::string_view("description:").size()));
    // The rest of a block scalar's header line, such as "|" or ">-", is not text, so the value
    // starts empty. "description: >" followed by "  Reads" and "  files." gives "Reads files.".
    const bool block = !value.empty() && (value[0] == '|' || value[0] == '>');
    std::string out = block ? "" : std::string(Unquote(value));
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      std::string_view next = lines[j];
      // An empty line or one without indentation ends the value; the latter is normally the next
      // key.
      if (next.empty() || (next[0] != ' ' && next[0] != '\t')) break;
      if (!out.empty()) out += ' ';
      out += TrimSpace(next);
    }
    return std::string(TrimSpace(out));
  }
  return "";
}

std::string FromLine(std::string_view line) {
  if (line.starts_with("#")) {
    // Skips hash signs and blanks together, so "## My skill" gives "My skill".
    const std::size_t start = line.find_first_not_of("# ");
    return start == std::string_view::npos ? "" : std::string(line.substr(start));
  }
  return std::string(line);
}

}  // namespace

std::string extractDescription(std::string_view content) {
  enum class State { kStart, kFrontMatter, kBody } state = State::kStart;
  std::vector<std::string_view> front_matter;
  std::string result;
  bool found = false;
  ForEachLine(content, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    switch (state) {
      case State::kStart:
        if (line.empty()) return true;
        if (IsFence(line)) {
          state = State::kFrontMatter;
          return true;
        }
        result = FromLine(line);
        found = true;
        return false;
      case State::kFrontMatter:
        if (!IsFence(line)) {
          // Kept untrimmed, because FrontMatterDescription needs the indentation to tell
          // continuation lines from keys.
          front_matter.push_back(raw);
          return true;
        }
        result = FrontMatterDescription(front_matter);
        if (!result.empty()) {
          found = true;
          return false;
        }
        // A closed block without a usable description is dropped, and the search goes on with the
        // text after it.
        state = State::kBody;
        return true;
      case State::kBody:
        if (line.empty()) return true;
        result = FromLine(line);
        found = true;
        return false;
    }
    return false;
  });
  // An unclosed fence is not front matter after all: its lines are the body.
  if (!found && state == State::kFrontMatter) {
    // The opening fence was never stored, so it cannot become the description itself. If these
    // lines are all blank, the placeholder below is returned.
    for (std::string_view raw : front_matter) {
      std::string_view line = TrimSpace(raw);
      if (!line.empty()) return FromLine(line);
    }
  }
  return found ? result : "(no description)";
}

}  // namespace quarn::skills
