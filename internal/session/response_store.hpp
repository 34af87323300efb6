// What a provider that speaks the Responses API said in each turn, kept in sessions.db so that
// a later turn can replay it and an HTTP client can read a background response's outcome.
// Every operation opens the folder's database itself, runs on the caller's thread and
// returns every failure; writes are fenced by the session's runtime lease.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct ResponseTurn {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalTurnID;
  std::optional<std::int64_t> MessageID;
  std::string RequestID;
  std::string ResponseID;
  std::string PreviousResponseID;
  std::string ConversationID;
  std::string Provider;
  std::string API;
  std::string Model;
  std::string StateMode;
  /// Only "completed" and "incomplete" turns are replayed.
  std::string Status;
  std::string IncompleteReason;
  /// Raw JSON; archived when saved.
  std::string RequestSummary;
  std::string ResponseSummary;
  Time CreatedAt;
  std::optional<Time> CompletedAt;
};

struct ResponseItemArchive {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalTurnID;
  std::string ResponseID;
  std::string ItemID;
  std::int64_t OutputIndex = 0;
  std::string ItemType;
  std::string ItemStatus;
  /// Derived from the item id and output index when empty.
  std::string ItemKey;
  /// Raw JSON; archived when saved.
  std::string SanitizedJSON;
  Time CreatedAt;
};

struct ResponseReplayTurn {
  std::string LocalTurnID;
  /// Raw JSON items in replay order.
  std::vector<std::string> Items;
};

/// Inserts or replaces the turn of (session, local turn); the first save's id and creation
/// time stay. A zero CreatedAt is now (UTC). Errors: "response turn <field> is required",
/// "request summary: %w", "response summary: %w", the lease error, database errors.
[[nodiscard]] Status SaveResponseTurn(std::string_view session_dir, ResponseTurn turn);
/// The turn, or none. Error: "session ID and local turn ID are required", database errors.
[[nodiscard]] Result<std::optional<ResponseTurn>> GetResponseTurn(std::string_view session_dir,
                                                                  std::string_view session_id,
                                                                  std::string_view local_turn_id);
/// Inserts or replaces the item of (session, local turn, item key); the item keeps its first
/// row id and place. Errors: "session ID, local turn ID and item type are required",
/// "sanitized item: %w", "sanitized item is required", the lease error, database errors.
[[nodiscard]] Status SaveResponseItem(std::string_view session_dir, ResponseItemArchive item);
/// The turn's items in the order of their first save.
[[nodiscard]] Result<std::vector<ResponseItemArchive>> ListResponseItems(
    std::string_view session_dir, std::string_view session_id, std::string_view local_turn_id);
/// The items of the session's earliest completed and incomplete turns (at most `turn_limit`
/// turns: 1 to 1000, else 500), with repeated calls of one turn left out. Errors: "session ID
/// is required", "stored response replay item is invalid JSON", database errors.
[[nodiscard]] Result<std::vector<ResponseReplayTurn>> ListResponseReplayTurns(
    std::string_view session_dir, std::string_view session_id, int turn_limit);

}  // namespace quarn::session
