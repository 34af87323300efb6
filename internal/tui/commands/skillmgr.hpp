// The skill manager: a checkbox list in which the user switches the session's active skills
// on and off. Choices are made in a working copy and applied on Enter.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "internal/skills/skill.hpp"
#include "internal/tui/commands/host.hpp"
#include "internal/tui/term/key.hpp"

namespace quarn::tui::commands {

/// Lives in the UI's application record; touched on its update loop only.
struct skillMgrState {
  bool skillMgrOpen = false;
  std::vector<skills::Skill> skillMgrItems;  // the enabled skills, by name
  int skillMgrCursor = 0;
  std::set<std::string> skillMgrSelected;  // the working copy
  std::set<std::string> skillMgrLocked;
  std::string skillMgrMessage;
};

/// Opens the manager, or says why not (busy, no skills manager, no skills).
void openSkillMgr(Host& host, skillMgrState& state);
/// A key while the manager is open; the quit command for Ctrl+C, otherwise none.
term::Cmd handleSkillMgrKey(Host& host, skillMgrState& state, const term::Key& key);
/// Toggles the highlighted skill in the working copy; a locked one only gets a notice.
void toggleSkillMgrCurrent(const i18n::Translator& tr, skillMgrState& state);
/// Applies the working copy, closes the manager and reports one line.
void applySkillMgrSelection(Host& host, skillMgrState& state);
void closeSkillMgr(skillMgrState& state);
/// The box for a terminal of `width` x `height` cells above a footer holding
/// `footer_line_breaks` line breaks.
std::string renderSkillMgr(const skillMgrState& state, int width, int height,
                           int footer_line_breaks);

}  // namespace quarn::tui::commands
