// The records of the skills catalogue.
#pragma once

#include <string>
#include <vector>

namespace quarn::skills {

/// A file of a skill that its SKILL.md points to, pasted into the prompt with the skill
/// (AutoLoad) or fetched on demand with the skill_ref tool.
struct SkillReference {
  /// As written in the skill file (for a reference added on request, the cleaned request).
  std::string Path{};
  /// Where it is read from: on disk the cleaned join of the skill directory and Path, in a
  /// file tree the slash join of the skill's directory in the tree and the cleaned Path.
  std::string FullPath{};
  std::string Label{};
  bool AutoLoad = false;
  /// The content has been read and is served from Content from now on.
  bool Loaded = false;
  std::string Content{};

  friend bool operator==(const SkillReference&, const SkillReference&) = default;
};

/// One skill: a directory holding SKILL.md (or skill.md) and perhaps reference files.
struct Skill {
  /// The directory's name, never taken from the file.
  std::string Name{};
  /// The instruction file that was read.
  std::string Path{};
  std::string Dir{};
  std::string Description{};
  /// The whole instruction file, front matter included.
  std::string Content{};
  /// "builtin", "global", "project", or the label given to LoadFS ("expert").
  std::string Source{};
  /// In order of appearance, then those added on request.
  std::vector<SkillReference> References{};
};

/// The description shown in the skills list: the `description:` field of a front-matter
/// block when there is one; otherwise the first non-blank line (after the front matter),
/// without leading "#" marks and blanks when it is a heading. "(no description)" when the
/// file has no such line.
std::string extractDescription(std::string_view content);

}  // namespace quarn::skills
