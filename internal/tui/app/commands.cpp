// The App as the host of the slash commands: the dispatcher and the skill manager call back
// into these operations on the update loop.
#include <unistd.h>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/commands/suggestions.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

term::Cmd App::handleCommand(const std::string& line) {
  const std::string previous = mode_;
  term::Cmd cmd = dispatcher_.handleCommand(*this, line);
  if (mode_ == previous) return cmd;
  return term::Batch({cmd, continueESMAfterModeChange(previous)});
}

void App::clearConversation() {
  // Leaves the session: the old one stays stored and resumable, the next prompt starts a new
  // one, so the model sees an empty conversation.
  if (agent_) agent_->Abort();
  resetAgent("conversation cleared");
  retireEventStream();
  clearApprovalState();
  clearQuestionState();
  questionQueue_.clear();
  discardPendingInput();
  clearQueuedInput();
  isThinking_ = false;
  if (runtime_) (void)runtime_->UnbindSession();
  {
    std::lock_guard lock(sessionMu_);
    session_ = nullptr;
    agentHistoryLoaded_ = false;
    historyLoaded_ = false;
  }
  followBackgroundRunsOfSession();
  resetTranscriptState();
  invalidateStatusLineRequests();
  contextUsage_.reset();
  totalInputTokens_ = 0;
  totalCacheRead_ = 0;
  totalCacheWrite_ = 0;
  pastes_.Clear();
  skills_.activeSkills.clear();
  commands::markBuiltinActiveSkills(skills_);
  commands::rebuildExtraContext(skills_);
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
  if (Status synced = syncESMTools(); !synced) {
    addCommandError("Failed to sync ESM tools: " + synced.error().message());
    return nullptr;
  }
  prepareESMRun();
  // The same durable run as a typed prompt: a session that already ran holds its writes
  // behind the admission lease, which only the run road takes.
  return startSessionRun(prompt, sessionRunInput::kGenerated);
}

term::Cmd App::startManualCompaction() {
  if (!agent_) return nullptr;
  // Nothing streams now, but a finished run's stream may not have closed yet: its close must
  // not end the compaction's state, so it is read to its end apart.
  retireEventStream();
  std::shared_ptr<agent::Agent> agent = agent_;
  std::shared_ptr<session::Manager> log = session_;
  const std::string session_dir = log ? log->GetSessionDir() : "";
  const std::string session_id = log ? getCurrentSessionID() : "";
  auto ch = std::make_shared<Channel<agent::Event>>(agent::kEventChannelCapacity);
  // Owned by the App like the drains, so it is joined before the App goes.
  drains_.emplace_back([agent, ch, log, session_dir, session_id] {
    // The summary is a write of the session's log: made under the session's lease, like any
    // change between runs, after catching up with the entries the runs wrote.
    Result<agentruntime::execution::GuardPtr> held = agentruntime::execution::GuardPtr();
    if (log && !session_dir.empty() && !session_id.empty()) {
      held = agentruntime::execution::AcquireSessionMutationUnlessHeld(Context::Background(),
                                                                       session_dir, session_id);
      if (held) {
        if (Status reloaded = log->Reload(); !reloaded) {
          if (*held) (*held)->Release();
          held = Fail(reloaded.error());
        }
      }
    }
    if (!held) {
      agent::Event failed;
      failed.Type = agent::EventType::kError;
      failed.Error = Errorf("compact session %s: %w", session_id, held.error());
      (void)ch->Send(std::move(failed));
    } else {
      (void)agent->CompactForced(Context::Background(), ch);
      if (*held) (*held)->Release();
    }
    ch->Close();
  });
  // From now, not only once the stream's start arrives: a prompt taken from the queue or
  // typed in between waits for the compaction rather than running beside it.
  manualCompactionActive_ = true;
  return [ch]() -> term::Msg {
    agentStreamStartMsg out;
    out.eventCh = ch;
    out.compacting = true;
    return out;
  };
}

void App::abortAndResetAgent(const std::string& reason) {
  finalizeAbortedRun();
  if (agent_) agent_->Abort();
  resetAgent(reason);
  retireEventStream();
}

bool App::switchModel(const std::string& id) {
  if (!opts_.provider) return false;
  provider::ModelPtr model = opts_.provider->GetModel(id);
  if (!model) return false;
  opts_.model = std::move(model);
  if (opts_.agentMgr) {
    opts_.agentMgr->UpdateRuntimeConfig(opts_.provider, providerName_, opts_.model, settings_,
                                        allow_);
  }
  return true;
}

std::vector<std::string> App::modelIDs() const {
  std::vector<std::string> ids;
  if (!opts_.provider) return ids;
  for (const auto& m : opts_.provider->Models()) {
    if (m) ids.push_back(m->ID);
  }
  return ids;
}

void App::openSkillMgr() { commands::openSkillMgr(*this, skillMgr_); }

void App::setRuleContent(const std::string& content) { ruleContent_ = content; }

std::string App::settingsTUILang() const { return settings_ ? settings_->tuilang : "auto"; }

std::string App::processCwd() const {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

void App::applyTUILanguage(const std::string& scope, const std::string& settings_value,
                           const std::string& configured, const std::string& language,
                           const std::string& offset) {
  tuiLangScope_ = scope;
  if (settings_) {
    // The running record is shared with agents already built: replace it, never edit it.
    auto next = std::make_shared<config::Settings>(*settings_);
    next->tuilang = settings_value;
    settings_ = std::move(next);
  }
  tuiLangConfigured_ = configured;
  translator_ = i18n::Translator(language);
  tuiLangOffset_ = offset;
  invalidateToolModalCache();
  input_ = input_.SetPlaceholder(text("input.placeholder"));
  suggest_ = suggest_.SetItems(commands::commandSuggestionItems(translator_.Language()));
  scheduleRender();
}

Status App::saveTUILangForScope(const std::string& value, const std::string& scope) {
  return commands::saveTUILangForScope(*this, value, scope);
}

}  // namespace quarn::tui::app
