// The workflow-javascript skill that a project gets when workflows are on: SKILL.md and nine
// reference pages, created only when missing and never overwritten.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::workflow {

struct EnsuredSkill {
  std::string Path;
  bool Created = false;
};

/// Creates `<root>/.skills/workflow-javascript/SKILL.md` (unless it or `skill.md` exists)
/// and every missing reference page; returns the skill file's path and whether it was
/// created now. "project root is required"; file system errors unchanged.
Result<EnsuredSkill> EnsureProjectSkill(const std::string& project_root);

/// Creates the reference pages missing under `skill_dir`.
Status ensureReferenceFiles(const std::string& skill_dir);

/// The skill text and the reference pages by relative path, as the program carries them.
std::string_view SkillText();
const std::map<std::string, std::string_view>& ReferenceTexts();

}  // namespace quarn::workflow
