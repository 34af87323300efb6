// Recovery of orphaned runs: runs whose row is still non-terminal while no process holds a
// valid runtime lease of their session. One recovery takes the session's "recovery" lease for
// the run, records an attempt, and either leaves the run to its remote provider (a detached
// background Responses run) or ends it here: its open decisions are cancelled, it moves to
// "failed" (owner lost) or "cancelled" (a user's stop) with a terminal "recovered" event, its
// open turns close and the recovery completes, all in one transaction. A failed attempt is
// recorded with a retry time that grows per attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::execution {

/// Chooses keep or fail for a run instead of defaultRunRecoveryAction; anything other than
/// "keep_remote" ends the run here.
using RunRecoveryPolicy = std::function<RecoveryAction(const quarn::session::SessionRun&)>;
/// Called just before a run is ended here; an error aborts the attempt (recorded as failed).
using RunBeforeFail = std::function<Status(const quarn::session::SessionRun&)>;

struct RunRecoveryResult {
  std::vector<quarn::session::SessionRun> Failed;   // ended here
  std::vector<quarn::session::SessionRun> Kept;     // left to the remote provider
  std::vector<quarn::session::SessionRun> Skipped;  // not orphaned, owned, waiting or not lockable
};

inline constexpr std::string_view kRecoveryTriggerStartup = "startup";
inline constexpr std::string_view kRecoveryTriggerPeriodic = "periodic";
inline constexpr std::string_view kRecoveryTriggerAdmission = "admission";
inline constexpr std::string_view kRecoveryTriggerUserStop = "user_stop";

/// How one run is recovered.
struct orphanRecoveryRequest {
  quarn::session::SessionRun run;
  std::string reasonCode;
  std::string reason;
  std::string terminalState;  // "failed" or "cancelled"
};

/// Limit of one attempt in scans of the whole database.
inline constexpr std::chrono::seconds kRecoveryAttemptTimeout{10};
/// Most recovery workers of one scan.
inline constexpr int kRecoveryWorkers = 8;

/// Every orphan of the database with trigger "startup", 10 s per attempt, no BeforeFail.
/// The classification is complete even with an error (the first in list order).
std::pair<RunRecoveryResult, Status> RecoverOrphanedRuns(std::string_view session_dir,
                                                         const RunRecoveryPolicy& policy);
/// Every orphan of the database, up to 8 at once on worker threads; the caller's thread waits.
/// `attempt_limit` of zero or less sets no limit. Error: "list orphaned runs: %w", or the
/// first error of an orphan in list order (the others are still classified).
std::pair<RunRecoveryResult, Status> recoverOrphanedRunsWithTrigger(
    const Context& ctx, std::string_view session_dir, std::string_view trigger,
    std::chrono::nanoseconds attempt_limit, const RunRecoveryPolicy& policy,
    const RunBeforeFail& before_fail);
/// The session's active run, trigger "admission". Error: "get active session run: %w" or the
/// recovery's error (with an empty result).
[[nodiscard]] Result<RunRecoveryResult> RecoverOrphanedSessionRunContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    const RunRecoveryPolicy& policy, const RunBeforeFail& before_fail);
[[nodiscard]] Result<RunRecoveryResult> RecoverOrphanedSessionRun(std::string_view session_dir,
                                                                  std::string_view session_id,
                                                                  const RunRecoveryPolicy& policy);
/// A user's stop of an orphan: the session's active run unless it is not `run_id` (when
/// given), trigger "user_stop", ended as "cancelled", no policy.
[[nodiscard]] Result<RunRecoveryResult> StopOrphanedSessionRunContextForRun(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view run_id, const RunBeforeFail& before_fail);

/// Recovers one run; the action taken, empty when the run was left alone.
[[nodiscard]] Result<RecoveryAction> recoverOrphanedRun(const Context& ctx,
                                                        std::string_view session_dir,
                                                        const RunRecoveryPolicy& policy,
                                                        const RunBeforeFail& before_fail,
                                                        std::string_view trigger,
                                                        const orphanRecoveryRequest& request);
/// "cancelled" resolutions of the run's still-open decisions, by ascending id: approvals
/// "approval_resolved" with "deny_once", questions "question_resolved" with no value.
[[nodiscard]] Result<std::vector<quarn::session::SessionRunEvent>> recoveryDecisionResolutionEvents(
    const Context& ctx, std::string_view session_dir, std::string_view reason_code,
    std::string_view reason, const quarn::session::SessionRun& run);
/// Records the failed attempt (its own 5 s limit; `ctx` is not used) and returns `cause`,
/// joined with "record recovery failure: %w" when the record could not be written.
Error failRunRecoveryAttemptContext(const Context& ctx, std::string_view session_dir,
                                    std::int64_t attempt, Error cause,
                                    const quarn::session::SessionRun& run);
/// The wait after failed attempt `attempt` (1-based): 1 s doubled per attempt, at most 60 s.
std::chrono::seconds recoveryRetryDelay(std::int64_t attempt);

}  // namespace quarn::agentruntime::execution
