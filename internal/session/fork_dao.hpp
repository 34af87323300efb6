// The statements of session fork: fork requests, the source's rows as the fork reads them,
// and the child's rows as it writes them. Stateless; every operation runs on the executor it
// is given (the database or the fork's transaction) and returns failures unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// A row of "session_fork_requests".
struct ForkRequestRecord {
  std::string RequestKeyHash{};
  std::string RequestFingerprint{};
  std::string SourceSessionID{};
  std::string ChildSessionID{};
  std::string CreatedAt{};
};

/// A "sessions" row as the fork reads it.
struct ForkSessionRecord {
  std::string ID{};
  std::optional<std::string> CWD{};
  std::optional<std::string> Timestamp{};
  std::optional<std::string> ParentSession{};
  std::optional<std::string> ChannelType{};
  std::optional<std::string> ChannelID{};
  std::int64_t ForkBoundary = 0;
  std::int64_t SeedLength = 0;
  std::optional<std::string> ForkKind{};
};

/// An "entries" row as the fork reads and writes it.
struct ForkEntryRecord {
  std::string SessionID{};
  std::int64_t Seq = 0;
  std::string ID{};
  std::string Type{};
  std::optional<std::string> ParentID{};
  std::string Timestamp{};
  std::string Data{};
  /// The parent to bind: the text, or NULL when absent.
  db::Value ParentIDValue() const { return db::Value(ParentID); }
};

/// A snapshot of the source that tells whether it changed between the fork's transactions.
struct ForkFingerprintRecord {
  std::int64_t MaxSeq = 0;
  std::string Leaf{};
  std::int64_t OpenTurns = 0;
  std::int64_t ActiveRuns = 0;
  friend bool operator==(const ForkFingerprintRecord&, const ForkFingerprintRecord&) = default;
};

/// The time window of one finished run of the source (texts as stored).
struct ForkRunWindowRecord {
  std::string StartedAt{};
  std::string FinishedAt{};
  std::string Status{};
};

/// One copied turn of the child.
struct ForkTurnRow {
  std::string ID{};
  std::string SessionID{};
  std::string IntentID{};
  std::string Kind{};
  std::string Status{};
  std::int64_t StartSeq = 0;
  std::int64_t EndSeq = 0;
  std::string StartedAt{};
  std::optional<std::string> EndedAt{};
};

class ForkDAO {
 public:
  using Ex = db::Executor;
  using Statuses = std::span<const std::string>;

  /// db::ErrNoRows when the request was never recorded.
  [[nodiscard]] static Result<ForkRequestRecord> FindRequest(const Context& ctx, Ex& ex,
                                                             std::string_view key_hash,
                                                             std::string_view source_id);
  /// db::ErrNoRows when the session has no row.
  [[nodiscard]] static Result<ForkSessionRecord> FindSession(const Context& ctx, Ex& ex,
                                                             std::string_view session_id);
  [[nodiscard]] static Result<std::int64_t> ActiveRunCount(const Context& ctx, Ex& ex,
                                                           std::string_view session_id,
                                                           Statuses statuses);
  [[nodiscard]] static Result<std::int64_t> OpenTurnCount(const Context& ctx, Ex& ex,
                                                          std::string_view session_id);
  /// Every entry of the session by seq.
  [[nodiscard]] static Result<std::vector<ForkEntryRecord>> ListEntries(
      const Context& ctx, Ex& ex, std::string_view session_id);
  [[nodiscard]] static Result<ForkFingerprintRecord> Fingerprint(const Context& ctx, Ex& ex,
                                                                 std::string_view session_id,
                                                                 Statuses statuses);
  [[nodiscard]] static Status InsertForkRequest(const Context& ctx, Ex& ex,
                                                const ForkRequestRecord& row);
  /// db::ErrNoRows when no entry of the session has that seq.
  [[nodiscard]] static Result<ForkEntryRecord> EntryAtSeq(const Context& ctx, Ex& ex,
                                                          std::string_view session_id,
                                                          std::int64_t seq);
  /// The session's runs in `statuses`, by start time and then update time.
  [[nodiscard]] static Result<std::vector<ForkRunWindowRecord>> RunWindows(
      const Context& ctx, Ex& ex, std::string_view session_id, Statuses statuses);

  // The child's rows.
  /// The child's "sessions" row copied from the source's (work directory, start time,
  /// version and expert id), as a local session that records its fork.
  [[nodiscard]] static Status InsertSessionFrom(const Context& ctx, Ex& ex,
                                                std::string_view child_id,
                                                std::string_view source_id, std::int64_t boundary,
                                                std::int64_t seed_length, std::string_view kind);
  /// The new row's seq.
  [[nodiscard]] static Result<std::int64_t> InsertEntry(const Context& ctx, Ex& ex,
                                                        const ForkEntryRecord& row);
  [[nodiscard]] static Status InsertTurn(const Context& ctx, Ex& ex, const ForkTurnRow& row);
  [[nodiscard]] static Status CopyCapabilities(const Context& ctx, Ex& ex,
                                               std::string_view source_id,
                                               std::string_view child_id);
  /// The source's project, never pinned.
  [[nodiscard]] static Status CopyProject(const Context& ctx, Ex& ex, std::string_view source_id,
                                          std::string_view child_id);
  /// The id of the session's newest entry; db::ErrNoRows when it has none.
  [[nodiscard]] static Result<std::string> CurrentEntryID(const Context& ctx, Ex& ex,
                                                          std::string_view session_id);
  /// True when a session forked from `parent_id` has an entry of `type` named `name`.
  [[nodiscard]] static Result<bool> TitleExists(const Context& ctx, Ex& ex,
                                                std::string_view parent_id, std::string_view type,
                                                std::string_view name);
  [[nodiscard]] static Status InsertRawEntry(const Context& ctx, Ex& ex,
                                             std::string_view session_id, std::string_view id,
                                             std::string_view type, std::string_view parent_id,
                                             std::string_view timestamp, std::string_view data);
};

}  // namespace quarn::session
