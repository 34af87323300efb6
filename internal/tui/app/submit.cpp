// Prompt submission: the Enter key's meaning, the prompt queue, the session, the agent and
// the command that starts the run.
#include <unistd.h>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/platform/platform.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace hub = agentruntime::session;

namespace {

// recordInputHistory drops the oldest entries above this count.
constexpr std::size_t kHistoryLimit = 200;

// The four names are the ones nextMode produces, so cycleMode does not reach the empty fallback.
std::string modeDescription(std::string_view mode) {
  if (mode == "plan") return "🗒 PLAN - Read-only mode";
  if (mode == "agent") return "🔧 AGENT - File edits, bash with approval";
  if (mode == "yolo") return "🚀 YOLO - Full access";
  if (mode == "os") return "🖥 OS - Bash only, no sandbox";
  return "";
}

// Folds the prompt into one line for the queue display: each run of whitespace becomes one space,
// and leading or trailing whitespace disappears, so "  fix\n\n the bug " becomes "fix the bug". A
// limit of 4 or less is not applied.
std::string queuedPromptPreview(std::string_view text, int max_width) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      blank = true;
      continue;
    }
    // The space is written only when the next visible character arrives, which is why trailing
    // whitespace leaves none behind.
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  if (out.empty()) return "…";
  if (max_width > 4 && term::StringWidth(out) > max_width)
    out = term::Truncate(out, max_width, "…");
  return out;
}

}  // namespace

// The cycle is plan, agent, yolo, os and back to plan. An unknown mode enters it at yolo.
std::string nextMode(std::string_view mode) {
  if (mode == "plan") return "agent";
  if (mode == "agent") return "yolo";
  if (mode == "yolo") return "os";
  if (mode == "os") return "plan";
  return "yolo";
}

// Enter is tried in a fixed order: complete the selected command suggestion, answer an open
// question, then submit a prompt. A case that applies ends the handling, so an answer to a
// question never reaches processInput from here.
term::Cmd App::handleInputSubmit() {
  if (commandSuggestionsVisible() && commandNameInputActive() && applySelectedCommandSuggestion()) {
    return nullptr;
  }
  std::string value(TrimSpace(input_.Value()));
  if (waitingForQuestion_) {
    // While an agent exists, a blank Enter clears the box but does not call answerQuestion.
    // Without an agent even an empty answer is passed on.
    if (!value.empty() || !agent_) answerQuestion(value);
    input_ = input_.Reset();
    resetInputHistoryNavigation();
    updateCommandSuggestions();
    scheduleRender();
    return nullptr;
  }
  if (value.empty()) return nullptr;
  // Checked before the input is reset, so the text typed during a compaction stays in the box.
  if (manualCompactionActive_) {
    addCommandError("Cannot send input while context compaction is running.");
    return nullptr;
  }
  input_ = input_.Reset();
  resetCommandSuggestions();
  // The history keeps the text as it stood in the box; only the prompt handed on goes through
  // pastes_.Expand.
  recordInputHistory(value);
  return processInput(pastes_.Expand(value));
}

// Takes prompts from the Enter key and, through startNextQueuedPrompt, from the queue. It queues
// the prompt, runs it as a command, or prepares the session and starts a run. The compaction check
// is repeated because queued prompts do not pass through handleInputSubmit.
term::Cmd App::processInput(const std::string& prompt) {
  if (manualCompactionActive_) {
    addCommandError("Cannot send input while context compaction is running.");
    return nullptr;
  }
  // This comes before the slash test, so a command entered during a run is queued too and keeps
  // its place among the prompts. The exchange moves the prepared files into the entry and leaves
  // the pending list empty, so that the next prompt does not inherit them.
  if (run_ || isThinking_) {
    queuedPrompts_.push_back({prompt, std::exchange(pendingInputResources_, {})});
    scheduleRender();
    return nullptr;
  }
  if (prompt.starts_with("/")) return handleCommand(prompt);
  // Must come before startSessionRun, which reads the session's ID and directory for the new run.
  if (Status ok = ensureSession(); !ok) {
    addCommandError("Error creating session: " + ok.error().message());
    return nullptr;
  }
  // The background path returns here and skips both the ESM steps and the local run.
  if (backgroundSubmitter_ && providerResponsesBackgroundEnabled()) {
    return submitBackgroundInput(prompt);
  }
  if (Status synced = syncESMTools(); !synced) {
    addCommandError("Failed to sync ESM tools: " + synced.error().message());
    return nullptr;
  }
  prepareESMRun();
  return startSessionRun(prompt, sessionRunInput::kTyped);
}

// Sets up one run in order: the run object, the runtime's links to it, the accepted input, the
// artifact collector, the user message and the agent. The agent's work begins only when the
// returned command is executed. A null return means that no run was started and the error has
// already been shown.
term::Cmd App::startSessionRun(const std::string& prompt, sessionRunInput input) {
  const bool typed = input == sessionRunInput::kTyped;
  std::string session_id, session_dir;
  if (session_) {
    if (auto header = session_->GetHeader()) session_id = header->ID;
    session_dir = session_->GetSessionDir();
  }
  // A set run_ makes processInput queue further prompts, so each failing exit below must clear it
  // again or the queue would never move.
  run_ = tuiRun::newTUIRun(session_id, session_dir);
  if (Status ok = ensureRuntime(); !ok) {
    run_ = nullptr;
    addCommandError("Failed to initialize session runtime: " + ok.error().message());
    return nullptr;
  }
  run_->model = opts_.model ? opts_.model->ID : "";
  run_->mode = mode_;
  run_->workDir = currentCwd();
  // The runtime may still hold the links of an earlier run, so both are replaced before input is
  // accepted under the new run's ID.
  runtime_->SetExecution(hub::ExecutionOf(run_->execution()));
  runtime_->SetDecisions(hub::DecisionsOf(run_->decisions()));
  // Prepared files belong to the next prompt the user types, not to a generated one.
  auto accepted =
      !typed || pendingInputResources_.empty()
          ? runtime_->AcceptInput(Context::Background(), run_->id(), prompt, {})
          : runtime_->AttachPreparedInput(Context::Background(), prompt, pendingInputResources_);
  if (!accepted) {
    // Only a typed prompt gives up the prepared files when it fails. After a generated prompt they
    // stay pending for the next typed one.
    if (typed) discardPendingInput();
    run_ = nullptr;
    addCommandError("Failed to accept input: " + accepted.error().message());
    return nullptr;
  }
  hub::InputSubmission submission = std::move(*accepted);
  if (typed) pendingInputResources_.clear();  // the submission owns them now
  auto collector = runtime_->BeginArtifactCollection(run_->id());
  // From here on a submission exists, so each failing exit discards it as well as clearing run_.
  if (!collector) {
    runtime_->DiscardInput(Context::Background(), submission);
    run_ = nullptr;
    addCommandError("Failed to initialize artifact publishing: " + collector.error().message());
    return nullptr;
  }
  auto message = runtime_->BuildUserMessage(Context::Background(), submission);
  if (!message) {
    // A successful result can still hold a null collector, hence the second test before closing
    // it.
    if (*collector) (*collector)->Close();
    runtime_->DiscardInput(Context::Background(), submission);
    run_ = nullptr;
    addCommandError("Failed to normalize input: " + message.error().message());
    return nullptr;
  }
  if (input == sessionRunInput::kSystemInjected) message->SystemInjected = true;
  run_->artifacts = *collector;
  ensureAgent();
  // ensureAgent has already shown why there is no agent, so this exit adds no message of its own.
  if (!agent_) {
    runtime_->DiscardInput(Context::Background(), submission);
    run_->finish("failed");
    run_ = nullptr;
    return nullptr;
  }
  registerManagedAgent();
  // The command runs later, when resetAgent may have cleared run_ and agent_. Its own shared
  // pointers keep both objects alive until then.
  std::shared_ptr<tuiRun> run = run_;
  std::shared_ptr<agent::Agent> agent = agent_;
  provider::Message user_message = std::move(*message);
  // A generated prompt reaches the start message with empty input text, so it is not presented as
  // something the user typed.
  std::string shown = typed ? prompt : std::string();
  return [run, agent, submission, user_message, shown]() -> term::Msg {
    agentStreamStartMsg out;
    out.input = shown;
    out.submission = submission;
    out.run = run;
    // A failed start is not reported here: the error travels in the message, and the receiver must
    // look at err before using eventCh.
    auto events = run->start(Context::Background(), agent, submission, user_message);
    if (events) {
      out.eventCh = *events;
    } else {
      out.err = events.error();
    }
    return out;
  };
}

// Takes nothing from the queue. It only emits a message, and the entry is removed later by
// startNextQueuedPrompt.
term::Cmd App::scheduleNextQueuedPrompt() const {
  if (queuedPrompts_.empty()) return nullptr;
  return []() -> term::Msg { return queuedPromptStartMsg{}; };
}

term::Cmd App::startNextQueuedPrompt() {
  // Leaving early while something is active keeps the entry at the front. Passed on now, it would
  // be appended again by processInput and lose its place.
  if (queuedPrompts_.empty() || run_ || isThinking_ || manualCompactionActive_) return nullptr;
  queuedPrompt next = queuedPrompts_.front();
  queuedPrompts_.erase(queuedPrompts_.begin());
  // The files saved with the entry go back to the pending list, because startSessionRun takes them
  // from there.
  pendingInputResources_ = std::move(next.resources);
  term::Cmd started = processInput(next.text);
  // An entry that started nothing (a slash command such as /mode or /clear, a prompt that
  // failed before its run) has no end to wait for: the next one follows now.
  if (run_ || isThinking_ || manualCompactionActive_) return started;
  return term::Batch({started, scheduleNextQueuedPrompt()});
}

// Returns at once for a session that is already prepared, recovers one that was opened earlier, or
// creates and activates a new one.
Status App::ensureSession() {
  // Carries the new manager out of the locked block, so that activateSession runs after sessionMu_
  // is released.
  std::shared_ptr<session::Manager> created;
  {
    std::lock_guard lock(sessionMu_);
    if (session_ && session_->GetHeader()) {
      // The session the command line opened is activated here, on its first prompt.
      const std::string id = session_->GetHeader()->ID;
      // Recovery runs once per session ID. A failed recovery leaves the stored ID alone, so the
      // next prompt tries again.
      if (recoveredSessionID_ == id) return Ok();
      if (Status recovered = recoverTUIOrphanedDecisions(session_->GetSessionDir(), id);
          !recovered) {
        return recovered;
      }
      recoveredSessionID_ = id;
      return Ok();
    }
    hub::CreateSessionRequest request;
    request.WorkDir = currentCwd();
    request.SessionDir = settings_->GetSessionDir();
    auto made = hub::CreateSession(request);
    if (!made) return Fail(made.error());
    created = std::move(*made);
  }
  return activateSession(created);
}

// Prefers the open session's own directory, then the configured one, then the platform default. An
// empty session directory counts as absent.
std::string App::getSessionDir() const {
  if (session_) {
    if (std::string dir = session_->GetSessionDir(); !dir.empty()) return dir;
  }
  if (settings_) return settings_->GetSessionDir();
  return platform::SessionDir();
}

// Without a readable header the ID is taken from the file name: "/data/t1_ab_c.db" becomes
// "t1_ab_c", and the part after the first underscore is "ab_c". A name without an underscore gives
// an empty ID.
std::string App::getCurrentSessionID() const {
  if (!session_) return "";
  if (auto header = session_->GetHeader(); header) return header->ID;
  std::string base = session_->GetFile();
  if (auto slash = base.find_last_of('/'); slash != std::string::npos) base.erase(0, slash + 1);
  if (base.ends_with(".db")) base.resize(base.size() - 3);
  const std::size_t cut = base.find('_');
  return cut == std::string::npos ? "" : base.substr(cut + 1);
}

// Uses the first non-empty source: the session header, the App's own directory, the process
// directory, then ".".
std::string App::sessionsCwd() const {
  if (session_) {
    if (auto header = session_->GetHeader(); header && !header->Cwd.empty()) return header->Cwd;
  }
  if (!cwd_.empty()) return cwd_;
  char buf[4096];
  // getcwd returns null when the path does not fit the buffer, and "." is used then too.
  if (::getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

// Tells the user about a session whose run is held elsewhere or was left behind. It only shows a
// notice and changes neither the session nor the run.
void App::notifySessionExecutionState(const std::string& id) {
  namespace ex = agentruntime::execution;
  if (TrimSpace(id).empty()) return;
  auto [snapshot, err] = ex::InspectSessionExecution(getSessionDir(), id);
  if (!err) return;
  std::string notice;
  if (snapshot.State == ex::kExecExternal) {
    notice = textf("sessions.owned_elsewhere", snapshot.LeaseOwnerPID > 0
                                                   ? Sprintf(" (PID %d)", snapshot.LeaseOwnerPID)
                                                   : std::string());
  } else if (snapshot.State == ex::kExecOrphaned) {
    notice = text("sessions.orphaned_run");
  } else if (snapshot.State == ex::kExecReserved) {
    notice = text("sessions.reserved");
  } else if (snapshot.State == ex::kExecDetachedRemote) {
    notice = text("sessions.detached_run");
  } else if (snapshot.State == ex::kExecRecoveryFailed) {
    notice = text("sessions.recovery_failed");
  }
  // States not listed above leave the notice empty and show nothing.
  if (!notice.empty()) addCommandStatus(notice);
}

// Recovers and binds the manager before installing it: if either step fails, session_ and cwd_
// still describe the previous session. A failed refresh of the agent manager is only reported, and
// the activation goes on.
Status App::activateSession(std::shared_ptr<session::Manager> manager) {
  if (!manager || !manager->GetHeader()) return Fail("initialized session manager is required");
  const std::string id = manager->GetHeader()->ID;
  if (Status recovered = recoverTUIOrphanedDecisions(manager->GetSessionDir(), id); !recovered) {
    return recovered;
  }
  recoveredSessionID_ = id;
  if (runtime_) {
    if (Status bound = runtime_->BindSession(manager, "tui"); !bound) {
      return bound;
    }
    SetRuntime(runtime_);
    // The session's expert decides which members and tools the agent manager offers.
    if (Status refreshed = commands::refreshExpertAwareAgentManager(*this); !refreshed) {
      addCommandError("Failed to rebuild agent manager: " + refreshed.error().message());
    }
  }
  session_ = manager;
  cwd_ = manager->GetHeader()->Cwd;
  // Comes last because getSessionDir reads session_, which must already be the new manager for the
  // lookup to use its directory.
  notifySessionExecutionState(id);
  return Ok();
}

// Only checks that a runtime was supplied; it never creates one.
Status App::ensureRuntime() {
  if (runtime_) return Ok();
  return Fail("tui session runtime is unavailable");
}

// Builds an agent for the current mode_ without storing it, so that cycleMode can keep the old
// agent when building fails. The mode put into the options and into an active run is the one the
// policy resolved, which need not equal mode_.
Result<std::shared_ptr<agent::Agent>> App::buildRuntimeAgent() {
  if (Status ok = ensureRuntime(); !ok) return Fail(ok.error());
  auto [policy, err] = runtime_->ResolvePolicy(mode_, mode_, settings_->defaultMode);
  if (err) return Fail(*err);
  if (run_) run_->mode = policy.Mode;
  hub::AgentBuildOptions options;
  options.ID = "agent-master";
  options.Provider = opts_.provider;
  options.ProviderName = providerName_;
  options.Model = opts_.model;
  options.Settings = settings_;
  options.Allow = allow_;
  options.Mode = policy.Mode;
  options.ExtraContext = skills_.extraContext;
  options.RuleContent = ruleContent_;
  options.ThinkingLevel = settings_->defaultThinkingLevel;
  options.MultiAgent = opts_.multiAgent;
  options.DelegateMode = opts_.delegateMode;
  options.Workflows = opts_.workflows;
  options.ConversationTurn = true;
  // Read per request: each run gets its own steering source, the agent outlives runs.
  options.GetSteeringMessages = [this] { return nextESMSteeringMessages(); };
  // The steering callback captures this, so the agent must not ask for messages after the App is
  // gone.
  return runtime_->BuildAgent(std::move(options));
}

// Leaves a usable agent in agent_, or null after showing an error; callers test agent_ instead of
// a result. An aborted agent is not reused: discarding it clears the history flag, so its
// replacement loads the conversation again.
void App::ensureAgent() {
  if (agent_ && !agent_->Aborted()) return;
  if (agent_) discardAgent();
  auto built = buildRuntimeAgent();
  if (!built || !*built) {
    addCommandError("Failed to build agent: " +
                    (built ? std::string("no agent") : built.error().message()));
    return;
  }
  agent_ = *built;
  Status loaded = Ok();
  {
    // The lock covers only the history load. The error below is handled after it is released.
    std::lock_guard lock(sessionMu_);
    if (!session_ || agentHistoryLoaded_) return;
    loaded = loadAgentHistoryLocked(*agent_);
  }
  if (!loaded) {
    // Without its history the agent would answer as if the conversation had not happened.
    agent_ = nullptr;
    addCommandError("Failed to build agent: " + loaded.error().message());
  }
}

// The caller must hold sessionMu_ and have checked that session_ is set.
Status App::loadAgentHistoryLocked(agent::Agent& agent) {
  // A run's answer is stored by the run's finish, beside this manager: what it read last
  // ends before the latest answer, so the log is read again first.
  if (Status reloaded = session_->Reload(); !reloaded) {
    return Fail(Wrap(reloaded.error(), "read the session's history"));
  }
  session::ReplayState replay = session_->GetReplayState();
  if (!replay.Messages.empty()) {
    agent.LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
  }
  // Set for an empty history as well, so a new session is not read again for the same agent.
  agentHistoryLoaded_ = true;
  return Ok();
}

void App::discardAgent() {
  // Called while agent_ still points to the agent being dropped.
  finishManagedAgent(std::nullopt);
  agent_ = nullptr;
  std::lock_guard lock(sessionMu_);
  // Without this reset the next agent would be built but start with no history.
  agentHistoryLoaded_ = false;
}

// Drops the active run and the agent together. Clearing run_ also lifts one of the two conditions
// under which processInput queues; isThinking_ is left to the caller.
void App::resetAgent(const std::string& reason) {
  (void)reason;
  if (run_) {
    run_->cancel();
    run_->finish("cancelled");
    run_ = nullptr;
  }
  if (agent_) discardAgent();
}

void App::finalizeAbortedRun() {
  commitActiveStream();
  finalizeInterruptedTools();
}

void App::finishRequestTimer() {
  // A default time point means that no request start is recorded. Clearing the start after use
  // keeps a second call from measuring the same request again; that call falls back to timer_.
  if (requestStart_ != std::chrono::steady_clock::time_point{}) {
    lastDuration_ = std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - requestStart_);
    requestStart_ = {};
  } else if (timer_.Elapsed().count() > 0) {
    lastDuration_ = timer_.Elapsed();
  }
}

// Switches to the next mode in one of three ways. During a request it aborts and drops the agent,
// so the next prompt builds one in the new mode. With an idle agent it rebuilds at once and
// carries the history over. With no agent only mode_ changes.
void App::cycleMode() {
  const std::string previous = mode_;
  mode_ = nextMode(mode_);
  if (isThinking_ && agent_) {
    // The reason is stored and the partial output committed before the abort, while run_ and
    // agent_ are still in place.
    pendingAbortReason_ = "mode change";
    finalizeAbortedRun();
    agent_->Abort();
    resetAgent("mode changed");
    retireEventStream();
    // Without this processInput would go on queueing prompts for a request that has ended.
    isThinking_ = false;
    finishRequestTimer();
    addMessage(styles().dim.Render(text("mode.change_aborted")));
  } else if (agent_) {
    // Taken from the old agent's memory, so the new agent continues the conversation without
    // rereading the session.
    auto history = agent_->GetHistoryState();
    auto rebuilt = buildRuntimeAgent();
    if (!rebuilt || !*rebuilt) {
      // The old agent and its mode stay in use.
      mode_ = previous;
      addCommandError("Failed to rebuild agent: " +
                      (rebuilt ? std::string("no agent") : rebuilt.error().message()));
      return;
    }
    // The old agent is closed only once its replacement exists, since a failed build has already
    // returned with the old one in use.
    finishManagedAgent(std::nullopt);
    agent_ = *rebuilt;
    agent_->LoadHistoryState(history.first, history.second);
  }
  addMessage(styles().dim.Render("Mode: " + modeDescription(mode_)));
}

// Stores the trimmed entry unless it equals the newest one, so "a, a" is kept once but "a, b, a"
// in full. A repeated entry still ends browsing.
void App::recordInputHistory(const std::string& entry) {
  std::string value(TrimSpace(entry));
  if (value.empty()) return;
  if (inputHistory_.empty() || inputHistory_.back() != value) {
    inputHistory_.push_back(value);
    if (inputHistory_.size() > kHistoryLimit) {
      inputHistory_.erase(inputHistory_.begin(),
                          inputHistory_.begin() + (inputHistory_.size() - kHistoryLimit));
    }
  }
  resetInputHistoryNavigation();
}

// Returns true when the input was set from the history. With entries a, b and the draft x, going
// back gives b, then a, and stays at a; going forward gives b, then restores x.
bool App::navigateInputHistory(int direction) {
  if (waitingForApproval_ || inputHistory_.empty() || direction == 0) return false;
  if (direction < 0) {
    if (!inputHistoryBrowsing_) {
      // Saved only on the first step back, before the input is overwritten; later steps must not
      // replace the draft with a history entry.
      inputHistoryDraft_ = input_.Value();
      inputHistoryIndex_ = inputHistory_.size() - 1;
      inputHistoryBrowsing_ = true;
    } else if (inputHistoryIndex_ > 0) {
      --inputHistoryIndex_;
    }
  } else {
    // Moving forward outside browsing has nothing to show, so the input is left alone.
    if (!inputHistoryBrowsing_) return false;
    if (inputHistoryIndex_ + 1 >= inputHistory_.size()) {
      inputHistoryBrowsing_ = false;
      input_ = input_.SetValue(inputHistoryDraft_).CursorEnd();
      inputHistoryDraft_.clear();
      return true;
    }
    ++inputHistoryIndex_;
  }
  input_ = input_.SetValue(inputHistory_[inputHistoryIndex_]).CursorEnd();
  return true;
}

void App::resetInputHistoryNavigation() {
  inputHistoryBrowsing_ = false;
  inputHistoryIndex_ = 0;
  inputHistoryDraft_.clear();
}

// Shows at most three entries and a count of the rest, so five queued prompts end with "+2 …". An
// unknown width of 0 gives previews of 72 columns, the same as a width of 80.
std::string App::renderQueuedPrompts(int width) const {
  if (queuedPrompts_.empty()) return "";
  const int preview_width = width > 0 ? width - 8 : 72;
  std::string out = styles().queuedLabel.Render(
      textf("agent.queued_prompts_header", static_cast<int64_t>(queuedPrompts_.size())));
  for (std::size_t i = 0; i < queuedPrompts_.size() && i < 3; ++i) {
    out += "\n" + styles().queuedText.Render(
                      Sprintf("  %d. %s", static_cast<int64_t>(i + 1),
                              queuedPromptPreview(queuedPrompts_[i].text, preview_width)));
  }
  if (queuedPrompts_.size() > 3) {
    out += "\n" +
           styles().dim.Render(Sprintf("  +%d …", static_cast<int64_t>(queuedPrompts_.size() - 3)));
  }
  return out;
}

}  // namespace quarn::tui::app
