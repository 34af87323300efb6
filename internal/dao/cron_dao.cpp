/*
 * Reads and writes the rows of cron_jobs and decides which caller may run a due job. List and Get
 * build their SELECT from one shared column list, and a scanner turns each row into a record by
 * column position; Create inserts through the same list. Update and Delete report a missing id
 * from the count of affected rows. ClaimDue tests and marks a job in a single UPDATE, so a second
 * caller meets the mark left by the first.
 */
#include "internal/dao/cron_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// The order is shared with the indexes in ScanCronJob and the values bound in Create. A column
// added or moved here must change in both, and the count of 17 must match the placeholders.
constexpr std::string_view kCronColumns =
    "id, session_id, name, prompt, schedule, oneshot, mode, work_dir, a2a_target, a2a_token, "
    "enabled, created_at, last_run, next_run, run_count, last_status, last_error";

CronJobRecord ScanCronJob(const db::Statement& st) {
  CronJobRecord r;
  r.ID = st.Text(0);
  r.SessionID = st.Text(1);
  r.Name = st.Text(2);
  r.Prompt = st.Text(3);
  r.Schedule = st.Text(4);
  r.OneShot = st.Int(5) != 0;
  r.Mode = st.Text(6);
  r.WorkDir = st.Text(7);
  r.A2ATarget = st.Text(8);
  r.A2AToken = st.Text(9);
  r.Enabled = st.Int(10) != 0;
  r.CreatedAt = st.Text(11);
  r.LastRun = st.Text(12);
  r.NextRun = st.Text(13);
  r.RunCount = st.Int(14);
  r.LastStatus = st.Text(15);
  r.LastError = st.Text(16);
  return r;
}

}  // namespace

Result<std::vector<CronJobRecord>> CronDAO::List(const Context& ctx) const {
  db::Database db = db_;
  // Ids break ties, so jobs created at the same time keep a stable order between calls.
  db::Statement st =
      QUARN_TRY(db.Query(ctx, "SELECT " + std::string(kCronColumns) +
                                  " FROM cron_jobs ORDER BY created_at DESC, id ASC"));
  std::vector<CronJobRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanCronJob(st));
  return out;
}

Result<CronJobRecord> CronDAO::Get(const Context& ctx, std::string_view id) const {
  db::Database db = db_;
  db::Statement st = QUARN_TRY(db.Query(
      ctx, "SELECT " + std::string(kCronColumns) + " FROM cron_jobs WHERE id = ? LIMIT 1", {id}));
  // A database error has already left through the macro, so false here means only that no row has
  // the id.
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanCronJob(st);
}

Status CronDAO::Create(const Context& ctx, const CronJobRecord* r) const {
  if (r == nullptr) return Fail("cron job record is nil");
  db::Database db = db_;
  QUARN_TRY(db.Exec(ctx,
                    "INSERT INTO cron_jobs (" + std::string(kCronColumns) +
                        ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {r->ID, r->SessionID, r->Name, r->Prompt, r->Schedule, r->OneShot, r->Mode,
                     r->WorkDir, r->A2ATarget, r->A2AToken, r->Enabled, r->CreatedAt, r->LastRun,
                     r->NextRun, r->RunCount, r->LastStatus, r->LastError}));
  return Ok();
}

Status CronDAO::Update(const Context& ctx, const CronJobRecord* r) const {
  if (r == nullptr) return Fail("cron job record is nil");
  db::Database db = db_;
  db::ExecResult res = QUARN_TRY(db.Exec(
      ctx,
      "UPDATE cron_jobs SET session_id = ?, name = ?, prompt = ?, schedule = ?, oneshot = ?, "
      "mode = ?, work_dir = ?, a2a_target = ?, a2a_token = ?, enabled = ?, created_at = ?, "
      "last_run = ?, next_run = ?, run_count = ?, last_status = ?, last_error = ? WHERE id = ?",
      {r->SessionID, r->Name, r->Prompt, r->Schedule, r->OneShot, r->Mode, r->WorkDir, r->A2ATarget,
       r->A2AToken, r->Enabled, r->CreatedAt, r->LastRun, r->NextRun, r->RunCount, r->LastStatus,
       r->LastError, r->ID}));
  // SQLite counts matched rows even when the new values equal the old ones, so zero means the id
  // is absent.
  if (res.rows_affected == 0) return Fail(db::ErrNoRows);
  return Ok();
}

Status CronDAO::Delete(const Context& ctx, std::string_view id) const {
  db::Database db = db_;
  db::ExecResult res = QUARN_TRY(db.Exec(ctx, "DELETE FROM cron_jobs WHERE id = ?", {id}));
  if (res.rows_affected == 0) return Fail(db::ErrNoRows);
  return Ok();
}

Result<bool> CronDAO::ClaimDue(const Context& ctx, std::string_view id, std::string_view now,
                               std::string_view stale_before) const {
  db::Database db = db_;
  // With now at 10:00 and stale_before at 09:30, an idle job whose next_run is 09:59 is claimed; a
  // second call then finds it running since 10:00 and leaves it alone. A job running since 09:20
  // is taken over. A job with neither next_run nor last_run is due once, because the claim itself
  // fills last_run.
  db::ExecResult res = QUARN_TRY(
      db.Exec(ctx,
              "UPDATE cron_jobs SET last_status = 'running', last_run = ?, last_error = '' "
              "WHERE id = ? AND enabled = 1 AND ("
              "(last_status = 'running' AND last_run != '' AND last_run <= ?) OR "
              "(last_status != 'running' AND ((next_run != '' AND next_run <= ?) OR "
              "(next_run = '' AND last_run = ''))))",
              {now, id, stale_before, now}));
  // False also covers a missing or disabled job, so it does not say why the claim was refused.
  return res.rows_affected == 1;
}

}  // namespace quarn::dao
