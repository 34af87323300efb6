// The supervisor-mode rows: one objective per session ("session_esm_objectives") and the
// guidance notes a user adds while it runs ("session_esm_guidance").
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

struct ESMObjectiveRecord {
  std::string SessionID;
  std::string ESMID;
  std::string Objective;
  std::string Status;
  std::int64_t TokensUsed = 0;
  std::int64_t TimeUsedMS = 0;
  std::int64_t BlockedCount = 0;
  std::string BlockedReason;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string BlockedRunID;
  std::string CompletionReason;
  std::string CompletionRunID;
  std::string CompletionReview;
  std::string Phase;
  std::string ProgressSummary;
  /// A JSON list of texts.
  std::string RemainingWork = "[]";
  std::int64_t RejectionCount = 0;
  std::string RejectionRunID;
  std::int64_t RecoveryCount = 0;
  std::string RecoveryReason;
  /// Why the supervisor paused the objective; empty when it did not.
  std::string PauseReason;
};

struct ESMGuidanceRecord {
  std::string ID;
  std::string SessionID;
  std::string ObjectiveVersion;
  std::string Guidance;
  std::string Status;
  std::string CreatedAt;
  std::optional<std::string> ConsumedAt;
};

/// Objective rows on the executor given, so that callers can combine them in their own
/// transactions. A null executor fails with "esm database executor is nil".
class ESMDAO {
 public:
  /// The session's objective, or db::ErrNoRows.
  [[nodiscard]] static Result<ESMObjectiveRecord> GetFrom(const Context& ctx, db::Executor* ex,
                                                          std::string_view session_id);
  /// Error: "esm objective record is invalid" for a null record or an empty session id.
  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor* ex,
                                     const ESMObjectiveRecord* record);
  /// Every column but session id and creation time; db::ErrNoRows when no row changed.
  [[nodiscard]] static Status Update(const Context& ctx, db::Executor* ex,
                                     const ESMObjectiveRecord* record);
  /// Deleting nothing is no error.
  [[nodiscard]] static Status Delete(const Context& ctx, db::Executor* ex,
                                     std::string_view session_id);
};

/// Guidance rows. Insert and Consume run on the executor given; List on the handle.
class ESMGuidanceDAO {
 public:
  explicit ESMGuidanceDAO(db::Database db) : db_(std::move(db)) {}

  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor& ex,
                                     const ESMGuidanceRecord& record);
  /// The session's notes (of `status` when not empty), oldest first, at most `limit`.
  [[nodiscard]] Result<std::vector<ESMGuidanceRecord>> List(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view status,
                                                            std::int64_t limit) const;
  /// Marks a pending note of the session consumed at `consumed_at`; anything else is left.
  [[nodiscard]] static Status Consume(const Context& ctx, db::Executor& ex,
                                      std::string_view session_id, std::string_view id,
                                      std::string_view consumed_at);

 private:
  db::Database db_;
};

}  // namespace quarn::dao
