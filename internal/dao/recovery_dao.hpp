// The statements on "session_run_recoveries" (one row per run that another process recovers)
// and the read of a session's open conversation turns that convergence closes. Times are Unix
// seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// One row of "session_run_recoveries".
struct RecoveryRecord {
  std::string RunID;
  std::string SessionID;
  std::string State;
  std::string TriggerSource;
  std::string ReasonCode;
  std::int64_t Attempt = 0;
  std::int64_t PreviousLeaseEpoch = 0;
  std::string LastError;
  std::optional<std::int64_t> NextRetryAt;
  std::int64_t StartedAt = 0;
  std::int64_t UpdatedAt = 0;
  std::optional<std::int64_t> CompletedAt;
};

/// One open turn: its id, intent and the run of its newest "turn_start" entry ("" if none).
struct OpenTurnRecord {
  std::string ID;
  std::string IntentID;
  std::string RunID;
};

/// Every operation runs on the executor given (normally an open transaction). Safe from any
/// thread as the executors are.
class RecoveryDAO {
 public:
  /// Inserts the row; an existing row of the run takes the new values with its attempt plus
  /// one and its error, next retry and completion cleared.
  [[nodiscard]] static Status Upsert(const Context& ctx, db::Executor& ex,
                                     const RecoveryRecord& row);
  /// The run's row, or db::ErrNoRows.
  [[nodiscard]] static Result<RecoveryRecord> Find(const Context& ctx, db::Executor& ex,
                                                   std::string_view run_id);
  /// Sets state, last error, next retry, updated and completed; db::ErrNoRows when no row of
  /// that run and session changed.
  [[nodiscard]] static Status Update(const Context& ctx, db::Executor& ex, std::string_view run_id,
                                     std::string_view session_id, std::string_view state,
                                     std::string_view last_error,
                                     std::optional<std::int64_t> next_retry_at,
                                     std::int64_t updated_at,
                                     std::optional<std::int64_t> completed_at);
  /// The session's open turns by start_seq.
  [[nodiscard]] static Result<std::vector<OpenTurnRecord>> ListOpenTurns(
      const Context& ctx, db::Executor& ex, std::string_view session_id);
};

}  // namespace quarn::dao
