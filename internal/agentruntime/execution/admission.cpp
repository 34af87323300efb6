#include "internal/agentruntime/execution/admission.hpp"

#include <algorithm>
#include <chrono>

#include "internal/agentruntime/execution/projection_local.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::execution {

namespace lease = session::lease;

namespace {

enum class LeaseKind { kAdmission, kMutation };

// Sleeps one poll interval; the context's error when it ends first.
Status sleepPoll(const Context& ctx, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kAdmissionPollInterval;
  if (ctx.WaitFor(interval)) return Fail(ContextError(ctx));
  return Ok();
}

Result<GuardPtr> acquireWaiting(const Context& ctx, std::string_view session_dir,
                                std::string_view session_id, const LeaseWaitOptions& options,
                                LeaseKind kind) {
  const ErrorKind& active_run = kind == LeaseKind::kAdmission
                                    ? lease::ErrSessionActiveRunNeedsReconciliation
                                    : lease::ErrSessionActiveDurableRun;
  while (true) {
    Result<GuardPtr> guard = kind == LeaseKind::kAdmission
                                 ? lease::AcquireExecutionAdmission(session_dir, session_id)
                                 : lease::AcquireMutation(session_dir, session_id);
    if (guard) return guard;
    const Error& err = guard.error();
    if (IsError(err, active_run)) {
      auto recovered = RecoverOrphanedSessionRunContext(ctx, session_dir, session_id,
                                                        options.policy, options.beforeFail);
      if (!recovered) return Fail(recovered.error());
      if (!recovered->Kept.empty()) {
        return Fail(Error::WithCause(Sprintf("%s: %s", ErrRecoverableDetachedRemoteExecution.text,
                                             recovered->Kept.front().ID),
                                     Error(ErrRecoverableDetachedRemoteExecution)));
      }
      if (!recovered->Failed.empty()) continue;  // the orphan is gone: try again at once
      if (!options.wait) return Fail(lease::ErrRuntimeLeaseHeld);
    } else if (IsError(err, lease::ErrRuntimeLeaseHeld)) {
      if (!options.wait && !localExecutionDrainingForAdmission(session_dir, session_id))
        return guard;
    } else {
      return guard;
    }
    QUARN_TRY(sleepPoll(ctx, options.pollInterval));
  }
}

// How this process holds a session at one moment.
enum class OwnHold {
  kNone,   // no unreleased lease here
  kGoing,  // a run that has not chosen its end, or a holder not bound to a run
  kEnded,  // bound to a run that has ended or chosen its end
};

// A run is going while its execution here is still active under the lease and has not chosen
// its terminal state. The draining question is asked first: a run that ends between the two
// questions is then no longer active, whereas asked the other way round it would already be out
// of the registry, so not draining, and read as going.
bool boundRunGoing(std::string_view session_dir, const lease::RuntimeLeaseBinding& held) {
  if (localExecutionDrainingForAdmission(session_dir, held.SessionID)) return false;
  session::SessionRun run;
  run.ID = held.RunID;
  run.SessionID = held.SessionID;
  lease::RuntimeLeaseSnapshot snapshot;
  snapshot.SessionID = held.SessionID;
  snapshot.OwnerInstanceID = held.OwnerInstanceID;
  snapshot.TokenHash = held.TokenHash;
  snapshot.Epoch = held.Epoch;
  snapshot.Purpose = held.Purpose;
  return activeLocalExecution(held.DatabaseIdentity, run, snapshot) != nullptr;
}

OwnHold ownHold(std::string_view session_dir, std::string_view session_id,
                lease::RuntimeLeaseBinding& held) {
  if (!lease::RuntimeLeaseHeldByCurrentProcess(session_dir, session_id)) return OwnHold::kNone;
  auto [binding, found] = lease::CurrentRuntimeLeaseBinding(session_dir, session_id);
  if (!found) return OwnHold::kNone;
  held = std::move(binding);
  const bool bound = held.Purpose == lease::kPurposeExecution && !held.RunID.empty();
  if (!bound || boundRunGoing(session_dir, held)) return OwnHold::kGoing;
  return OwnHold::kEnded;
}

}  // namespace

Result<GuardPtr> AcquireExecutionAdmission(const Context& ctx, std::string_view session_dir,
                                           std::string_view session_id,
                                           const LeaseWaitOptions& options) {
  return acquireWaiting(ctx, session_dir, session_id, options, LeaseKind::kAdmission);
}

Result<GuardPtr> AcquireSessionMutation(const Context& ctx, std::string_view session_dir,
                                        std::string_view session_id,
                                        const LeaseWaitOptions& options) {
  return acquireWaiting(ctx, session_dir, session_id, options, LeaseKind::kMutation);
}

Result<GuardPtr> AcquireSessionMutationUnlessHeld(const Context& ctx, std::string_view session_dir,
                                                  std::string_view session_id,
                                                  const LeaseWaitOptions& options) {
  LeaseWaitOptions once = options;
  once.wait = false;  // the waits are decided here, again after each poll
  const auto until = std::chrono::steady_clock::now() + kEndedRunLeaseWait;
  while (true) {
    lease::RuntimeLeaseBinding held;
    switch (ownHold(session_dir, session_id, held)) {
      case OwnHold::kGoing:
        if (GuardPtr ridden = lease::RetainHeldRuntimeLease(session_dir, held)) return ridden;
        break;  // let go meanwhile
      case OwnHold::kEnded:
        break;  // about to be let go
      case OwnHold::kNone: {
        // A guard of ours letting go (or taking hold) at this moment refuses the attempt too;
        // it may be done by the time the refusal is back, so it is looked for on both sides.
        const bool in_use_before = lease::RuntimeLeaseGuardInUseHere(session_dir, session_id);
        Result<GuardPtr> taken = AcquireSessionMutation(ctx, session_dir, session_id, once);
        if (taken || !IsError(taken.error(), lease::ErrRuntimeLeaseHeld)) return taken;
        const bool own_hand_over =
            in_use_before || lease::RuntimeLeaseHeldByCurrentProcess(session_dir, session_id) ||
            lease::RuntimeLeaseGuardInUseHere(session_dir, session_id);
        if (!own_hand_over && !options.wait) return taken;
        break;
      }
    }
    if (!options.wait && std::chrono::steady_clock::now() >= until) {
      return AcquireSessionMutation(ctx, session_dir, session_id, once);
    }
    QUARN_TRY(sleepPoll(ctx, options.pollInterval));
  }
}

void MutationLeaseGroup::Release() {
  std::call_once(once_, [this] {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->guard) it->guard->Release();
    }
  });
}

std::vector<std::string> MutationLeaseGroup::SessionIDs() const {
  std::vector<std::string> ids;
  for (const auto& entry : entries_) ids.push_back(entry.sessionID);
  return ids;
}

const lease::RuntimeLeaseGuard* MutationLeaseGroup::Guard(std::string_view session_id) const {
  for (const auto& entry : entries_) {
    if (entry.sessionID == session_id) return entry.guard.get();
  }
  return nullptr;
}

Result<std::unique_ptr<MutationLeaseGroup>> AcquireSessionMutationGroup(
    const Context& ctx, std::string_view session_dir, const std::vector<std::string>& session_ids,
    const LeaseWaitOptions& options) {
  std::vector<std::string> ids = session_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase(ids, std::string());
  auto group = std::make_unique<MutationLeaseGroup>();
  for (const std::string& id : ids) {
    auto guard = AcquireSessionMutation(ctx, session_dir, id, options);
    if (!guard) {
      group->Release();
      return Fail(guard.error());
    }
    group->entries_.push_back({id, std::move(*guard)});
  }
  return group;
}

}  // namespace quarn::agentruntime::execution
