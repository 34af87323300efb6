// What the skill_ref tool does: load one reference file of a skill for the model.
#pragma once

#include <string>
#include <string_view>

#include "internal/skills/manager.hpp"
#include "internal/util/json.hpp"

namespace quarn::skills {

inline constexpr std::string_view kSkillRefName = "skill_ref";
inline constexpr std::string_view kSkillRefDescription =
    "Load a reference file from an active skill. Use this to access on-demand knowledge from "
    "skills that have reference files (e.g. references/audio.md).";
inline constexpr std::string_view kSkillRefSnippet = "Load reference files from skills";

/// The tool's JSON schema: an object with the required strings `skill` and `ref`.
const ordered_json& SkillRefParameters();

/// Runs one call with the arguments object of the model. Returns the reference's content, or
/// the error to report: "no skills manager available" (null `manager`), "missing required
/// parameter: skill" / "... ref", "skill '<name>' not found", or "reference '<ref>' not found
/// in skill '<name>'. Available references:\n" with one "  - <path> (<state>): <label>\n"
/// line per reference. Safe from any thread.
[[nodiscard]] Result<std::string> ExecuteSkillRef(Manager* manager, const ordered_json& args);

}  // namespace quarn::skills
