/*
 * Hands out blocking locks by string key and forgets a key when its last user is gone. Lock takes
 * a reference first and waits on the semaphore second, so the entry cannot be erased under a
 * waiter. The function it returns releases and then drops, since the last drop destroys the
 * semaphore.
 */
#include "internal/session/lease/named_locks.hpp"

namespace quarn::session::lease {

countedMutex* lockRegistry::acquire(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = locks_[key];
  if (!slot) slot = std::make_unique<countedMutex>();
  ++slot->refs;
  return slot.get();
}

void lockRegistry::drop(const std::string& key, countedMutex* m) {
  std::lock_guard lock(mu_);
  auto it = locks_.find(key);
  // The pointer is compared before it is read through, so a key already erased is left alone.
  if (it == locks_.end() || it->second.get() != m) return;
  if (--m->refs <= 0) locks_.erase(it);
}

bool lockRegistry::contains(const std::string& key) const {
  std::lock_guard lock(mu_);
  return locks_.contains(key);
}

std::size_t lockRegistry::size() const {
  std::lock_guard lock(mu_);
  return locks_.size();
}

std::function<void()> IdentityLocks::Lock(std::string_view kind, std::string_view id) {
  // The NUL keeps kind "ab" with id "c" apart from kind "a" with id "bc".
  std::string key(kind);
  key.push_back('\0');
  key.append(id);
  countedMutex* m = registry_.acquire(key);
  m->mu.acquire();
  // The function captures this, so the IdentityLocks object must outlive it.
  return [this, key = std::move(key), m] {
    m->mu.release();
    registry_.drop(key, m);
  };
}

std::function<void()> IdentityLocks::Lock(IdentityLocks* locks, std::string_view kind,
                                          std::string_view id) {
  if (locks == nullptr) return [] {};
  return locks->Lock(kind, id);
}

std::unique_ptr<IdentityLocks> NewIdentityLocks() { return std::make_unique<IdentityLocks>(); }

}  // namespace quarn::session::lease
