// A view of a cron store confined to one session: it lists and reaches only that session's
// jobs, and stamps new jobs with the session and its default work directory.
#pragma once

#include <memory>
#include <string>

#include "internal/cron/store.hpp"

namespace quarn::cron {

/// Holds the base store jointly with its other users; safe from any thread. A job of another
/// session is answered exactly as an unknown id ("cron job %q not found").
class sessionScopedStore final : public CronStore, public dueJobClaimer {
 public:
  /// `base` must not be null. An empty session id scopes to the jobs of no session.
  sessionScopedStore(std::shared_ptr<CronStore> base, std::string session_id, std::string work_dir);

  Result<CronJob> Create(const CronJob& job) override;
  Status Delete(const std::string& id) override;
  Result<CronJob> Get(const std::string& id) override;
  Result<std::vector<CronJob>> List() override;
  Status Update(const CronJob& job) override;
  /// Not claimed (and no error) when the base cannot claim.
  Result<bool> ClaimDue(const std::string& id, const Time& now) override;

  const std::string& sessionID() const { return sessionID_; }
  const std::string& workDir() const { return workDir_; }

 private:
  const std::shared_ptr<CronStore> base_;
  const std::string sessionID_;
  const std::string workDir_;
};

}  // namespace quarn::cron
