// A supervisor pass on its own thread: the supervisor runs worker, critic and audit as role
// agents of the session's agent manager, and their events come to the UI on the pass's
// event channel like any run's.
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/esm/reports.hpp"
#include "internal/esm/role.hpp"
#include "internal/esm/supervisor.hpp"
#include "internal/tui/app/app.hpp"
#include "internal/tui/app/side_views.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

// Runs one supervisor pass on a background thread and streams it to the UI.
// startESMSubAgentContinuation gathers the UI state, starts the thread and returns a command that
// hands over the event channel. The thread takes the session's execution admission, then lets the
// supervisor call back into the adapter, whose runRole creates one agent per role, relays its
// converted events and returns its answer. The pass itself sends the closing error or done event
// and then closes the channel. The active agent id and the cancel function are shared under
// esmMu_, which lets abortActiveESMAgent stop a pass from outside.
agent::Event publicAgentEventToInternal(const std::string& agent_id, const sdk::Event& in) {
  agent::Event out;
  // The switch looks at the incoming number only once, so the shift does not chain: 24 becomes 25
  // and stops there, and 28 becomes 24. Numbers outside 24 to 28 are the same on both sides.
  int type = static_cast<int>(in.Type);
  // The public numbering puts the retry after the compaction and pressure events.
  switch (type) {
    case 24:
      type = 25;
      break;
    case 25:
      type = 26;
      break;
    case 26:
      type = 27;
      break;
    case 27:
      type = 28;
      break;
    case 28:
      type = 24;
      break;
    default:
      break;
  }
  out.Type = static_cast<agent::EventType>(type);
  out.AgentID = agent_id;
  out.TextDelta = in.TextDelta;
  out.ThinkDelta = in.ThinkDelta;
  // An absent call stays absent in the result, so readers can still test for it.
  if (in.ToolCall) {
    provider::ToolCallBlock call;
    call.ID = in.ToolCall->ID;
    call.Name = in.ToolCall->Name;
    call.Arguments = in.ToolCall->Arguments;
    call.InvalidArguments = in.ToolCall->InvalidArguments;
    call.ThoughtSignature = in.ToolCall->ThoughtSignature;
    out.ToolCall = std::move(call);
  }
  out.ToolCallID = in.ToolCallID;
  out.ToolName = in.ToolName;
  out.ToolArgs = in.ToolArgs;
  out.ToolResult = in.ToolResult;
  out.ToolError = in.ToolError;
  out.ApprovalID = in.ApprovalID;
  out.ApprovalTool = in.ApprovalTool;
  out.ApprovalArgs = in.ApprovalArgs;
  out.QuestionID = in.QuestionID;
  out.QuestionText = in.QuestionText;
  out.QuestionOptions = in.QuestionOptions;
  out.QuestionContext = in.QuestionContext;
  out.StatusMessage = in.StatusMessage;
  out.Done = in.Done;
  out.StopReason = in.StopReason;
  out.Error = in.Error;
  out.Status = in.Status.str();
  return out;
}

// What a pass needs of the UI, taken on the update thread when the pass starts; the thread
// touches the App itself only through the lock-guarded active-agent id.
struct esmRuntimeAdapter : esm::RuntimeAdapter, esm::RuntimeEventSink {
  // Not owned; the App has to outlive the pass thread that uses this pointer.
  App* app = nullptr;
  agent::EventChannel eventCh;
  std::shared_ptr<agent::AgentManager> manager;
  std::shared_ptr<agentruntime::session::SessionRuntime> runtime;
  std::string sessionID;
  bool worktreeESM = false;

  std::pair<esm::RoleResult, std::optional<Error>> RunRole(const Context& ctx,
                                                           const esm::RoleRequest& r) override {
    // Zero seconds means no time limit: the role runs until it ends or the pass is canceled.
    return runRole(ctx, r, r.Role, std::chrono::seconds(0));
  }

  std::pair<esm::RoleResult, std::optional<Error>> RunRecoveryObserver(const Context& ctx,
                                                                       const esm::RoleRequest& r,
                                                                       const Error&) override {
    // The observer gets at most 300 seconds, so a stuck recovery cannot hold up the pass for good.
    // The error that led to it is not used here.
    return runRole(ctx, r, "", std::chrono::seconds(300));
  }

  Status PublishESMEvent(const Context& ctx, const esm::RuntimeEvent& event) override {
    // Events without a message have nothing to show and are skipped. A failed send is ignored as
    // well, so display trouble does not fail the pass.
    if (event.Message.empty()) return Ok();
    agent::Event status;
    status.Type = agent::EventType::kStatusMessage;
    status.StatusMessage = event.Message;
    (void)eventCh->Send(std::move(status), ctx);
    return Ok();
  }

  // Runs one role agent from creation to removal, blocking the pass thread meanwhile. The first
  // end event settles the outcome, which is reported to the manager, to the UI and to the
  // supervisor.
  std::pair<esm::RoleResult, std::optional<Error>> runRole(const Context& ctx,
                                                           const esm::RoleRequest& r,
                                                           const std::string& label,
                                                           std::chrono::seconds limit) {
    if (!app || !manager) return {{}, Error("context canceled")};
    // Only a worker, and only while the team expert is active, may use other agents and own the
    // session's mailbox; critic and audit get neither.
    const bool expert = r.Role == esm::kRoleWorker && runtime && runtime->TeamExpertActive();
    agent::AgentOptions options;
    options.ID = r.RunID;
    options.Mode = r.Mode;
    // "os" offers bash alone; a reviewer restricted to the read-only tools would then have
    // none and reject every candidate, so it reads in plan mode, which has no more rights.
    if (options.Mode == "os" && !r.Tools.empty()) options.Mode = "plan";
    options.WorkDir = r.WorkDir;
    options.Tools = r.Tools;
    options.MaxIterations = r.MaxIterations;
    options.IsSubAgent = true;
    if (worktreeESM && !sessionID.empty()) {
      // The name depends on the session alone, so each role of a session asks for the same
      // worktree and a reviewer can look at what the worker left there.
      options.Worktree = agent::WorktreeSpec{"esm-" + sessionID, true, true};
    }
    options.MultiAgent = expert;
    options.DelegateMode = false;
    options.Workflows = false;
    options.OwnsSessionMailbox = expert;
    auto created = manager->Create(options);
    if (!created) return {{}, created.error()};
    std::shared_ptr<sdk::Agent> role_agent = *created;
    // The agent's own id wins; the run id stands in when it has none. This one id is then used for
    // the manager, the events and the active-agent field.
    const std::string id = role_agent->ID().empty() ? r.RunID : role_agent->ID();
    // Set before the run starts, so that the panel and an abort can find the agent from its first
    // event on.
    app->setActiveESMAgent(id);

    Context run_ctx = ctx;
    CancelFunc limit_cancel;
    if (limit.count() > 0) std::tie(run_ctx, limit_cancel) = Context::WithTimeout(ctx, limit);
    // The contexts are nested: canceling the pass or reaching the limit ends the role, while the
    // cancel function given to the manager ends this role without touching the pass.
    auto [cancellable, cancel] = Context::WithCancel(run_ctx);
    manager->MarkRunning(id);
    manager->SetCancel(id, cancel);

    esm::RoleResult result;
    esm::EvidenceTracker tracker;
    std::optional<Error> err;
    bool settled = false;
    auto final_answer = [&] { return esm::FinalAssistantResponse(role_agent->GetMessages()); };
    sdk::EventQueue events = role_agent->Run(cancellable, r.Prompt);
    while (events) {
      std::optional<sdk::Event> ev = events->Recv();
      if (!ev) break;
      using T = sdk::EventType;
      if (ev->Type == T::kUsage && ev->Usage) {
        int64_t tokens = ev->Usage->TotalTokens;
        // Falls back to the sum when no total is reported: input 120 and output 30 count as 150.
        // Usage events add up over the whole run.
        if (tokens < 1) tokens = ev->Usage->InputTokens + ev->Usage->OutputTokens;
        if (tokens > 0) result.Tokens += tokens;
      }
      tracker.Observe(*ev);
      // Start and end events are held back, because an end event of one role would look like the
      // end of the whole pass. Relayed events are sent with ctx, not the role's own context, so
      // they still pass after the time limit has struck.
      if (ev->Type != T::kRunStart && ev->Type != T::kAgentEnd && ev->Type != T::kDone &&
          ev->Type != T::kError && ev->Type != T::kRunFinished) {
        (void)eventCh->Send(publicAgentEventToInternal(id, *ev), ctx);
      }
      // After the first end event the queue is still drained and observed, but a later one, such
      // as a run-finished after done, no longer changes the outcome.
      if (settled) continue;
      if (ev->Type == T::kDone) {
        manager->MarkDone(id, final_answer());
        settled = true;
      } else if (ev->Type == T::kError) {
        err = ev->Error ? *ev->Error : Error("role agent failed");
        manager->MarkError(id, err);
        settled = true;
      } else if (ev->Type == T::kRunFinished) {
        const std::string status = ev->Status.str();
        if (status == "error") {
          err = ev->Error ? *ev->Error : Error("role agent failed");
          manager->MarkError(id, err);
        } else if (status == "canceled") {
          err = ev->Error ? *ev->Error : Error("context canceled");
          manager->MarkCanceled(id, err);
        } else if (status == "incomplete") {
          err = esm::NewRoleIncompleteError(label, ev->StopReason, ev->Error);
          manager->MarkIncomplete(id, err);
        } else {
          manager->MarkDone(id, final_answer());
        }
        settled = true;
      }
    }
    // The queue can close without an end event. A canceled or expired context then explains it and
    // becomes the error; otherwise the role counts as done.
    if (!settled) {
      if (auto ended = cancellable.Err()) {
        err = *ended;
        manager->MarkError(id, err);
      } else {
        manager->MarkDone(id, final_answer());
      }
    }
    // The role's terminal events are not relayed as such (the pass's own last event ends the
    // stream); its activity line is given the end state here.
    agent::Event end;
    end.Type = agent::EventType::kRunFinished;
    end.AgentID = id;
    end.Error = err;
    if (!err) {
      end.Status = "success";
      end.Done = true;
    } else if (IsError(*err, esm::ErrRoleIncomplete)) {
      end.Status = "incomplete";
    } else if (IsError(*err, kCanceled)) {
      end.Status = "canceled";
    } else {
      end.Status = "error";
    }
    (void)eventCh->Send(std::move(end), ctx);
    // Read before the agent is destroyed below. The result is filled on failure too, so the caller
    // can still count the tokens spent.
    result.Response = final_answer();
    result.ToolCalls = tracker.ToolCalls;
    result.ToolNames = tracker.ToolNames;
    result.ToolError = tracker.ToolError;
    // Takes the cancel function back from the manager before the role goes away.
    manager->SetCancel(id, CancelFunc());
    if (limit_cancel) limit_cancel();
    app->clearActiveESMAgent(id);
    (void)manager->Destroy(id);
    return {result, err};
  }
};

void App::setActiveESMAgent(const std::string& id) {
  std::lock_guard lock(esmMu_);
  esmActiveAgentID_ = id;
}

void App::clearActiveESMAgent(const std::string& id) {
  std::lock_guard lock(esmMu_);
  // Clears only its own id, so a role that ends late cannot wipe out that of a successor.
  if (esmActiveAgentID_ == id) esmActiveAgentID_.clear();
}

void App::abortActiveESMAgent() {
  std::string id;
  CancelFunc cancel;
  {
    std::lock_guard lock(esmMu_);
    // Both values are taken out in one locked step, so a second abort finds nothing to do.
    // Canceling and destroying happen after the lock is released, as the role's thread needs
    // esmMu_ to clear its id.
    id = std::exchange(esmActiveAgentID_, "");
    cancel = std::exchange(esmRunCancel_, CancelFunc());
  }
  if (cancel) cancel();
  if (!id.empty() && opts_.agentMgr) (void)opts_.agentMgr->Destroy(id);
  // The role's own end never reaches the stream that the abort retires.
  if (!id.empty() && agentActivities_.contains(id)) {
    agent::Event canceled;
    canceled.Type = agent::EventType::kRunFinished;
    canceled.AgentID = id;
    canceled.Status = "canceled";
    // Recorded directly, and only for an agent that already has an activity entry, so its line
    // does not stay on running.
    recordAgentActivity(canceled);
  }
}

term::Cmd App::startESMSubAgentContinuation(const esm::Objective& objective,
                                            const std::string& role_mode) {
  (void)objective;
  // Without a manager, provider or model no pass can run; nothing has been changed at this point.
  if (!opts_.agentMgr || !opts_.provider || !opts_.model) return nullptr;
  prepareESMRun();
  std::string run_id, session_id;
  {
    std::lock_guard lock(esmMu_);
    esmSupervisorRun_ = true;
    // Copied under the lock after prepareESMRun, so the thread works with fixed ids even if the
    // members change later.
    run_id = esmRunID_;
    session_id = esmRunSessionID_;
  }
  auto channel = std::make_shared<Channel<agent::Event>>(agent::kEventChannelCapacity);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  {
    CancelFunc previous;
    {
      std::lock_guard lock(esmMu_);
      // Swaps in the new cancel function under the lock and calls the old one outside it, so an
      // earlier pass is told to stop before this one starts.
      previous = std::exchange(esmRunCancel_, cancel);
    }
    if (previous) previous();
  }
  auto adapter = std::make_shared<esmRuntimeAdapter>();
  adapter->app = this;
  adapter->eventCh = channel;
  adapter->manager = opts_.agentMgr;
  adapter->runtime = runtime_;
  adapter->sessionID = session_id;
  adapter->worktreeESM = settings_ && settings_->worktree.esm;
  std::shared_ptr<esm::Store> store = ensureESMStore();
  const std::string work_dir = currentCwd();
  const std::string session_dir = getSessionDir();

  // Threads of earlier passes that have ended are joined here rather than piling up.
  std::erase_if(esmThreads_, [](const esmPassThread& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  esmThreads_.push_back(
      {std::jthread([=, ctx = ctx] {
         std::optional<Error> err;
         if (!store || session_id.empty() || run_id.empty() || !adapter->manager) {
           err = Error("ESM supervisor missing session, run, or agent state");
         } else if (auto admission = agentruntime::execution::AcquireExecutionAdmission(
                        ctx, session_dir, session_id);
                    !admission) {
           // Work on the session, like a prompt's run: another owner's run keeps it.
           err = Errorf("session %s cannot start execution: %w", session_id, admission.error());
         } else {
           // The adapter serves twice, as the runner of roles and as the sink for status events.
           esm::Supervisor supervisor{store.get(), adapter.get(), adapter.get()};
           esm::ObjectiveResult r = supervisor.Run(ctx, session_id, run_id, work_dir, role_mode);
           err = r.err;
           // Let go before the last event, so that the next pass can take the session.
           if (*admission) (*admission)->Release();
         }
         agent::Event last;
         if (err) {
           last.Type = agent::EventType::kError;
           last.Error = err;
         } else {
           last.Type = agent::EventType::kDone;
           last.Done = true;
         }
         (void)channel->Send(std::move(last), ctx);
         // Closed only after the last event has been offered, so a reader sees the outcome before
         // the end of the stream.
         channel->Close();
         done->store(true);
       }),
       done});
  // The thread is already running by now; the command only delivers the channel to the update
  // loop, and early events wait in its buffer.
  return [channel]() -> term::Msg {
    agentStreamStartMsg out;
    out.eventCh = channel;
    return out;
  };
}

}  // namespace quarn::tui::app
