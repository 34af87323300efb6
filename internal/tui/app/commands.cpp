// The slash commands this front end answers itself.
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

term::Cmd App::handleCommand(const std::string& line) {
  std::string_view rest = TrimSpace(line);
  const std::size_t blank = rest.find_first_of(" \t\n");
  const std::string name(rest.substr(0, blank));
  if (name == "/quit" || name == "/exit") {
    finalizeForQuit();
    stopPrintLoop();
    return term::Quit();
  }
  if (name == "/reload") {
    reloadRequested_ = true;
    finalizeForQuit();
    if (agent_) agent_->Abort();
    stopPrintLoop();
    return term::Quit();
  }
  if (name == "/clear") {
    clearConversation();
    return nullptr;
  }
  if (name == "/compact") return compactCommand();
  if (name == "/systeminit") {
    if (!opts_.systemInitPrompt) {
      addCommandError(textf("commands.unknown", name));
      return nullptr;
    }
    return submitAgentPrompt(opts_.systemInitPrompt());
  }
  addCommandError(textf("commands.unknown", name));
  return nullptr;
}

void App::clearConversation() {
  // Leaves the session: the next prompt starts a new one without history.
  if (agent_) agent_->Abort();
  resetAgent("conversation cleared");
  retireEventStream();
  clearApprovalState();
  clearQuestionState();
  questionQueue_.clear();
  queuedPrompts_.clear();
  clearQueuedInput();
  pastes_.Clear();
  isThinking_ = false;
  if (runtime_) (void)runtime_->UnbindSession();
  {
    std::lock_guard lock(sessionMu_);
    session_ = nullptr;
    agentHistoryLoaded_ = false;
    historyLoaded_ = false;
  }
  contextUsage_.reset();
  resetTranscriptState();
  addMessage(styles().dim.Render(text("conversation.cleared")));
}

term::Cmd App::submitAgentPrompt(const std::string& prompt) {
  if (manualCompactionActive_) {
    addCommandError("Cannot run while context compaction is running.");
    return nullptr;
  }
  if (Status ok = ensureSession(); !ok) {
    addCommandError("Error creating session: " + ok.error().message());
    return nullptr;
  }
  ensureAgent();
  if (!agent_) return nullptr;
  std::shared_ptr<agent::Agent> agent = agent_;
  return [agent, prompt]() -> term::Msg {
    agentStreamStartMsg out;
    out.eventCh = agent->Run(Context::Background(), prompt);
    return out;
  };
}

term::Cmd App::compactCommand() {
  if (isThinking_) {
    addCommandError(text("compact.running"));
    return nullptr;
  }
  if (!agent_) {
    addCommandError(text("commands.compact.empty"));
    return nullptr;
  }
  std::shared_ptr<agent::Agent> agent = agent_;
  auto ch = std::make_shared<Channel<agent::Event>>(agent::kEventChannelCapacity);
  // Owned by the App like the drains, so it is joined before the App goes.
  drains_.emplace_back([agent, ch] {
    (void)agent->CompactForced(Context::Background(), ch);
    ch->Close();
  });
  return [ch]() -> term::Msg {
    agentStreamStartMsg out;
    out.eventCh = ch;
    out.compacting = true;
    return out;
  };
}

}  // namespace quarn::tui::app
