// The rows of scheduled jobs ("cron_jobs") and the atomic claim that lets several processes
// sharing one database run each due job once. Times are RFC 3339 UTC text, compared as text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

struct CronJobRecord {
  std::string ID;
  std::string SessionID;
  std::string Name;
  std::string Prompt;
  /// Empty for a one-time job.
  std::string Schedule;
  bool OneShot = false;
  std::string Mode;
  std::string WorkDir;
  std::string A2ATarget;
  /// Bearer token of the A2A target; the database file is private to the user (0600).
  std::string A2AToken;
  bool Enabled = true;
  std::string CreatedAt;
  std::string LastRun;
  std::string NextRun;
  std::int64_t RunCount = 0;
  /// "running" while claimed.
  std::string LastStatus;
  std::string LastError;
};

/// Runs every statement on the handle it was made over. Safe from any thread.
class CronDAO {
 public:
  explicit CronDAO(db::Database db) : db_(std::move(db)) {}

  /// Every job, newest first (equal times by id).
  [[nodiscard]] Result<std::vector<CronJobRecord>> List(const Context& ctx) const;
  /// The job, or db::ErrNoRows.
  [[nodiscard]] Result<CronJobRecord> Get(const Context& ctx, std::string_view id) const;
  /// Inserts every column. Error: "cron job record is nil" for a null record.
  [[nodiscard]] Status Create(const Context& ctx, const CronJobRecord* record) const;
  /// Rewrites every column but the id; db::ErrNoRows when no row has the id.
  [[nodiscard]] Status Update(const Context& ctx, const CronJobRecord* record) const;
  /// db::ErrNoRows when no row was deleted.
  [[nodiscard]] Status Delete(const Context& ctx, std::string_view id) const;
  /// Marks an enabled job "running" at `now` when it is due by schedule, has never been
  /// scheduled nor run, or was claimed at or before `stale_before` and never finished. True
  /// when this call claimed it.
  [[nodiscard]] Result<bool> ClaimDue(const Context& ctx, std::string_view id, std::string_view now,
                                      std::string_view stale_before) const;

 private:
  db::Database db_;
};

}  // namespace quarn::dao
