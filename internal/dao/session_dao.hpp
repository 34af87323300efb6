// The statements on the session log's tables: session rows ("sessions" or "sub_session"),
// entry rows ("entries" or "sub_entries"), the catalogue's listing, count and detail queries
// and the message pages. SQL text is constant; the table name comes from the fixed pair of
// each kind and anything else is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/session_list_filter.hpp"
#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// A session row as read by the session log and the catalogue.
struct SessionRecord {
  std::string ID;
  std::string CWD;
  std::string Timestamp;
  std::string LastActiveAt;  // listings only
  std::string ChannelType;
  std::string ChannelID;
  std::optional<std::string> ParentSession;
  std::int64_t Version = 0;
  std::int64_t ForkBoundarySeq = 0;
  std::int64_t SeedLength = 0;
  std::string ForkKind;
  std::string ExpertID;
};

/// An entry row; each query fills only the columns it selects.
struct EntryRecord {
  std::int64_t Seq = 0;
  std::string SessionID{};
  std::string ID{};
  std::string Type;
  std::optional<std::string> ParentID{};
  std::string Timestamp{};
  std::string Data;
};

/// The values of one new session row.
struct SessionRow {
  std::string ID;
  std::string CWD;
  std::string Timestamp;
  std::string ParentSession;  // empty is stored as NULL
  std::int64_t Version = 0;
  std::string ChannelType;
  std::string ChannelID;
  std::int64_t ForkBoundarySeq = 0;
  std::int64_t SeedLength = 0;
  std::string ForkKind;
  std::string ExpertID;
};

/// Per-session figures of a detailed listing, keyed by session id.
struct SessionDetailAggregates {
  std::map<std::string, std::int64_t> MessageCounts;
  std::map<std::string, std::string> FirstMessageData;
  std::map<std::string, std::string> LatestTitleData;
};

/// "sessions" or "sub_session"; any other name fails with "unknown session table %q".
[[nodiscard]] Result<std::string_view> SessionTableName(std::string_view table);
/// "entries" or "sub_entries"; any other name fails with "unknown entries table %q".
[[nodiscard]] Result<std::string_view> EntriesTableName(std::string_view table);

/// `text` with "\", "%" and "_" escaped by "\" for a LIKE ... ESCAPE '\' pattern.
std::string EscapeLike(std::string_view text);

/// The statements of the session tables over one database handle. The operations that take
/// an executor run on it (the database or an open transaction); the others on the handle the
/// DAO was made with. Cheap to copy; safe from any thread as the handle is.
class SessionDAO {
 public:
  explicit SessionDAO(db::Database db) : db_(std::move(db)) {}

  [[nodiscard]] static Status InsertSession(db::Executor& ex, std::string_view table,
                                            const SessionRow& row);
  [[nodiscard]] static Status UpdateSessionExpertID(db::Executor& ex, std::string_view table,
                                                    std::string_view id,
                                                    std::string_view expert_id);
  [[nodiscard]] static Status UpdateSessionCWD(db::Executor& ex, std::string_view table,
                                               std::string_view id, std::string_view cwd);
  /// The id of the session's newest row whose type is not `excluded_type`; "" when none.
  [[nodiscard]] static Result<std::string> CurrentLeaf(db::Executor& ex, std::string_view table,
                                                       std::string_view session_id,
                                                       std::string_view excluded_type);
  /// Inserts one entry row (NULL parent when absent); the row's seq.
  [[nodiscard]] static Result<std::int64_t> InsertEntry(db::Executor& ex, std::string_view table,
                                                        std::string_view session_id,
                                                        std::string_view id, std::string_view type,
                                                        const std::optional<std::string>& parent_id,
                                                        std::string_view timestamp,
                                                        std::string_view data);

  /// The id itself, or db::ErrNoRows.
  [[nodiscard]] Result<std::string> FindExact(std::string_view table, std::string_view id) const;
  /// Ids of `cwd` that begin with `prefix` (ASCII letters compared without case; "%", "_"
  /// and "\" in the prefix match only themselves).
  [[nodiscard]] Result<std::vector<std::string>> PrefixIDs(std::string_view table,
                                                           std::string_view cwd,
                                                           std::string_view prefix) const;
  /// The stored start time text, or db::ErrNoRows.
  [[nodiscard]] Result<std::string> Timestamp(std::string_view table, std::string_view id) const;
  /// The header columns of the row (ID left empty), or db::ErrNoRows.
  [[nodiscard]] Result<SessionRecord> Header(std::string_view table, std::string_view id) const;
  /// The type and data of every entry of the session, in seq order.
  [[nodiscard]] Result<std::vector<EntryRecord>> Entries(std::string_view table,
                                                         std::string_view session_id) const;
  /// The same rows handed to `fn` one at a time (valid only during the call), so a reader
  /// that decodes them never holds a copy of the whole log.
  using EntryRowVisitor = std::function<void(std::string_view type, std::string_view data)>;
  [[nodiscard]] Status VisitEntries(std::string_view table, std::string_view session_id,
                                    const EntryRowVisitor& fn) const;
  /// Each entry row of the session after seq `after` (0: all of them), in seq order, with its
  /// seq and id.
  using EntryRowAfterVisitor = std::function<void(std::int64_t seq, std::string_view id,
                                                  std::string_view type, std::string_view data)>;
  [[nodiscard]] Status VisitEntriesAfter(std::string_view table, std::string_view session_id,
                                         std::int64_t after,
                                         const EntryRowAfterVisitor& fn) const;
  /// The id of the session's entry row `seq`, or nothing when the session has no such row.
  [[nodiscard]] Result<std::optional<std::string>> EntryIDAt(std::string_view table,
                                                             std::string_view session_id,
                                                             std::int64_t seq) const;
  /// How many entry rows the session has (0 for none), so a reader can size its log once.
  [[nodiscard]] Result<std::int64_t> CountEntries(std::string_view table,
                                                  std::string_view session_id) const;

  // Catalogue listings over "sessions" and "entries".
  [[nodiscard]] Result<std::vector<SessionRecord>> ListForDir(const Context& ctx,
                                                              std::string_view cwd) const;
  /// `limit` <= 0: no limit; `offset` <= 0: none. An offset without a limit skips rows all
  /// the same (LIMIT -1).
  [[nodiscard]] Result<std::vector<SessionRecord>> List(const Context& ctx, std::string_view cwd,
                                                        std::string_view search, bool messages_only,
                                                        std::int64_t limit,
                                                        std::int64_t offset) const;
  [[nodiscard]] Result<std::int64_t> Count(const Context& ctx, std::string_view cwd,
                                           std::string_view search, bool messages_only) const;
  /// The listing's rows [offset, offset + limit) of the sessions `filter` keeps (limit <= 0:
  /// all of them), and how many there are.
  [[nodiscard]] Result<std::vector<SessionRecord>> ListIn(const Context& ctx,
                                                          const SessionListFilter& filter,
                                                          std::int64_t limit,
                                                          std::int64_t offset) const;
  [[nodiscard]] Result<std::int64_t> CountIn(const Context& ctx,
                                             const SessionListFilter& filter) const;
  /// The row of session `id` in ListIn's order of the sessions `filter` keeps; none when it
  /// keeps no such session.
  [[nodiscard]] Result<std::optional<std::int64_t>> RowOf(const Context& ctx,
                                                          const SessionListFilter& filter,
                                                          std::string_view id) const;
  [[nodiscard]] Result<SessionDetailAggregates> DetailAggregates(
      const Context& ctx, const std::vector<std::string>& ids) const;

  // Message pages over "entries" (seq, type and data filled).
  [[nodiscard]] Result<std::vector<EntryRecord>> Messages(const Context& ctx,
                                                          std::string_view session_id) const;
  [[nodiscard]] Result<std::vector<EntryRecord>> MessagesAfter(const Context& ctx,
                                                               std::string_view session_id,
                                                               std::int64_t cursor,
                                                               std::int64_t limit) const;
  [[nodiscard]] Result<std::vector<EntryRecord>> MessagesLatest(const Context& ctx,
                                                                std::string_view session_id,
                                                                std::int64_t limit) const;
  [[nodiscard]] Result<std::vector<EntryRecord>> MessagesBefore(const Context& ctx,
                                                                std::string_view session_id,
                                                                std::int64_t cursor,
                                                                std::int64_t limit) const;

 private:
  mutable db::Database db_;
};

}  // namespace quarn::dao
