// The statements of the response store: "response_turns", "response_items",
// "tool_execution_records", "response_runs" and "response_session_state".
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

/// One "response_turns" row. Absent optionals are NULL; JSON columns hold archived bytes.
struct ResponseTurnRecord {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalTurnID;
  std::optional<std::int64_t> MessageID;
  std::optional<std::string> RequestID;
  std::optional<std::string> ResponseID;
  std::optional<std::string> PreviousResponseID;
  std::optional<std::string> ConversationID;
  std::string Provider;
  std::string API;
  std::string Model;
  std::string StateMode;
  std::string Status;
  std::optional<std::string> IncompleteReason;
  std::optional<std::string> RequestSummaryJSON;
  std::optional<std::string> ResponseSummaryJSON;
  std::string CreatedAt;
  std::optional<std::string> CompletedAt;
};

/// One "response_items" row.
struct ResponseItemRecord {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalTurnID;
  std::optional<std::string> ResponseID;
  std::optional<std::string> ItemID;
  std::int64_t OutputIndex = 0;
  std::string ItemType;
  std::optional<std::string> ItemStatus;
  std::string ItemKey;
  std::string SanitizedJSON;
  std::string CreatedAt;
  std::optional<std::string> UpdatedAt;
};

/// One row of the replay query.
struct ResponseReplayItemRecord {
  std::string LocalTurnID;
  std::string SanitizedJSON;
};

/// One "tool_execution_records" row.
struct ToolExecutionRecord {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalTurnID;
  std::string ExecutionKey;
  std::string Provider;
  std::string API;
  std::optional<std::string> ResponseID;
  std::optional<std::string> ProviderCallID;
  std::string ToolKind;
  std::string ToolName;
  std::string ArgsHash;
  std::string ExecutionState;
  std::optional<std::string> ResultSummaryJSON;
  std::optional<std::string> ProviderMetadataJSON;
  bool SideEffecting = false;
  std::string CreatedAt;
  std::optional<std::string> CompletedAt;
};

/// One "response_runs" row.
struct ResponseRunRecord {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalRunID;
  std::string LocalTurnID;
  std::optional<std::int64_t> MessageID;
  std::optional<std::string> ResponseID;
  std::string Provider;
  std::string API;
  std::string State;
  std::optional<std::string> PollingURL;
  std::optional<std::int64_t> LastEventSequence;
  bool CancelRequested = false;
  std::string CreatedAt;
  std::string UpdatedAt;
};

/// One "response_session_state" row.
struct ResponseSessionStateRecord {
  std::string SessionID;
  std::string StateMode;
  std::optional<std::string> PreviousResponseID;
  std::optional<std::string> ConversationID;
  std::string Provider;
  std::string API;
  std::string Model;
  std::int64_t Version = 0;
  std::string UpdatedAt;
};

/// Every method runs on the executor it is given: writes on the caller's transaction, reads
/// on the database handle (or a transaction that must see its own writes). Single-row reads
/// fail with db::ErrNoRows when nothing matches. Safe from any thread as the executors are.
class ResponseDAO {
 public:
  /// Inserts the turn; an existing (session, local turn) takes every column but id and
  /// created_at from `row`.
  [[nodiscard]] static Status InsertTurn(const Context& ctx, db::Executor& ex,
                                         const ResponseTurnRecord& row);
  [[nodiscard]] static Result<ResponseTurnRecord> FindTurn(const Context& ctx, db::Executor& ex,
                                                           std::string_view session_id,
                                                           std::string_view local_turn_id);
  /// Inserts the item; an existing (session, local turn, item key) keeps id and created_at.
  [[nodiscard]] static Status UpsertItem(const Context& ctx, db::Executor& ex,
                                         const ResponseItemRecord& row);
  /// The turn's items by row id.
  [[nodiscard]] static Result<std::vector<ResponseItemRecord>> ListItems(
      const Context& ctx, db::Executor& ex, std::string_view session_id,
      std::string_view local_turn_id);
  /// Items of the session's completed and incomplete turns, by turn creation, output index
  /// and row id.
  [[nodiscard]] static Result<std::vector<ResponseReplayItemRecord>> ListReplayTurns(
      const Context& ctx, db::Executor& ex, std::string_view session_id);

  /// Inserts the record unless its execution key exists, then reads the key's row back.
  /// Returns the stored row and the number of rows inserted.
  [[nodiscard]] static Result<std::pair<ToolExecutionRecord, std::int64_t>> ClaimTool(
      const Context& ctx, db::Executor& ex, const ToolExecutionRecord& row);
  [[nodiscard]] static Result<ToolExecutionRecord> FindTool(const Context& ctx, db::Executor& ex,
                                                            std::string_view execution_key);
  /// State, result, metadata and completion of a "running" or "retry_requested" record.
  /// Rows changed.
  [[nodiscard]] static Result<std::int64_t> UpdateTool(const Context& ctx, db::Executor& ex,
                                                       const ToolExecutionRecord& row);
  /// Back to "running" with result and completion cleared, when the state is still
  /// `expected_state`. Rows changed.
  [[nodiscard]] static Result<std::int64_t> ReclaimTool(const Context& ctx, db::Executor& ex,
                                                        std::string_view execution_key,
                                                        std::string_view expected_state,
                                                        const std::optional<std::string>& metadata);
  /// The listed calls of the turn that are "running" or "interrupted" become
  /// "retry_requested". Rows changed.
  [[nodiscard]] static Result<std::int64_t> RequestToolRecovery(
      const Context& ctx, db::Executor& ex, std::string_view session_id,
      std::string_view local_turn_id, const std::vector<std::string>& call_ids);
  /// The listed calls of the turn in "retry_requested", by row id.
  [[nodiscard]] static Result<std::vector<ToolExecutionRecord>> ListRequestedToolRecoveries(
      const Context& ctx, db::Executor& ex, std::string_view session_id,
      std::string_view local_turn_id, const std::vector<std::string>& call_ids);
  /// Every "running" or "interrupted" record of the turn becomes "abandoned". Rows changed.
  [[nodiscard]] static Result<std::int64_t> AbandonTools(const Context& ctx, db::Executor& ex,
                                                         std::string_view session_id,
                                                         std::string_view local_turn_id,
                                                         std::string_view summary,
                                                         std::string_view completed_at);

  /// Inserts the run; an existing (session, local run) keeps id and created_at.
  [[nodiscard]] static Status UpsertRun(const Context& ctx, db::Executor& ex,
                                        const ResponseRunRecord& row);
  [[nodiscard]] static Result<ResponseRunRecord> GetRun(const Context& ctx, db::Executor& ex,
                                                        std::string_view session_id,
                                                        std::string_view local_run_id);
  /// The session's runs by created_at text, at most `limit`.
  [[nodiscard]] static Result<std::vector<ResponseRunRecord>> ListRunsForSession(
      const Context& ctx, db::Executor& ex, std::string_view session_id, std::int64_t limit);
  /// The same, newest first (created_at, then id, descending).
  [[nodiscard]] static Result<std::vector<ResponseRunRecord>> ListRunsForSessionNewestFirst(
      const Context& ctx, db::Executor& ex, std::string_view session_id, std::int64_t limit);
  /// The most recently updated run whose local turn id is `run_id` or starts with `run_id`
  /// and ":"; db::ErrNoRows when none.
  [[nodiscard]] static Result<ResponseRunRecord> LinkedRun(const Context& ctx, db::Executor& ex,
                                                           std::string_view session_id,
                                                           std::string_view run_id);
  [[nodiscard]] static Result<ResponseSessionStateRecord> GetSessionState(
      const Context& ctx, db::Executor& ex, std::string_view session_id);
  /// Inserts the row unless the session has one. Rows inserted.
  [[nodiscard]] static Result<std::int64_t> InsertSessionState(
      const Context& ctx, db::Executor& ex, const ResponseSessionStateRecord& row);
  /// Writes every field and raises the version where it equals `expected_version`. Rows
  /// changed.
  [[nodiscard]] static Result<std::int64_t> UpdateSessionStateCAS(
      const Context& ctx, db::Executor& ex, const ResponseSessionStateRecord& row,
      std::int64_t expected_version);
};

}  // namespace quarn::dao
