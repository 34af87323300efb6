// The statements on the run tables of sessions.db: "session_runs", "session_execution_intents"
// and the run-lifecycle inserts of "session_run_events", plus the input-resource ids that
// run reads fill in. Rows carry stored text (times as RFC 3339 text, JSON as text).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// One row of "session_runs", columns in table order.
struct SessionRunRecord {
  std::string ID;
  std::string SessionID;
  std::string IntentID;
  std::string RetryOf;
  std::int64_t Attempt = 1;
  std::string WorkDir;
  std::string Source;
  std::string Model;
  std::string Mode;
  std::string Status;
  std::string StartedAt;
  std::string UpdatedAt;
  std::optional<std::string> FinishedAt;
  std::string Error;
  std::string ErrorInfoJSON = "{}";
  std::string ProgressJSON = "{}";
  std::string UsageJSON = "{}";
  std::string ContextUsageJSON = "{}";
};

/// One row of "session_execution_intents".
struct ExecutionIntentRecord {
  std::string ID;
  std::string SessionID;
  std::string Source;
  std::string Model;
  std::string Mode;
  std::string WorkDir;
  std::string RequestFingerprint;
  std::string RequestJSON = "{}";
  std::string PolicyJSON = "{}";
  std::string CreatedAt;
};

/// One row of "session_run_events" (seq is assigned by SQLite; 0 before the insert).
struct SessionRunEventRecord {
  std::int64_t Seq = 0;
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string EventType;
  std::string Source;
  std::string Status;
  std::string Model;
  std::string Mode;
  std::string Timestamp;
  std::string Data = "{}";
};

/// The run columns a run update may replace wholesale (the only names UpdateJSON accepts).
enum class RunJSONColumn { kErrorInfo, kProgress, kUsage, kContextUsage };

/// The run statements over one database handle. Operations that take an executor run on it
/// (the database or an open transaction; use the transaction whenever one is open, since a
/// statement on the database from the thread that holds the transaction fails); the others
/// run on the held handle. Cheap to copy; safe from any thread as the handle is. Single-row
/// reads fail with db::ErrNoRows when nothing matches.
class RunDAO {
 public:
  explicit RunDAO(db::Database db) : db_(std::move(db)) {}

  [[nodiscard]] static Status InsertIntent(const Context& ctx, db::Executor& ex,
                                           const ExecutionIntentRecord& row);
  [[nodiscard]] Result<ExecutionIntentRecord> FindIntent(const Context& ctx,
                                                         std::string_view id) const;

  [[nodiscard]] static Status InsertRun(const Context& ctx, db::Executor& ex,
                                        const SessionRunRecord& row);
  /// Inserts the event without seq; an event whose id is already stored is left as it is
  /// (ON CONFLICT(id) DO NOTHING). Returns true when a row was written.
  [[nodiscard]] static Result<bool> InsertEvent(const Context& ctx, db::Executor& ex,
                                                const SessionRunEventRecord& row);
  [[nodiscard]] static Result<SessionRunRecord> FindRun(const Context& ctx, db::Executor& ex,
                                                        std::string_view id);
  /// The session's runs, newest start first, at most `limit`.
  [[nodiscard]] Result<std::vector<SessionRunRecord>> ListRuns(const Context& ctx,
                                                               std::string_view session_id,
                                                               std::int64_t limit) const;
  /// Like ListRuns, over the runs whose id starts with `id_prefix` only: the limit applies
  /// after the filter.
  [[nodiscard]] Result<std::vector<SessionRunRecord>> ListRunsWithIDPrefix(
      const Context& ctx, std::string_view session_id, std::string_view id_prefix,
      std::int64_t limit) const;
  /// For each listed session that has runs, its newest run (ties: the later insert). An
  /// empty list gives an empty map without a query.
  [[nodiscard]] Result<std::map<std::string, SessionRunRecord>> LatestRunBySessions(
      const Context& ctx, const std::vector<std::string>& session_ids) const;
  /// The session's newest run whose status is one of `statuses`.
  [[nodiscard]] Result<SessionRunRecord> ActiveRun(const Context& ctx, std::string_view session_id,
                                                   const std::vector<std::string>& statuses) const;
  /// Every run of the database whose status is one of `statuses`, oldest start first.
  [[nodiscard]] static Result<std::vector<SessionRunRecord>> OrphanedFrom(
      const Context& ctx, db::Executor& ex, const std::vector<std::string>& statuses);
  /// Run id to its input-resource ids (created_at, then id order) for the session; rows
  /// with an empty run id or id are skipped.
  [[nodiscard]] Result<std::map<std::string, std::vector<std::string>>> InputResourceIDs(
      const Context& ctx, std::string_view session_id) const;
  /// COALESCE(MAX(attempt), 0) + 1 over the intent's runs in the session.
  [[nodiscard]] Result<std::int64_t> NextAttempt(const Context& ctx, std::string_view session_id,
                                                 std::string_view intent_id) const;
  /// The intent's run with the highest attempt (ties: the later start).
  [[nodiscard]] Result<SessionRunRecord> LatestForIntent(const Context& ctx,
                                                         std::string_view session_id,
                                                         std::string_view intent_id) const;
  [[nodiscard]] static Result<std::string> SessionID(const Context& ctx, db::Executor& ex,
                                                     std::string_view run_id);
  /// Sets status, updated_at, finished_at (NULL when absent) and error, only while the stored
  /// status is one of `allowed` (any status when `allowed` is empty). Rows changed.
  [[nodiscard]] static Result<std::int64_t> UpdateStatus(
      const Context& ctx, db::Executor& ex, std::string_view run_id, std::string_view status,
      std::string_view updated_at, const std::optional<std::string>& finished_at,
      std::string_view error, const std::vector<std::string>& allowed);
  [[nodiscard]] static Status UpdateJSON(const Context& ctx, db::Executor& ex,
                                         std::string_view run_id, RunJSONColumn column,
                                         std::string_view json, std::string_view updated_at);
  /// Sets error and updated_at only while the stored error is empty. Rows changed.
  [[nodiscard]] static Result<std::int64_t> UpdateErrorIfEmpty(const Context& ctx, db::Executor& ex,
                                                               std::string_view run_id,
                                                               std::string_view error,
                                                               std::string_view updated_at);

 private:
  mutable db::Database db_;
};

/// "?, ?, ?" with `n` placeholders (at least one), for IN lists whose values are bound.
std::string SQLPlaceholders(std::size_t n);

/// How many values one bound IN list holds: well inside SQLite's limit on bound variables.
inline constexpr std::size_t kIDsPerStatement = 500;
/// Calls `fn` with consecutive parts of `ids`, none empty and none longer than
/// kIDsPerStatement, in order; stops at and returns the first error.
[[nodiscard]] Status ForEachIDChunk(std::span<const std::string> ids,
                                    const std::function<Status(std::span<const std::string>)>& fn);

}  // namespace quarn::dao
