// Threads that belong to one owner and end with it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace quarn::agent {

/// Owns helper threads (event relays, sub-agent run threads). Each runs its body to the end;
/// finished threads are joined when the next one starts, and the destructor asks every
/// thread to stop and joins it. Safe from any thread. Should the owner be destroyed on one
/// of its own threads (that thread dropped the last reference), that thread is let go
/// instead of joined: its body must then touch nothing of the owner.
class OwnedThreads {
 public:
  OwnedThreads() = default;
  OwnedThreads(const OwnedThreads&) = delete;
  OwnedThreads& operator=(const OwnedThreads&) = delete;
  ~OwnedThreads();

  /// Starts `body` on a thread of its own; the token is set when the owner goes away.
  void Start(std::function<void(std::stop_token)> body);

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex mu_;
  std::vector<Entry> threads_;  // guarded by mu_
};

}  // namespace quarn::agent
