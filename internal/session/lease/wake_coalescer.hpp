// Runs a per-session handler on its own thread, never twice at once for one session, and
// folds every wake-up that arrives while it runs into exactly one more run.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "internal/session/lease/thread_set.hpp"

namespace quarn::session::lease {

/// Owned by its front end; destroying it waits for running handlers. Wake is safe from any
/// thread (the bus listener calls it) and never waits for a handler.
class SessionWakeCoalescer {
 public:
  explicit SessionWakeCoalescer(std::function<void(const std::string&)> handler)
      : handler_(std::move(handler)) {}
  ~SessionWakeCoalescer() { threads_.Drain(); }
  SessionWakeCoalescer(const SessionWakeCoalescer&) = delete;
  SessionWakeCoalescer& operator=(const SessionWakeCoalescer&) = delete;

  /// Runs the handler for `session_id` soon; a blank id does nothing.
  void Wake(std::string_view session_id);
  /// Waits until no handler runs (for tests and shutdown).
  void Drain() { threads_.Drain(); }

 private:
  void drain(const std::string& session_id);

  std::function<void(const std::string&)> handler_;
  std::mutex mu_;
  std::set<std::string> running_;  // guarded by mu_
  std::set<std::string> dirty_;    // guarded by mu_
  ThreadSet threads_;
};

}  // namespace quarn::session::lease
