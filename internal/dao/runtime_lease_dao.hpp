// The statements on "session_runtime_leases" (one lease row per session) and the reads of
// "sessions" and "session_runs" that lease acquisition and validation make. Every time is
// Unix seconds of the database's own clock.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// The database clock as SQL: "CAST(strftime('%s','now') AS INTEGER)".
inline constexpr std::string_view kSQLiteNowSeconds = "CAST(strftime('%s','now') AS INTEGER)";

/// One lease row.
struct RuntimeLeaseRecord {
  std::string SessionID;
  std::string OwnerID;
  std::int64_t OwnerPID = 0;
  std::string OwnerKind;
  std::string TokenHash;
  std::int64_t Epoch = 0;
  std::string RunID;
  std::string Purpose;
  std::string State;
  std::int64_t AcquiredAt = 0;
  std::int64_t HeartbeatAt = 0;
  std::int64_t ExpiresAt = 0;
  std::int64_t UpdatedAt = 0;
};

/// What fences a row: the session, owner, epoch and token hash of one acquisition.
struct RuntimeLeaseKey {
  std::string SessionID;
  std::string OwnerID;
  std::int64_t Epoch = 0;
  std::string TokenHash;
};

/// The lease statements. Operations run on the executor they are given (the database or a
/// transaction), except Release, which runs on the handle the DAO was made with. Safe from
/// any thread as the handles are.
class RuntimeLeaseDAO {
 public:
  explicit RuntimeLeaseDAO(db::Database db) : db_(std::move(db)) {}

  /// The database clock in Unix seconds.
  [[nodiscard]] static Result<std::int64_t> Now(const Context& ctx, db::Executor& ex);
  [[nodiscard]] static Result<bool> SessionExists(const Context& ctx, db::Executor& ex,
                                                  std::string_view session_id);
  /// The session's row, or db::ErrNoRows.
  [[nodiscard]] static Result<RuntimeLeaseRecord> Find(const Context& ctx, db::Executor& ex,
                                                       std::string_view session_id);
  /// Those of `ids` that name a stored session, for readers that look at many sessions at
  /// once; the cost follows the ids asked about, not the number of sessions.
  [[nodiscard]] static Result<std::vector<std::string>> ExistingSessionIDs(
      const Context& ctx, db::Executor& ex, std::span<const std::string> ids);
  /// The rows of the sessions `ids`, whatever their state.
  [[nodiscard]] static Result<std::vector<RuntimeLeaseRecord>> ListFor(
      const Context& ctx, db::Executor& ex, std::span<const std::string> ids);
  /// Every row in state "active" (expired ones too), by session id.
  [[nodiscard]] static Result<std::vector<RuntimeLeaseRecord>> ListHeld(const Context& ctx,
                                                                        db::Executor& ex);
  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor& ex,
                                     const RuntimeLeaseRecord& row);
  /// Takes the row over when it still has `expected_epoch` and is released, expired, or
  /// (with `same_owner`) this owner's. The number of rows changed.
  [[nodiscard]] static Result<std::int64_t> Acquire(const Context& ctx, db::Executor& ex,
                                                    const RuntimeLeaseRecord& row,
                                                    std::int64_t expected_epoch, std::int64_t now,
                                                    bool same_owner);
  /// Ids of the session's runs whose status is one of `statuses`, newest start first.
  [[nodiscard]] static Result<std::vector<std::string>> ActiveRunIDs(
      const Context& ctx, db::Executor& ex, std::string_view session_id,
      const std::vector<std::string>& statuses);
  /// One fenced renewal per row, in order, stopping at the first error: session id to rows
  /// changed (1 renewed, 0 fenced out).
  [[nodiscard]] static Result<std::map<std::string, std::int64_t>> RenewBatch(
      const Context& ctx, db::Executor& ex, const std::vector<RuntimeLeaseKey>& rows,
      std::int64_t ttl_seconds);
  /// Writes the fenced row "released" at the database clock; the number of rows changed.
  [[nodiscard]] Result<std::int64_t> Release(const Context& ctx, const RuntimeLeaseKey& row);
  [[nodiscard]] static Result<bool> Exists(const Context& ctx, db::Executor& ex,
                                           std::string_view session_id);
  /// Binds the fenced active row to `run_id` with purpose "execution" when its purpose is one
  /// of `purposes` and it is unbound or bound to that run. The number of rows changed.
  [[nodiscard]] static Result<std::int64_t> Bind(const Context& ctx, db::Executor& ex,
                                                 const RuntimeLeaseKey& key,
                                                 std::string_view run_id,
                                                 const std::vector<std::string>& purposes);
  /// The fenced active row, or db::ErrNoRows.
  [[nodiscard]] static Result<RuntimeLeaseRecord> Binding(const Context& ctx, db::Executor& ex,
                                                          const RuntimeLeaseKey& key);
  /// The status of the run in the session, or db::ErrNoRows.
  [[nodiscard]] static Result<std::string> RunStatus(const Context& ctx, db::Executor& ex,
                                                     std::string_view run_id,
                                                     std::string_view session_id);

 private:
  db::Database db_;
};

}  // namespace quarn::dao
