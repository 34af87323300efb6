#include "internal/agentruntime/execution/admission.hpp"

#include <algorithm>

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
  if (lease::RuntimeLeaseHeldByCurrentProcess(session_dir, session_id)) return GuardPtr();
  return AcquireSessionMutation(ctx, session_dir, session_id, options);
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
