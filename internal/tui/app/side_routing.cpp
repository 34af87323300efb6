// Where the side views sit in the key routing: the sessions dialog right after the approval
// dialog, then the supervisor panel, the side question and the details modal; and which of
// them the wheel scrolls.
#include "internal/tui/app/app.hpp"

namespace quarn::tui::app {

term::Cmd App::handleSideViewKey(const term::Key& key, bool& handled) {
  term::Cmd cmd = handleSessionsKey(key, handled);
  if (handled) return cmd;
  if (skillMgr_.skillMgrOpen) return nullptr;
  cmd = handleESMPanelKey(key, handled);
  if (handled) return cmd;
  cmd = handleBtwKey(key, handled);
  if (handled) return cmd;
  cmd = handleToolModalKey(key, handled);
  if (handled) return cmd;
  const std::string name = key.String();
  if (name == "ctrl+o") {
    handled = true;
    openToolModalFromKey();
    return nullptr;
  }
  if (name == "ctrl+e") {
    handled = true;
    openESMPanel();
    return nullptr;
  }
  return nullptr;
}

bool App::handleSideViewWheel(const term::MouseMsg& mouse) {
  if (mouse.action != term::MouseAction::kPress) return false;
  int delta = 0;
  if (mouse.button == term::MouseButton::kWheelUp) delta = -3;
  if (mouse.button == term::MouseButton::kWheelDown) delta = 3;
  if (delta == 0) return false;
  if (esmPanelOpen_) {
    esmPanelScroll_ = std::max(0, esmPanelScroll_ + delta);
    return true;
  }
  if (stats_.overlayOpen) {
    stats_.overlayScroll = std::max(0, stats_.overlayScroll + delta);
    return true;
  }
  if (toolModalOpen_ && !skillMgr_.skillMgrOpen && !skillHub_.skillHubOpen) {
    scrollToolModal(delta);
    return true;
  }
  return false;
}

}  // namespace quarn::tui::app
