/*
 * Passes news of rebuilt database files between processes over the lease bus. On the sending side,
 * notifiers registered with the connection layer trim the path, drop blank ones and publish. On
 * the receiving side, a bus subscriber starts a thread for a notice; that thread closes the cached
 * connection and then appends a record to process-wide state, which stays there until
 * TakeDatabaseRecoveries collects it. Unsubscribe before draining the threads, or a late notice
 * can start another one.
 */
#include "internal/session/rebuild_notices.hpp"

#include <mutex>
#include <string>

#include "internal/db/cache.hpp"
#include "internal/db/reset.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/thread_set.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session {
namespace {

struct PeerRebuilds {
  std::mutex mu;
  std::vector<db::MigrationRecovery> records;  // guarded by mu
  lease::ThreadSet threads;                    // one per handled notice
};

// Allocated once and never deleted, so a notice thread still running at exit does not find the
// mutex or the list destroyed.
PeerRebuilds& Peers() {
  static auto* peers = new PeerRebuilds();
  return *peers;
}

// `end` indexes the last character kept, hence the + 1: " a.db " has begin 1 and end 4, which
// gives length 4.
std::string Trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r\n\v\f");
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(begin, end - begin + 1));
}

void Announce(std::string_view path) {
  lease::RuntimeLeaseNotification n;
  n.Type = "database_rebuilt";
  n.Path = CleanPath(path);
  n.Origin = "db";
  lease::publishRuntimeLeaseNotification(std::move(n));
}

}  // namespace

void ensureDatabaseRecoveryHook() {
  static std::once_flag once;
  std::call_once(once, [] {
    db::SetMigrationRecoveryNotifier(notifyDatabaseRebuilt);
    // A reset replaces the file under idle peers just as a rebuild does: announced alike.
    db::SetDatabaseResetNotifier([](const std::string& path) {
      const std::string trimmed = Trim(path);
      if (!trimmed.empty()) Announce(trimmed);
    });
  });
}

void notifyDatabaseRebuilt(const db::MigrationRecovery& recovery) {
  const std::string path = Trim(recovery.Path);
  // Dropping peer records stops a notice from being echoed between processes.
  if (path.empty() || recovery.Peer) return;
  Announce(path);
}

std::function<void()> WatchDatabaseRebuilds(
    std::function<void(const db::MigrationRecovery&)> on_rebuild) {
  return lease::SubscribeRuntimeLeaseNotifications(
      [on_rebuild = std::move(on_rebuild)](const lease::RuntimeLeaseNotification& n) {
        if (n.Type != "database_rebuilt") return;
        // The thread can outlive this callback, so it owns copies of the path and of the function
        // instead of a reference to `n`.
        Peers().threads.Start([path = n.Path, on_rebuild](std::stop_token) {
          handlePeerDatabaseRebuilt(path, on_rebuild);
        });
      });
}

void handlePeerDatabaseRebuilt(
    std::string_view path, const std::function<void(const db::MigrationRecovery&)>& on_rebuild) {
  if (path.empty() || !db::IsCached(path)) return;
  db::MigrationRecovery record;
  record.Path = std::string(path);
  record.Peer = true;
  record.At = Time::Now();
  // A failed close is only logged: the record is still kept and the callback still runs.
  if (Status closed = db::Close(path); !closed) {
    log::Warn("db", Sprintf("another Quarn process rebuilt %s; closing the cached connection: %v",
                            path, closed.error()));
  }
  {
    PeerRebuilds& peers = Peers();
    std::lock_guard lock(peers.mu);
    peers.records.push_back(record);
  }
  // Runs after the lock is released, so the callback may itself call TakeDatabaseRecoveries
  // without deadlock.
  if (on_rebuild) {
    on_rebuild(record);
  } else {
    log::Info("db", Sprintf("%s; reopening it on the next access", record.Describe()));
  }
}

std::vector<db::MigrationRecovery> TakeDatabaseRecoveries() {
  std::vector<db::MigrationRecovery> out = db::TakeMigrationRecoveries();
  std::vector<db::MigrationRecovery> peer;
  {
    PeerRebuilds& peers = Peers();
    std::lock_guard lock(peers.mu);
    // Swapping takes the list and empties it in one locked step; a record added later waits for
    // the next call.
    peer.swap(peers.records);
  }
  out.insert(out.end(), peer.begin(), peer.end());
  return out;
}

void StopDatabaseNoticeThreads() { Peers().threads.Drain(); }

}  // namespace quarn::session
