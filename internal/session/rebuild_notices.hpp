// Database rebuild notices: a process that rebuilds or resets a sessions database announces
// "database_rebuilt" on the lease bus; a process that hears it for a file it has open closes
// its cached connection, so that the next access opens the new file, and keeps a record.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "internal/db/integrity.hpp"

namespace quarn::session {

/// Registers the announcements of this process's rebuilds (and resets) with the connection
/// layer, once per process; later calls do nothing. Every session-log database open calls it;
/// the start-up spine calls it too, before anything opens a database.
void ensureDatabaseRecoveryHook();

/// The notifier: announces a rebuild of this process (not a peer's record, not an empty path).
void notifyDatabaseRebuilt(const db::MigrationRecovery& recovery);

/// Subscribes to the bus; every "database_rebuilt" of another process is handled on a thread
/// of its own. `on_rebuild` (optional) gets the record and must be safe from any thread.
/// Returns the unsubscribe function.
std::function<void()> WatchDatabaseRebuilds(
    std::function<void(const db::MigrationRecovery&)> on_rebuild = {});

/// Handles one peer notice: nothing unless this process has `path` cached; else closes the
/// cached connection, keeps a record and tells `on_rebuild` (or logs the record).
void handlePeerDatabaseRebuilt(std::string_view path,
                               const std::function<void(const db::MigrationRecovery&)>& on_rebuild);

/// The connection layer's own rebuild records followed by the peer records; both lists
/// start empty again.
std::vector<db::MigrationRecovery> TakeDatabaseRecoveries();

/// Joins the notice threads (the end of the process, tests).
void StopDatabaseNoticeThreads();

}  // namespace quarn::session
