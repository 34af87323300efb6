// The session's active skills and the extra context built from them.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "internal/skills/manager.hpp"

namespace quarn::tui::commands {

/// Owned by the UI and touched only on its update loop.
struct activeSkillState {
  std::shared_ptr<skills::Manager> skillsMgr;  // may be null
  /// Skill name to its context text; an empty text marks a skill whose text is already in
  /// the base context. Name order keeps the built context stable.
  std::map<std::string, std::string> activeSkills;
  std::string baseExtraContext;
  std::string extraContext;  // always baseExtraContext followed by the active texts
  bool workflows = false;
  bool browserEnabled = false;
  bool browserSkillInBase = false;
  /// The browser skill's text built when the browser was switched on, or the one in the base.
  std::string browserSkillContext;
};

/// extraContext = baseExtraContext followed by every active text, in name order.
void rebuildExtraContext(activeSkillState& state);

/// Adds the skills that a switched-on feature brings ("workflow-javascript" with the
/// workflow tools, "kwib-browser" with the browser) when they are known and enabled. Adds
/// only; does not rebuild the extra context.
void markBuiltinActiveSkills(activeSkillState& state);

/// The skills the manager may not toggle: those tied to a switched-on feature.
bool featureLockedSkill(const activeSkillState& state, std::string_view name);

}  // namespace quarn::tui::commands
