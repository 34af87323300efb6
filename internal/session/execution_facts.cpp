#include "internal/session/execution_facts.hpp"

#include "internal/dao/run_dao.hpp"
#include "internal/dao/runtime_lease_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/text.hpp"

namespace quarn::session {
namespace {

// The session's non-terminal runs, oldest start first.
Result<std::vector<SessionRun>> ActiveRuns(const Context& ctx, db::Executor& tx,
                                           std::string_view session_id) {
  const std::vector<std::string>& statuses = NonTerminalRunStatuses();
  std::string sql = "SELECT id FROM session_runs WHERE session_id = ? AND status IN (";
  for (std::size_t i = 0; i < statuses.size(); ++i) sql += i == 0 ? "?" : ", ?";
  sql += ") ORDER BY started_at ASC";
  std::vector<std::string> ids;
  {
    db::Statement st = QUARN_TRY(tx.Prepare(ctx, sql));
    QUARN_TRY(st.Bind(1, session_id));
    for (std::size_t i = 0; i < statuses.size(); ++i) {
      QUARN_TRY(st.Bind(static_cast<int>(i) + 2, statuses[i]));
    }
    while (QUARN_TRY(st.Step())) ids.push_back(st.Text(0));
  }
  std::vector<SessionRun> runs;
  for (const std::string& id : ids) {
    dao::SessionRunRecord row = QUARN_TRY(dao::RunDAO::FindRun(ctx, tx, id));
    runs.push_back(sessionRunFromRecord(row));
  }
  return runs;
}

}  // namespace

std::pair<SessionExecutionFacts, Status> ReadSessionExecutionFactsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id) {
  SessionExecutionFacts facts;
  facts.SessionID = std::string(TrimSpace(session_id));
  facts.DatabaseIdentity = lease::runtimeDatabaseIdentity(session_dir);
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

  if (facts.ActiveRuns.size() == 1) {
    const std::string& run_id = facts.ActiveRuns.front().ID;
    Result<SessionRunRecovery> recovery = readSessionRunRecoveryTxContext(ctx, *tx, run_id);
    if (recovery) {
      facts.Recovery = std::move(*recovery);
    } else if (!IsError(recovery.error(), db::ErrNoRows)) {
      return fail(Wrap(recovery.error(), "read session run recovery"));
    }
    Result<ResponseRun> linked = readLinkedResponseRunTxContext(ctx, *tx, facts.SessionID, run_id);
    if (linked) {
      facts.LinkedResponseRun = std::move(*linked);
    } else if (!IsError(linked.error(), db::ErrNoRows)) {
      return fail(Wrap(linked.error(), "read linked remote run"));
    }
  }

  Result<dao::RuntimeLeaseRecord> lease_row = dao::RuntimeLeaseDAO::Find(ctx, *tx, facts.SessionID);
  if (lease_row) {
    facts.Lease = lease::SnapshotOf(*lease_row, *now);
  } else if (!IsError(lease_row.error(), db::ErrNoRows)) {
    return fail(Wrap(lease_row.error(), "read session runtime lease"));
  }
  Status committed = tx->Commit();
  return {std::move(facts), std::move(committed)};
}

}  // namespace quarn::session
