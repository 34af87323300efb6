/*
 * Builds, binds and steps the SQL for session rows, entry rows, listings and message pages, and
 * turns result columns into records. Methods given a table name first pass it through a name
 * check, because an identifier cannot be bound as a parameter; the listing methods name their
 * tables outright. Listing and counting share condition builders that return SQL text plus values,
 * which must stay in placeholder order up to BindAll. Rows are then read by column position, so
 * each SELECT list and its reader have to change together. Errors travel back through QUARN_TRY as
 * the method's own result.
 */
#include "internal/dao/session_dao.hpp"

#include <algorithm>

#include "internal/dao/run_dao.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::dao {
namespace {

// The listing's columns; the last activity is the newest entry time of any type, which
// triggers keep in the row (with that time as an instant, so that entries written in another
// zone or across a fall-back hour sort by when they happened, not by their wall clocks). The
// stored text is returned as it is. Reading it from the row lets a page of the listing come
// from the order index alone, whatever the number of sessions.
constexpr std::string_view kListColumns =
    "s.id, s.cwd, s.timestamp, COALESCE(s.activity_at, s.timestamp) AS last_active_at, "
    "s.channel_type, s.channel_id, s.parent_session, s.version, s.fork_boundary_seq, "
    "s.seed_length, s.fork_kind, s.expert_id";
// Ties in activity go by insertion, the order the activity indexes keep them in, so pages
// read with an offset neither repeat nor skip a row.
constexpr std::string_view kListOrder = " ORDER BY s.activity_jd DESC, s.activity_at DESC, s.rowid";
// Holds no placeholder, so it can move among the other conditions without shifting any bound
// value.
constexpr std::string_view kMessagesOnlyCondition = "(s.has_messages = 1)";
// Has five placeholders, and BuildConditions binds the pattern five times to match; adding a
// column here means raising that count too. The outer parentheses keep the ORs together once the
// text is joined to other conditions with AND. The last branch looks through the stored data of
// the session's entries.
constexpr std::string_view kSearchCondition =
    "((s.id LIKE ? COLLATE NOCASE OR s.cwd LIKE ? COLLATE NOCASE OR s.channel_type LIKE ? "
    "COLLATE NOCASE OR s.channel_id LIKE ? COLLATE NOCASE OR EXISTS (SELECT 1 FROM entries e "
    "WHERE e.session_id = s.id AND e.data LIKE ? COLLATE NOCASE)))";

// Reads column 0 of each row until Step reports no more. A failing Step returns its error and
// drops the texts gathered so far.
Result<std::vector<std::string>> CollectTexts(db::Statement& st) {
  std::vector<std::string> out;
  while (QUARN_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

// The indexes follow kListColumns one for one, so a column added or moved there has to be added or
// moved here. No rows gives an empty vector, not an error.
Result<std::vector<SessionRecord>> CollectListRows(db::Statement& st) {
  std::vector<SessionRecord> out;
  while (QUARN_TRY(st.Step())) {
    SessionRecord r;
    r.ID = st.Text(0);
    r.CWD = st.Text(1);
    r.Timestamp = st.Text(2);
    r.LastActiveAt = st.Text(3);
    // COALESCE in the query replaces a NULL activity time; this line does the same for one stored
    // as empty text.
    if (r.LastActiveAt.empty()) r.LastActiveAt = r.Timestamp;
    r.ChannelType = st.Text(4);
    r.ChannelID = st.Text(5);
    // Stays optional so that a session with no parent can be told from one with a stored value,
    // while the NULL numbers below become 0.
    r.ParentSession = st.OptText(6);
    r.Version = st.OptInt(7).value_or(0);
    r.ForkBoundarySeq = st.OptInt(8).value_or(0);
    r.SeedLength = st.OptInt(9).value_or(0);
    r.ForkKind = st.Text(10);
    r.ExpertID = st.Text(11);
    out.push_back(std::move(r));
  }
  return out;
}

// Expects seq first, then type if with_type is set, then data. The flag must agree with the
// SELECT: without a type column, data moves from index 2 to index 1 and Type stays empty. Rows
// keep the order of the query.
Result<std::vector<EntryRecord>> CollectSeqData(db::Statement& st, bool with_type) {
  std::vector<EntryRecord> out;
  while (QUARN_TRY(st.Step())) {
    EntryRecord r;
    r.Seq = st.Int(0);
    if (with_type) {
      r.Type = st.Text(1);
      r.Data = st.Text(2);
    } else {
      r.Data = st.Text(1);
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The listing and count conditions in their fixed order, with their bound values.
struct Conditions {
  // Either empty or starting with " WHERE ", so callers append it straight after the table alias.
  std::string sql;
  // One value per "?" in sql, in the same order; callers may append more for placeholders they add
  // after it.
  std::vector<db::Value> values;
};

// Collects the conditions that apply, then joins them. With cwd "/a", search "x" and
// messages_only, List's order gives " WHERE (s.cwd = ?) AND (s.has_messages = 1) AND (...)" and
// the values "/a" followed by "%x%" five times. messages_first swaps the first two texts but
// leaves the values alone, since the messages condition binds none.
Conditions BuildConditions(std::string_view cwd, std::string_view search, bool messages_only,
                           bool messages_first) {
  std::vector<std::string> parts;
  Conditions out;
  auto add_cwd = [&] {
    // An empty cwd means every directory, not sessions whose cwd is empty.
    if (cwd.empty()) return;
    parts.emplace_back("(s.cwd = ?)");
    out.values.emplace_back(std::string(cwd));
  };
  auto add_messages = [&] {
    if (messages_only) parts.emplace_back(kMessagesOnlyCondition);
  };
  if (messages_first) {
    add_messages();
    add_cwd();
  } else {
    add_cwd();
    add_messages();
  }
  if (!search.empty()) {
    parts.emplace_back(kSearchCondition);
    const std::string pattern = "%" + std::string(search) + "%";
    for (int i = 0; i < 5; ++i) out.values.emplace_back(pattern);
  }
  // The first part opens the WHERE clause and later ones are chained with AND; with no parts the
  // text stays empty and the query covers the whole table.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    out.sql += i == 0 ? " WHERE " : " AND ";
    out.sql += parts[i];
  }
  return out;
}

}  // namespace

// Returns a view of a literal, not of the argument, so the result stays valid after the caller's
// string is gone and the text joined into SQL is one of two constants.
Result<std::string_view> SessionTableName(std::string_view table) {
  if (table == "sessions") return std::string_view("sessions");
  if (table == "sub_session") return std::string_view("sub_session");
  return Fail(Sprintf("unknown session table %q", table));
}

// Works as SessionTableName does, for entry tables. The two sets do not overlap: "sessions" is
// refused here and "entries" is refused there.
Result<std::string_view> EntriesTableName(std::string_view table) {
  if (table == "entries") return std::string_view("entries");
  if (table == "sub_entries") return std::string_view("sub_entries");
  return Fail(Sprintf("unknown entries table %q", table));
}

// Goes byte by byte, which leaves UTF-8 text intact because the three escaped characters are ASCII
// and never occur inside a multibyte sequence. For example, "a_5%" becomes "a\_5\%".
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The backslash is escaped as well; otherwise one in the text would be taken as the escape for
    // the character after it.
    if (ch == '\\' || ch == '%' || ch == '_') out += '\\';
    out += ch;
  }
  return out;
}

// The column list, the eleven placeholders and the value list match by position, so a new column
// has to go into the same place in all three.
Status SessionDAO::InsertSession(db::Executor& ex, std::string_view table, const SessionRow& row) {
  const std::string_view name = QUARN_TRY(SessionTableName(table));
  const std::string sql =
      "INSERT INTO " + std::string(name) +
      " (id,cwd,timestamp,parent_session,version,channel_type,channel_id,fork_boundary_seq,"
      "seed_length,fork_kind,expert_id) VALUES (?,?,?,?,?,?,?,?,?,?,?)";
  // With NULL stored for a missing parent, Header and the listings read it back as an absent
  // optional instead of an empty string.
  db::Value parent = row.ParentSession.empty() ? db::Value() : db::Value(row.ParentSession);
  QUARN_TRY(ex.Exec(
      sql, {row.ID, row.CWD, row.Timestamp, parent, row.Version, row.ChannelType, row.ChannelID,
            row.ForkBoundarySeq, row.SeedLength, row.ForkKind, row.ExpertID}));
  return Ok();
}

// The count of changed rows is not looked at, so an id that matches no row still gives Ok.
Status SessionDAO::UpdateSessionExpertID(db::Executor& ex, std::string_view table,
                                         std::string_view id, std::string_view expert_id) {
  const std::string_view name = QUARN_TRY(SessionTableName(table));
  QUARN_TRY(
      ex.Exec("UPDATE " + std::string(name) + " SET expert_id = ? WHERE id = ?", {expert_id, id}));
  return Ok();
}

// As with the expert id, an unknown id changes nothing and still returns Ok. Only the session row
// is touched; its entries are left as they are.
Status SessionDAO::UpdateSessionCWD(db::Executor& ex, std::string_view table, std::string_view id,
                                    std::string_view cwd) {
  const std::string_view name = QUARN_TRY(SessionTableName(table));
  QUARN_TRY(ex.Exec("UPDATE " + std::string(name) + " SET cwd = ? WHERE id = ?", {cwd, id}));
  return Ok();
}

// Takes the highest seq among the rows left after the exclusion. If rows 1 and 2 are of type
// "message" and row 3 is of the excluded type, the id of row 2 is returned.
Result<std::string> SessionDAO::CurrentLeaf(db::Executor& ex, std::string_view table,
                                            std::string_view session_id,
                                            std::string_view excluded_type) {
  const std::string_view name = QUARN_TRY(EntriesTableName(table));
  Result<std::string> id =
      ex.QueryText("SELECT id FROM " + std::string(name) +
                       " WHERE session_id = ? AND type != ? ORDER BY seq DESC LIMIT 1",
                   {session_id, excluded_type});
  // Having no such row is a normal state here and becomes an empty id; other errors go back to the
  // caller unchanged.
  if (!id && IsError(id.error(), db::ErrNoRows)) return std::string();
  return id;
}

// The seq is missing from the column list because the database assigns it; it comes back as the
// insert id of this statement. Callers can use it as the position for VisitEntriesAfter or
// EntryIDAt.
Result<std::int64_t> SessionDAO::InsertEntry(db::Executor& ex, std::string_view table,
                                             std::string_view session_id, std::string_view id,
                                             std::string_view type,
                                             const std::optional<std::string>& parent_id,
                                             std::string_view timestamp, std::string_view data) {
  const std::string_view name = QUARN_TRY(EntriesTableName(table));
  const db::ExecResult done =
      QUARN_TRY(ex.Exec("INSERT INTO " + std::string(name) +
                            " (session_id,id,type,parent_id,timestamp,data) VALUES (?,?,?,?,?,?)",
                        {session_id, id, type, db::Value(parent_id), timestamp, data}));
  return done.last_insert_id;
}

// Unlike CurrentLeaf, this passes the no-rows error through, so callers can tell an unknown id
// from a failed query by the error's kind.
Result<std::string> SessionDAO::FindExact(std::string_view table, std::string_view id) const {
  const std::string_view name = QUARN_TRY(SessionTableName(table));
  return db_.QueryText("SELECT id FROM " + std::string(name) + " WHERE id = ? LIMIT 1", {id});
}

// The prefix is escaped first and the "%" added afterwards, so only that last one is a wildcard:
// "a_1" gives the pattern "a\_1%". An empty prefix matches every id of the directory. Here cwd is
// compared as given, even when empty, and the query sets no order for the ids.
Result<std::vector<std::string>> SessionDAO::PrefixIDs(std::string_view table, std::string_view cwd,
                                                       std::string_view prefix) const {
  const std::string_view name = QUARN_TRY(SessionTableName(table));
  db::Statement st = QUARN_TRY(
      db_.Query("SELECT id FROM " + std::string(name) + " WHERE cwd = ? AND id LIKE ? ESCAPE '\\'",
                {cwd, EscapeLike(prefix) + "%"}));
  return CollectTexts(st);
}

Result<std::string> SessionDAO::Timestamp(std::string_view table, std::string_view id) const {
  const std::string_view name = QUARN_TRY(SessionTableName(table));
  return db_.QueryText("SELECT timestamp FROM " + std::string(name) + " WHERE id = ? LIMIT 1",
                       {id});
}

// Selects its own column list, so the indexes differ from those in CollectListRows: cwd is 0 here
// and 1 there. LastActiveAt stays empty because it is not selected.
Result<SessionRecord> SessionDAO::Header(std::string_view table, std::string_view id) const {
  const std::string_view name = QUARN_TRY(SessionTableName(table));
  db::Statement st = QUARN_TRY(
      db_.Query("SELECT cwd, timestamp, parent_session, version, channel_type, channel_id, "
                "fork_boundary_seq, seed_length, fork_kind, expert_id FROM " +
                    std::string(name) + " WHERE id = ? LIMIT 1",
                {id}));
  // An explicit failure is needed because Step reports a missing row as false, not as an error.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  SessionRecord r;
  r.CWD = st.Text(0);
  r.Timestamp = st.Text(1);
  r.ParentSession = st.OptText(2);
  r.Version = st.OptInt(3).value_or(0);
  r.ChannelType = st.Text(4);
  r.ChannelID = st.Text(5);
  r.ForkBoundarySeq = st.OptInt(6).value_or(0);
  r.SeedLength = st.OptInt(7).value_or(0);
  r.ForkKind = st.Text(8);
  r.ExpertID = st.Text(9);
  return r;
}

// Copies each row out of VisitEntries, as the views end with the callback. Seq and ID keep their
// defaults; a reader that needs them uses VisitEntriesAfter.
Result<std::vector<EntryRecord>> SessionDAO::Entries(std::string_view table,
                                                     std::string_view session_id) const {
  std::vector<EntryRecord> out;
  QUARN_TRY(VisitEntries(table, session_id, [&](std::string_view type, std::string_view data) {
    out.push_back(EntryRecord{.Type = std::string(type), .Data = std::string(data)});
  }));
  return out;
}

// Calls fn while the statement is still open. If a later Step fails, fn has already seen the
// earlier rows, so a caller must not take what it gathered as complete until Ok is returned. fn
// has no return value with which to end the walk early.
Status SessionDAO::VisitEntries(std::string_view table, std::string_view session_id,
                                const EntryRowVisitor& fn) const {
  const std::string_view name = QUARN_TRY(EntriesTableName(table));
  db::Statement st = QUARN_TRY(db_.Query(
      "SELECT type, data FROM " + std::string(name) + " WHERE session_id = ? ORDER BY seq ASC",
      {session_id}));
  while (QUARN_TRY(st.Step())) fn(st.TextView(0), st.TextView(1));
  return Ok();
}

// The bound is exclusive: with after = 7 the first row is the session's next one above 7. A caller
// can therefore pass the last seq it handled and see no row twice. As in VisitEntries, rows may
// have been delivered before an error is returned.
Status SessionDAO::VisitEntriesAfter(std::string_view table, std::string_view session_id,
                                     std::int64_t after, const EntryRowAfterVisitor& fn) const {
  const std::string_view name = QUARN_TRY(EntriesTableName(table));
  db::Statement st = QUARN_TRY(db_.Query("SELECT seq, id, type, data FROM " + std::string(name) +
                                             " WHERE session_id = ? AND seq > ? ORDER BY seq ASC",
                                         {session_id, after}));
  while (QUARN_TRY(st.Step())) fn(st.Int(0), st.TextView(1), st.TextView(2), st.TextView(3));
  return Ok();
}

// Checks the session along with the seq, so the seq of another session's row gives nothing instead
// of that row's id.
Result<std::optional<std::string>> SessionDAO::EntryIDAt(std::string_view table,
                                                         std::string_view session_id,
                                                         std::int64_t seq) const {
  const std::string_view name = QUARN_TRY(EntriesTableName(table));
  db::Statement st = QUARN_TRY(db_.Query(
      "SELECT id FROM " + std::string(name) + " WHERE seq = ? AND session_id = ?", {seq, session_id}));
  if (!QUARN_TRY(st.Step())) return std::optional<std::string>();
  return std::optional<std::string>(st.Text(0));
}

Result<std::int64_t> SessionDAO::CountEntries(std::string_view table,
                                              std::string_view session_id) const {
  const std::string_view name = QUARN_TRY(EntriesTableName(table));
  db::Statement st = QUARN_TRY(db_.Query(
      "SELECT COUNT(*) FROM " + std::string(name) + " WHERE session_id = ?", {session_id}));
  // An aggregate without GROUP BY yields one row even when nothing matches, so zero normally comes
  // from the column; this covers a result with no row.
  if (!QUARN_TRY(st.Step())) return 0;
  return st.Int(0);
}

// The empty search, false flag and two zeros switch off the other filters and paging, leaving the
// directory's sessions in activity order. An empty cwd lists every directory, as in List.
Result<std::vector<SessionRecord>> SessionDAO::ListForDir(const Context& ctx,
                                                          std::string_view cwd) const {
  return List(ctx, cwd, "", false, 0, 0);
}

// Appends SQL and values side by side: conditions, then limit, then offset. Breaking that order
// would bind a value to the wrong placeholder.
Result<std::vector<SessionRecord>> SessionDAO::List(const Context& ctx, std::string_view cwd,
                                                    std::string_view search, bool messages_only,
                                                    std::int64_t limit, std::int64_t offset) const {
  Conditions cond = BuildConditions(cwd, search, messages_only, /*messages_first=*/false);
  std::string sql =
      "SELECT " + std::string(kListColumns) + " FROM sessions AS s" + cond.sql + std::string(kListOrder);
  // With limit 0 and offset 20 the text ends in " LIMIT -1 OFFSET ?" and 20 is bound; with limit
  // 10 and offset 0 it ends in " LIMIT ?" and 10 is bound.
  if (limit > 0) {
    sql += " LIMIT ?";
    cond.values.emplace_back(limit);
  } else if (offset > 0) {
    // SQLite takes OFFSET only after a LIMIT; -1 means no limit.
    sql += " LIMIT -1";
  }
  if (offset > 0) {
    sql += " OFFSET ?";
    cond.values.emplace_back(offset);
  }
  db::Statement st = QUARN_TRY(db_.Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(cond.values));
  return CollectListRows(st);
}

// Uses the same conditions as List, so equal arguments give the total that List's pages are cut
// from. The messages condition goes first here, which changes the text but not the result.
Result<std::int64_t> SessionDAO::Count(const Context& ctx, std::string_view cwd,
                                       std::string_view search, bool messages_only) const {
  Conditions cond = BuildConditions(cwd, search, messages_only, /*messages_first=*/true);
  db::Statement st = QUARN_TRY(db_.Prepare(ctx, "SELECT COUNT(*) FROM sessions AS s" + cond.sql));
  QUARN_TRY(st.BindAll(cond.values));
  if (!QUARN_TRY(st.Step())) return 0;
  return st.Int(0);
}

namespace {
// The conditions of `filter`, " WHERE ..." (or nothing), with their bound values. A project's
// sessions come from the metadata's project index; the others by the listing's order.
std::string FilterConditions(const SessionListFilter& filter, std::vector<db::Value>& values) {
  // Each branch appends its values in the order its placeholders enter the text. The values vector
  // belongs to the caller, who may add more for placeholders that follow the conditions.
  std::vector<std::string> parts;
  // An empty directory list means no restriction. Otherwise one placeholder is made per directory,
  // so two directories bind two values.
  if (!filter.cwds.empty()) {
    for (const std::string& cwd : filter.cwds) values.emplace_back(cwd);
    parts.push_back("s.cwd IN (" + SQLPlaceholders(filter.cwds.size()) + ")");
  }
  if (filter.messages_only) parts.emplace_back(kMessagesOnlyCondition);
  // A project id takes precedence: when it is set, ungrouped is not looked at.
  if (!filter.project_id.empty()) {
    values.emplace_back(filter.project_id);
    parts.emplace_back(
        "s.id IN (SELECT m.session_id FROM session_metadata AS m WHERE m.project_id = ?)");
  } else if (filter.ungrouped) {
    // A session counts as ungrouped when it has no metadata row, or when its project is NULL or
    // empty text.
    parts.emplace_back(
        "NOT EXISTS (SELECT 1 FROM session_metadata AS m WHERE m.session_id = s.id AND "
        "m.project_id IS NOT NULL AND m.project_id != '')");
  }
  std::string sql;
  for (std::size_t i = 0; i < parts.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + parts[i];
  return sql;
}
}  // namespace

// Unlike List, this writes both LIMIT and OFFSET every time and puts the neutral values in the
// bindings: limit 0 with offset 20 binds -1 and 20, and a negative offset binds 0.
Result<std::vector<SessionRecord>> SessionDAO::ListIn(const Context& ctx,
                                                      const SessionListFilter& filter,
                                                      std::int64_t limit,
                                                      std::int64_t offset) const {
  std::vector<db::Value> values;
  std::string sql = "SELECT " + std::string(kListColumns) + " FROM sessions AS s" +
                    FilterConditions(filter, values) + std::string(kListOrder) +
                    " LIMIT ? OFFSET ?";
  values.emplace_back(limit > 0 ? limit : -1);
  values.emplace_back(offset > 0 ? offset : 0);
  db::Statement st = QUARN_TRY(db_.Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(values));
  return CollectListRows(st);
}

// Shares FilterConditions with ListIn, so the count covers the same rows that ListIn pages through
// for an equal filter.
Result<std::int64_t> SessionDAO::CountIn(const Context& ctx,
                                         const SessionListFilter& filter) const {
  std::vector<db::Value> values;
  db::Statement st = QUARN_TRY(
      db_.Prepare(ctx, "SELECT COUNT(*) FROM sessions AS s" + FilterConditions(filter, values)));
  QUARN_TRY(st.BindAll(values));
  if (!QUARN_TRY(st.Step())) return 0;
  return st.Int(0);
}

// Finds the zero-based row by counting the kept sessions that sort before x, following kListOrder
// key by key; a change to that order must be repeated here. If A has the newest activity and B and
// C tie on both activity columns with rowids 2 and 5, C gets 2: A and B come first. IS is used for
// the ties because = would not match two NULLs.
Result<std::optional<std::int64_t>> SessionDAO::RowOf(const Context& ctx,
                                                      const SessionListFilter& filter,
                                                      std::string_view id) const {
  std::vector<db::Value> values;
  const std::string conditions = FilterConditions(filter, values);
  // The extra test on x joins whatever the filter produced, so it needs WHERE when there are no
  // conditions and AND otherwise.
  const std::string also = conditions.empty() ? " WHERE " : " AND ";
  // The rows the filter keeps that come before x in the listing's order (a missing value
  // sorts after every present one, as it does there), and whether the filter keeps x.
  const std::string sql =
      "SELECT (SELECT COUNT(*) FROM sessions AS s" + conditions + also +
      "(s.activity_jd > x.jd OR (s.activity_jd IS NOT NULL AND x.jd IS NULL) OR "
      "(s.activity_jd IS x.jd AND (s.activity_at > x.at OR (s.activity_at IS NOT NULL AND "
      "x.at IS NULL) OR (s.activity_at IS x.at AND s.rowid < x.r))))), EXISTS (SELECT 1 FROM "
      "sessions AS s" +
      conditions + also +
      "s.rowid = x.r) FROM (SELECT activity_jd AS jd, activity_at AS at, rowid AS r FROM "
      "sessions WHERE id = ?) AS x";
  // The id goes last because its placeholder stands in the FROM clause, after both copies of the
  // conditions.
  values.emplace_back(std::string(id));
  // The conditions appear twice; their values are bound for both.
  std::vector<db::Value> bound(values.begin(), values.end() - 1);
  // The first copy leaves out the id and the second keeps it: values {p, id} become {p, p, id}.
  bound.insert(bound.end(), values.begin(), values.end());
  db::Statement st = QUARN_TRY(db_.Prepare(ctx, sql));
  QUARN_TRY(st.BindAll(bound));
  // No row means the id is not in the table; a 0 in column 1 means the session exists but the
  // filter drops it. Both give an empty optional, so the count in column 0 is not mistaken for a
  // position.
  if (!QUARN_TRY(st.Step()) || st.Int(1) == 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st.Int(0));
}

// Runs three queries per chunk of ids and merges them into one result. A session with no matching
// entries has no key in that map, so readers must treat a missing key as zero or none. Values are
// assigned, not added, so an id repeated in a later chunk does not double its count.
Result<SessionDetailAggregates> SessionDAO::DetailAggregates(
    const Context& ctx, const std::vector<std::string>& ids) const {
  SessionDetailAggregates out;
  QUARN_TRY(ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    std::vector<db::Value> values(chunk.begin(), chunk.end());
    const std::string in = SQLPlaceholders(chunk.size());

    {
      // The type placeholder follows the IN list, so its value is appended after the ids. The ids
      // are copied first because the later queries need the list without it.
      db::Statement st = QUARN_TRY(db_.Prepare(
          ctx, "SELECT session_id, COUNT(*) AS message_count FROM entries WHERE session_id IN (" +
                   in + ") AND type = ? GROUP BY session_id"));
      std::vector<db::Value> bound = values;
      bound.emplace_back("message");
      QUARN_TRY(st.BindAll(bound));
      while (QUARN_TRY(st.Step())) out.MessageCounts[st.Text(0)] = st.Int(1);
    }
    {
      // The inner query finds each session's lowest message seq and the join fetches that row's
      // data. The type is written into the text, so the ids alone are bound.
      db::Statement st = QUARN_TRY(db_.Prepare(
          ctx,
          "SELECT e.session_id, e.data FROM entries AS e JOIN (SELECT session_id, MIN(seq) AS "
          "min_seq FROM entries WHERE type = 'message' AND session_id IN (" +
              in +
              ") GROUP BY session_id) AS first ON e.session_id = first.session_id AND e.seq = "
              "first.min_seq"));
      QUARN_TRY(st.BindAll(values));
      while (QUARN_TRY(st.Step())) out.FirstMessageData[st.Text(0)] = st.Text(1);
    }
    {
      // Rows arrive newest first across the chunk, and try_emplace keeps the first one per
      // session. With title entries at seq 4 and 9, the data of 9 is stored and 4 is ignored;
      // plain assignment would leave the oldest.
      db::Statement st =
          QUARN_TRY(db_.Prepare(ctx, "SELECT session_id, data FROM entries WHERE session_id IN (" +
                                         in + ") AND type = ? ORDER BY seq DESC"));
      std::vector<db::Value> bound = values;
      bound.emplace_back("session_info");
      QUARN_TRY(st.BindAll(bound));
      while (QUARN_TRY(st.Step())) out.LatestTitleData.try_emplace(st.Text(0), st.Text(1));
    }
    return Ok();
  }));
  return out;
}

// Reads the whole history without a limit. Three entry types are mixed in seq order, so Type is
// filled for the caller to tell them apart; the paged queries below select "message" alone and
// leave it empty.
Result<std::vector<EntryRecord>> SessionDAO::Messages(const Context& ctx,
                                                      std::string_view session_id) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx,
      "SELECT seq, type, data FROM entries WHERE session_id = ? AND type IN (?, ?, ?) ORDER BY "
      "seq ASC",
      {session_id, "message", "compaction", "content_override"}));
  return CollectSeqData(st, /*with_type=*/true);
}

// Pages forward, oldest first, from just above the cursor. The limit is bound as given: in SQLite
// 0 returns no rows and a negative value means no limit, unlike List, where 0 means no limit.
Result<std::vector<EntryRecord>> SessionDAO::MessagesAfter(const Context& ctx,
                                                           std::string_view session_id,
                                                           std::int64_t cursor,
                                                           std::int64_t limit) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx,
      "SELECT seq, data FROM entries WHERE session_id = ? AND type = ? AND seq > ? ORDER BY seq "
      "ASC LIMIT ?",
      {session_id, "message", cursor, limit}));
  return CollectSeqData(st, /*with_type=*/false);
}

// Descending order is what makes the limit keep the newest rows, and they are returned that way:
// seqs 3, 5 and 8 with limit 2 give 8, 5. A caller that wants them oldest first has to reverse
// them.
Result<std::vector<EntryRecord>> SessionDAO::MessagesLatest(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::int64_t limit) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx,
      "SELECT seq, data FROM entries WHERE session_id = ? AND type = ? ORDER BY seq DESC LIMIT ?",
      {session_id, "message", limit}));
  return CollectSeqData(st, /*with_type=*/false);
}

// Continues backwards from a MessagesLatest page when given its lowest seq: after 8, 5 the cursor
// 5 yields 3. The cursor row itself is left out, and rows again come newest first.
Result<std::vector<EntryRecord>> SessionDAO::MessagesBefore(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::int64_t cursor,
                                                            std::int64_t limit) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx,
      "SELECT seq, data FROM entries WHERE session_id = ? AND type = ? AND seq < ? ORDER BY seq "
      "DESC LIMIT ?",
      {session_id, "message", cursor, limit}));
  return CollectSeqData(st, /*with_type=*/false);
}

}  // namespace quarn::dao
