/*
 * Answers from a shared base store, matching jobs by exact comparison of SessionID with the view's
 * own. List and Get fetch from the base first and filter afterwards. Delete and ClaimDue go
 * through Get, so another session's id fails there before the base is asked to change anything.
 * Create overwrites the session instead of checking it.
 */
#include "internal/cron/scoped_store.hpp"

namespace quarn::cron {

sessionScopedStore::sessionScopedStore(std::shared_ptr<CronStore> base, std::string session_id,
                                       std::string work_dir)
    : base_(std::move(base)), sessionID_(std::move(session_id)), workDir_(std::move(work_dir)) {}

Result<std::vector<CronJob>> sessionScopedStore::List() {
  std::vector<CronJob> all = QUARN_TRY(base_->List());
  std::vector<CronJob> mine;
  for (CronJob& job : all) {
    if (job.SessionID == sessionID_) mine.push_back(std::move(job));
  }
  return mine;
}

Result<CronJob> sessionScopedStore::Get(const std::string& id) {
  CronJob job = QUARN_TRY(base_->Get(id));
  // Another session's job is answered as an unknown one, so the view reveals nothing.
  if (job.SessionID != sessionID_) return Fail(cronJobNotFound(id));
  return job;
}

Result<CronJob> sessionScopedStore::Create(const CronJob& job) {
  CronJob scoped = job;
  scoped.SessionID = sessionID_;
  if (scoped.WorkDir.empty()) scoped.WorkDir = workDir_;
  return base_->Create(scoped);
}

Status sessionScopedStore::Update(const CronJob& job) {
  if (job.SessionID != sessionID_) return Fail(cronJobNotFound(job.ID));
  return base_->Update(job);
}

Status sessionScopedStore::Delete(const std::string& id) {
  QUARN_TRY(Get(id));
  return base_->Delete(id);
}

Result<bool> sessionScopedStore::ClaimDue(const std::string& id, const Time& now) {
  CronJob job = QUARN_TRY(Get(id));
  auto* claimer = dynamic_cast<dueJobClaimer*>(base_.get());
  // Get has already found the job, so false here means "not claimed", not "unknown id".
  if (claimer == nullptr) return false;
  return claimer->ClaimDue(job.ID, now);
}

}  // namespace quarn::cron
