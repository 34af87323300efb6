// /skill and skill activation.
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/renderutil/sanitize.hpp"

namespace quarn::tui::commands {

// Each check returns with one message before the active set changes, so a failed or repeated
// activation neither rebuilds the context nor resets the agent.
void activateSkill(Host& host, const std::string& name) {
  const i18n::Translator& tr = host.translator();
  activeSkillState& state = host.skills();
  if (!state.skillsMgr) {
    host.addCommandOutput(true, tr.Text("skills.unavailable"));
    return;
  }
  std::optional<skills::Skill> skill;
  // A disabled skill is not looked up, so it gets the same answer as an unknown name.
  if (!state.skillsMgr->IsSkillDisabled(name)) skill = state.skillsMgr->Get(name);
  if (!skill) {
    host.addCommandOutput(true, tr.Text("skills.not_found", name));
    return;
  }
  if (state.activeSkills.contains(name)) {
    host.addCommandOutput(false, tr.Text("skills.already_active", name));
    return;
  }
  state.activeSkills[name] = state.skillsMgr->BuildSkillContext(name);
  rebuildExtraContext(state);
  host.resetAgent("skill activated");
  // Skills installed from a market bring their own descriptions: shown inert.
  host.addCommandOutput(false, tr.Text("skills.activated", renderutil::Sanitize(name),
                                       skill->Source, renderutil::Sanitize(skill->Description)));
}

term::Cmd handleSkillCommand(Host& host, const words& args) {
  // args[1] is read only when it exists. Further words are ignored, so one call activates at most
  // one skill.
  if (args.size() < 2) {
    host.openSkillMgr();
  } else {
    activateSkill(host, args[1]);
  }
  return nullptr;
}

}  // namespace quarn::tui::commands
