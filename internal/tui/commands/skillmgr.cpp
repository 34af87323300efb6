/*
 * Runs the checkbox list on a skillMgrState owned by the caller. Opening fills it with the listed
 * skills and a copy of which ones are active; keys then move the cursor or flip names in that
 * copy, and rendering only reads it. The host's active skills change only on Enter, when the copy
 * is compared with the live set and just the differences are written. Closing resets the whole
 * state, so unapplied choices are lost.
 */
#include "internal/tui/commands/skillmgr.hpp"

#include <algorithm>

#include "internal/tui/commands/active_skills.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::commands {

namespace {

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

void closeSkillMgr(skillMgrState& state) { state = skillMgrState{}; }

void openSkillMgr(Host& host, skillMgrState& state) {
  const i18n::Translator& tr = host.translator();
  if (host.isThinking()) {
    host.addCommandOutput(true, tr.Text("skillmgr.busy"));
    return;
  }
  activeSkillState& active = host.skills();
  if (!active.skillsMgr) {
    host.addCommandOutput(false, tr.Text("skills.unavailable"));
    return;
  }
  std::vector<skills::Skill> items = active.skillsMgr->List();
  if (items.empty()) {
    host.addCommandOutput(false, tr.Text("skills.empty"));
    return;
  }
  // The reset drops the cursor, notice, selection and locks of an earlier opening, which the
  // inserts below would otherwise add to.
  closeSkillMgr(state);
  // Only listed skills enter the working copy. An active skill missing from the list is not shown
  // and, as applying walks the same list, stays active.
  for (const auto& s : items) {
    if (active.activeSkills.contains(s.Name)) state.skillMgrSelected.insert(s.Name);
  }
  // Locks go by name: they block toggling and make applying skip the skill, whatever its box
  // shows.
  if (active.workflows) state.skillMgrLocked.insert("workflow-javascript");
  if (active.browserEnabled) state.skillMgrLocked.insert("kwib-browser");
  state.skillMgrItems = std::move(items);
  state.skillMgrOpen = true;
}

term::Cmd handleSkillMgrKey(Host& host, skillMgrState& state, const term::Key& key) {
  if (!state.skillMgrOpen) return nullptr;
  const std::string name = key.String();
  if (name == "ctrl+c") {
    host.finalizeForQuit();
    host.stopPrintLoop();
    return term::Quit();
  }
  const int last = static_cast<int>(state.skillMgrItems.size()) - 1;
  if (name == "esc" || name == "q") {
    closeSkillMgr(state);
  } else if (name == "up" || name == "k") {
    state.skillMgrCursor = std::max(0, state.skillMgrCursor - 1);
  } else if (name == "down" || name == "j") {
    // The outer max lifts the result to 0 when the list is empty and last is -1. With three items,
    // down from row 2 stays at 2.
    state.skillMgrCursor = std::max(0, std::min(last, state.skillMgrCursor + 1));
  } else if (name == "space" || name == " ") {
    toggleSkillMgrCurrent(host.translator(), state);
  } else if (name == "enter") {
    applySkillMgrSelection(host, state);
  }
  return nullptr;
}

void toggleSkillMgrCurrent(const i18n::Translator& tr, skillMgrState& state) {
  if (state.skillMgrCursor < 0 ||
      state.skillMgrCursor >= static_cast<int>(state.skillMgrItems.size())) {
    return;
  }
  const std::string& name = state.skillMgrItems[state.skillMgrCursor].Name;
  if (state.skillMgrLocked.contains(name)) {
    state.skillMgrMessage = tr.Text("skillmgr.locked", name);
    return;
  }
  // erase returns 0 when the name was not selected, and only then is it inserted, so one call
  // flips the box either way.
  if (!state.skillMgrSelected.erase(name)) state.skillMgrSelected.insert(name);
  state.skillMgrMessage.clear();
}

// Compares with the live set, not with the state at opening. With A and B active and B and C
// ticked, C gets a context built, A is erased and B keeps the context it has.
void applySkillMgrSelection(Host& host, skillMgrState& state) {
  activeSkillState& active = host.skills();
  if (!active.skillsMgr) {
    closeSkillMgr(state);
    return;
  }
  std::vector<std::string> activated, deactivated;
  for (const auto& item : state.skillMgrItems) {
    if (state.skillMgrLocked.contains(item.Name)) continue;
    const bool selected = state.skillMgrSelected.contains(item.Name);
    const bool is_active = active.activeSkills.contains(item.Name);
    if (selected && !is_active) {
      active.activeSkills[item.Name] = active.skillsMgr->BuildSkillContext(item.Name);
      activated.push_back(item.Name);
    } else if (!selected && is_active) {
      active.activeSkills.erase(item.Name);
      deactivated.push_back(item.Name);
    }
  }
  // The names to report were copied into the two vectors, so the items can be released before the
  // messages are built.
  closeSkillMgr(state);
  const i18n::Translator& tr = host.translator();
  if (activated.empty() && deactivated.empty()) {
    host.addCommandOutput(false, tr.Text("skillmgr.no_change"));
    return;
  }
  // Done once, after all edits to the active set and before the agent is reset. An unchanged
  // selection has already returned and leaves the agent alone.
  rebuildExtraContext(active);
  host.resetAgent("skills updated");
  if (!activated.empty() && !deactivated.empty()) {
    host.addCommandOutput(
        false, tr.Text("skillmgr.applied_both", joinNames(activated), joinNames(deactivated)));
  } else if (!activated.empty()) {
    host.addCommandOutput(false, tr.Text("skillmgr.applied_on", joinNames(activated)));
  } else {
    host.addCommandOutput(false, tr.Text("skillmgr.applied_off", joinNames(deactivated)));
  }
}

std::string renderSkillMgr(const skillMgrState& state, int width, int height,
                           int footer_line_breaks) {
  const int inner = std::max(30, width - 4);
  // A height of 24 with 2 footer breaks gives 24 - 2 - 6 = 16 rows of text.
  const int box_height = std::max(5, height - footer_line_breaks - 6);
  const std::string rule(static_cast<std::size_t>(inner), '-');
  std::vector<std::string> lines = {
      "Skill Manager",
      term::Truncate("↑↓/jk:move  space:toggle  enter:apply  esc:close", inner, "..."),
      rule,
  };
  if (!state.skillMgrMessage.empty()) {
    lines.push_back(term::Truncate(state.skillMgrMessage, inner, "..."));
  }
  const int visible = std::max(1, box_height - static_cast<int>(lines.size()) - 2);
  const int count = static_cast<int>(state.skillMgrItems.size());
  // Scrolls just far enough to keep the cursor on the last visible row: with 11 visible, cursor 10
  // starts at item 0 and cursor 11 at item 1.
  const int first = state.skillMgrCursor < visible ? 0 : state.skillMgrCursor - visible + 1;
  // Counts ticks over the whole list, not just the visible rows, so the total follows each toggle
  // before anything is applied.
  int selected = 0;
  for (const auto& item : state.skillMgrItems)
    selected += state.skillMgrSelected.contains(item.Name);
  for (int row = first; row < count && row < first + visible; ++row) {
    const skills::Skill& item = state.skillMgrItems[row];
    const std::string line =
        Sprintf("%s %s %s (%s)%s: %s", row == state.skillMgrCursor ? ">" : " ",
                state.skillMgrSelected.contains(item.Name) ? "[x]" : "[ ]", item.Name, item.Source,
                state.skillMgrLocked.contains(item.Name) ? " (builtin)" : "", item.Description);
    lines.push_back(term::Truncate(line, inner, "..."));
  }
  lines.push_back(rule);
  lines.push_back(
      Sprintf("%d/%d active", static_cast<int64_t>(selected), static_cast<int64_t>(count)));
  // Reached at the minimum of 5 rows: three header lines, one item, the rule and the count already
  // make 6.
  if (static_cast<int>(lines.size()) > box_height) {
    lines.resize(static_cast<std::size_t>(box_height));
    lines.back() = "...";
  }
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  return term::Style()
      .BorderStyle(term::RoundedBorder())
      .BorderForeground(63)
      .Padding(0, 1)
      .Width(inner + 2)
      .Height(box_height + 2)
      .Render(body);
}

}  // namespace quarn::tui::commands
