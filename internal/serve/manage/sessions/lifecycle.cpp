/*
 * Carries out the deletion, binding, unbinding, transfer and rotation of sessions and turns their
 * errors into HTTP answers. An operation that takes a lease or lock hands its release to a
 * scope-bound unwind at once, so an early return needs no cleanup of its own. The stored change
 * comes first, then the dispatcher refresh, then the event, with the locks still held, so neither
 * hears of a change that failed. The publisher has its own mutex; the other fields are read
 * without one and must be set before operations run.
 */
#include "internal/serve/manage/sessions/lifecycle.hpp"

#include <chrono>
#include <thread>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::manage {

namespace lease = quarn::session::lease;
namespace exec = agentruntime::execution;

namespace {

// Runs the given steps in reverse order of registration on every way out.
class lifecycleUnwind {
 public:
  // Empty functions are dropped here because calling an empty std::function in the destructor
  // would throw.
  void Push(std::function<void()> step) {
    if (step) steps_.push_back(std::move(step));
  }
  ~lifecycleUnwind() {
    // The last lock taken is released first: in Delete the session-data lock goes before the lease
    // that was acquired ahead of it.
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Wraps a guard as an unwind step. std::function needs a copyable callable, so the moved guard
// sits behind a shared_ptr; calling the step resets it, even if copies of the step still exist.
std::function<void()> releaseOf(exec::GuardPtr guard) {
  auto held = std::make_shared<exec::GuardPtr>(std::move(guard));
  return [held] { held->reset(); };
}

std::optional<Error> contextDone(const Context& ctx) {
  if (ctx.IsDone()) return ctx.Err();
  return std::nullopt;
}

// Decides in Rotate between replacing a stored binding and merely dropping a cached session.
bool isChatChannel(const std::string& channel_type) {
  return channel_type == "wechat" || channel_type == "feishu";
}

}  // namespace

Error newLifecycleConflict(std::string code, std::string message) {
  // The message is copied into the error first and moved into the payload afterwards; swapping the
  // two lines would leave the error text moved-from.
  Error err(ErrLifecycleConflict, message);
  err.WithPayload(lifecycleConflict{std::move(code), std::move(message)});
  return err;
}

// A missing session counts as busy here, so a caller that answers it differently has to test
// ErrRuntimeLeaseSessionMissing before calling this, as Delete, Bind and Unbind do.
bool lifecycleMutationBusy(const Error& err) {
  return IsError(err, lease::ErrRuntimeLeaseHeld) ||
         IsError(err, lease::ErrSessionActiveDurableRun) ||
         IsError(err, lease::ErrSessionActiveRunNeedsReconciliation) ||
         IsError(err, lease::ErrRuntimeLeaseSessionMissing) ||
         IsError(err, exec::ErrRecoverableDetachedRemoteExecution);
}

void SessionLifecycleService::SetEventPublisher(Publisher publisher) {
  std::unique_lock lock(eventMu_);
  publish_ = std::move(publisher);
}

void SessionLifecycleService::publishEvent(const std::string& type, const ordered_json& payload) {
  // The publisher is copied under the shared lock and called after it is released, so a slow
  // callback does not hold up SetEventPublisher, and a callback may itself replace the publisher
  // without deadlocking on eventMu_.
  Publisher publisher;
  {
    std::shared_lock lock(eventMu_);
    publisher = publish_;
  }
  if (publisher) publisher(type, payload);
}

// Returns the function that releases the lock. Callers push it on their unwind after the lease,
// which keeps the identity locked until the refresh and the event are done.
std::function<void()> SessionLifecycleService::lockIdentity(const std::string& channel_type,
                                                            const std::string& channel_id) {
  return lease::IdentityLocks::Lock(identityMux.get(), channel_type, channel_id);
}

Result<bool> SessionLifecycleService::Delete(const Context& ctx, const std::string& id) {
  if (!sessions || id.empty()) return Fail("session lifecycle service unavailable");
  if (auto err = contextDone(ctx)) return Fail(*err);
  // Without a session directory there are no leases or bindings to look at, so the remover runs
  // alone with a null lease and its result is returned as it is.
  if (sessionDir.empty()) return sessions(id, nullptr);
  auto guard = exec::AcquireSessionMutation(ctx, sessionDir, id);
  if (!guard) {
    // A session that lives only in the server's memory has no lease to take.
    if (IsError(guard.error(), lease::ErrRuntimeLeaseSessionMissing)) return sessions(id, nullptr);
    if (lifecycleMutationBusy(guard.error())) {
      return Fail(newLifecycleConflict("session_running", "session has an active run"));
    }
    return Fail(guard.error());
  }
  // The deletion works under this lease: taking a second one would find it held.
  const lease::RuntimeLeaseGuard* held = guard->get();
  lifecycleUnwind unwind;
  unwind.Push(releaseOf(std::move(*guard)));
  unwind.Push(lease::LockSessionData(sessionDir, id));
  // Read with the lease and the data lock already held. A bound session is refused instead of
  // being unbound silently, so the client has to call Unbind first.
  auto binding = QUARN_TRY(session::FindBindingBySessionID(sessionDir, id));
  if (binding) {
    return Fail(newLifecycleConflict("session_bound",
                                     "unbind the channel identity before deleting this session"));
  }
  bool deleted = QUARN_TRY(sessions(id, held));
  // False means that nothing was removed, so there is nothing to refresh or announce; the caller
  // sees false and not an error.
  if (!deleted) return false;
  if (dispatcher) dispatcher->RefreshSessionTools(id);
  publishEvent("session_deleted", {{"sessionId", id}});
  return true;
}

Status SessionLifecycleService::Bind(const Context& ctx, const std::string& id,
                                     const std::string& channel_type,
                                     const std::string& channel_id) {
  if (auto err = contextDone(ctx)) return Fail(*err);
  auto guard = exec::AcquireSessionMutation(ctx, sessionDir, id);
  if (!guard) {
    // An id the database does not know is not a busy session.
    if (IsError(guard.error(), lease::ErrRuntimeLeaseSessionMissing)) {
      return Fail(ErrLifecycleSessionNotFound);
    }
    if (lifecycleMutationBusy(guard.error())) {
      return Fail(newLifecycleConflict("session_running", "target session has an active run"));
    }
    return Fail(guard.error());
  }
  lifecycleUnwind unwind;
  unwind.Push(releaseOf(std::move(*guard)));
  unwind.Push(lockIdentity(channel_type, channel_id));
  // On failure this returns early: the unwind gives back the identity lock and then the lease, and
  // the dispatcher and listeners are not told.
  QUARN_TRY(session::BindSession(sessionDir, id, channel_type, channel_id));
  if (dispatcher) dispatcher->RefreshBinding(channel_type, channel_id);
  publishEvent("binding_changed", {{"sessionId", id},
                                   {"channelType", channel_type},
                                   {"channelId", channel_id},
                                   {"toSessionId", id}});
  return Ok();
}

Result<std::optional<session::Binding>> SessionLifecycleService::Unbind(const Context& ctx,
                                                                        const std::string& id) {
  if (auto err = contextDone(ctx)) return Fail(*err);
  auto guard = exec::AcquireSessionMutation(ctx, sessionDir, id);
  if (!guard) {
    if (IsError(guard.error(), lease::ErrRuntimeLeaseSessionMissing)) {
      return Fail(ErrLifecycleSessionNotFound);
    }
    if (lifecycleMutationBusy(guard.error())) {
      return Fail(newLifecycleConflict("session_running", "session has an active run"));
    }
    return Fail(guard.error());
  }
  lifecycleUnwind unwind;
  unwind.Push(releaseOf(std::move(*guard)));
  // This first read only finds out which identity to lock. A session without a binding skips the
  // lock and the second read.
  auto binding = QUARN_TRY(session::FindBindingBySessionID(sessionDir, id));
  if (binding) {
    unwind.Push(lockIdentity(binding->ChannelType, binding->ChannelID));
    // The identity is known only now; what counts is the binding read under its lock.
    binding = QUARN_TRY(session::FindBindingBySessionID(sessionDir, id));
    if (!binding) {
      // The binding went away between the two reads, so the client is asked to retry and nothing
      // is unbound.
      return Fail(newLifecycleConflict("binding_changed", "session binding changed; retry"));
    }
  }
  QUARN_TRY(session::UnbindSession(sessionDir, id));
  // For a session that had no binding the call still succeeds, returning an empty optional without
  // refresh or event. Otherwise the event carries an empty toSessionId, since no session takes
  // over the identity.
  if (binding) {
    if (dispatcher) dispatcher->RefreshBinding(binding->ChannelType, binding->ChannelID);
    publishEvent("binding_changed", {{"sessionId", id},
                                     {"fromSessionId", id},
                                     {"channelType", binding->ChannelType},
                                     {"channelId", binding->ChannelID},
                                     {"toSessionId", ""}});
  }
  return binding;
}

Status SessionLifecycleService::Transfer(const Context& ctx, const std::string& channel_type,
                                         const std::string& channel_id, const std::string& from,
                                         const std::string& to) {
  if (auto err = contextDone(ctx)) return Fail(*err);
  // Both leases are requested in one call, so a single refusal covers either session, and the
  // answer does not say which of the two was busy or missing.
  auto group = exec::AcquireSessionMutationGroup(ctx, sessionDir, {from, to});
  if (!group) {
    if (IsError(group.error(), lease::ErrRuntimeLeaseSessionMissing)) {
      return Fail(ErrLifecycleSessionNotFound);
    }
    if (lifecycleMutationBusy(group.error())) {
      return Fail(
          newLifecycleConflict("session_running", "source and target sessions must be idle"));
    }
    return Fail(group.error());
  }
  // Shared ownership makes the lambda below copyable, as std::function requires.
  std::shared_ptr<exec::MutationLeaseGroup> held = std::move(*group);
  lifecycleUnwind unwind;
  unwind.Push([held] { held->Release(); });
  unwind.Push(lockIdentity(channel_type, channel_id));
  QUARN_TRY(session::TransferBinding(sessionDir, channel_type, channel_id, from, to));
  if (dispatcher) dispatcher->RefreshBinding(channel_type, channel_id);
  publishEvent("binding_changed", {{"channelType", channel_type},
                                   {"channelId", channel_id},
                                   {"fromSessionId", from},
                                   {"toSessionId", to}});
  return Ok();
}

Status SessionLifecycleService::Rotate(const Context& ctx, const std::string& channel_type,
                                       const std::string& channel_id, bool force) {
  if (auto err = contextDone(ctx)) return Fail(*err);
  if (!isChatChannel(channel_type)) {
    // Nothing is stored for such a chat: only its cached session goes.
    if (dispatcher) dispatcher->RemoveSession("channels/" + channel_type + "/" + channel_id);
    return Ok();
  }
  // The lease needs a session id, but the id comes from a binding that may change until the
  // identity is locked. Each pass therefore reads the binding, takes the lease and the lock, and
  // reads again. If the first read gives A and the second B, the pass is abandoned and the next
  // one starts from B.
  for (;;) {
    if (auto err = contextDone(ctx)) return Fail(*err);
    auto bound = QUARN_TRY(session::FindBinding(sessionDir, channel_type, channel_id));
    if (!bound) return Ok();
    const std::string bound_id = bound->SessionID;
    // Declared inside the loop so that "continue" releases this pass's lease and identity lock
    // before the next pass asks for another session's lease.
    lifecycleUnwind unwind;
    if (acquireForRotate) {
      auto release = acquireForRotate(ctx, sessionDir, bound_id, force);
      if (!release)
        return Fail(newLifecycleConflict("session_running", "session has an active run"));
      unwind.Push(std::move(*release));
    } else {
      Context lease_ctx = ctx;
      CancelFunc cancel_wait;
      exec::LeaseWaitOptions wait;
      if (force) {
        // A forced rotation on this path waits for the lease for up to 10 seconds, polling every
        // 200 ms, which leaves room for about 50 tries. The timed context derives from ctx, so
        // cancelling the request ends the wait too.
        auto [timed, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
        lease_ctx = timed;
        cancel_wait = cancel;
        wait.wait = true;
        wait.pollInterval = std::chrono::milliseconds(200);
      }
      auto guard = exec::AcquireSessionMutation(lease_ctx, sessionDir, bound_id, wait);
      // The timeout bounds only the wait for the lease, so its context is cancelled as soon as the
      // attempt is over, whether it succeeded or not. Without force there is none to cancel.
      if (cancel_wait) cancel_wait();
      if (!guard) return Fail(newLifecycleConflict("session_running", "session has an active run"));
      unwind.Push(releaseOf(std::move(*guard)));
    }
    unwind.Push(lockIdentity(channel_type, channel_id));
    auto again = QUARN_TRY(session::FindBinding(sessionDir, channel_type, channel_id));
    // An identity that lost its binding meanwhile has nothing to rotate, which counts as success,
    // just like the first read finding none.
    if (!again) return Ok();
    if (again->SessionID != bound_id) continue;  // moved meanwhile: start over
    std::string work_dir = dispatcher ? dispatcher->PlatformWorkDir(channel_type) : "";
    auto next = QUARN_TRY(
        session::RotateBoundSession(work_dir, sessionDir, channel_type, channel_id, bound_id));
    // The new session or its header may be absent; the event then goes out with an empty
    // toSessionId, although the rotation itself has succeeded.
    std::optional<session::Header> header = next ? next->GetHeader() : std::nullopt;
    std::string next_id = header ? header->ID : "";
    if (dispatcher) dispatcher->RefreshBinding(channel_type, channel_id);
    publishEvent("binding_changed", {{"channelType", channel_type},
                                     {"channelId", channel_id},
                                     {"fromSessionId", bound_id},
                                     {"toSessionId", next_id}});
    return Ok();
  }
}

void writeLifecycleError(httpserver::ResponseWriter& w, const std::optional<Error>& err) {
  if (!err) return;
  // Kinds are compared by address, which works because the sentinels are inline variables and so
  // have one address in the whole program. A conflict without its payload falls through to the
  // checks below.
  if (err->kind() == &ErrLifecycleConflict) {
    if (const auto* c = err->As<lifecycleConflict>()) {
      return runtime::writeJSON(w, 409, {{"error", {{"code", c->Code}, {"message", c->Message}}}});
    }
  }
  if (err->kind() == &ErrLifecycleSessionNotFound) {
    return runtime::writeJSONError(w, 404, err->message());
  }
  if (IsError(*err, kCanceled) || IsError(*err, kDeadlineExceeded)) {
    return runtime::writeJSONError(w, 408, err->message());
  }
  runtime::writeJSONError(w, 500, *err);
}

}  // namespace quarn::serve::manage
