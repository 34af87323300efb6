// The waits of the connection layer, in one place so that tests can shorten them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::db {

/// How long the layer waits for locks. The defaults are the production figures; only tests
/// change them (through ScopedTimingsForTest).
struct Timings {
  /// SQLite's own wait for a lock before a statement fails with SQLITE_BUSY.
  std::chrono::milliseconds busy_timeout{10000};
  /// Retry of a busy transaction begin: total limit, first pause, largest pause.
  std::chrono::milliseconds begin_retry_limit{90000};
  std::chrono::milliseconds begin_first_pause{200};
  std::chrono::milliseconds begin_max_pause{2000};
  /// The fixed pause of the short busy wait for single statements during an open.
  std::chrono::milliseconds short_wait_step{25};
  /// Limits of the short busy wait when switching to WAL and when rebuilding stale indexes.
  std::chrono::milliseconds wal_wait{10000};
  std::chrono::milliseconds repair_lock_wait{10000};
};

/// The figures in force. Safe from any thread.
Timings CurrentTimings();

/// For tests: replaces the figures while alive (the faults and the clock are in testhooks).
/// Not for concurrent use by two tests.
class ScopedTimingsForTest {
 public:
  explicit ScopedTimingsForTest(Timings timings);
  ~ScopedTimingsForTest();
  ScopedTimingsForTest(const ScopedTimingsForTest&) = delete;
  ScopedTimingsForTest& operator=(const ScopedTimingsForTest&) = delete;

 private:
  Timings saved_;
};

namespace testhooks {
/// The clock of backup names; an empty function restores Time::Now().
void SetClock(std::function<Time()> now);
/// The VFS new connections use ("unix-dotfile", for example); empty restores the default.
void SetVfs(std::string vfs);
/// The pragma of the open-time integrity check ("PRAGMA quick_check"); empty restores it.
/// SQLite 3.40's quick check does not count index entries, so tests of the stale-index
/// repair use "PRAGMA integrity_check".
void SetIntegrityCheckPragma(std::string pragma);
/// Called before each close-time checkpoint with the canonical path; an error returned is
/// reported as the checkpoint's failure. An empty function removes the fault.
void SetCheckpointFault(std::function<std::optional<Error>(const std::string& path)> fault);
}  // namespace testhooks

namespace detail {
Time Now();
std::string Vfs();
std::string IntegrityCheckPragma();
std::optional<Error> CheckpointFault(const std::string& path);
}  // namespace detail

}  // namespace quarn::db
