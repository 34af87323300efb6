// Where cron jobs live: the store interface, the optional exclusive claim, and the store over
// the table cron_jobs of a session directory's sessions.db, which every process that opens
// the same directory shares.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cron/job.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cron {

/// The jobs visible through one store. Implementations are safe from any thread. Every
/// failure for a missing job carries the words "not found" (callers test the text).
class CronStore {
 public:
  virtual ~CronStore() = default;
  /// Stores `job`; returns it with its final ID and CreatedAt.
  [[nodiscard]] virtual Result<CronJob> Create(const CronJob& job) = 0;
  [[nodiscard]] virtual Status Delete(const std::string& id) = 0;
  [[nodiscard]] virtual Result<CronJob> Get(const std::string& id) = 0;
  /// Every visible job, newest first.
  [[nodiscard]] virtual Result<std::vector<CronJob>> List() = 0;
  /// Replaces the stored job with the same ID.
  [[nodiscard]] virtual Status Update(const CronJob& job) = 0;
};

/// Optional capability of a store (found with dynamic_cast): an exclusive claim of a due job
/// across processes. True when this call marked the job "running".
class dueJobClaimer {
 public:
  virtual ~dueJobClaimer() = default;
  [[nodiscard]] virtual Result<bool> ClaimDue(const std::string& id, const Time& now) = 0;
};

/// "cron job %q not found".
Error cronJobNotFound(std::string_view id);
/// True for any error whose text contains "not found".
bool isMissingCronJobError(const Error& err);

/// The jobs of <sessionDir>/sessions.db (the default session directory when empty). Each
/// operation opens the database through the process's connection cache; no state of its own.
class SQLiteCronStore final : public CronStore, public dueJobClaimer {
 public:
  explicit SQLiteCronStore(std::string session_dir = "");

  /// Errors: "create cron job %q: %w" with the final id.
  Result<CronJob> Create(const CronJob& job) override;
  /// Errors: "cron job %q not found", "delete cron job %q: %w".
  Status Delete(const std::string& id) override;
  /// Errors: "cron job %q not found"; open and query errors unchanged.
  Result<CronJob> Get(const std::string& id) override;
  /// Newest first (created_at descending, then id).
  Result<std::vector<CronJob>> List() override;
  /// Errors: "cron job %q not found", "update cron job %q: %w".
  Status Update(const CronJob& job) override;
  /// Claims an enabled job that is due at `now`, or left "running" for 24 hours.
  Result<bool> ClaimDue(const std::string& id, const Time& now) override;

  const std::string& sessionDir() const { return sessionDir_; }

 private:
  const std::string sessionDir_;
};

}  // namespace quarn::cron
