// Operations on cached channel sessions outside message intake: a command's hold on its
// session, stop requests, cache reads and closing the dispatcher.
#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/execution/stop.hpp"
#include "internal/serve/channels/dispatcher.hpp"

namespace quarn::serve::channels {

namespace ex = agentruntime::execution;

// Takes two holds in turn, the channel lease and then the runtime lock for changing the session,
// and returns the session with a function that gives both back; the caller must run it when the
// command is done. If the session changes in between, everything is released and resolved afresh,
// three attempts at most.
Result<std::pair<std::shared_ptr<ChannelSession>, std::function<void()>>>
Dispatcher::acquireCommandSession(const std::string& platform, const std::string& user_id) {
  const std::string key = SessionKey(platform, user_id);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto s = QUARN_TRY(resolveSession(platform, user_id));
    auto lease = acquireSessionLease(key, platform, user_id, s);
    if (!lease) continue;
    ex::LeaseWaitOptions wait;
    wait.wait = true;
    // The background context means that no caller's cancellation ends this wait.
    auto guard = ex::AcquireSessionMutation(Context::Background(), sessionDir_, s->SessionID, wait);
    if (!guard) {
      lease->release();
      return Fail(guard.error());
    }
    auto shared_guard = std::shared_ptr<session::lease::RuntimeLeaseGuard>(std::move(*guard));
    // The session may have been replaced during the wait for the lock, so the lease is confirmed
    // only now. On failure both holds must be given back before retrying, or the next attempt
    // could wait on its own lock.
    if (!lease->promoteAfterRuntimeLock()) {
      shared_guard->Release();
      lease->release();
      continue;
    }
    // std::function needs a copyable callable, so the move-only holds are captured through shared
    // pointers.
    auto held = std::make_shared<ChannelSessionLease>(std::move(*lease));
    std::function<void()> release = [shared_guard, held] {
      shared_guard->Release();
      held->release();
    };
    return std::pair{s, release};
  }
  return Fail("session changed while waiting for runtime lock");
}

// Uses two locks one after the other, never nested: mu_ to find the session by a scan, as the map
// is keyed by session key and not by ID, then runStateMu to copy the run's handles.
bool Dispatcher::legacyLocalCancel(const std::string& session_id) {
  if (session_id.empty()) return false;
  std::shared_ptr<ChannelSession> found;
  {
    std::shared_lock lock(mu_);
    for (const auto& [key, s] : sessions_) {
      if (s->SessionID == session_id) {
        found = s;
        break;
      }
    }
  }
  if (!found) return false;
  CancelFunc cancel;
  std::shared_ptr<agent::Agent> agent;
  {
    std::lock_guard lock(found->runStateMu);
    if (found->runID.empty() || !found->runCancel) return false;
    cancel = found->runCancel;
    agent = found->runAgent;
  }
  // Called with no lock held, so whatever reacts to the cancellation can take either one.
  cancel();
  if (agent) agent->Abort();
  return true;
}

std::pair<ex::SessionStopResult, Status> Dispatcher::RequestSessionStop(
    const Context& ctx, const std::string& session_id) {
  if (session_id.empty()) return {ex::SessionStopResult{}, Fail("session ID is required")};
  ex::SessionStopRequest request;
  request.LegacyLocalCancel = [this, session_id] { return legacyLocalCancel(session_id); };
  auto outcome = ex::RequestSessionStop(ctx, sessionDir_, session_id, request);
  // The observer is told whatever the outcome was, including a failed request.
  notifyRunObserver(session_id);
  return outcome;
}

bool Dispatcher::CancelChannelSessionRun(const std::string& session_id) {
  auto [result, st] = RequestSessionStop(Context::Background(), session_id);
  if (!st) return false;
  // A request that succeeds with another code still returns false, as nothing was stopped.
  return result.Code == "stop_accepted" || result.Code == "recovery_started" ||
         result.Code == "remote_stop_accepted";
}

std::shared_ptr<ChannelSession> Dispatcher::GetSession(const std::string& session_key) const {
  return cachedSession(session_key);
}

std::vector<std::shared_ptr<ChannelSession>> Dispatcher::ListSessions() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<ChannelSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [key, s] : sessions_) out.push_back(s);
  return out;
}

// Stops the run root before taking mu_, so running work hears of the shutdown without waiting for
// the lock.
void Dispatcher::Close() {
  if (runRootStop_) runRootStop_();
  std::unique_lock lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // Key and pointer are copied, so they stay valid once the entry is erased.
    auto [key, s] = *it++;  // invalidation may erase the entry
    invalidateSessionLocked(key, s);
  }
  invalidateInflightLocked([](const std::string&) { return true; });
}

void Dispatcher::setQueueNoticeIntervalForTest(std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  queueNoticeInterval_ = interval;
}

messaging::MessageHandler Dispatcher::MessageHandler() {
  // The handler captures a bare this, so the dispatcher must outlive it.
  return [this](const Context& ctx, messaging::InboundMessage msg) {
    return HandleDelivery(ctx, std::move(msg));
  };
}

}  // namespace quarn::serve::channels
