// Waiting for a session's admission or mutation lease. Before a front end starts a run it takes
// the admission lease; before it changes a session outside a run it takes the mutation lease.
// These calls retry while the session is busy (when asked to, or while this process's own run
// of the session is finishing), recover a run left active by a lost owner first, and take
// mutation leases of several sessions at once in a fixed order, all or nothing.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentruntime/execution/orphan.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::execution {

/// The cause of an acquisition refused because recovery kept the session's run at its remote
/// provider; the message adds ": <run id>".
inline const ErrorKind ErrRecoverableDetachedRemoteExecution{
    "session has a recoverable detached remote execution"};

/// The poll interval used when the caller gives zero or less.
inline constexpr std::chrono::milliseconds kAdmissionPollInterval{50};

/// How an acquisition waits and recovers; the default neither waits nor overrides recovery.
struct LeaseWaitOptions {
  /// Keep polling while another owner holds the lease (only the context ends the wait).
  bool wait = false;
  std::chrono::nanoseconds pollInterval{};
  RunRecoveryPolicy policy{};
  RunBeforeFail beforeFail{};
};

using quarn::session::lease::GuardPtr;

/// The session's admission lease. Errors: quarn::session::lease::ErrRuntimeLeaseHeld when busy and
/// not waiting; ErrRecoverableDetachedRemoteExecution (wrapped, naming the run) when recovery
/// kept the active run at its remote provider; the context's error when it ends while waiting
/// (no lease is held then); other errors of the lease layer or recovery unchanged. Blocks the
/// calling thread while it sleeps.
[[nodiscard]] Result<GuardPtr> AcquireExecutionAdmission(const Context& ctx,
                                                         std::string_view session_dir,
                                                         std::string_view session_id,
                                                         const LeaseWaitOptions& options = {});
/// The same for the mutation lease.
[[nodiscard]] Result<GuardPtr> AcquireSessionMutation(const Context& ctx,
                                                      std::string_view session_dir,
                                                      std::string_view session_id,
                                                      const LeaseWaitOptions& options = {});
/// How long a change waits, without the wait flag, for this process to let go of the lease of
/// a run that has ended: as long as a durable finish retries before it lets the lease go.
inline constexpr std::chrono::seconds kEndedRunLeaseWait{10};

/// The session held for a change outside the run road (a title, a mode, a note for the
/// supervisor, a compaction): the lease of work of this process that is going on the session
/// now, or a mutation lease of its own; never the lease of a run that has ended.
/// - Work of this process holds the session (a run that has not chosen its end, or a holder
///   the lease is not bound to a run for: an admission, a change, a supervisor pass): a guard
///   with one more reference of that lease, so that it stays until the change lets it go.
/// - The lease is bound to a run of this process that has ended or chosen its end: waits until
///   it is let go (at most kEndedRunLeaseWait without `options.wait`), then decides again.
/// - Otherwise AcquireSessionMutation; a refusal from this process's own guard changing hands
///   is decided again after a poll.
/// The guard is null only where AcquireSessionMutation's is (a blank folder). Errors: those of
/// AcquireSessionMutation (ErrRuntimeLeaseHeld also when the ended run's lease outlasts the
/// wait); the context's when it ends while waiting. Blocks the calling thread while it waits.
[[nodiscard]] Result<GuardPtr> AcquireSessionMutationUnlessHeld(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    const LeaseWaitOptions& options = {});

/// The mutation leases of several sessions. Release (or destruction) lets them go once, last
/// acquired first; Release may be called from any thread.
class MutationLeaseGroup {
 public:
  MutationLeaseGroup() = default;
  ~MutationLeaseGroup() { Release(); }
  MutationLeaseGroup(const MutationLeaseGroup&) = delete;
  MutationLeaseGroup& operator=(const MutationLeaseGroup&) = delete;

  void Release();
  /// The session ids held, in acquisition order.
  std::vector<std::string> SessionIDs() const;
  /// The lease held for `session_id`; null when the group holds none for it.
  const quarn::session::lease::RuntimeLeaseGuard* Guard(std::string_view session_id) const;

 private:
  friend Result<std::unique_ptr<MutationLeaseGroup>> AcquireSessionMutationGroup(
      const Context&, std::string_view, const std::vector<std::string>&, const LeaseWaitOptions&);
  struct mutationLeaseEntry {
    std::string sessionID;
    GuardPtr guard;
  };
  std::vector<mutationLeaseEntry> entries_;
  std::once_flag once_;
};

/// Mutation leases of the distinct non-empty ids, taken in ascending byte order. On the first
/// failure every lease already taken is released and the error returned.
[[nodiscard]] Result<std::unique_ptr<MutationLeaseGroup>> AcquireSessionMutationGroup(
    const Context& ctx, std::string_view session_dir, const std::vector<std::string>& session_ids,
    const LeaseWaitOptions& options = {});

}  // namespace quarn::agentruntime::execution
