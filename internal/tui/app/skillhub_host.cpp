// The App as the host of the skill hub browser.
#include "internal/tui/app/app.hpp"

namespace quarn::tui::app {

std::shared_ptr<tools::Registry> App::toolRegistry() const {
  if (runtime_) {
    if (auto registry = runtime_->Registry()) return registry;
  }
  return opts_.registry;
}

int App::footerLineBreaks() const {
  int breaks = 0;
  for (char c : renderFooter()) breaks += c == '\n';
  return breaks;
}

term::Cmd App::handleSkillHubKey(const term::Key& key) {
  // Quitting stays possible with the browser open.
  if (key.String() == "ctrl+c") {
    finalizeForQuit();
    stopPrintLoop();
    return term::Quit();
  }
  term::Cmd cmd = skillhub::handleSkillHubKey(*this, skillHub_, key);
  scheduleRender();
  return cmd;
}

}  // namespace quarn::tui::app
