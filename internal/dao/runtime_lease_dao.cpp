/*
 * Runs the SQL that takes, renews, binds, reads and releases session leases. An acquisition is
 * guarded by the epoch the caller last read; later changes by the holder are guarded by a shared
 * fence condition on session, owner, epoch, token hash and active state. A guard that does not
 * match is no error: the updates report 0 changed rows, and the caller must check that count. Full
 * rows are read and inserted through one column list.
 */
#include "internal/dao/runtime_lease_dao.hpp"

#include "internal/dao/run_dao.hpp"
#include "internal/dao/run_status.hpp"
#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// The order is a contract: ReadRow reads these columns by index and Insert binds its thirteen
// values in the same sequence.
constexpr std::string_view kLeaseColumns =
    "session_id, owner_instance_id, owner_pid, owner_kind, lease_token_hash, epoch, run_id, "
    "purpose, state, acquired_at, heartbeat_at, expires_at, updated_at";
// Takes five values in this order: session, owner, epoch, token hash, state. Once another
// acquisition has written a new epoch or token hash, statements carrying the old key match no row.
constexpr std::string_view kFence =
    "session_id = ? AND owner_instance_id = ? AND epoch = ? AND lease_token_hash = ? AND "
    "state = ?";
constexpr std::string_view kActive = "active";

// The indexes follow kLeaseColumns, so the statement must select exactly that list, and its last
// Step must have produced a row.
RuntimeLeaseRecord ReadRow(const db::Statement& st) {
  RuntimeLeaseRecord r;
  r.SessionID = st.Text(0);
  r.OwnerID = st.Text(1);
  r.OwnerPID = st.Int(2);
  r.OwnerKind = st.Text(3);
  r.TokenHash = st.Text(4);
  r.Epoch = st.Int(5);
  r.RunID = st.Text(6);
  r.Purpose = st.Text(7);
  r.State = st.Text(8);
  r.AcquiredAt = st.Int(9);
  r.HeartbeatAt = st.Int(10);
  r.ExpiresAt = st.Int(11);
  r.UpdatedAt = st.Int(12);
  return r;
}

// One placeholder per value: 3 gives "?,?,?" and 0 gives an empty string.
std::string InList(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

}  // namespace

// Uses the same clock expression that renewal and release embed in their SQL, so a time read here
// can be compared with the times they store.
Result<std::int64_t> RuntimeLeaseDAO::Now(const Context& ctx, db::Executor& ex) {
  db::Statement st = QUARN_TRY(ex.Query(ctx, "SELECT " + std::string(kSQLiteNowSeconds)));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return st.Int(0);
}

Result<bool> RuntimeLeaseDAO::SessionExists(const Context& ctx, db::Executor& ex,
                                            std::string_view session_id) {
  db::Statement st =
      QUARN_TRY(ex.Query(ctx, "SELECT id FROM sessions WHERE id = ? LIMIT 1", {session_id}));
  return QUARN_TRY(st.Step());
}

Result<RuntimeLeaseRecord> RuntimeLeaseDAO::Find(const Context& ctx, db::Executor& ex,
                                                 std::string_view session_id) {
  db::Statement st =
      QUARN_TRY(ex.Query(ctx,
                         "SELECT " + std::string(kLeaseColumns) +
                             " FROM session_runtime_leases WHERE session_id = ? LIMIT 1",
                         {session_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ReadRow(st);
}

namespace {
// `sql` followed by the placeholders of `ids` and ")", with the ids bound.
Result<db::Statement> QueryIn(const Context& ctx, db::Executor& ex, std::string sql,
                              std::span<const std::string> ids) {
  // The caller's text must end with an open "IN (", which the placeholders and the parenthesis
  // complete.
  sql += SQLPlaceholders(ids.size()) + ")";
  db::Statement st = QUARN_TRY(ex.Prepare(ctx, sql));
  // SQLite numbers parameters from 1, while result columns start at 0.
  int index = 1;
  for (const std::string& id : ids) QUARN_TRY(st.Bind(index++, id));
  return st;
}
}  // namespace

Result<std::vector<std::string>> RuntimeLeaseDAO::ExistingSessionIDs(
    const Context& ctx, db::Executor& ex, std::span<const std::string> ids) {
  std::vector<std::string> out;
  // Each chunk runs its own statement and appends to the same vector, because SQLite limits the
  // parameters of one statement. There is no ORDER BY, so callers must not expect the order of
  // `ids`; an error in one chunk discards the whole result.
  QUARN_TRY(ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    db::Statement st = QUARN_TRY(QueryIn(ctx, ex, "SELECT id FROM sessions WHERE id IN (", chunk));
    while (QUARN_TRY(st.Step())) out.push_back(st.Text(0));
    return Ok();
  }));
  return out;
}

Result<std::vector<RuntimeLeaseRecord>> RuntimeLeaseDAO::ListFor(const Context& ctx,
                                                                 db::Executor& ex,
                                                                 std::span<const std::string> ids) {
  std::vector<RuntimeLeaseRecord> out;
  // A session without a lease row is simply absent from the result, so match rows by SessionID and
  // not by position.
  QUARN_TRY(ForEachIDChunk(ids, [&](std::span<const std::string> chunk) -> Status {
    db::Statement st = QUARN_TRY(QueryIn(ctx, ex,
                                         "SELECT " + std::string(kLeaseColumns) +
                                             " FROM session_runtime_leases WHERE session_id IN (",
                                         chunk));
    while (QUARN_TRY(st.Step())) out.push_back(ReadRow(st));
    return Ok();
  }));
  return out;
}

Result<std::vector<RuntimeLeaseRecord>> RuntimeLeaseDAO::ListHeld(const Context& ctx,
                                                                  db::Executor& ex) {
  db::Statement st = QUARN_TRY(ex.Query(ctx,
                                        "SELECT " + std::string(kLeaseColumns) +
                                            " FROM session_runtime_leases WHERE state = ? ORDER "
                                            "BY session_id ASC",
                                        {kActive}));
  std::vector<RuntimeLeaseRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ReadRow(st));
  return out;
}

// Stores the record as given, state and times included, whereas Acquire writes "active" and the
// time passed to it.
Status RuntimeLeaseDAO::Insert(const Context& ctx, db::Executor& ex,
                               const RuntimeLeaseRecord& row) {
  QUARN_TRY(ex.Exec(
      ctx,
      "INSERT INTO session_runtime_leases (" + std::string(kLeaseColumns) +
          ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
      {row.SessionID, row.OwnerID, row.OwnerPID, row.OwnerKind, row.TokenHash, row.Epoch, row.RunID,
       row.Purpose, row.State, row.AcquiredAt, row.HeartbeatAt, row.ExpiresAt, row.UpdatedAt}));
  return Ok();
}

// Works as a compare-and-swap on the epoch. If two callers both read epoch 4 and each pass a row
// with epoch 5, the first update changes 1 row; the second still expects 4, matches nothing and
// returns 0. This holds only while row.Epoch differs from expected_epoch.
Result<std::int64_t> RuntimeLeaseDAO::Acquire(const Context& ctx, db::Executor& ex,
                                              const RuntimeLeaseRecord& row,
                                              std::int64_t expected_epoch, std::int64_t now,
                                              bool same_owner) {
  // The first twelve values fill the SET list and the rest the WHERE clause. `now` becomes the
  // acquired, heartbeat and updated times, so those fields of `row` are not used, nor is its
  // State. Expiry is inclusive: a lease with expires_at 100 can be taken when now is 100.
  const db::ExecResult done = QUARN_TRY(ex.Exec(
      ctx,
      "UPDATE session_runtime_leases SET owner_instance_id = ?, owner_pid = ?, owner_kind = ?, "
      "lease_token_hash = ?, epoch = ?, run_id = ?, purpose = ?, state = ?, acquired_at = ?, "
      "heartbeat_at = ?, updated_at = ?, expires_at = ? WHERE session_id = ? AND epoch = ? AND "
      "(state != ? OR expires_at <= ? OR (? AND owner_instance_id = ?))",
      {row.OwnerID, row.OwnerPID, row.OwnerKind, row.TokenHash, row.Epoch, row.RunID, row.Purpose,
       kActive, now, now, now, row.ExpiresAt, row.SessionID, expected_epoch, kActive, now,
       same_owner, row.OwnerID}));
  return done.rows_affected;
}

Result<std::vector<std::string>> RuntimeLeaseDAO::ActiveRunIDs(
    const Context& ctx, db::Executor& ex, std::string_view session_id,
    const std::vector<std::string>& statuses) {
  // Without statuses nothing can match, so no statement is prepared with an empty list.
  if (statuses.empty()) return std::vector<std::string>();
  std::vector<std::string> bind;
  // SessionRunStatusList fills `bind` while this text is being built, so the values can be
  // gathered only afterwards. When it returns literal text, `bind` is empty and the session id is
  // the only parameter.
  db::Statement st = QUARN_TRY(
      ex.Prepare(ctx, "SELECT id FROM session_runs WHERE session_id = ? AND status IN (" +
                          SessionRunStatusList(statuses, &bind) + ") ORDER BY started_at DESC"));
  std::vector<db::Value> values{db::Value(session_id)};
  for (const std::string& s : bind) values.emplace_back(s);
  QUARN_TRY(st.BindAll(values));
  std::vector<std::string> out;
  while (QUARN_TRY(st.Step())) out.push_back(st.Text(0));
  return out;
}

Result<std::map<std::string, std::int64_t>> RuntimeLeaseDAO::RenewBatch(
    const Context& ctx, db::Executor& ex, const std::vector<RuntimeLeaseKey>& rows,
    std::int64_t ttl_seconds) {
  std::map<std::string, std::int64_t> out;
  const std::string now(kSQLiteNowSeconds);
  // The ttl placeholder comes before those of the fence, hence its first place in the values
  // below. At database time 1000 a ttl of 30 stores expires_at 1030. The old expiry is not tested,
  // so a lapsed lease that nobody has taken over is renewed too.
  const std::string sql = "UPDATE session_runtime_leases SET heartbeat_at = " + now +
                          ", expires_at = " + now + " + ?, updated_at = " + now + " WHERE " +
                          std::string(kFence);
  for (const RuntimeLeaseKey& row : rows) {
    const db::ExecResult done = QUARN_TRY(ex.Exec(
        ctx, sql, {ttl_seconds, row.SessionID, row.OwnerID, row.Epoch, row.TokenHash, kActive}));
    // Two keys for the same session share one map entry, and the later result replaces the earlier
    // one.
    out[row.SessionID] = done.rows_affected;
  }
  return out;
}

// The fence requires state "active", so releasing the same key a second time changes 0 rows.
// Setting expires_at to the current time ends the lease period together with the state.
Result<std::int64_t> RuntimeLeaseDAO::Release(const Context& ctx, const RuntimeLeaseKey& row) {
  const std::string now(kSQLiteNowSeconds);
  const db::ExecResult done = QUARN_TRY(db_.Exec(
      ctx,
      "UPDATE session_runtime_leases SET state = ?, expires_at = " + now +
          ", heartbeat_at = " + now + ", updated_at = " + now + " WHERE " + std::string(kFence),
      {"released", row.SessionID, row.OwnerID, row.Epoch, row.TokenHash, kActive}));
  return done.rows_affected;
}

Result<bool> RuntimeLeaseDAO::Exists(const Context& ctx, db::Executor& ex,
                                     std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT 1 FROM session_runtime_leases WHERE session_id = ? LIMIT 1", {session_id}));
  return QUARN_TRY(st.Step());
}

// A successful bind changes the purpose to "execution", so repeating it for the same run matches
// again only if `purposes` contains "execution". Binding to a different run changes 0 rows, as
// does an empty `purposes`, which SQLite accepts as an empty list.
Result<std::int64_t> RuntimeLeaseDAO::Bind(const Context& ctx, db::Executor& ex,
                                           const RuntimeLeaseKey& key, std::string_view run_id,
                                           const std::vector<std::string>& purposes) {
  db::Statement st = QUARN_TRY(
      ex.Prepare(ctx, "UPDATE session_runtime_leases SET run_id = ?, purpose = ?, updated_at = " +
                          std::string(kSQLiteNowSeconds) + " WHERE " + std::string(kFence) +
                          " AND purpose IN (" + InList(purposes.size()) +
                          ") AND (run_id = '' OR run_id = ?)"));
  // The values follow the placeholders from left to right: two for SET, five for the fence, then
  // the purposes, then run_id once more for the final comparison. Two purposes make ten values.
  std::vector<db::Value> values{run_id,    "execution",   key.SessionID, key.OwnerID,
                                key.Epoch, key.TokenHash, kActive};
  for (const std::string& p : purposes) values.emplace_back(p);
  values.emplace_back(run_id);
  QUARN_TRY(st.BindAll(values));
  const db::ExecResult done = QUARN_TRY(st.Exec());
  return done.rows_affected;
}

// Tests the state but not expires_at, so a lease past its expiry is still returned while it is
// marked active; a caller that cares must compare ExpiresAt with the database clock.
Result<RuntimeLeaseRecord> RuntimeLeaseDAO::Binding(const Context& ctx, db::Executor& ex,
                                                    const RuntimeLeaseKey& key) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx,
               "SELECT " + std::string(kLeaseColumns) + " FROM session_runtime_leases WHERE " +
                   std::string(kFence) + " LIMIT 1",
               {key.SessionID, key.OwnerID, key.Epoch, key.TokenHash, kActive}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ReadRow(st);
}

// The session is part of the condition, so a run that belongs to another session is reported as
// db::ErrNoRows.
Result<std::string> RuntimeLeaseDAO::RunStatus(const Context& ctx, db::Executor& ex,
                                               std::string_view run_id,
                                               std::string_view session_id) {
  db::Statement st = QUARN_TRY(
      ex.Query(ctx, "SELECT status FROM session_runs WHERE id = ? AND session_id = ? LIMIT 1",
               {run_id, session_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return st.Text(0);
}

}  // namespace quarn::dao
