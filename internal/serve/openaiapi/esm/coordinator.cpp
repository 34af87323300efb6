// One coordinator thread per session and the runner that makes each supervisor role a durable
// run of the session, with its agent in the session's agent manager.
#include <chrono>
#include <condition_variable>
#include <cstdio>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/bridge.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/esm/reports.hpp"
#include "internal/esm/role.hpp"
#include "internal/esm/supervisor.hpp"
#include "internal/serve/openaiapi/esm/esm.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/run_records.hpp"
#include "internal/serve/openaiapi/stream_state.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::esm {

namespace qesm = quarn::esm;
namespace ex = agentruntime::execution;

// Keeps a session's objective running in the background for as long as it may run by itself.
// esmCoordinator owns the threads and their cancel, done and wake handles; each thread runs
// runESMCoordinator, which pins the session, waits for its execution admission, locks it and loops
// over supervisor passes. The supervisor calls back into webESMRuntimeAdapter, whose runRole
// drives one agent per role and turns its ending into a RoleResult. One esmRoleLease is shared by
// the adapters of successive passes, so the admission is carried from role to role. Stopping goes
// through the context: cancel first, then wait for the done signal.
constexpr auto kESMStopLimit = std::chrono::seconds(2);

// Closed once when its coordinator thread has finished.
struct esmDoneSignal {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;

  // The flag stays set, so a WaitFor that comes after Close returns true without waiting.
  // Notifying after the lock is released keeps a woken waiter from blocking on mu at once.
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // Returns false when the limit passes first. A zero or negative limit only tests the flag, which
  // stopAll relies on once its shared deadline is over.
  bool WaitFor(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [this] { return closed; });
  }
};

// Ends a coordinator's wait after a rejected pass early: the user gave the objective
// guidance, a new text or a resume. A wake that comes during a pass ends the next wait.
struct esmWake {
  std::mutex mu;
  // Set only around a sleep in Wait and empty otherwise, which is how Wake knows that there is
  // nothing to cancel.
  CancelFunc waiting;  // mu
  // Remembers a wake that found nobody waiting, so that the next Wait returns without sleeping.
  bool woken = false;  // mu

  void Wake() {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu);
      woken = true;
      // Copied out so that the cancel runs without mu held.
      cancel = waiting;
    }
    if (cancel) cancel();
  }
  // Waits for `limit`, until woken, or until `ctx` ends.
  void Wait(const Context& ctx, std::chrono::milliseconds limit) {
    // The child context lets Wake end this sleep alone: cancelling it leaves ctx, and with it the
    // coordinator, running.
    auto [wait_ctx, cancel] = Context::WithCancel(ctx);
    bool wait = false;
    {
      std::lock_guard lock(mu);
      // The flag is read in the same critical section that sets waiting, so a Wake comes either
      // before it and is seen here, or after it and finds the cancel. A cancel that lands before
      // WaitFor begins still counts, since the context has then already ended.
      wait = !std::exchange(woken, false);
      if (wait) waiting = cancel;
    }
    if (wait) (void)wait_ctx.WaitFor(limit);
    {
      std::lock_guard lock(mu);
      waiting = CancelFunc();
      // Drops the wake that ended this sleep; left set, it would cut the next wait short as well.
      woken = false;
    }
    cancel();
  }
};

class esmCoordinator {
 public:
  // Takes the threads out under the lock and asks them all to stop before the vector's destruction
  // joins them. The lock must be released before the joins, because an ending thread takes mu_ to
  // remove its entries; it then finds threads_ empty and does not detach itself.
  ~esmCoordinator() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, t] : threads_) threads.push_back(std::move(t));
      threads_.clear();
      threads.insert(threads.end(), std::make_move_iterator(finished_.begin()),
                     std::make_move_iterator(finished_.end()));
      finished_.clear();
    }
    for (auto& t : threads) t.request_stop();
  }

  // Starts the session's coordinator, or wakes the one that runs from its wait.
  void start(ESMService& service, const std::string& session_id) {
    if (session_id.empty()) return;
    auto signal = std::make_shared<esmDoneSignal>();
    auto wake = std::make_shared<esmWake>();
    std::lock_guard lock(mu_);
    // Nothing resets closed_, so once stopAll or the destructor has set it, later starts are
    // ignored for the life of this object.
    if (closed_) return;
    // An entry here means that the session's thread has not yet cleaned up after itself, so a
    // session has at most one coordinator.
    if (running_.contains(session_id)) {
      if (auto w = wake_.find(session_id); w != wake_.end()) w->second->Wake();
      return;
    }
    // Threads that have ended are joined here rather than piling up.
    finished_.clear();
    // Tied to no caller's context: the coordinator ends through the stored cancel, through its
    // thread's stop token or by itself.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    // The handle maps are filled together and erased together under mu_, so stop finds both a
    // cancel and a done signal, or neither.
    running_[session_id] = cancel;
    done_[session_id] = signal;
    wake_[session_id] = wake;
    ESMService* svc = &service;
    // The thread is stored while mu_ is still held, so even a coordinator that ends at once cannot
    // reach its clean-up before its own entry in threads_ exists. The service is captured as a
    // plain pointer and has to outlive the thread; signal is shared because it is still used after
    // the map entries are gone.
    threads_[session_id] = std::jthread(
        [this, svc, session_id, signal, wake, ctx = ctx, cancel = cancel](std::stop_token stop) {
          // Turns the stop request that the destructor makes into a cancel of ctx, which is what
          // the coordinator's loop and waits watch.
          std::stop_callback on_stop(stop, [cancel] { cancel(); });
          runESMCoordinator(*svc, ctx, session_id, wake.get());
          {
            std::lock_guard lock(mu_);
            running_.erase(session_id);
            done_.erase(session_id);
            wake_.erase(session_id);
            // A joinable jthread destroyed from its own thread would try to join itself, so it is
            // detached before the erase.
            if (auto it = threads_.find(session_id); it != threads_.end()) {
              it->second.detach();  // joined by nobody: the thread is ending now
              threads_.erase(it);
            }
          }
          // Last: a waiter may destroy the coordinator as soon as the signal closes.
          signal->Close();
        });
  }

  // Cancels the session's coordinator and waits up to limit for it to finish; a session without
  // one counts as stopped. After kDeadlineExceeded the cancel still stands, and isRunning stays
  // true until the thread has removed its entry.
  Status stop(const std::string& session_id, std::chrono::steady_clock::duration limit) {
    CancelFunc cancel;
    std::shared_ptr<esmDoneSignal> signal;
    {
      std::lock_guard lock(mu_);
      auto c = running_.find(session_id);
      auto d = done_.find(session_id);
      if (c == running_.end() || d == done_.end()) return Ok();
      // The handles are copied so that the wait below runs without mu_, which the ending thread
      // needs for its clean-up.
      cancel = c->second;
      signal = d->second;
    }
    cancel();
    if (!signal->WaitFor(limit)) return Fail(kDeadlineExceeded);
    return Ok();
  }

  bool isRunning(const std::string& session_id) {
    std::lock_guard lock(mu_);
    return running_.contains(session_id);
  }

  // Cancels all coordinators before it waits for the first, so that they wind down side by side.
  // New starts are refused from here on, even when the wait times out.
  Status stopAll(std::chrono::steady_clock::duration limit) {
    std::vector<std::pair<CancelFunc, std::shared_ptr<esmDoneSignal>>> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (auto& [id, cancel] : running_) all.emplace_back(cancel, done_[id]);
    }
    for (auto& [cancel, signal] : all) cancel();
    // One deadline for the whole group, not one limit each: with 2 s, a first coordinator that
    // takes 1.5 s leaves 0.5 s for the next.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto& [cancel, signal] : all) {
      if (!signal || !signal->WaitFor(deadline - std::chrono::steady_clock::now())) {
        return Fail(kDeadlineExceeded);
      }
    }
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, CancelFunc> running_;                   // mu_
  std::map<std::string, std::shared_ptr<esmDoneSignal>> done_;  // mu_
  std::map<std::string, std::shared_ptr<esmWake>> wake_;        // mu_
  std::map<std::string, std::jthread> threads_;                 // mu_
  std::vector<std::jthread> finished_;                          // mu_
  bool closed_ = false;                                         // mu_
};

ESMService::ESMService(Server& server)
    : server_(server), coordinator_(std::make_shared<esmCoordinator>()) {}

void ESMService::startESM(const std::string& session_id) { coordinator_->start(*this, session_id); }

// The limit makes a control call return a deadline error rather than hang on a role that is slow
// to end.
Status ESMService::stopESMForControl(const std::string& session_id) {
  return coordinator_->stop(session_id, kESMStopLimit);
}

bool ESMService::esmCoordinatorRunning(const std::string& session_id) {
  return coordinator_->isRunning(session_id);
}

Status ESMService::stopAllESM(const Context&) { return coordinator_->stopAll(kESMStopLimit); }

// A coordinator that overruns the limit is only reported here; the caller gets no error and can go
// on shutting down.
void ESMService::shutdownESM() {
  if (Status st = stopAllESM(Context::Background()); !st) {
    std::fprintf(stderr, "Warning: ESM coordinators did not stop cleanly: %s\n",
                 st.error().message().c_str());
  }
}

namespace {

struct esmRolePolicy {
  std::string source;
  std::string mode;  // the role agents' mode
};

// The role agents never get more rights than the session itself: in "plan" and unknown modes
// no pass starts.
Result<esmRolePolicy> resolveESMRuntimePolicy(Server& server, const APISessionPtr& session) {
  if (!session || !session->Runtime) return Fail("webui ESM session runtime is unavailable");
  auto policy = QUARN_TRY(server.resolveSessionPolicy(session, ""));
  esmRolePolicy out;
  out.source = policy.first.Source.empty() ? "webui" : policy.first.Source;
  std::string mode(TrimSpace(policy.second));
  if (mode.empty()) {
    // Only a session without a mode of its own takes the server's default, so RoleModeFor below
    // gets a mode that is not empty.
    auto cfg = server.Config();
    mode = cfg && !cfg->defaultMode.empty() ? cfg->defaultMode : "yolo";
  }
  auto role_mode = qesm::RoleModeFor(mode);
  if (!role_mode) return Fail(Sprintf("ESM is not available in %s mode", mode));
  out.mode = *role_mode;
  return out;
}

// The reduced form of a role agent's event that the web UI sees.
std::optional<agent::Event> reducedRoleEvent(const std::string& agent_id, const agent::Event& ev) {
  agent::Event out;
  out.Type = ev.Type;
  out.AgentID = agent_id;
  switch (ev.Type) {
    case agent::EventType::kTextDelta:
      out.TextDelta = ev.TextDelta;
      return out;
    case agent::EventType::kToolCall:
      out.ToolName = ev.ToolName;
      out.ToolCallID = ev.ToolCallID;
      out.ToolArgs = ev.ToolArgs;
      out.ToolCall = ev.ToolCall;
      return out;
    case agent::EventType::kToolExecutionEnd:
      out.ToolName = ev.ToolName;
      out.ToolCallID = ev.ToolCallID;
      out.ToolArgs = ev.ToolArgs;
      out.ToolResult = ev.ToolResult;
      out.ToolError = ev.ToolError;
      return out;
    case agent::EventType::kRunFinished:
      out.Status = ev.Status;
      out.Error = ev.Error;
      out.Done = ev.Done;
      return out;
    default:
      return std::nullopt;
  }
}

// The coordinator's execution lease. A durable run binds it to that run for good, and an ended
// run's lease is none to write under: as each role ends the coordinator holds the session by a
// fresh admission, which the next role's run binds.
struct esmRoleLease {
  // Empty after a failed admitAgain; runRole then asks again before it begins a run.
  ex::GuardPtr guard;
  // True from a successful BeginIntentDurable until admitAgain trades the lease.
  bool bound = false;
};

class webESMRuntimeAdapter final : public qesm::RuntimeAdapter, public qesm::RuntimeEventSink {
 public:
  webESMRuntimeAdapter(ESMService& service, APISessionPtr session, std::string work_dir,
                       std::string source, std::string mode, esmRoleLease& lease)
      : service_(service),
        session_(std::move(session)),
        workDir_(std::move(work_dir)),
        source_(std::move(source)),
        mode_(std::move(mode)),
        lease_(lease) {}

  std::pair<qesm::RoleResult, std::optional<Error>> RunRole(
      const Context& ctx, const qesm::RoleRequest& request) override {
    // By the time runRole returns, its exit guards have finished the durable run, so the lease can
    // be traded in the next step. Trading it earlier would take the lease from a run still being
    // written.
    auto result = runRole(ctx, request);
    holdAfterRole(ctx);
    return result;
  }
  std::pair<qesm::RoleResult, std::optional<Error>> RunRecoveryObserver(
      const Context& ctx, const qesm::RoleRequest& request, const Error&) override {
    auto result = runRole(ctx, request);
    holdAfterRole(ctx);
    return result;
  }
  // The event serves only as a trigger: clients get a snapshot read afresh from the store. A
  // missing store or a failed read still gives Ok, so a lost update does not fail the supervisor's
  // pass.
  Status PublishESMEvent(const Context& ctx, const qesm::RuntimeEvent& event) override {
    if (event.SessionID.empty()) return Ok();
    if (auto st = service_.store()) {
      if (auto objective = st->Get(ctx, event.SessionID)) {
        ordered_json snapshot = esmSnapshot(*objective);
        service_.publishESM(event.SessionID, snapshot);
      }
    }
    return Ok();
  }

 private:
  void publishRoleEvent(const std::string& agent_id, const agent::Event& ev) {
    if (auto reduced = reducedRoleEvent(agent_id, ev)) {
      PublishExternalSubAgentEvent(service_.server(), session_->ID, *reduced);
    }
  }

  void publishFreshSnapshot(const std::string& session_id) {
    if (auto snapshot = service_.GetESM(session_id)) service_.publishESM(session_id, *snapshot);
  }

  std::pair<qesm::RoleResult, std::optional<Error>> runRole(const Context& parent,
                                                            const qesm::RoleRequest& request);
  // Trades the lease of the role's ended run for a fresh admission, waiting for it when
  // `wait` (until `ctx` ends). Without one the next role takes it.
  Status admitAgain(const Context& ctx, bool wait);
  // Between roles nothing waits: a session another run took meanwhile is waited for by the
  // next role.
  void holdAfterRole(const Context& ctx) {
    // A role that failed before its run began has left the lease unbound, and it is kept for the
    // next one.
    if (lease_.bound) (void)admitAgain(ctx, false);
  }

  ESMService& service_;
  APISessionPtr session_;
  std::string workDir_, source_, mode_;
  esmRoleLease& lease_;
};

// Guard and flag are cleared before the request, so this coordinator no longer holds the old lease
// while it asks for a new one. On failure both stay cleared, which the test in runRole picks up.
Status webESMRuntimeAdapter::admitAgain(const Context& ctx, bool wait) {
  lease_.guard.reset();
  lease_.bound = false;
  ex::LeaseWaitOptions options;
  options.wait = wait;
  options.pollInterval = ex::kAdmissionPollInterval;
  auto again =
      ex::AcquireExecutionAdmission(ctx, service_.server().SessionDir(), session_->ID, options);
  if (!again) return Fail(again.error());
  lease_.guard = std::move(*again);
  return Ok();
}

// Prepares the records, makes sure of an unbound lease, begins the durable run, then drives the
// agent and reads its events until the channel closes. The exit guards do the closing work in
// reverse order of declaration: the agent is cleaned up, the run is finished, the role context is
// cancelled.
std::pair<qesm::RoleResult, std::optional<Error>> webESMRuntimeAdapter::runRole(
    const Context& parent, const qesm::RoleRequest& request) {
  auto [role_ctx, cancel_role] = qesm::RoleContext(parent, request.Role);
  struct cancelOnExit {
    CancelFunc cancel;
    ~cancelOnExit() {
      if (cancel) cancel();
    }
  } cancel_guard{cancel_role};
  Server& server = service_.server();
  if (!session_) return {{}, Error("webui ESM adapter is unavailable")};
  provider::ModelPtr model = server.Model();
  if (!model) return {{}, Error("webui ESM model is unavailable")};
  model = std::make_shared<provider::Model>(*model);  // later changes do not reach the run
  // The mode resolved from the session's policy wins over the one in the request.
  const std::string mode = !mode_.empty() ? mode_ : request.Mode;
  const std::string source = source_.empty() ? "webui" : source_;

  auto exec_rt = session_->ensureExecution();
  exec_rt->SetRunStore(std::make_shared<ex::RunStore>(server.SessionDir()));
  server.installRunEventSink(session_);

  // Holds the request as it was asked, with its own mode and work dir, and gives the fingerprint.
  // The policy below holds the mode, source and work dir that the role really runs with.
  ordered_json request_json = {{"sessionId", request.SessionID},
                               {"runId", request.RunID},
                               {"role", request.Role},
                               {"workDir", request.WorkDir},
                               {"mode", request.Mode},
                               {"tools", request.Tools},
                               {"maxIterations", request.MaxIterations},
                               {"prompt", request.Prompt}};
  ordered_json policy = {{"message", request.Prompt}, {"mode", mode},
                         {"model", model->ID},        {"source", source},
                         {"tools", request.Tools},    {"workDir", workDir_}};
  const Time started = Time::Now();
  // Each call makes a new intent, which is why the start event and the registered run both carry
  // attempt 1.
  const std::string intent_id = "intent_" + GenerateID();
  const runIdentity identity{.runID = request.RunID,
                             .sessionID = session_->ID,
                             .intentID = intent_id,
                             .workDir = workDir_,
                             .source = source,
                             .model = model->ID,
                             .mode = mode,
                             .status = "running",
                             .at = started};
  ex::ExecutionIntent intent = newExecutionIntent(identity);
  intent.RequestFingerprint = requestFingerprint(request_json);
  intent.Request = WriteJSON(request_json);
  intent.Policy = WriteJSON(policy);
  ex::DurableRun durable = newDurableRun(identity);
  durable.ConversationTurn = false;  // a role adds no user turn to the session
  ex::RunEvent start = newRunStartEvent(identity);
  start.EventType = "esm.role_started";
  start.Data = WriteJSON({{"role", request.Role}, {"intentId", intent_id}, {"attempt", 1}});
  // A bound lease belongs to a run that has ended, and an empty guard means that an earlier
  // admission failed. In both cases the role waits here for a fresh one, until role_ctx ends.
  if (lease_.bound || !lease_.guard) {
    if (Status admitted = admitAgain(role_ctx, true); !admitted) return {{}, admitted.error()};
  }
  auto run_ctx = exec_rt->BeginIntentDurable(role_ctx, intent, durable, start);
  if (!run_ctx) return {{}, run_ctx.error()};
  // Set only after success: when the begin fails, the guard is still unbound and serves the next
  // role.
  lease_.bound = true;

  session_->markDurableRun(request.RunID);
  {
    quarn::session::SessionRun reg;
    reg.ID = request.RunID;
    reg.SessionID = session_->ID;
    reg.IntentID = intent_id;
    reg.Attempt = 1;
    (void)server.runManager().Register(reg);
  }
  // Taken as failed until the event loop has ended without an error, so an early return below is
  // recorded as a failed run.
  std::string final_state = "failed";
  std::string error_text;
  // Writes the run's end on each way out. final_state and error_text are captured by reference and
  // read at that moment, so they carry the outcome set further down. The write uses Background
  // because the role's own context may already be cancelled.
  struct finishOnExit {
    std::function<void()> fn;
    ~finishOnExit() { fn(); }
  } finish{[&] {
    ex::RunEvent end;
    end.SessionID = session_->ID;
    end.RunID = request.RunID;
    end.EventType = "esm.role_finished";
    end.Source = source;
    end.Status = final_state;
    end.Model = model->ID;
    end.Mode = mode;
    end.Timestamp = Time::Now();
    end.Data = WriteJSON({{"role", request.Role}, {"error", error_text}});
    (void)exec_rt->FinishDurableWithRetry(Context::Background(), request.RunID,
                                          webUIRunState(final_state, error_text), error_text, end);
    session_->clearDurableRun(request.RunID);
  }};

  auto manager = server.newAgentManagerForSession(session_);
  if (!manager) return {{}, Error("webui ESM agent manager is unavailable")};
  // Only a worker in a session with an active team expert gets MultiAgent and the session's
  // mailbox; other roles run without them.
  const bool team_worker = request.Role == qesm::kRoleWorker && session_->Runtime &&
                           session_->Runtime->TeamExpertActive();
  agent::AgentOptions options;
  options.ID = request.RunID;
  options.Mode = mode;
  options.WorkDir = workDir_;
  options.Tools = request.Tools;
  options.MaxIterations = request.MaxIterations;
  options.IsSubAgent = true;
  auto settings = server.Settings();
  if (settings && settings->worktree.esm) {
    // Named after the session and not the run, so the roles of a session "s1" all ask for
    // "esm-s1".
    options.Worktree = agent::WorktreeSpec{"esm-" + session_->ID, true, true};
  }
  options.MultiAgent = team_worker;
  options.OwnsSessionMailbox = team_worker;
  options.DelegateMode = false;
  options.Workflows = false;
  auto created = manager->Create(options);
  if (!created) return {{}, created.error()};
  std::shared_ptr<agent::Agent> role_agent = agent::InnerAgent(created->get());
  const std::string agent_id = (*created)->ID().empty() ? request.RunID : (*created)->ID();
  // Declared before the check of role_agent, so a created agent without an inner one is destroyed
  // as well. It runs ahead of the finish guard, while the durable run is still open.
  struct agentOnExit {
    std::function<void()> fn;
    ~agentOnExit() { fn(); }
  } agent_cleanup{[&] {
    publishFreshSnapshot(session_->ID);
    (void)manager->Destroy(agent_id);
  }};
  if (!role_agent) return {{}, Error("webui ESM agent manager is unavailable")};

  manager->MarkRunning(agent_id);
  {
    // reducedRoleEvent drops kRunStart, so the start is announced here by hand.
    agent::Event begin;
    begin.Type = agent::EventType::kRunStart;
    begin.AgentID = agent_id;
    PublishExternalSubAgentEvent(server, session_->ID, begin);
  }
  // The session's pending approvals belong to this role run while it runs.
  session_->beginRunBookkeeping(request.RunID);
  // A child of the run's context: the end of the run also ends the agent, while cancel_agent,
  // which the session is given, ends the agent alone.
  auto [agent_ctx, cancel_agent] = Context::WithCancel(*run_ctx);
  (void)session_->attachRunAgent(request.RunID, role_agent, cancel_agent);

  qesm::RoleResult result;
  qesm::EvidenceTracker tracker;
  std::optional<Error> err;
  bool terminal = false;
  auto final_answer = [&] {
    return qesm::FinalAssistantResponse(agent::MessagesToPublic(role_agent->GetMessages()));
  };
  agent::EventChannel events = role_agent->Run(agent_ctx, request.Prompt);
  // Reads on after a terminal event until the channel closes, because a kRunFinished may still
  // follow and change the outcome.
  while (events) {
    std::optional<agent::Event> ev = events->Recv();
    if (!ev) break;
    publishRoleEvent(agent_id, *ev);
    if (ev->Type == agent::EventType::kUsage && ev->Usage) {
      int64_t tokens = ev->Usage->TotalTokens;
      // Without a reported total the parts are added up: a total of 0 with 1200 in and 300 out
      // counts as 1500. The sum runs over the role's usage events.
      if (tokens < 1) tokens = ev->Usage->Input + ev->Usage->Output;
      if (tokens > 0) result.Tokens += tokens;
    }
    tracker.Observe(agent::EventToPublic(*ev));
    // publishRoleEvent does not forward this kind; it reaches the user through the session's
    // approvals instead.
    if (ev->Type == agent::EventType::kApprovalRequest) {
      server.registerSessionApproval(session_, role_agent, *ev);
    } else if (ev->Type == agent::EventType::kDone) {
      // Only the first terminal event sets the mark here, so a kDone after a kError does not turn
      // a failed agent into a done one.
      if (!terminal) manager->MarkDone(agent_id, final_answer());
      terminal = true;
    } else if (ev->Type == agent::EventType::kError) {
      if (!terminal) {
        err = ev->Error ? *ev->Error : Error("role agent failed");
        manager->MarkError(agent_id, err);
      }
      terminal = true;
    } else if (ev->Type == agent::EventType::kRunFinished) {
      // There is no test of terminal in this branch, so it can correct an earlier mark: after a
      // kDone, the status "incomplete" still sets err and marks the agent incomplete.
      const std::string status = ev->Status;
      if (status == "incomplete") {
        err = qesm::NewRoleIncompleteError(request.Role, ev->StopReason, ev->Error);
        manager->MarkIncomplete(agent_id, err);
      } else if (status == "error" || status == "canceled") {
        err = ev->Error ? *ev->Error
                        : Error(status == "canceled" ? "context canceled" : "role agent failed");
        manager->MarkError(agent_id, err);
      } else {
        manager->MarkDone(agent_id, final_answer());
      }
      terminal = true;
    }
  }
  if (!terminal) {
    err = role_ctx.Err();
    manager->MarkError(agent_id, err);
  }
  // Approvals still open are cancelled while the session's bookkeeping for this run exists;
  // finishRun closes it next.
  server.clearSessionApprovalsForRun(session_, request.RunID, "cancelled", "role run ended");
  session_->finishRun(request.RunID);
  cancel_agent();

  result.Response = final_answer();
  // Counted from before the admission was asked for, so time spent waiting for the lease is
  // included.
  result.DurationMS =
      std::chrono::duration_cast<std::chrono::milliseconds>(Time::Now() - started).count();
  result.ToolCalls = tracker.ToolCalls;
  result.ToolNames = tracker.ToolNames;
  result.ToolError = tracker.ToolError;
  if (err) {
    error_text = err->message();
    // A role that ran out of time is recorded as canceled, like one that was stopped.
    final_state =
        IsError(*err, kCanceled) || IsError(*err, kDeadlineExceeded) ? "canceled" : "failed";
  } else {
    final_state = "completed";
    // kDone is not forwarded, so a role that ended by it alone would otherwise show clients no
    // finish.
    agent::Event done;
    done.Type = agent::EventType::kRunFinished;
    done.AgentID = agent_id;
    done.Status = "success";
    done.Done = true;
    PublishExternalSubAgentEvent(server, session_->ID, done);
  }
  return {result, err};
}

}  // namespace

// Holds the admission and the session lock across passes. The locals give them back in reverse
// order: the session is unlocked, the lease dropped, the pool entry unpinned. It returns when ctx
// ends, the objective may no longer run by itself, a pass fails or the setup does not succeed.
void runESMCoordinator(ESMService& service, const Context& ctx, const std::string& session_id,
                       esmWake* wake) {
  Server& server = service.server();
  auto store = service.store();
  if (!store) return;
  auto found = server.findSessionWorkDir(session_id);
  if (!found) return;
  // A work dir is taken from the lookup only when its flag is set; otherwise the configured one is
  // used.
  std::string work_dir = found->second ? found->first : "";
  if (work_dir.empty()) {
    auto cfg = server.Config();
    if (cfg) work_dir = cfg->GetWorkDir();
  }
  auto session = server.getOrCreateSession(session_id, work_dir);
  if (!session || !*session) return;
  APISessionPtr s = *session;
  server.pool().Pin(s);
  struct unpinOnExit {
    Server& server;
    APISessionPtr s;
    ~unpinOnExit() { server.pool().Unpin(s); }
  } unpin{server, s};

  // Another run may hold the session, so this polls until it is admitted or ctx ends. It comes
  // before s->Lock(), so the session is not kept locked by this first wait.
  ex::LeaseWaitOptions wait;
  wait.wait = true;
  wait.pollInterval = ex::kAdmissionPollInterval;
  auto admission = ex::AcquireExecutionAdmission(ctx, server.SessionDir(), session_id, wait);
  if (!admission) return;
  esmRoleLease held{std::move(*admission)};

  s->Lock();
  struct unlockOnExit {
    APISessionPtr s;
    ~unlockOnExit() { s->Unlock(); }
  } unlock{s};
  // Done after the admission, so that what another run wrote during the wait is read in before the
  // first pass.
  if (s->Manager) (void)s->Manager->Reload();
  auto policy = resolveESMRuntimePolicy(server, s);
  if (!policy) {
    log::Info("serve", Sprintf("ESM for session %q: %v", session_id, policy.error()));
    return;
  }
  // Reads the store afresh at each call and treats a failed read as no objective. Background keeps
  // a cancelled ctx from failing the read; the loop tests ctx itself.
  auto active = [&]() -> std::optional<qesm::Objective> {
    auto objective = store->Get(Context::Background(), session_id);
    if (!objective || !qesm::CanAutoRun(*objective)) return std::nullopt;
    return *objective;
  };
  while (!ctx.IsDone()) {
    if (!active()) return;
    const std::string run_id = "run_" + GenerateID();
    // Made anew for each pass, but it refers to held, which outlives it and brings the lease
    // along.
    webESMRuntimeAdapter adapter(service, s, s->WorkDir, policy->source, policy->mode, held);
    qesm::Supervisor supervisor{store.get(), &adapter, &adapter};
    qesm::ObjectiveResult r = supervisor.Run(ctx, session_id, run_id, s->WorkDir, policy->mode);
    // A failed pass is not tried again here: the state it left is published and the coordinator
    // ends, so it takes another startESM to go on.
    if (r.err) {
      log::Info("serve", Sprintf("ESM pass for session %q: %v", session_id, *r.err));
      if (r.objective) {
        ordered_json snapshot = esmSnapshot(r.objective);
        snapshot["sessionId"] = session_id;
        service.publishESM(session_id, snapshot);
      }
      return;
    }
    // Read again because the pass may have changed the objective, and the pause below is worked
    // out from its present state.
    std::optional<qesm::Objective> next = active();
    if (!next) return;
    // After a rejected pass the next waits, longer with each rejection in a row, so that a
    // model that never reports as asked does not spin; pause and clear end the wait through
    // the context, guidance, an edit or a resume through the wake.
    if (const auto pause = qesm::PauseBeforeNextPass(*next); pause.count() > 0) {
      if (wake) {
        wake->Wait(ctx, pause);
      } else {
        (void)ctx.WaitFor(pause);
      }
    }
  }
}

}  // namespace quarn::serve::openaiapi::esm
