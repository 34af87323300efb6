/*
 * Turns the text of a skill file into reference records and confines their targets to the skill's
 * directory. parseReferences picks one of two line parsers by how the line starts, then filters by
 * extension, repetition and path before it adds a record. The path check works on text alone and
 * opens nothing, so symbolic links must be checked when the file is read.
 */
#include "internal/skills/references.hpp"

#include <set>

#include "internal/skills/text.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skills {
namespace {

bool HasReferenceExtension(std::string_view target) {
  return target.ends_with(".md") || target.ends_with(".txt");
}

struct Parsed {
  std::string target;
  std::string label;
  bool auto_load = false;
};

// Uses the first "(" and the first ")" of the line. "### 1. API guide (references/api.md)" gives
// that target and the label "API guide"; in "### (only.md)" nothing precedes the parenthesis, so
// the label is the whole "(only.md)".
std::optional<Parsed> ParseHeading(std::string_view line) {
  const std::size_t open = line.find('(');
  const std::size_t close = line.find(')');
  if (open == std::string_view::npos || close == std::string_view::npos || open == 0 ||
      open >= close) {
    return std::nullopt;
  }
  Parsed out;
  out.target = std::string(line.substr(open + 1, close - open - 1));
  std::string_view text = line.substr(line.find_first_not_of('#') == std::string_view::npos
                                          ? line.size()
                                          : line.find_first_not_of('#'));
  text = TrimSpace(text);
  const std::size_t paren = text.find('(');
  if (paren != std::string_view::npos && paren > 0) {
    std::string_view label = TrimSpace(text.substr(0, paren));
    // Drops a leading number such as "1. ". A label made of digits, dots and spaces alone becomes
    // empty.
    const std::size_t start = label.find_first_not_of("0123456789. ");
    out.label = start == std::string_view::npos ? "" : std::string(label.substr(start));
  } else {
    out.label = std::string(text);
  }
  out.auto_load = line.find(kAutoLoadMarker) != std::string_view::npos;
  return out;
}

std::optional<Parsed> ParseListLink(std::string_view line) {
  const std::size_t arrow = line.find("](");
  if (arrow == std::string_view::npos || arrow == 0) return std::nullopt;
  std::string_view rest = line.substr(arrow + 2);
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  Parsed out;
  out.target = std::string(rest.substr(0, close));
  const std::size_t bracket = line.find('[');
  // In "-](odd.md) [x" the bracket comes after the arrow; without this test the length would wrap
  // around below zero. The label stays empty instead.
  if (bracket < arrow) out.label = std::string(line.substr(bracket + 1, arrow - bracket - 1));
  return out;
}

}  // namespace

std::optional<std::string> skillReferencePath(std::string_view dir, std::string_view path,
                                              bool in_tree) {
  if (in_tree) {
    const std::string clean = CleanPath(path);
    if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/")) {
      return std::nullopt;
    }
    return JoinPath(dir, clean);
  }
  if (path.starts_with("/")) return std::nullopt;
  const std::string clean_dir = CleanPath(dir);
  std::string full = CleanPath(JoinPath(clean_dir, path));
  // For `/s/x` and `../y/r.md` the joined path is `/s/y/r.md`, which is `../y/r.md` relative to
  // the directory, so it is refused.
  auto rel = Rel(clean_dir, full);
  if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
    return std::nullopt;
  }
  return full;
}

std::vector<SkillReference> parseReferences(std::string_view content, std::string_view dir,
                                            bool in_tree) {
  std::vector<SkillReference> refs;
  std::set<std::string, std::less<>> seen;
  ForEachLine(content, [&](std::string_view raw) {
    std::string_view line = TrimSpace(raw);
    std::optional<Parsed> parsed;
    if (line.starts_with("###")) {
      parsed = ParseHeading(line);
    } else if (line.starts_with("-") && line.find('[') != std::string_view::npos &&
               line.find("](") != std::string_view::npos) {
      parsed = ParseListLink(line);
    }
    // Targets are compared as written, so `a.md` and `./a.md` count as two references.
    if (!parsed || !HasReferenceExtension(parsed->target) || seen.contains(parsed->target)) {
      return true;
    }
    auto full = skillReferencePath(dir, parsed->target, in_tree);
    if (!full) return true;
    seen.insert(parsed->target);
    refs.push_back(SkillReference{.Path = parsed->target,
                                  .FullPath = std::move(*full),
                                  .Label = std::move(parsed->label),
                                  .AutoLoad = parsed->auto_load});
    return true;
  });
  return refs;
}

}  // namespace quarn::skills
