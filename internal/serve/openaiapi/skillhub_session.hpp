// What the skill-hub routes need of the API server: the skill-hub settings in effect, the work
// directory an action applies to, and the active skills of a live session, changed under the
// session's lock and followed by a rebuild of its prompt context.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {

struct SkillHubRuntimeInfo {
  std::string GlobalSkillsDir;
  std::string DefaultWorkDir;
  std::string DefaultMarket;
  std::string DefaultScope;
  std::vector<std::string> OfficialHandles;
};

struct SkillHubSessionState {
  std::string SessionID{};
  std::string WorkDir{};
  /// Sorted; unset when no live session was consulted (written as null).
  std::optional<std::vector<std::string>> ActiveSkills{};
};
void to_json(ordered_json& j, const SkillHubSessionState& s);

}  // namespace quarn::serve::openaiapi
