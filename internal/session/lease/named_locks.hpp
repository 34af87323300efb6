// Keyed in-process locks whose entries live only while somebody holds or waits for them:
// the registry behind the identity locks of the IM channels and the lease guards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

namespace quarn::session::lease {

/// One key's lock and the number of callers that acquired it and have not dropped it. The
/// lock is a binary semaphore so that any thread may unlock it (a guard taken on one thread
/// is often released on another).
struct countedMutex {
  std::binary_semaphore mu{1};
  int refs = 0;  // guarded by the registry's mu_
};

/// A table of mutexes by key. Every caller pairs acquire with exactly one drop of the same
/// key and mutex, after it has unlocked (or failed to lock) it. Safe from any thread; the
/// registry's own lock is never held while a key's mutex is waited for.
class lockRegistry {
 public:
  /// The key's mutex (made on first use) with one more reference; not locked.
  countedMutex* acquire(const std::string& key);
  /// One reference fewer; the key leaves the table once none is left.
  void drop(const std::string& key, countedMutex* m);
  /// Whether somebody holds the key's mutex or is about to take or drop it.
  bool contains(const std::string& key) const;
  /// Number of keys in the table (for tests).
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::unique_ptr<countedMutex>> locks_;  // guarded by mu_
};

/// Serialises work on one (kind, id) identity inside the process, such as binding a chat
/// conversation to a session. Safe from any thread.
class IdentityLocks {
 public:
  IdentityLocks() = default;
  /// Waits for the identity (no time limit) and returns the function that unlocks it; call
  /// that exactly once.
  std::function<void()> Lock(std::string_view kind, std::string_view id);
  /// Lock on a missing IdentityLocks: a function that does nothing.
  static std::function<void()> Lock(IdentityLocks* locks, std::string_view kind,
                                    std::string_view id);

  const lockRegistry& registry() const { return registry_; }

 private:
  lockRegistry registry_;
};

std::unique_ptr<IdentityLocks> NewIdentityLocks();

}  // namespace quarn::session::lease
