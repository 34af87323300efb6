/*
 * Keeps cron jobs in the sessions database by translating between CronJob and the DAO's record,
 * where times are text. Each SQLiteCronStore operation opens a DAO through openDAO, makes one DAO
 * call and converts the outcome; the store holds only the directory, so nothing carries over
 * between calls. Open failures leave early through QUARN_TRY, while ErrNoRows from Get, Update or
 * Delete becomes the same not-found error the scoped view returns.
 */
#include "internal/cron/store.hpp"

#include <chrono>

#include "internal/dao/cron_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::cron {
namespace {

// Field for field the inverse of cronJobFromRecord: a field added to CronJob has to be added to
// both, or it is lost on the write or on the read.
dao::CronJobRecord cronJobRecord(const CronJob& job) {
  dao::CronJobRecord r;
  r.ID = job.ID;
  r.SessionID = job.SessionID;
  r.Name = job.Name;
  r.Prompt = job.Prompt;
  r.Schedule = job.Schedule;
  r.OneShot = job.OneShot;
  r.Mode = job.Mode;
  r.WorkDir = job.WorkDir;
  r.A2ATarget = job.A2ATarget;
  r.A2AToken = job.A2AToken;
  r.Enabled = job.Enabled;
  r.CreatedAt = formatCronTime(job.CreatedAt);
  r.LastRun = formatCronTime(job.LastRun);
  r.NextRun = formatCronTime(job.NextRun);
  r.RunCount = job.RunCount;
  r.LastStatus = job.LastStatus;
  r.LastError = job.LastError;
  return r;
}

CronJob cronJobFromRecord(const dao::CronJobRecord& r) {
  CronJob job;
  job.ID = r.ID;
  job.SessionID = r.SessionID;
  job.Name = r.Name;
  job.Prompt = r.Prompt;
  job.Schedule = r.Schedule;
  job.OneShot = r.OneShot;
  job.Mode = r.Mode;
  job.WorkDir = r.WorkDir;
  job.A2ATarget = r.A2ATarget;
  job.A2AToken = r.A2AToken;
  job.Enabled = r.Enabled;
  job.CreatedAt = parseCronTime(r.CreatedAt);
  job.LastRun = parseCronTime(r.LastRun);
  job.NextRun = parseCronTime(r.NextRun);
  job.RunCount = r.RunCount;
  job.LastStatus = r.LastStatus;
  job.LastError = r.LastError;
  return job;
}

Result<dao::CronDAO> openDAO(const std::string& session_dir) {
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  return dao::CronDAO(std::move(db));
}

}  // namespace

// isMissingCronJobError searches for "not found", so any rewording here must keep those two words.
Error cronJobNotFound(std::string_view id) { return Errorf("cron job %q not found", id); }

bool isMissingCronJobError(const Error& err) {
  return err.message().find("not found") != std::string::npos;
}

SQLiteCronStore::SQLiteCronStore(std::string session_dir) : sessionDir_(std::move(session_dir)) {}

Result<std::vector<CronJob>> SQLiteCronStore::List() {
  dao::CronDAO cron = QUARN_TRY(openDAO(sessionDir_));
  std::vector<dao::CronJobRecord> rows = QUARN_TRY(cron.List(Context::Background()));
  std::vector<CronJob> jobs;
  jobs.reserve(rows.size());
  for (const dao::CronJobRecord& row : rows) jobs.push_back(cronJobFromRecord(row));
  return jobs;
}

Result<CronJob> SQLiteCronStore::Get(const std::string& id) {
  dao::CronDAO cron = QUARN_TRY(openDAO(sessionDir_));
  // Held as a Result instead of unwrapped by QUARN_TRY, so that a missing row can be told from
  // other failures below.
  Result<dao::CronJobRecord> row = cron.Get(Context::Background(), id);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) return Fail(cronJobNotFound(id));
    return Fail(row.error());
  }
  return cronJobFromRecord(*row);
}

Result<CronJob> SQLiteCronStore::Create(const CronJob& job) {
  dao::CronDAO cron = QUARN_TRY(openDAO(sessionDir_));
  // The argument is const, so the ID and creation time are filled in on a copy; returning that
  // copy is how the caller learns the generated values.
  CronJob stored = job;
  if (stored.ID.empty()) stored.ID = newCronID();
  if (stored.CreatedAt.IsZero()) stored.CreatedAt = Time::Now();
  const dao::CronJobRecord record = cronJobRecord(stored);
  if (Status st = cron.Create(Context::Background(), &record); !st) {
    return Fail(Errorf("create cron job %q: %w", stored.ID, st.error()));
  }
  return stored;
}

Status SQLiteCronStore::Update(const CronJob& job) {
  dao::CronDAO cron = QUARN_TRY(openDAO(sessionDir_));
  const dao::CronJobRecord record = cronJobRecord(job);
  if (Status st = cron.Update(Context::Background(), &record); !st) {
    if (IsError(st.error(), db::ErrNoRows)) return Fail(cronJobNotFound(job.ID));
    return Fail(Errorf("update cron job %q: %w", job.ID, st.error()));
  }
  return Ok();
}

Status SQLiteCronStore::Delete(const std::string& id) {
  dao::CronDAO cron = QUARN_TRY(openDAO(sessionDir_));
  if (Status st = cron.Delete(Context::Background(), id); !st) {
    if (IsError(st.error(), db::ErrNoRows)) return Fail(cronJobNotFound(id));
    return Fail(Errorf("delete cron job %q: %w", id, st.error()));
  }
  return Ok();
}

Result<bool> SQLiteCronStore::ClaimDue(const std::string& id, const Time& now) {
  dao::CronDAO cron = QUARN_TRY(openDAO(sessionDir_));
  const std::string now_text = formatCronTime(now);
  // With `now` at 2026-01-05T12:00Z the limit is 2026-01-04T12:00Z: a job marked running at that
  // moment or earlier can be claimed again, one marked at 13:00Z that day cannot.
  const std::string stale_text = formatCronTime(now - std::chrono::hours(24));
  return cron.ClaimDue(Context::Background(), id, now_text, stale_text);
}

}  // namespace quarn::cron
