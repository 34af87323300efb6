// The one SQLite connection behind a Database, and its exclusive use. Internal to the layer:
// other areas reach it only through Database, Tx and Statement.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace SQLite {
class Statement;
}

namespace quarn::db::detail {

/// How many finished statements a connection keeps prepared for reuse.
inline constexpr std::size_t kStatementCacheCapacity = 128;

/// The statement cache's figures of one connection.
struct StatementCacheCounters {
  std::int64_t prepared = 0;  // statements SQLite compiled
  std::int64_t reused = 0;    // statements taken from the cache
  std::size_t cached = 0;     // finished statements kept now
};

struct ConnectionSettings {
  /// Opened read-only: busy time-out only, nothing created.
  bool read_only = false;
  /// SQLite's foreign-key enforcement (read-write connections only).
  bool foreign_keys = false;
};

/// The pool figures of one connection, as the statistics publish them.
struct PoolCounters {
  bool open = false;
  bool in_use = false;
  std::int64_t wait_count = 0;
  std::chrono::nanoseconds wait_duration{0};
  // Leases handed out and released, and how long they were held in all: the time every
  // other user of the file had to wait for.
  std::int64_t hold_count = 0;
  std::chrono::nanoseconds hold_duration{0};
};

/// One connection to one file, handed to one user at a time. Every member is safe from any
/// thread; the SQLite handle itself is used only by the holder of the Lease.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  /// Connects to `path` (already canonical) with the settings: busy time-out from Timings,
  /// and for read-write connections double-quoted string literals off, the foreign-key
  /// switch as asked and synchronous NORMAL (FULL when QUARN_SQLITE_SYNCHRONOUS says so).
  /// A read-write connection creates a missing file with mode 0600 and tightens an existing
  /// file (and its -wal and -shm) to 0600. Errors: SQLite's, or the file's creation error.
  static Result<std::shared_ptr<Connection>> Open(const std::string& path,
                                                  const ConnectionSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& path() const { return path_; }

  /// Exclusive use of the connection until destroyed or released.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
    Lease& operator=(Lease&& other) noexcept;
    ~Lease() { Release(); }
    void Release();
    bool held() const { return conn_ != nullptr; }
    Connection* connection() const { return conn_; }

   private:
    friend class Connection;
    explicit Lease(Connection* conn) : conn_(conn) {}
    Connection* conn_ = nullptr;
  };

  /// Waits until the connection is free or `ctx` ends. Errors: kConnectionClosed,
  /// kConnectionBusyOnThisThread, or the context's error.
  Result<Lease> Acquire(const Context& ctx);

  /// With the lease held: runs `sql` (one statement or a script) and ignores its rows.
  Status ExecHeld(const Lease& lease, std::string_view sql);
  /// With the lease held: a statement that does not take the connection itself.
  Result<Statement> PrepareHeld(const Lease& lease, std::string_view sql);
  /// With the lease held: a finished statement of `sql` taken out of the cache (so no one
  /// else gets it while it is in use), else a newly prepared one.
  Result<std::unique_ptr<SQLite::Statement>> TakeStatementHeld(const Lease& lease,
                                                               std::string_view sql);
  /// With the lease held: gives a statement taken with TakeStatementHeld back, reset and with
  /// its bindings cleared. The least recently used one is finalized beyond the capacity.
  void ReturnStatementHeld(const Lease& lease, std::unique_ptr<SQLite::Statement> stmt);
  /// With the lease held: runs one statement through the cache and ignores its rows.
  Status ExecCachedHeld(const Lease& lease, std::string_view sql);
  /// With the lease held: the statement cache's figures.
  StatementCacheCounters StatementCacheHeld(const Lease& lease) const;

  /// With the lease held: true outside an explicit transaction.
  bool AutocommitHeld(const Lease& lease) const;
  /// With the lease held and outside a transaction: turns the enforcement of foreign keys on
  /// or off and returns whether it was on.
  bool SetForeignKeysHeld(const Lease& lease, bool on);
  /// With the lease held: closes the SQLite handle and releases the lease; later Acquire calls
  /// fail with kConnectionClosed.
  Status CloseHeld(Lease& lease);

  /// Interrupts the statement running on the connection, if any. Safe from any thread.
  void Interrupt();

  PoolCounters Pool() const;

  /// Remembers that SQLite reported the file corrupt (or not a database) on this connection,
  /// so that its close asks the next open for an integrity check. Safe from any thread.
  void NoteCorruption() { corruption_noted_.store(true, std::memory_order_relaxed); }
  bool CorruptionNoted() const { return corruption_noted_.load(std::memory_order_relaxed); }

  struct Handle;  // the SQLite objects, defined where SQLite's headers are included

 private:
  Connection(std::string path, std::unique_ptr<Handle> handle);
  void ReleaseLease();

  const std::string path_;
  std::atomic<bool> corruption_noted_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool in_use_ = false;                        // guarded by mu_
  bool closed_ = false;                        // guarded by mu_
  std::thread::id owner_{};                    // guarded by mu_; the thread that holds the lease
  std::int64_t wait_count_ = 0;                // guarded by mu_
  std::chrono::nanoseconds wait_duration_{0};  // guarded by mu_
  std::chrono::steady_clock::time_point held_since_{};  // guarded by mu_
  std::int64_t hold_count_ = 0;                          // guarded by mu_
  std::chrono::nanoseconds hold_duration_{0};            // guarded by mu_

  // The SQLite handle: used by the lease holder; handle_mu_ guards its destruction against
  // Interrupt from another thread.
  std::mutex handle_mu_;
  std::unique_ptr<Handle> handle_;
};

/// True, once, when SQLite rebuilt a log's index from frames left in it on this thread since
/// the last call: a file's last user ended without the close that empties its log.
bool TakeLogRecoveryOnThisThread();

}  // namespace quarn::db::detail
