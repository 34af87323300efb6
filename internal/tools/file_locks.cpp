/*
 * Keeps one map entry per held path; the record's pointer, not its owner or time, tells one
 * holding from the next. Acquire adds an entry under the mutex or sleeps until the current record
 * goes, and the function it returns erases that entry and wakes the sleepers. Release functions
 * and context callbacks share the state, so it can outlive the manager.
 */
#include "internal/tools/file_locks.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::tools {

struct FileLockManager::State {
  struct Held {
    std::string owner;
    Time acquired_at;
  };
  std::mutex mu;
  std::condition_variable released;  // notified whenever an entry goes
  std::map<std::string, std::shared_ptr<const Held>> locks;  // guarded by mu

  void Release(const std::string& path, const std::shared_ptr<const Held>& record) {
    {
      std::lock_guard lock(mu);
      auto it = locks.find(path);
      // A second or late release finds no entry or another caller's record, and leaves it alone.
      if (it == locks.end() || it->second != record) return;
      locks.erase(it);
    }
    released.notify_all();
  }
};

FileLockManager::FileLockManager() : state_(std::make_shared<State>()) {}
FileLockManager::~FileLockManager() = default;

Result<ReleaseFunc> FileLockManager::Acquire(const Context& ctx, const std::string& path,
                                             std::string_view owner) {
  if (path.empty()) return Fail("path is required");
  std::shared_ptr<State> state = state_;
  // Wakes the wait below when the context ends. Declared before the lock so that it is
  // released after the lock is given up (its callback takes the lock).
  CancelRegistration wake = ctx.OnCancel([state] {
    { std::lock_guard lock(state->mu); }
    // Passing through the mutex first means a waiter is either asleep or has yet to test the
    // context, so this wake-up can't be lost.
    state->released.notify_all();
  });
  std::unique_lock lock(state->mu);
  for (;;) {
    if (ctx.IsDone()) return Fail(*ctx.Err());
    auto it = state->locks.find(path);
    if (it == state->locks.end()) {
      auto record = std::make_shared<const State::Held>(
          State::Held{owner.empty() ? std::string("unknown") : std::string(owner), Time::Now()});
      state->locks.emplace(path, record);
      return ReleaseFunc([state, path, record] { state->Release(path, record); });
    }
    std::shared_ptr<const State::Held> holder = it->second;
    // A different record also ends the wait: the path may have been released and retaken before
    // this thread ran. The loop then waits for the new holder.
    state->released.wait(lock, [&] {
      auto current = state->locks.find(path);
      return current == state->locks.end() || current->second != holder || ctx.IsDone();
    });
    auto current = state->locks.find(path);
    const bool still_held = current != state->locks.end() && current->second == holder;
    if (still_held && ctx.IsDone()) {
      return Fail(Errorf("wait for file lock %s held by %s since %s: %w", path, holder->owner,
                         FormatRFC3339(holder->acquired_at), *ctx.Err()));
    }
  }
}

std::shared_ptr<FileLockManager> DefaultFileLocks() {
  static const std::shared_ptr<FileLockManager> manager = std::make_shared<FileLockManager>();
  return manager;
}

}  // namespace quarn::tools
