// Conversation turns: the entries of one exchange of a session log, marked by a "turn_start"
// and a "turn_end" entry and recorded as a row of "conversation_turns", both in one
// transaction. A session has at most one open turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/session/records.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// Wrapped as "%w: <turn id>" when a turn to end has no row.
inline const ErrorKind ErrConversationTurnNotOpen{"conversation turn is not open"};

struct ConversationTurn {
  std::string ID;
  std::string SessionID;
  std::string IntentID;
  std::string RunID;  // that of the turn's latest "turn_start"; not a column
  std::int64_t Attempt = 0;
  std::string Kind;
  std::string Status;
  std::int64_t StartSeq = 0;
  std::optional<std::int64_t> EndSeq;
  Time StartedAt;
  std::optional<Time> EndedAt;
};

/// Opens the turn in its own write transaction on the folder's database, after the runtime
/// lease check: an unset start time becomes now, an empty kind "conversation". Errors:
/// "conversation turn ID and session ID are required", "conversation turn %s belongs to
/// another intent", "conversation turn already open for session %s", the lease's.
[[nodiscard]] Status StartConversationTurn(std::string_view session_dir, ConversationTurn turn);
/// The same inside the caller's transaction, without the lease check.
[[nodiscard]] Status startConversationTurnTx(const Context& ctx, db::Tx& tx, ConversationTurn turn);
/// Closes the turn in its own transaction after the lease check: a "turn_end" entry and the
/// row's status, end seq and end time. A turn that is not open is left alone. Errors:
/// "conversation turn and session ID are required", "conversation turn status is required",
/// ErrConversationTurnNotOpen, the lease's.
[[nodiscard]] Status EndConversationTurn(std::string_view session_dir, std::string_view session_id,
                                         std::string_view turn_id, std::string_view status,
                                         std::string_view stop_reason, Time ended_at);

/// Appends `entry` at the end of the session's log inside `tx`; the seq of its row.
/// Errors: "turn entry identity is required", "marshal turn entry: %w".
[[nodiscard]] Result<std::int64_t> appendTurnEntryTxContext(
    const Context& ctx, db::Tx& tx, std::string_view session_id, const Entry& entry,
    const std::optional<std::string>& parent_id);
/// The id of the session's newest entry that is not the header; "" when none.
[[nodiscard]] Result<std::string> currentLeafTxContext(const Context& ctx, db::Tx& tx,
                                                       std::string_view session_id);
/// A leaf id as an entry's parent: absent when it is "" (the log has no entry yet).
inline std::optional<std::string> LeafOrAbsent(std::string leaf) {
  if (leaf.empty()) return std::nullopt;
  return leaf;
}

/// A turn from its stored columns (times unreadable as the zero time).
ConversationTurn scanConversationTurnRecord(std::string id, std::string session_id,
                                            std::string intent_id, std::string kind,
                                            std::string status, std::int64_t start_seq,
                                            std::optional<std::int64_t> end_seq,
                                            std::string_view started_at,
                                            const std::optional<std::string>& ended_at);

}  // namespace quarn::session
