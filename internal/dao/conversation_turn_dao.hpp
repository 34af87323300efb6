// The statements on "conversation_turns" and the entry appends of the turn markers.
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

/// One row of "conversation_turns"; times as stored (RFC 3339 text).
struct ConversationTurnRecord {
  std::string ID;
  std::string SessionID;
  std::string IntentID;
  std::string Kind;
  std::string Status;
  std::int64_t StartSeq = 0;
  std::optional<std::int64_t> EndSeq;
  std::string StartedAt;
  std::optional<std::string> EndedAt;
};

/// What a turn's row and its newest "turn_start" entry say about it.
struct ConversationTurnState {
  std::string IntentID;
  std::string Status;
  std::string RunID;
};

/// One new entry row of "entries".
struct TurnEntryRow {
  std::string SessionID;
  std::string ID;
  std::string Type;
  std::optional<std::string> ParentID;
  std::string Timestamp;
  std::string Data;
};

/// The turn statements; each runs on the executor it is given (the database or a
/// transaction). Safe from any thread as the executors are.
class ConversationTurnDAO {
 public:
  /// Inserts the entry row; the seq SQLite assigned.
  [[nodiscard]] static Result<std::int64_t> AppendEntry(const Context& ctx, db::Executor& ex,
                                                        const TurnEntryRow& row);
  /// The id of the session's newest entry whose type is not `excluded_type`; "" when none.
  [[nodiscard]] static Result<std::string> CurrentLeaf(const Context& ctx, db::Executor& ex,
                                                       std::string_view session_id,
                                                       std::string_view excluded_type);
  /// The turn's intent id, status and latest run id, or db::ErrNoRows.
  [[nodiscard]] static Result<ConversationTurnState> State(const Context& ctx, db::Executor& ex,
                                                           std::string_view session_id,
                                                           std::string_view turn_id);
  /// The number of the session's open turns.
  [[nodiscard]] static Result<std::int64_t> OpenCount(const Context& ctx, db::Executor& ex,
                                                      std::string_view session_id);
  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor& ex,
                                     const ConversationTurnRecord& row);
  /// Opens a closed turn again with a new intent id and start time; start_seq and kind stay.
  [[nodiscard]] static Status Reopen(const Context& ctx, db::Executor& ex,
                                     const ConversationTurnRecord& row);
  /// Closes the open turn (a turn that is not open is left alone).
  [[nodiscard]] static Status Close(const Context& ctx, db::Executor& ex,
                                    std::string_view session_id, std::string_view turn_id,
                                    std::string_view status, std::int64_t end_seq,
                                    std::string_view ended_at);
  /// Every turn of the session by start_seq.
  [[nodiscard]] static Result<std::vector<ConversationTurnRecord>> ListFrom(
      const Context& ctx, db::Executor& ex, std::string_view session_id);
};

}  // namespace quarn::dao
