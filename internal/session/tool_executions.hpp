// Durable records of the tool calls of Responses turns, so that a call runs at most once
// unless running it again is safe or a user confirmed it. Every operation is one write
// transaction of the folder's sessions.db, fenced by the session's runtime lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct ToolExecutionRecord {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalTurnID;
  /// The caller's identity of the execution; unique over the table.
  std::string ExecutionKey;
  std::string Provider;
  std::string API;
  std::string ResponseID;
  std::string ProviderCallID;
  std::string ToolKind;
  std::string ToolName;
  std::string ArgsHash;
  std::string ExecutionState;
  /// Raw JSON; archived when written.
  std::string ResultSummary;
  std::string ProviderMetadata;
  bool SideEffecting = false;
  Time CreatedAt;
  std::optional<Time> CompletedAt;
};

/// Creates the record of a new execution key, or returns the stored one (created false) when
/// its session, turn, provider, API, tool, args hash and (when given) call id match. Errors:
/// "session ID, execution key, tool name and args hash are required", "result summary: %w",
/// "provider metadata: %w", "execution key collision for %q", the lease error, database
/// errors.
[[nodiscard]] Result<std::pair<ToolExecutionRecord, bool>> ClaimToolExecutionRecord(
    std::string_view session_dir, ToolExecutionRecord record);
/// Writes state, result, metadata and completion of a "running" or "retry_requested" record.
/// Errors: "execution key and execution state are required", archive errors, "tool
/// execution %q is no longer writable", the lease error, database errors.
[[nodiscard]] Status UpdateToolExecutionRecord(std::string_view session_dir,
                                               const ToolExecutionRecord& record);
/// Moves an interrupted execution back to "running" when that is safe (a call without side
/// effects) or confirmed (a retry was requested); true when this call did so.
[[nodiscard]] Result<bool> ReclaimInterruptedToolExecution(std::string_view session_dir,
                                                           std::string_view execution_key);
/// Marks the listed calls of the turn for a retry; returns every listed call now waiting for
/// one and how many this call marked. Errors: "session, local turn and provider call IDs are
/// required", "provider call IDs must not be empty", the lease error, database errors.
[[nodiscard]] Result<std::pair<std::vector<ToolExecutionRecord>, std::int64_t>>
RequestToolExecutionRecoveryRecords(std::string_view session_dir, std::string_view session_id,
                                    std::string_view local_turn_id,
                                    const std::vector<std::string>& provider_call_ids);
/// Abandons every "running" or "interrupted" record of the turn; the number abandoned.
[[nodiscard]] Result<std::int64_t> AbandonInterruptedToolExecutionRecords(
    std::string_view session_dir, std::string_view session_id, std::string_view local_turn_id);

}  // namespace quarn::session
