// The run watchdog: a chat has no stop key, and a hung stream or tool would hold the
// conversation forever, so a run that lasts too long or goes silent is stopped and recorded
// as cancelled by the watchdog.
#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/records.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::channels {

namespace ex = agentruntime::execution;

namespace {

// Limits are checked only on a tick, so a stop can come up to about 15 seconds after a limit is
// passed.
constexpr auto kWatchdogTick = std::chrono::seconds(15);

// One consistent copy of a session's run state, taken under runStateMu so that judging and
// stopping the run need no lock.
struct watchdogRunCopy {
  std::shared_ptr<ChannelSession> session;
  std::string runID;
  CancelFunc cancel;
  std::shared_ptr<agent::Agent> agent;
  Time startedAt;
  Time lastEventAt;
};

}  // namespace

// Does nothing without a run root, whose context is the loop's only way out, or when the thread
// already runs.
void Dispatcher::startWatchdog() {
  if (!runRootStop_ || watchdog_.joinable()) return;
  watchdog_ = std::jthread([this] { runWatchdog(); });
}

void Dispatcher::runWatchdog() {
  Context root = runRootCtx_;
  for (;;) {
    // True means the root context has ended. The thread ignores the jthread stop token, so that
    // context must be cancelled before the thread is joined.
    if (root.WaitFor(kWatchdogTick)) return;
    checkStalledRuns(Time::Now());
  }
}

// The time is a parameter, so a check can be made for any moment without waiting.
void Dispatcher::checkStalledRuns(Time now) {
  dispatcherRuntimeSnapshot snap = runtimeSnapshot();
  const Config cfg = snap.cfg ? *snap.cfg : DefaultConfig();
  const std::chrono::nanoseconds stale = cfg.Agent.GetRunStaleTimeout();
  const std::chrono::nanoseconds max_duration = cfg.Agent.GetRunMaxDuration();

  std::vector<std::shared_ptr<ChannelSession>> sessions;
  {
    // Only the pointers are copied here. watchdogAlreadyFired takes mu_ exclusively further down
    // and would deadlock if this shared lock were still held.
    std::shared_lock lock(mu_);
    for (const auto& [key, s] : sessions_) sessions.push_back(s);
  }
  std::set<std::string> active;
  for (const auto& session : sessions) {
    watchdogRunCopy run;
    {
      std::lock_guard lock(session->runStateMu);
      run = {session,           session->runID,        session->runCancel,
             session->runAgent, session->runStartedAt, session->lastEventAt};
    }
    if (run.runID.empty()) continue;
    // Recorded before the limits are judged, so that a run already stopped but not yet gone keeps
    // its mark when the set is pruned.
    active.insert(run.runID);
    std::string reason;
    // The duration is tested first and names the reason when both limits are passed. Both
    // comparisons are strict, and a zero time skips its test.
    if (!run.startedAt.IsZero() && now - run.startedAt > max_duration) {
      reason = Sprintf("run exceeded max duration %s", FormatDuration(max_duration));
    } else if (!run.lastEventAt.IsZero() && now - run.lastEventAt > stale) {
      reason = Sprintf("no agent events for %s", FormatDuration(stale));
    }
    // The order matters: watchdogAlreadyFired also marks the run, so asking it about a healthy run
    // would keep that run from being stopped later.
    if (reason.empty() || watchdogAlreadyFired(run.runID)) continue;
    forceStopRun(session, run.runID, reason, run.cancel, run.agent);
  }
  pruneWatchdogFired(active);
}

// Tries the durable cancellation first and falls back to the handles copied by the caller.
// Failures are logged and do not end the function, so the event is still attempted and the
// observer told.
void Dispatcher::forceStopRun(const std::shared_ptr<ChannelSession>& session,
                              const std::string& run_id, const std::string& reason,
                              const CancelFunc& cancel,
                              const std::shared_ptr<agent::Agent>& agent) {
  log::Warn("channels", Sprintf("watchdog forcing stop of run %s (session %s): %s", run_id,
                                session->SessionID, reason));
  const std::string full_reason = "watchdog: " + reason;
  std::shared_ptr<ex::ExecutionRuntime> execution;
  {
    std::lock_guard lock(session->runStateMu);
    execution = session->Execution;
  }
  bool cancelled = false;
  if (execution) {
    // Set before CancelDurable, so the cancellation is written under this dispatcher's session
    // directory.
    execution->SetRunStore(std::make_shared<ex::RunStore>(sessionDir_));
    execution->SetEventSink(std::make_shared<ex::SessionRunEventSink>(sessionDir_));
    auto done = execution->CancelDurable(full_reason);
    if (!done) {
      log::Warn("channels",
                Sprintf("watchdog persist cancellation for run %s: %v", run_id, done.error()));
    } else {
      // A false result without an error also leads to the direct stop below.
      cancelled = *done;
    }
  }
  if (!cancelled) {
    // No durable run to cancel (or it failed): stop what the session holds directly.
    if (agent) agent->Abort();
    if (cancel) cancel();
    ex::RunStore store(sessionDir_);
    if (Status st = store.Update(run_id, "cancelling", full_reason); !st) {
      log::Warn("channels", Sprintf("watchdog update run %s: %v", run_id, st.error()));
    }
  }
  ex::RunEvent event;
  event.SessionID = session->SessionID;
  event.RunID = run_id;
  event.EventType = "canceled";
  event.Source = "channel:watchdog";
  // The run has only been told to stop, so its status is "cancelling" and not yet a final one.
  event.Status = "cancelling";
  event.Data = WriteJSON(ordered_json{{"error", full_reason}});
  Result<std::string> recorded = execution ? execution->RecordEvent(event)
                                           : ex::SessionRunEventSink(sessionDir_).Record(event);
  if (!recorded) {
    log::Warn("channels", Sprintf("watchdog save run event %s: %v", run_id, recorded.error()));
  }
  notifyRunObserver(session->SessionID);
}

// Tests and marks in one step under the exclusive lock: the first call for an ID returns false and
// later ones true, until the ID is pruned.
bool Dispatcher::watchdogAlreadyFired(const std::string& run_id) {
  std::unique_lock lock(mu_);
  return !watchdogFired_.insert(run_id).second;
}

// Forgets runs that are no longer active, so the set does not grow for the life of the process.
void Dispatcher::pruneWatchdogFired(const std::set<std::string>& active) {
  std::unique_lock lock(mu_);
  std::erase_if(watchdogFired_, [&](const std::string& id) { return !active.contains(id); });
}

}  // namespace quarn::serve::channels
