// Supervisor mode in the terminal UI: /esm, the get_esm and update_esm tools while an
// objective needs them, the footer segment, the bookkeeping of runs that work on the
// objective, and the next step when the UI is idle.
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/esm/guidance.hpp"
#include "internal/esm/role.hpp"
#include "internal/esm/supervisor.hpp"
#include "internal/esm/tools.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/side_views.hpp"
#include "internal/tui/app/styles.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

// Differs from esmCanContinue on purpose: a paused, blocked or usage-limited objective keeps its
// tools but starts no pass, while a complete candidate gets a further pass without them. Only an
// active objective satisfies both.
bool esmWantsTools(const std::optional<esm::Objective>& o) {
  return o && (o->Status == esm::kStatusActive || o->Status == esm::kStatusPaused ||
               o->Status == esm::kStatusBlocked || o->Status == esm::kStatusUsageLimited);
}

bool esmCanContinue(const std::optional<esm::Objective>& o) {
  return o && (o->Status == esm::kStatusActive || o->Status == esm::kStatusCompleteCandidate);
}

// Callers that account for a run use this to ignore an objective that no longer exists, for
// example one cleared while the run was still going.
bool esmNotFound(const std::optional<Error>& err) {
  return err && IsError(*err, esm::ErrObjectiveNotFound);
}

constexpr std::string_view kESMWaitsForMode =
    "Supervisor passes start once the mode allows edits (Tab or /mode).";

constexpr std::string_view kESMContinuationPrompt =
    "[ESM continuation]\nThe TUI is idle. Start a new agent run and continue the active Enable "
    "Supervisor Mode objective using the ESM steering context in this run.";

}  // namespace

// Splits at the first space or tab after trimming: "edit  fix the tests" gives "edit" and "fix the
// tests", and " pause " gives "pause" and an empty argument.
std::pair<std::string, std::string> splitESMSubcommand(std::string_view text) {
  std::string_view t = TrimSpace(text);
  const std::size_t cut = t.find_first_of(" \t");
  if (cut == std::string_view::npos) return {std::string(t), ""};
  return {std::string(t.substr(0, cut)), std::string(TrimSpace(t.substr(cut)))};
}

// Gives the known store errors a text that tells the user what to type next; any other error keeps
// its own message.
std::string formatESMCommandError(const Error& err) {
  if (IsError(err, esm::ErrObjectiveNotFound)) {
    return "No ESM objective. Create one with /esm <objective>.";
  }
  if (IsError(err, esm::ErrObjectiveExists)) {
    return "An unfinished ESM objective already exists. Use /esm edit <objective> or /esm clear.";
  }
  if (IsError(err, esm::ErrObjectiveEmpty)) return "ESM objective cannot be empty.";
  if (IsError(err, esm::ErrInvalidTransition)) return "ESM status cannot be changed that way.";
  return err.message();
}

std::string formatESMStatus(const std::optional<esm::Objective>& objective) {
  if (!objective) return "Enable Supervisor Mode\nStatus: none";
  return esm::FormatObjective(objective) +
         "\n\nCommands: /esm edit <objective>, /esm pause, /esm resume, /esm clear, /esm guide "
         "<text>";
}

// A stored phase wins. Without one the phase follows from the status: complete and complete
// candidate have their own, and every other status, paused included, counts as the worker phase.
std::string esmDerivedPhase(const esm::Objective& o) {
  if (!o.Phase.empty()) return o.Phase;
  if (o.Status == esm::kStatusComplete) return std::string(esm::kPhaseComplete);
  if (o.Status == esm::kStatusCompleteCandidate) return std::string(esm::kPhaseCritic);
  return std::string(esm::kPhaseWorker);
}

// Parts that are zero or empty are left out, so the segment stays short. With two rejections, no
// recoveries and the pause reason "user", the text ends in " reject 2 (user)". No objective gives
// an empty string.
std::string esmFooterText(const std::optional<esm::Objective>& o) {
  if (!o) return "";
  std::string out =
      "ESM " + o->Status + " " + esmDerivedPhase(*o) + " " + formatTokens(o->TokensUsed);
  if (o->TimeUsedMS > 0) out += " " + formatDuration(std::chrono::milliseconds(o->TimeUsedMS));
  if (o->RejectionCount > 0) out += Sprintf(" reject %d", static_cast<int64_t>(o->RejectionCount));
  if (o->RecoveryCount > 0) out += Sprintf(" recover %d", static_cast<int64_t>(o->RecoveryCount));
  if (!o->PauseReason.empty()) out += " (" + o->PauseReason + ")";
  return out;
}

// Keeps one store per session directory and makes a new one when the directory changes. Registered
// tools hold the store they were built with, so they are removed along with it; clearing
// esmToolsRegistered_ lets the next syncESMTools register them again on the new store.
std::shared_ptr<esm::Store> App::ensureESMStore() {
  const std::string dir = getSessionDir();
  if (esmStore_ && esmStoreDir_ == dir) return esmStore_;
  if (esmToolsRegistered_) {
    if (auto registry = esmRegistry()) {
      registry->Remove("get_esm");
      registry->Remove("update_esm");
    }
    esmToolsRegistered_ = false;
    resetAgent("esm store changed");
  }
  esmStore_ = std::make_shared<esm::Store>(dir);
  esmStoreDir_ = dir;
  return esmStore_;
}

// The runtime's registry comes first and the one from the options is the fallback; the result may
// be null, so callers check it.
std::shared_ptr<tools::Registry> App::esmRegistry() const {
  if (runtime_) {
    if (auto registry = runtime_->Registry()) return registry;
  }
  return opts_.registry;
}

// Called back by the update tool, hence the lock. It is empty while no tracked run is going on.
std::string App::currentESMRunID() const {
  std::lock_guard lock(esmMu_);
  return esmRunID_;
}

// A missing session is reported as a missing objective, so callers handle both cases in one
// branch.
Result<esm::Objective> App::loadESMObjective(const Context& ctx) {
  const std::string id = getCurrentSessionID();
  if (id.empty()) return Fail(Error(esm::ErrObjectiveNotFound));
  auto store = ensureESMStore();
  return store->Get(ctx, id);
}

void App::setESMFooter(const std::optional<esm::Objective>& objective) {
  esmFooter_ = esmFooterText(objective);
}

// Brings the registry in line with the stored objective: the two tools are present only while
// esmWantsTools holds. The agent is reset only when that changes, so calling this again with
// nothing new costs no agent. It also refreshes the footer.
Status App::syncESMTools() {
  auto registry = esmRegistry();
  if (!registry) return Ok();
  // Must come before esmToolsRegistered_ is read below, since a change of store removes the tools
  // and clears that flag.
  auto store = ensureESMStore();
  const std::string id = getCurrentSessionID();
  std::optional<esm::Objective> objective;
  if (!id.empty()) {
    auto got = store->Get(Context::Background(), id);
    if (got) {
      objective = std::move(*got);
    } else if (!IsError(got.error(), esm::ErrObjectiveNotFound)) {
      // A real read error leaves the tools as they are; only a missing objective counts as a
      // reason to remove them.
      return Fail(got.error());
    }
  }
  const bool wanted = esmWantsTools(objective);
  if (wanted && !esmToolsRegistered_) {
    // The tools get callbacks instead of fixed IDs, so they see the session and run that are
    // current when they are called, and need no new registration for each run.
    auto session_id = [this] { return currentSessionIDForTools(); };
    registry->Register(esm::NewGetTool(store, session_id));
    registry->Register(esm::NewUpdateTool(store, session_id, [this] { return currentESMRunID(); }));
    esmToolsRegistered_ = true;
    resetAgent("esm tools changed");
  } else if (!wanted && esmToolsRegistered_) {
    registry->Remove("get_esm");
    registry->Remove("update_esm");
    esmToolsRegistered_ = false;
    resetAgent("esm tools changed");
  }
  setESMFooter(objective);
  return Ok();
}

std::string App::currentSessionIDForTools() const {
  // Read by the tools on the agent's thread, so never from the session log itself.
  std::lock_guard lock(esmMu_);
  return esmSessionIDSnapshot_;
}

void App::showESMStatus() {
  auto loaded = loadESMObjective(Context::Background());
  if (!loaded) {
    if (IsError(loaded.error(), esm::ErrObjectiveNotFound)) {
      setESMFooter(std::nullopt);
      addCommandStatus("Enable Supervisor Mode\nStatus: none\n\nCreate one with /esm <objective>.");
      return;
    }
    addCommandError("Failed to load ESM status: " + loaded.error().message());
    return;
  }
  setESMFooter(*loaded);
  addCommandStatus(formatESMStatus(*loaded));
}

// Each subcommand changes the stored objective first; then the tools are synced, the agent is
// reset, and the new status is shown. Creating or resuming an objective can also start a pass,
// whose command is returned. The guide branch returns on its own, without the sync or the reset.
term::Cmd App::handleESMCommand(const std::string& line) {
  if (Status ok = ensureSession(); !ok) {
    addCommandError("Error creating session: " + ok.error().message());
    return nullptr;
  }
  // Refreshes the snapshot the tools read, because ensureSession may just have created the
  // session.
  noteESMSessionID();
  std::string rest(TrimSpace(line));
  if (rest.starts_with("/esm")) rest = std::string(TrimSpace(std::string_view(rest).substr(4)));
  if (rest.empty() || rest == "status") {
    showESMStatus();
    return nullptr;
  }
  // Whatever the user does with the objective replaces a wait for the next pass.
  cancelESMWait();
  auto store = ensureESMStore();
  const std::string id = getCurrentSessionID();
  const auto [word, arg] = splitESMSubcommand(rest);
  const Context ctx = Context::Background();
  auto usage = [this](std::string_view form) {
    addCommandError(textf("commands.usage", std::string(form)));
  };
  if (word == "guide") {
    if (arg.empty()) {
      usage("/esm guide <text>");
      return nullptr;
    }
    // A note for the objective is a change of the session: it is written under the lease of
    // the pass at work on it, else under one taken for the write alone.
    auto held = agentruntime::execution::AcquireSessionMutationUnlessHeld(ctx, getSessionDir(), id);
    // A lease that could not be taken becomes a failed result, so it is reported through the same
    // check as a failed write.
    esm::ObjectiveResult r =
        held ? store->AddGuidance(ctx, id, arg) : esm::ObjectiveResult(held.error());
    // A null guard is a success too, with nothing to release here.
    if (held && *held) (*held)->Release();
    if (!r.ok()) {
      addCommandError(formatESMCommandError(*r.err));
      return nullptr;
    }
    setESMFooter(r.objective);
    const bool active = r.objective && r.objective->Status == esm::kStatusActive;
    addCommandStatus("Guidance queued for the next ESM role run.\n" + formatESMStatus(r.objective) +
                     (active ? esmModeNote() : ""));
    // Guidance for an objective that is not active is stored but starts nothing.
    return active ? startESMContinuationIfIdle() : nullptr;
  }
  esm::ObjectiveResult r;
  bool continues = false;
  bool cleared = false;
  if (word == "edit") {
    if (arg.empty()) {
      usage("/esm edit <objective>");
      return nullptr;
    }
    r = store->Edit(ctx, id, arg);
  } else if (word == "resume") {
    if (!arg.empty()) {
      usage("/esm resume");
      return nullptr;
    }
    r = store->Resume(ctx, id);
    continues = true;
  } else if (word == "clear") {
    if (!arg.empty()) {
      usage("/esm clear");
      return nullptr;
    }
    // Clear returns only a status, so r is filled just on failure and holds no objective
    // otherwise; the cleared flag therefore picks the message further down.
    if (Status ok = store->Clear(ctx, id); !ok) r = esm::ObjectiveResult(ok.error());
    cleared = true;
  } else if (word == "pause") {
    if (!arg.empty()) {
      usage("/esm pause");
      return nullptr;
    }
    r = store->Pause(ctx, id);
  } else {
    // Any other first word belongs to the objective, so the whole rest is used: "/esm fix the
    // tests" creates "fix the tests", not "the tests".
    r = store->Create(ctx, id, rest);
    continues = true;
  }
  if (!r.ok()) {
    addCommandError(formatESMCommandError(*r.err));
    return nullptr;
  }
  if (Status synced = syncESMTools(); !synced) {
    // The store has already been changed at this point and is not rolled back, which is why the
    // message says the update went through.
    addCommandError("ESM updated, but tool sync failed: " + synced.error().message());
    return nullptr;
  }
  resetAgent("esm changed");
  if (cleared) {
    addCommandStatus("Enable Supervisor Mode cleared.");
    return nullptr;
  }
  // The status that came back decides, not the subcommand alone: a resume that does not end in the
  // active status starts no pass.
  const bool starts = continues && r.objective && r.objective->Status == esm::kStatusActive;
  addCommandStatus(formatESMStatus(r.objective) + (starts ? esmModeNote() : ""));
  refreshESMPanel();
  return starts ? startESMContinuationIfIdle() : nullptr;
}

void App::noteESMSessionID() {
  const std::string id = getCurrentSessionID();
  std::lock_guard lock(esmMu_);
  esmSessionIDSnapshot_ = id;
}

// Must run before each main-agent run is started: it gives the run its session, steering source
// and ID, which recordESMUsage and finishESMRun rely on. An objective that cannot be loaded is
// treated as none, and the run goes ahead untracked.
void App::prepareESMRun() {
  auto loaded = loadESMObjective(Context::Background());
  std::optional<esm::Objective> objective;
  if (loaded) objective = std::move(*loaded);
  auto store = ensureESMStore();
  const std::string id = getCurrentSessionID();
  cancelESMWait();  // this run is the next step
  {
    // The run's fields change together under one lock, since the tools read some of them from the
    // agent's thread.
    std::lock_guard lock(esmMu_);
    ++esmRunSeq_;
    esmRunTokens_ = 0;
    esmSupervisorRun_ = false;
    esmRunSessionID_ = id;
    esmSessionIDSnapshot_ = id;
    esmSteering_ = std::make_shared<esm::SteeringSource>(store, id);
    esmRunTracked_ = esmCanContinue(objective);
    // The sequence number keeps IDs apart even if two runs get the same clock value. An untracked
    // run has an empty ID.
    esmRunID_ = esmRunTracked_ ? Sprintf("esm-run-%d-%d",
                                         static_cast<int64_t>(Time::Now().UnixNano()), esmRunSeq_)
                               : std::string();
  }
  setESMFooter(objective);
}

std::vector<provider::Message> App::nextESMSteeringMessages() {
  std::shared_ptr<esm::SteeringSource> source;
  {
    std::lock_guard lock(esmMu_);
    // Only the pointer is copied under the lock; Next runs outside it, and the shared pointer
    // keeps the source alive if a new run replaces it meanwhile.
    source = esmSteering_;
  }
  if (!source) return {};
  return source->Next();
}

// Charges tokens to the objective while the run is still going. Tokens that could not be written
// are kept in esmRunTokens_ for finishESMRun to try again.
void App::recordESMUsage(const std::optional<provider::Usage>& usage) {
  if (!usage) return;
  int64_t tokens = usage->TotalTokens;
  // Falls back on the sum when no total is reported: a total of 0 with 1200 in and 300 out counts
  // as 1500.
  if (tokens <= 0) tokens = usage->Input + usage->Output;
  if (tokens <= 0) return;
  std::string session_id;
  {
    std::lock_guard lock(esmMu_);
    if (!esmRunTracked_ || esmRunSessionID_.empty()) return;
    session_id = esmRunSessionID_;
  }
  auto store = ensureESMStore();
  esm::ObjectiveResult r = store->AccountUsage(Context::Background(), session_id, tokens, 0);
  if (r.ok()) {
    setESMFooter(r.objective);
    return;
  }
  if (esmNotFound(r.err)) return;
  addCommandError("Failed to account ESM usage: " + r.err->message());
  std::lock_guard lock(esmMu_);
  // The lock was released during the store call, so the run is checked again before the tokens are
  // added to it.
  if (esmRunTracked_ && esmRunSessionID_ == session_id) esmRunTokens_ += tokens;
}

// Closes the books on a run in order: remaining usage, the usage-limit mark, FinishRun, then the
// tool sync, which reads the resulting status. Only a run without an error leads on to the next
// pass.
term::Cmd App::finishESMRun(const std::optional<Error>& run_err) {
  std::string session_id, run_id;
  int64_t pending = 0;
  bool tracked = false, supervisor = false;
  {
    std::lock_guard lock(esmMu_);
    // Taking the values and emptying the fields in one step makes a second call for the same run
    // return early, so nothing is charged twice.
    session_id = std::exchange(esmRunSessionID_, "");
    run_id = std::exchange(esmRunID_, "");
    pending = std::exchange(esmRunTokens_, 0);
    tracked = std::exchange(esmRunTracked_, false);
    supervisor = std::exchange(esmSupervisorRun_, false);
  }
  if (!tracked || session_id.empty()) return nullptr;
  auto store = ensureESMStore();
  const Context ctx = Context::Background();
  // pending holds only tokens that recordESMUsage failed to charge, so those already written are
  // not counted again. The duration is charged here, as the calls during the run pass 0 for it.
  if (!supervisor && (pending > 0 || lastDuration_.count() > 0)) {
    esm::ObjectiveResult r = store->AccountUsage(ctx, session_id, pending, lastDuration_.count());
    if (r.ok()) {
      setESMFooter(r.objective);
    } else if (!esmNotFound(r.err)) {
      addCommandError("Failed to account ESM usage: " + r.err->message());
    }
  }
  if (esm::IsUsageLimitError(run_err)) {
    esm::ObjectiveResult r = store->MarkUsageLimited(ctx, session_id);
    if (r.ok()) setESMFooter(r.objective);
  }
  esm::ObjectiveResult finished = store->FinishRun(ctx, session_id, run_id);
  if (finished.ok()) {
    setESMFooter(finished.objective);
  } else if (!esmNotFound(finished.err)) {
    addCommandError("Failed to finish ESM run: " + finished.err->message());
  }
  if (Status synced = syncESMTools(); !synced) {
    addCommandError("Failed to sync ESM tools: " + synced.error().message());
    return nullptr;
  }
  refreshESMPanel();
  if (run_err) return nullptr;
  return scheduleESMContinuation(finished.objective);
}

std::string App::esmModeNote() const {
  // In plan mode the objective waits, and says so, rather than doing nothing in silence.
  if (esm::RoleModeFor(TrimSpace(mode_))) return "";
  return "\n\n" + std::string(kESMWaitsForMode);
}

term::Cmd App::scheduleESMContinuation(const std::optional<esm::Objective>& objective) {
  const std::chrono::milliseconds wait = esmCanContinue(objective)
                                             ? esm::PauseBeforeNextPass(*objective)
                                             : std::chrono::milliseconds(0);
  // With no objective to continue, or no pause due, this goes straight to the idle check, which
  // loads the objective again and decides for itself.
  if (wait.count() <= 0) return startESMContinuationIfIdle();
  // A pass that was rejected is not followed at once by the next: each further rejection in
  // a row waits longer, so that a model that never reports as asked does not spin.
  cancelESMWait();
  // The message carries the wait generation and the session, so that a tick arriving after either
  // has changed can be recognised and dropped by handleESMNextPass.
  const esmNextPassMsg next{esmWaitGeneration_, getCurrentSessionID()};
  return term::Tick(wait, [next](term::TimePoint) -> term::Msg { return next; });
}

term::Cmd App::handleESMNextPass(const esmNextPassMsg& msg) {
  if (msg.generation != esmWaitGeneration_ || msg.sessionID != getCurrentSessionID()) {
    return nullptr;
  }
  return startESMContinuationIfIdle();
}

term::Cmd App::continueESMAfterModeChange(const std::string& previous) {
  // Only the step from a mode without passes to one with them starts one; without a session
  // there is no objective, and none is created for it.
  if (mode_ == previous || esm::RoleModeFor(TrimSpace(previous)) ||
      !esm::RoleModeFor(TrimSpace(mode_)) || getCurrentSessionID().empty()) {
    return nullptr;
  }
  return startESMContinuationIfIdle();
}

// Every automatic pass goes through here. Anything the user has going comes first: a run, a
// compaction, an open approval or question, queued prompts, or text in the input line; blanks
// alone do not count as text. The objective is loaded afresh, because it may have changed since
// the caller decided.
term::Cmd App::startESMContinuationIfIdle() {
  if (isThinking_ || manualCompactionActive_ || waitingForApproval_ || waitingForQuestion_ ||
      (inputQueue_ && inputQueue_->HasQueued()) || !TrimSpace(input_.Value()).empty() || run_ ||
      !queuedPrompts_.empty()) {
    return nullptr;
  }
  if (Status ok = ensureSession(); !ok) {
    addCommandError("Error creating session: " + ok.error().message());
    return nullptr;
  }
  auto loaded = loadESMObjective(Context::Background());
  if (!loaded || !esmCanContinue(*loaded)) return nullptr;
  if (Status synced = syncESMTools(); !synced) {
    addCommandError("Failed to sync ESM tools: " + synced.error().message());
    return nullptr;
  }
  // Roles never get more rights than the session: in plan mode nothing runs unattended.
  const std::optional<std::string> role_mode = esm::RoleModeFor(TrimSpace(mode_));
  if (!role_mode) return nullptr;
  // A sub-agent pass is preferred. When none is started, the main agent continues the objective
  // itself, with the bookkeeping of prepareESMRun and a prompt marked as injected by the system.
  if (term::Cmd pass = startESMSubAgentContinuation(*loaded, *role_mode)) return pass;
  prepareESMRun();
  return startSessionRun(std::string(kESMContinuationPrompt), sessionRunInput::kSystemInjected);
}

}  // namespace quarn::tui::app
