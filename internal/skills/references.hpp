// Reference files of a skill: how SKILL.md names them, and how their paths are kept inside
// the skill directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skills/skill.hpp"

namespace quarn::skills {

/// The marker that makes a heading reference load with its skill ("loaded").
inline constexpr std::string_view kAutoLoadMarker = "[已加载]";

/// The references named in a skill file, in order of appearance, each target once. Two forms
/// count: a "###" heading with the target in parentheses (loaded with the skill when the line
/// carries kAutoLoadMarker) and a "-" list item linking to the target. Only ".md" and ".txt"
/// targets that stay inside the skill directory are kept. `in_tree` says whether `dir` is a
/// directory inside a file tree (slash paths) rather than on disk. Never fails.
std::vector<SkillReference> parseReferences(std::string_view content, std::string_view dir,
                                            bool in_tree);

/// Where the reference `path` of a skill in `dir` is read from, or nothing when the path is
/// absolute or leaves the directory (lexically; links are checked when the file is read).
std::optional<std::string> skillReferencePath(std::string_view dir, std::string_view path,
                                              bool in_tree);

}  // namespace quarn::skills
