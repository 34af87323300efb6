// Run recoveries: another process finishing a run whose owner died or lost its lease. One
// row per run in "session_run_recoveries" records the attempts; convergence moves the run to
// its terminal status, stores the recovery's events, closes the run's open turns and
// completes the recovery in one transaction. Every write requires that this process holds
// the session's lease with purpose "recovery" bound to the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

using SessionRunRecoveryState = std::string;
inline constexpr std::string_view kRecoveryRecovering = "recovering";
inline constexpr std::string_view kRecoveryFailed = "failed";
inline constexpr std::string_view kRecoveryDetachedRemote = "detached_remote";
inline constexpr std::string_view kRecoveryCompleted = "completed";

/// Times are whole seconds in UTC.
struct SessionRunRecovery {
  std::string RunID;
  std::string SessionID;
  SessionRunRecoveryState State;
  std::string TriggerSource;
  std::string ReasonCode;
  std::int64_t Attempt = 0;
  std::int64_t PreviousLeaseEpoch = 0;
  std::string LastError;
  std::optional<Time> NextRetryAt;
  Time StartedAt;
  Time UpdatedAt;
  std::optional<Time> CompletedAt;
};

/// Begins an attempt (state "recovering", attempt 1, or the stored attempt plus one with the
/// error, next retry and completion cleared) at the database clock; returns the stored row.
/// Errors: "session recovery identity is required" (nothing opened), the lease layer's
/// binding errors, database errors.
[[nodiscard]] Result<SessionRunRecovery> BeginSessionRunRecoveryContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view run_id, std::int64_t previous_lease_epoch, std::string_view trigger_source,
    std::string_view reason_code);
/// State "failed" with the error and the retry time. db::ErrNoRows without a row.
[[nodiscard]] Status MarkSessionRunRecoveryFailedContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view run_id, std::string_view last_error, std::optional<Time> next_retry_at);
/// State "detached_remote", error and next retry cleared. db::ErrNoRows without a row.
[[nodiscard]] Status MarkSessionRunRecoveryDetachedContext(const Context& ctx,
                                                           std::string_view session_dir,
                                                           std::string_view session_id,
                                                           std::string_view run_id);

/// Converges the run: its terminal Status, Error and FinishedAt (the terminal event's time when
/// absent), the earlier events then the terminal event (ids already stored are kept), a
/// "turn_end" entry and close for each open turn of the run (or, for a turn whose start names
/// no run, of the run's intent) with `turn_status` (else the run's status) and `stop_reason`,
/// and the recovery completed. Errors: "recovered run identity and terminal status are
/// required", "recovered run status must be terminal: %s", "recovery terminal event identity
/// and type are required" (nothing opened); the lease errors; "recovery target run is no
/// longer active: %s"; "recovery event identity and type are required"; "recovery event
/// identity does not match run"; "session recovery record not found: %s"; database errors.
[[nodiscard]] Status ConvergeSessionRunRecoveryContext(const Context& ctx,
                                                       std::string_view session_dir, SessionRun run,
                                                       SessionRunEvent terminal_event,
                                                       std::vector<SessionRunEvent> earlier_events,
                                                       std::string_view turn_status,
                                                       std::string_view stop_reason);

/// The run's recovery, or the read's error (db::ErrNoRows without a row).
[[nodiscard]] Result<SessionRunRecovery> readSessionRunRecoveryTxContext(const Context& ctx,
                                                                         db::Executor& ex,
                                                                         std::string_view run_id);

}  // namespace quarn::session
