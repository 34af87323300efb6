/*
 * Tracks the runs alive in this process, the subscribers of each and the ids already finalized.
 * Events come from the thread that Start launches or from a direct Publish, pass the run's hook,
 * then go to each subscriber's channel in turn, with a bounded wait on a full one. Contexts form a
 * chain from manager to run to subscription, so ending an outer one releases the waits below it.
 * mu_ guards the maps and the entries' changing fields, threadsMu_ the thread list; hooks, channel
 * sends and store calls run without mu_. SetHook, Subscribe and Start need an existing entry,
 * which Register, Create or Attach makes.
 */
#include "internal/serve/openaiapi/run_manager.hpp"

#include "internal/agentruntime/execution/orphan.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

namespace execution = agentruntime::execution;

// Input is trimmed and lowercased first, so " Canceled " gives "cancelled" and "Timeout" gives
// "timed_out". Whatever matches no known word, an empty string or "running" included, becomes
// "failed".
std::string runStateFromStatus(std::string_view status) {
  std::string s = ToLowerASCII(TrimSpace(status));
  if (s == "expired" || s == "timeout") return "timed_out";
  if (s == "canceled" || s == "cancelled") return "cancelled";
  if (s == "completed" || s == "timed_out" || s == "incomplete") return s;
  return "failed";
}

// The match is exact, unlike in runStateFromStatus: "Running" does not count as active.
bool isActiveRunStatus(std::string_view status) {
  static constexpr std::string_view kActive[] = {
      "created",    "queued",       "running", "waiting_for_approval", "waiting_for_question",
      "cancelling", "terminalizing"};
  for (auto s : kActive) {
    if (status == s) return true;
  }
  return false;
}

namespace {
Error runNotActive(const std::string& id) { return Error(Sprintf("run %q is not active", id)); }
}  // namespace

RunManager::RunManager(std::string session_dir) : sessionDir_(std::move(session_dir)) {
  std::tie(shutdown_, stopAll_) = Context::WithCancel(Context::Background());
}

RunManager::~RunManager() {
  // Must come before the join: it ends the Recv in each fanOut and, through the derived run
  // contexts, any send still waiting on a full subscriber.
  stopAll_();
  std::vector<fanOutThread> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  threads.clear();  // joins
}

// Caller holds mu_ exclusively and puts the entry into runs_ itself. The context is a child of
// shutdown_, so the destructor ends every run's waits.
RunManager::managedRunPtr RunManager::newRunLocked(const std::string& id,
                                                   const std::string& session_id) {
  auto run = std::make_shared<managedRun>();
  run->id = id;
  run->sessionID = session_id;
  std::tie(run->ctx, run->stop) = Context::WithCancel(shutdown_);
  return run;
}

// Caller holds mu_ exclusively. An unsubscribe function called later is harmless, since its erase
// finds nothing in the emptied set.
void RunManager::closeSubscribersLocked(managedRun& run) {
  for (const auto& sub : run.subs) {
    sub->end();
    sub->ch->Close();
  }
  run.subs.clear();
}

Status RunManager::Register(const quarn::session::SessionRun& run) {
  if (run.ID.empty() || run.SessionID.empty()) {
    return Fail("run ID and session ID are required");
  }
  std::unique_lock lock(mu_);
  // Both containers must forget the id. A leftover in the deque would, on reaching the front,
  // evict the id from the set even though it had been finalized again more recently.
  finalized_.erase(run.ID);
  std::erase(finalizedOrder_, run.ID);
  // Readers of the replaced entry see their stream end instead of waiting on an entry that runs_
  // no longer reaches.
  if (auto it = runs_.find(run.ID); it != runs_.end()) closeSubscribersLocked(*it->second);
  runs_[run.ID] = newRunLocked(run.ID, run.SessionID);
  return Ok();
}

Status RunManager::Create(const quarn::session::SessionRun& run) {
  execution::DurableRun durable;
  durable.ID = run.ID;
  durable.SessionID = run.SessionID;
  durable.WorkDir = run.WorkDir;
  durable.Source = run.Source;
  durable.Model = run.Model;
  durable.Mode = run.Mode;
  durable.Status = run.Status.empty() ? "running" : run.Status;
  durable.StartedAt = run.StartedAt;
  durable.FinishedAt = run.FinishedAt;
  durable.Error = run.Error;
  durable.Usage = run.Usage;
  QUARN_TRY(execution::RunStore(sessionDir_).Create(durable));
  return Register(run);
}

Status RunManager::Attach(const std::string& run_id, const std::string& session_id,
                          CancelFunc cancel) {
  if (run_id.empty() || session_id.empty()) {
    return Fail("run ID and session ID are required");
  }
  std::unique_lock lock(mu_);
  // operator[] leaves a null pointer for a missing id; it is filled under the same lock, so no
  // other method meets it. An existing entry keeps its session id, hook and subscribers.
  auto& entry = runs_[run_id];
  if (!entry) entry = newRunLocked(run_id, session_id);
  entry->cancel = std::move(cancel);
  return Ok();
}

Status RunManager::SetHook(const std::string& run_id, RunEventHook hook) {
  std::unique_lock lock(mu_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) return Fail(runNotActive(run_id));
  it->second->hook = std::move(hook);
  return Ok();
}

std::tuple<RunEventChannel, UnsubscribeFunc, Status> RunManager::Subscribe(
    const std::string& run_id) {
  std::unique_lock lock(mu_);
  auto it = runs_.find(run_id);
  if (it == runs_.end()) {
    return {std::make_shared<Channel<agent::Event>>(0), [] {}, Fail(runNotActive(run_id))};
  }
  managedRunPtr run = it->second;
  auto sub = std::make_shared<subscription>();
  // A subscriber reads a run's answer: woken per batch of its deltas, not per delta.
  sub->ch = MakeBurstChannel<agent::Event>(kRunSubscriptionCapacity);
  std::tie(sub->ctx, sub->end) = Context::WithCancel(run->ctx);
  run->subs.insert(sub);
  // Weak, so an unsubscribe function held by a reader does not keep the run alive. The removed
  // flag is shared with dropSubscriber, so the removal happens once whichever comes first.
  std::weak_ptr<managedRun> weak_run = run;
  UnsubscribeFunc unsubscribe = [this, weak_run, sub] {
    std::call_once(sub->removed, [&] {
      // Ends a wait of the fan-out on this subscriber; the channel stays open.
      sub->end();
      std::unique_lock l(mu_);
      auto r = weak_run.lock();
      if (!r) return;
      auto found = runs_.find(r->id);
      if (found != runs_.end() && found->second == r) r->subs.erase(sub);
    });
  };
  return {sub->ch, std::move(unsubscribe), Ok()};
}

Status RunManager::Start(const std::string& run_id, RunEventChannel events,
                         const Context& run_ctx) {
  if (run_id.empty() || !events) return Fail("run ID and event stream are required");
  managedRunPtr run;
  {
    std::shared_lock lock(mu_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return Fail(runNotActive(run_id));
    run = it->second;
  }
  {
    std::unique_lock lock(mu_);
    // The callback gets a copy of stop rather than the entry, so run_ctx does not keep the run
    // alive.
    CancelFunc stop = run->stop;
    run->parentLink = run_ctx.OnCancel([stop] { stop(); });
  }
  // Held by pointer because the vector moves its elements when it grows or erases, while the
  // thread needs a stable flag.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(threadsMu_);
  reapThreadsLocked();
  threads_.push_back({std::jthread([this, run, events, ended] {
                        fanOut(run, events);
                        ended->store(true);
                      }),
                      ended});
  return Ok();
}

// Caller holds threadsMu_. The flag is the last thing a thread sets, so the join is brief.
void RunManager::reapThreadsLocked() {
  std::erase_if(threads_, [](fanOutThread& t) { return t.ended->load(); });  // joins
}

// Recv waits on shutdown_ and not on the run's context, so stopping a run does not by itself stop
// the reading of its events.
void RunManager::fanOut(managedRunPtr run, RunEventChannel events) {
  while (auto ev = events->Recv(shutdown_)) Publish(run->id, std::move(*ev));
  std::unique_lock lock(mu_);
  closeSubscribersLocked(*run);
}

void RunManager::dropSubscriber(const managedRunPtr& run, const subscriptionPtr& sub) {
  std::call_once(sub->removed, [&] {
    sub->end();
    std::unique_lock lock(mu_);
    run->subs.erase(sub);
  });
  sub->ch->Close();
}

void RunManager::Publish(const std::string& run_id, const agent::Event& event) {
  publish(run_id, event, nullptr);
}

void RunManager::Publish(const std::string& run_id, agent::Event&& event) {
  publish(run_id, event, &event);
}

// `owned`, when given, is `event` itself and goes to the last subscriber without a copy.
void RunManager::publish(const std::string& run_id, const agent::Event& event,
                         agent::Event* owned) {
  managedRunPtr run;
  RunEventHook hook;
  std::vector<subscriptionPtr> subs;
  std::chrono::steady_clock::duration limit;
  {
    std::shared_lock lock(mu_);
    auto it = runs_.find(run_id);
    if (it == runs_.end()) return;
    run = it->second;
    hook = run->hook;
    limit = slowLimit_;
  }
  // Called without mu_, so a hook may call back into the manager. The subscribers are read
  // afterwards, so one added during the hook still gets this event.
  if (hook) hook(event);
  {
    std::shared_lock lock(mu_);
    subs.assign(run->subs.begin(), run->subs.end());
  }
  // Sends happen outside the lock: a send may wait, and a send to a channel that was closed
  // meanwhile simply fails.
  for (const auto& sub : subs) {
    // Only the last subscriber may take the event by move, as the earlier ones need it intact: of
    // three, two get copies. A failed TrySend must leave it whole, because the same object is sent
    // again below.
    const bool last = owned && &sub == &subs.back();
    if (last ? sub->ch->TrySend(std::move(*owned)) : sub->ch->TrySend(event)) continue;
    if (sub->ch->IsClosed() || sub->ctx.IsDone()) continue;
    // Subscribers are served one after another, so at the default 30 s two stuck ones can delay an
    // event by up to 60 s for those behind them.
    auto [wait_ctx, cancel_wait] = Context::WithTimeout(sub->ctx, limit);
    bool sent = last ? sub->ch->Send(std::move(*owned), wait_ctx) : sub->ch->Send(event, wait_ctx);
    cancel_wait();
    // Only a plain timeout gets past this line and costs the subscriber its place.
    if (sent || sub->ch->IsClosed() || sub->ctx.IsDone()) continue;
    dropSubscriber(run, sub);
  }
}

bool RunManager::FinalizeOnce(const std::string& run_id, const std::function<void()>& fn) {
  managedRunPtr run;
  {
    std::shared_lock lock(mu_);
    // Catches ids whose entry is already gone; the once_flag below settles calls that race on a
    // live entry.
    if (finalized_.contains(run_id)) return false;
    if (auto it = runs_.find(run_id); it != runs_.end()) run = it->second;
  }
  if (!run) {
    std::unique_lock lock(mu_);
    auto& entry = runs_[run_id];
    // Another thread may have added the entry between the two locks, so it is looked up again.
    if (!entry) {
      entry = newRunLocked(run_id, "");
      entry->placeholder = true;
    }
    run = entry;
  }
  bool ran = false;
  std::call_once(run->finalized, [&] {
    {
      std::unique_lock lock(mu_);
      // Recorded before fn runs, so a call made from inside fn returns false here instead of
      // waiting on the same once_flag.
      rememberFinalizedLocked(run_id);
    }
    ran = true;
    fn();
    // The run is over: an entry that nobody follows any longer is not kept (a durable run never
    // passes through Finish).
    std::unique_lock lock(mu_);
    auto it = runs_.find(run_id);
    // fn may have called Finish or Register, so the entry is removed only if it is still this one.
    // With subscribers left it stays until Finish.
    if (it != runs_.end() && it->second == run && run->subs.empty()) {
      run->stop();
      runs_.erase(it);
    }
  });
  return ran;
}

void RunManager::rememberFinalizedLocked(const std::string& id) {
  if (!finalized_.insert(id).second) return;
  finalizedOrder_.push_back(id);
  // The 10,001st id pushes out the oldest one.
  while (finalizedOrder_.size() > kFinalizedRunIDLimit) {
    finalized_.erase(finalizedOrder_.front());
    finalizedOrder_.pop_front();
  }
}

Status RunManager::Finish(const std::string& run_id, const std::string& status,
                          const std::string& error_text) {
  QUARN_TRY(
      execution::RunStore(sessionDir_).Finish(run_id, runStateFromStatus(status), error_text));
  std::unique_lock lock(mu_);
  auto it = runs_.find(run_id);
  // Not an error: FinalizeOnce may have removed the entry already.
  if (it == runs_.end()) return Ok();
  closeSubscribersLocked(*it->second);
  it->second->stop();
  runs_.erase(it);
  return Ok();
}

bool RunManager::Cancel(const std::string& run_id) {
  auto row = quarn::session::GetSessionRunContext(Context::Background(), sessionDir_, run_id);
  if (!row || !*row) return false;
  static constexpr std::string_view kDone[] = {"completed", "incomplete", "expired", "failed",
                                               "cancelled"};
  for (auto s : kDone) {
    if ((*row)->Status == s) return false;
  }
  CancelFunc cancel;
  {
    std::shared_lock lock(mu_);
    if (auto it = runs_.find(run_id); it != runs_.end()) cancel = it->second->cancel;
  }
  // Called on a copy without mu_, so the function may use the manager.
  if (cancel) cancel();
  (void)execution::RunStore(sessionDir_).Update(run_id, "cancelling", "run cancellation requested");
  // True means the stop was requested, not that the run has ended; the result of the store update
  // does not change it.
  return true;
}

Result<std::optional<quarn::session::SessionRun>> RunManager::Get(const std::string& run_id) {
  return quarn::session::GetSessionRunContext(Context::Background(), sessionDir_, run_id);
}

Result<std::optional<quarn::session::SessionRun>> RunManager::Active(
    const std::string& session_id) {
  return quarn::session::GetActiveSessionRunContext(Context::Background(), sessionDir_, session_id);
}

Status RunManager::RecoverOrphanedRuns() { return RecoverOrphanedRunsExcept(nullptr); }

Status RunManager::RecoverOrphanedRunsExcept(
    const std::function<bool(const quarn::session::SessionRun&)>& keep) {
  auto policy = [keep](const quarn::session::SessionRun& row) -> execution::RecoveryAction {
    // An empty keep, as RecoverOrphanedRuns passes, selects "fail_local" for each row.
    return keep && keep(row) ? "keep_remote" : "fail_local";
  };
  return execution::RecoverOrphanedRuns(sessionDir_, policy).second;
}

void RunManager::setSlowSubscriberLimitForTest(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mu_);
  slowLimit_ = limit;
}

std::pair<size_t, size_t> RunManager::sizesForTest() const {
  std::shared_lock lock(mu_);
  return {runs_.size(), finalized_.size()};
}

}  // namespace quarn::serve::openaiapi
