/*
 * Collects what the database knows about the execution of one session or of many: its clock,
 * whether the session exists, its active runs, the recovery and linked remote run of a sole active
 * run, and the lease. Each reader does its queries in one read-only transaction, so that the facts
 * describe the same moment. The active runs must be in place before ReadSingleRunFacts, which
 * decides by their number. On an error the single reader still returns what it has gathered, while
 * the batch reader returns the error alone.
 */
#include "internal/session/execution_facts.hpp"

#include "internal/dao/run_dao.hpp"
#include "internal/dao/run_status.hpp"
#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/text.hpp"

namespace quarn::session {
namespace {

// The non-terminal runs of one session, or of every session when `session_id` is empty,
// oldest start first.
Result<std::vector<SessionRun>> ActiveRuns(const Context& ctx, db::Executor& tx,
                                           std::string_view session_id) {
  std::string sql = "SELECT id FROM session_runs WHERE ";
  if (!session_id.empty()) sql += "session_id = ? AND ";
  std::vector<std::string> bind;
  // SessionRunStatusList writes the placeholders into the SQL and puts their values into `bind`,
  // to be bound below in the same order.
  sql.append("status IN (").append(dao::SessionRunStatusList(NonTerminalRunStatuses(), &bind));
  sql += ") ORDER BY started_at ASC";
  // The ids are collected first, so that this statement is finished before FindRun queries the
  // same transaction for each run.
  std::vector<std::string> ids;
  {
    db::Statement st = QUARN_TRY(tx.Prepare(ctx, sql));
    // With a session id, that takes parameter 1 and the statuses start at 2; without one, the
    // statuses start at 1.
    int next = 1;
    if (!session_id.empty()) QUARN_TRY(st.Bind(next++, session_id));
    for (const std::string& status : bind) QUARN_TRY(st.Bind(next++, status));
    while (QUARN_TRY(st.Step())) ids.push_back(st.Text(0));
  }
  std::vector<SessionRun> runs;
  for (const std::string& id : ids) {
    dao::SessionRunRecord row = QUARN_TRY(dao::RunDAO::FindRun(ctx, tx, id));
    runs.push_back(sessionRunFromRecord(row));
  }
  return runs;
}

// The recovery row and the linked remote run of a session with exactly one active run.
Status ReadSingleRunFacts(const Context& ctx, db::Executor& tx, SessionExecutionFacts& facts) {
  // With no active run, or with several, there is no one run these facts could belong to, so both
  // stay unset.
  if (facts.ActiveRuns.size() != 1) return Ok();
  const std::string& run_id = facts.ActiveRuns.front().ID;
  Result<SessionRunRecovery> recovery = readSessionRunRecoveryTxContext(ctx, tx, run_id);
  if (recovery) {
    facts.Recovery = std::move(*recovery);
  } else if (!IsError(recovery.error(), db::ErrNoRows)) {
    return Fail(Wrap(recovery.error(), "read session run recovery"));
  }
  Result<ResponseRun> linked = readLinkedResponseRunTxContext(ctx, tx, facts.SessionID, run_id);
  if (linked) {
    facts.LinkedResponseRun = std::move(*linked);
  } else if (!IsError(linked.error(), db::ErrNoRows)) {
    return Fail(Wrap(linked.error(), "read linked remote run"));
  }
  return Ok();
}

}  // namespace

std::pair<SessionExecutionFacts, Status> ReadSessionExecutionFactsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id) {
  SessionExecutionFacts facts;
  facts.SessionID = std::string(TrimSpace(session_id));
  // Set ahead of the first check, so that even the failure for an empty id carries the database
  // identity.
  facts.DatabaseIdentity = lease::runtimeDatabaseIdentity(session_dir);
  // Copies the facts as they stand at the moment of failure. If the lease query fails, for
  // example, the caller still gets the clock, the existence flag and the active runs.
  auto fail = [&](Error err) { return std::pair{facts, Status(Fail(std::move(err)))}; };
  if (facts.SessionID.empty()) return fail(Error("session ID is required"));

  Result<db::Database> db = dao::OpenRootDB(session_dir);
  if (!db) return fail(db.error());
  Result<db::Tx> tx = db->BeginTx(ctx, db::TxOptions{.read_only = true});
  if (!tx) return fail(tx.error());

  Result<std::int64_t> now = dao::RuntimeLeaseDAO::Now(ctx, *tx);
  if (!now) return fail(Wrap(now.error(), "read SQLite execution clock"));
  facts.DatabaseNow = Time::FromUnix(*now);

  Result<bool> exists = dao::RuntimeLeaseDAO::SessionExists(ctx, *tx, facts.SessionID);
  if (!exists) return fail(Wrap(exists.error(), "inspect execution session"));
  facts.SessionExists = *exists;

  Result<std::vector<SessionRun>> runs = ActiveRuns(ctx, *tx, facts.SessionID);
  if (!runs) return fail(Wrap(runs.error(), "read active session runs"));
  facts.ActiveRuns = std::move(*runs);

  if (Status single = ReadSingleRunFacts(ctx, *tx, facts); !single) return fail(single.error());

  Result<dao::RuntimeLeaseRecord> lease_row = dao::RuntimeLeaseDAO::Find(ctx, *tx, facts.SessionID);
  if (lease_row) {
    // Uses the clock reading that is also in DatabaseNow, so the lease snapshot and the reported
    // time belong together.
    facts.Lease = lease::SnapshotOf(*lease_row, *now);
  } else if (!IsError(lease_row.error(), db::ErrNoRows)) {
    return fail(Wrap(lease_row.error(), "read session runtime lease"));
  }
  Status committed = tx->Commit();
  // A failed commit is returned beside the complete facts.
  return {std::move(facts), std::move(committed)};
}

Result<std::map<std::string, SessionExecutionFacts>> ReadSessionsExecutionFactsContext(
    const Context& ctx, std::string_view session_dir, const std::vector<std::string>& session_ids) {
  std::map<std::string, SessionExecutionFacts> out;
  const std::string identity = lease::runtimeDatabaseIdentity(session_dir);
  for (const std::string& id : session_ids) {
    std::string trimmed(TrimSpace(id));
    // The result is keyed by trimmed id, without blanks or duplicates: " a ", "a" and "" give the
    // single key "a". A caller has to look its sessions up by the trimmed form.
    if (trimmed.empty() || out.contains(trimmed)) continue;
    SessionExecutionFacts& facts = out[trimmed];
    facts.SessionID = trimmed;
    facts.DatabaseIdentity = identity;
  }
  // With no usable id left, the database is not opened at all.
  if (out.empty()) return out;

  std::vector<std::string> ids;
  ids.reserve(out.size());
  for (const auto& [id, facts] : out) ids.push_back(id);
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  db::Tx tx = QUARN_TRY(db.BeginTx(ctx, db::TxOptions{.read_only = true}));
  std::int64_t now =
      QUARN_TRY_WRAP(dao::RuntimeLeaseDAO::Now(ctx, tx), "read SQLite execution clock");
  // The rows of the sessions asked about, and the active runs (few, by their own index):
  // the cost of a page of badges does not grow with the catalogue.
  std::vector<std::string> stored = QUARN_TRY_WRAP(
      dao::RuntimeLeaseDAO::ExistingSessionIDs(ctx, tx, ids), "inspect execution session");
  // The empty id asks for the active runs of all sessions; those of sessions not in the map are
  // dropped below.
  std::vector<SessionRun> runs =
      QUARN_TRY_WRAP(ActiveRuns(ctx, tx, ""), "read active session runs");
  std::vector<dao::RuntimeLeaseRecord> leases =
      QUARN_TRY_WRAP(dao::RuntimeLeaseDAO::ListFor(ctx, tx, ids), "read session runtime lease");

  for (auto& [id, facts] : out) facts.DatabaseNow = Time::FromUnix(now);
  for (const std::string& id : stored) {
    if (auto it = out.find(id); it != out.end()) it->second.SessionExists = true;
  }
  // The runs arrive oldest start first, and walking them in order keeps that order within each
  // session.
  for (SessionRun& run : runs) {
    if (auto it = out.find(run.SessionID); it != out.end()) {
      it->second.ActiveRuns.push_back(std::move(run));
    }
  }
  for (const dao::RuntimeLeaseRecord& row : leases) {
    if (auto it = out.find(row.SessionID); it != out.end()) {
      it->second.Lease = lease::SnapshotOf(row, now);
    }
  }
  // Has to follow the loop that hands out the runs, since before it every session would seem to
  // have none. An error for one session fails the whole batch.
  for (auto& [id, facts] : out) QUARN_TRY(ReadSingleRunFacts(ctx, tx, facts));
  QUARN_TRY(tx.Commit());
  return out;
}

}  // namespace quarn::session
