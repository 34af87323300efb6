// Reclaiming attachment storage that no attachment row references, and the maintenance cron
// job that runs it. Only directories proven unreferenced against the sessions database and
// older than the retention plus a day are removed; anything unexpected is left in place.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::config {
struct Settings;
}

namespace quarn::agentruntime::session {

inline constexpr std::string_view kMaintenanceJobPrefix = "quarn-maintenance:";
inline constexpr std::string_view kArtifactStorageJobID = "quarn-maintenance:artifact-storage";

/// The report of one pass. After a complete pass Scanned is the sum of the other counters.
struct ArtifactReconciliation {
  int Scanned = 0;
  int Removed = 0;
  std::int64_t Freed = 0;
  int SkippedReferenced = 0;
  int SkippedYoung = 0;
  int SkippedUnrecognized = 0;
  Time AgeFloor;
};

struct MaintenancePolicy {
  bool ReclaimAttachmentStorage = true;
  std::string StorageReconcileSchedule = "@daily";
};

/// One reconciliation pass over <session_dir>/artifacts on the caller's thread; only the
/// policy's Retention is used; a zero `now` means the current time. On an error the report
/// holds what was counted so far. Refuses (removing nothing) when artifacts exist but the
/// sessions database does not.
[[nodiscard]] Result<ArtifactReconciliation> ReconcileArtifactStorage(const Context& ctx,
                                                                      std::string_view session_dir,
                                                                      const AttachmentPolicy& policy,
                                                                      Time now,
                                                                      ArtifactReconciliation* partial = nullptr);
/// ReconcileArtifactStorage with the service's folder and policy.
[[nodiscard]] Result<ArtifactReconciliation> ReconcileStorage(const AttachmentService* service,
                                                              const Context& ctx, Time now);

/// Runs a pass unless the previous call in this process came less than an hour ago (every call
/// moves that mark). Reports nothing. Safe from any thread.
void reconcileArtifactStorageOpportunistic(std::string_view session_dir,
                                           const AttachmentPolicy& policy);
/// The same with the clock given (for tests): `now_unix_nanos` replaces the current time.
void reconcileArtifactStorageOpportunisticAt(std::string_view session_dir,
                                             const AttachmentPolicy& policy,
                                             std::int64_t now_unix_nanos, bool* ran = nullptr);
/// Forgets the mark of the last opportunistic call (tests).
void resetOpportunisticReconcileStamp();

/// The "maintenance" settings: reclaim unless switched off, schedule "@daily" unless given.
/// Null settings give the defaults.
MaintenancePolicy MaintenancePolicyFromSettings(const config::Settings* settings);

/// True when the trimmed id begins with "quarn-maintenance:".
bool IsMaintenanceCronJobID(std::string_view job_id);

struct MaintenanceJobOutcome {
  bool Handled = false;
  std::string Output;
};
/// Runs a maintenance job for the cron scheduler: not handled for other ids; else the job's
/// output text, or its error.
[[nodiscard]] Result<MaintenanceJobOutcome> RunMaintenanceCronJob(const Context& ctx,
                                                                  std::string_view session_dir,
                                                                  std::string_view job_id,
                                                                  const MaintenancePolicy& policy);

}  // namespace quarn::agentruntime::session
