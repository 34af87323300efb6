// Session fork: a new child session that starts with a copy of a source session's log up to
// a complete exchange (its last completed turn, or a chosen assistant reply), with its own
// ids, turns, capabilities and project, and a numbered title "Title (n)". Each request
// carries a request id that makes it idempotent: repeating it returns the first child.
//
// The fork holds the source's fork lease for its whole run, reads and decides in a first
// transaction, and re-checks a snapshot of the source and writes the child in a second one,
// so a failed fork leaves nothing behind and may be retried with the same request id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/session/conversation_turns.hpp"
#include "internal/session/fork_dao.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::session {

// The fork's refusals, compared by identity through any wrapping.
inline const ErrorKind ErrForkSourceNotFound{"source session not found"};
inline const ErrorKind ErrForkRequestIDRequired{"fork request ID is required"};
inline const ErrorKind ErrForkRequestIDTooLong{"fork request ID is too long"};
inline const ErrorKind ErrForkIdempotencyConflict{"fork idempotency request conflicts"};
inline const ErrorKind ErrForkSourceActive{"source session is active"};
inline const ErrorKind ErrForkNoCompletedTurn{"source session has no completed conversation turn"};
inline const ErrorKind ErrForkBoundaryInvalid{"fork boundary is invalid"};
inline const ErrorKind ErrForkBoundaryUnavailable{"fork boundary is unavailable"};
/// Always wrapped with the entry or turn concerned.
inline const ErrorKind ErrForkUnsupportedEntry{"fork contains unsupported entry"};

/// The longest request id accepted, in bytes.
inline constexpr std::size_t kMaxForkRequestIDBytes = 256;

/// "session": up to the last completed turn; "message": up to a requested assistant reply.
using ForkKind = std::string;
inline constexpr std::string_view kForkKindSession = "session";
inline constexpr std::string_view kForkKindMessage = "message";

struct ForkOptions {
  std::string SourceSessionID{};
  /// The seq of the assistant reply to fork at; absent: the last completed turn.
  std::optional<std::int64_t> AtSeq{};
  /// The idempotency key, used exactly as given (blanks included).
  std::string RequestID{};
  /// "increment" when empty; takes part only in the request's fingerprint.
  std::string TitleMode{};
  /// When present (also when empty), the child's expert id.
  std::optional<std::string> ExpertID{};
};

struct ForkResult {
  std::string SessionID{};
  std::string ParentSessionID{};
  std::string ForkKind{};
  std::int64_t BoundarySeq = 0;
  std::int64_t SeedLength = 0;  // source entries copied; the title entry is not counted
  friend bool operator==(const ForkResult&, const ForkResult&) = default;
};
/// {"sessionId", "parentSessionId", "forkKind", "boundarySeq", "seedLength"}.
void to_json(ordered_json& j, const ForkResult& v);

/// Forks the source in the sessions folder `dir` (the default one when empty). Runs on the
/// caller's thread; `ctx` governs the database work. Errors: the Err* values above,
/// "session was modified by another process: source changed during fork snapshot" (the
/// log's ErrSessionModified), lease::ErrRuntimeLeaseLost, "unable to allocate fork title",
/// and database errors. On any failure nothing of the child remains and no request is
/// recorded.
[[nodiscard]] Result<ForkResult> ForkSession(const Context& ctx, std::string_view dir,
                                             ForkOptions options);

// ---- the pieces, for the fork's own files and their tests ------------------------------

/// One source entry as the fork reads it (timestamp as stored, data as JSON text).
struct forkSourceEntry {
  std::int64_t Seq = 0;
  std::string ID{};
  std::string Type{};
  std::optional<std::string> ParentID{};
  std::string Timestamp{};
  std::string Data{};
};

/// SHA-256 of the request id's bytes as 64 lower-case hex digits.
std::string hashForkRequest(std::string_view request_id);
/// "<source>|<seq or empty>|<title mode>" and, with an expert id, "|expert:<hex of its
/// bytes>". The title mode must already be defaulted.
std::string forkFingerprint(const ForkOptions& options);

/// The boundary grown over every entry after `end` up to (not including) the next
/// "turn_start", or to the end of the log.
std::int64_t absorbForkMetadata(std::int64_t end, const std::vector<forkSourceEntry>& entries);
bool hasAssistantText(const provider::Message& message);
bool hasToolCall(const provider::Message& message);

struct forkBoundary {
  std::int64_t Seq = 0;
  ForkKind Kind{};
};
/// The boundary by the source's turns, or by the legacy run windows when it has none.
[[nodiscard]] Result<forkBoundary> resolveForkBoundaryTx(
    const Context& ctx, db::Tx& tx, std::string_view source_id,
    const std::vector<forkSourceEntry>& entries, std::optional<std::int64_t> at_seq,
    const std::vector<ConversationTurn>& turns);
[[nodiscard]] Result<forkBoundary> resolveLegacyForkBoundaryTx(
    const Context& ctx, db::Tx& tx, std::string_view source_id,
    const std::vector<forkSourceEntry>& entries, std::optional<std::int64_t> at_seq);

using forkIDMap = std::map<std::string, std::string>;
/// The entry's data with its references to other entries or turns rewritten through the
/// maps. Errors: "custom entry type %s has no declared reference rewrite policy", "unknown
/// entry type %s", and a decoding or encoding failure.
[[nodiscard]] Result<std::string> remapForkData(std::string_view type, std::string_view data,
                                                const forkIDMap& entry_ids,
                                                const forkIDMap& turn_ids);
/// The object with "id" and "parentId" (null when empty) set, written compact with its keys
/// in byte order; other values are kept exactly. Error: the data is not a JSON object.
[[nodiscard]] Result<std::string> rewriteForkEntryIdentity(std::string_view data,
                                                           std::string_view new_id,
                                                           std::string_view new_parent_id);

/// What the seed copy needs from the fork.
struct forkSeed {
  std::string SourceID{};
  std::optional<std::string> ExpertID{};
  forkBoundary Boundary{};
  std::vector<forkSourceEntry> Entries{};  // seq <= boundary, ascending, at least one
  std::vector<ConversationTurn> Turns{};   // every turn of the source, ascending start
};
/// Writes the child inside `tx` (the fork's second transaction); the child's id.
[[nodiscard]] Result<std::string> writeForkChildTx(const Context& ctx, db::Tx& tx,
                                                   const forkSeed& seed);
/// The name of the seed's last decodable "session_info" entry; "Session" when none.
std::string titleFromEntries(const std::vector<forkSourceEntry>& entries);
/// The first "<base> (n)", n = 1..9999, that no session forked from the source has as a
/// title; empty for a blank base. Error: "unable to allocate fork title".
[[nodiscard]] Result<std::string> nextForkTitleTx(const Context& ctx, db::Tx& tx,
                                                  std::string_view source_id,
                                                  std::string_view base);

/// True when a decision of the session's run events is still pending.
[[nodiscard]] Result<bool> pendingDecisionsTx(const Context& ctx, db::Tx& tx,
                                              std::string_view source_id);

}  // namespace quarn::session
