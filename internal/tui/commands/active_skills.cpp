/*
 * Keeps the session's active skills and the extra context built from them: features put their
 * skills into the map, and rebuildExtraContext must run afterwards for the text to follow.
 */
#include "internal/tui/commands/active_skills.hpp"

namespace quarn::tui::commands {

namespace {

constexpr std::string_view kWorkflowSkill = "workflow-javascript";
constexpr std::string_view kBrowserSkill = "kwib-browser";

bool knownAndEnabled(const skills::Manager& mgr, std::string_view name) {
  return !mgr.IsSkillDisabled(name) && mgr.Get(name).has_value();
}

}  // namespace

void rebuildExtraContext(activeSkillState& state) {
  // Built from the base each time, so repeated calls don't add a text twice.
  state.extraContext = state.baseExtraContext;
  for (const auto& [name, text] : state.activeSkills) state.extraContext += text;
}

void markBuiltinActiveSkills(activeSkillState& state) {
  if (!state.skillsMgr) return;
  skills::Manager& mgr = *state.skillsMgr;
  if (state.workflows && knownAndEnabled(mgr, kWorkflowSkill)) {
    state.activeSkills[std::string(kWorkflowSkill)] = "";
  }
  if (state.browserEnabled && knownAndEnabled(mgr, kBrowserSkill)) {
    // Overwrites an earlier entry, so the text follows the current manager and the in-base flag.
    state.activeSkills[std::string(kBrowserSkill)] =
        state.browserSkillInBase ? "" : mgr.BuildSkillContext(kBrowserSkill);
  }
}

bool featureLockedSkill(const activeSkillState& state, std::string_view name) {
  return (state.workflows && name == kWorkflowSkill) ||
         (state.browserEnabled && name == kBrowserSkill);
}

}  // namespace quarn::tui::commands
