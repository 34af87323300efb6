// The recovery coordinator of a long-lived front end: recovers the orphaned runs of one
// sessions folder once when it starts, then every scan interval and whenever it is woken,
// until it is stopped. A process-wide registry lets any code wake every started coordinator
// of a database without knowing them (the projection does when it sees an orphan).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "internal/agentruntime/execution/orphan.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::execution {

/// The longest scan interval and attempt limit; larger or non-positive values become these.
inline constexpr std::chrono::seconds kRecoveryScanInterval{5};
inline constexpr std::chrono::seconds kRecoveryCoordinatorAttemptTimeout{10};

struct RecoveryCoordinatorOptions {
  std::chrono::nanoseconds ScanInterval{};
  std::chrono::nanoseconds AttemptTimeout{};
  RunRecoveryPolicy Policy{};
  RunBeforeFail BeforeFail{};
  /// Called after each successful scan, on the scanning thread, while scans are held off.
  std::function<void(const RunRecoveryResult&)> OnResult{};
  /// Called after each failed scan, the same way.
  std::function<void(const Error&)> OnError{};
};

/// One per sessions folder and front end; shared by reference. Start, Stop, ScanNow and Wake
/// may be called from any thread; scans never overlap. The loop runs on a thread the
/// coordinator owns and joins when destroyed.
class RecoveryCoordinator : public std::enable_shared_from_this<RecoveryCoordinator> {
 public:
  /// Normalises the options (interval at most 5 s, attempt limit at most 10 s).
  static std::shared_ptr<RecoveryCoordinator> New(std::string session_dir,
                                                  RecoveryCoordinatorOptions options);
  ~RecoveryCoordinator();
  RecoveryCoordinator(const RecoveryCoordinator&) = delete;
  RecoveryCoordinator& operator=(const RecoveryCoordinator&) = delete;

  /// Registers the coordinator, scans once ("startup") on this thread and starts the loop
  /// whatever the scan returned; returns the scan's error. Started already: nothing, no error.
  [[nodiscard]] Status Start(const Context& ctx);
  /// Ends the loop and waits until it has left (after a scan in progress) or `ctx` ends,
  /// whose error is then returned. Not started: no error.
  [[nodiscard]] Status Stop(const Context& ctx);
  /// One scan ("periodic") on this thread, after a running scan has finished.
  std::pair<RunRecoveryResult, Status> ScanNow(const Context& ctx);
  /// Asks the loop for one more scan without blocking; wakes pending together make one scan.
  void Wake();

  const RecoveryCoordinatorOptions& options() const { return options_; }
  const std::string& sessionDir() const { return session_dir_; }

 private:
  RecoveryCoordinator(std::string session_dir, RecoveryCoordinatorOptions options);
  void loop(Context ctx);
  std::pair<RunRecoveryResult, Status> scan(const Context& ctx, std::string_view trigger);

  const std::string session_dir_;
  const RecoveryCoordinatorOptions options_;

  std::mutex scan_mu_;  // held for the whole of one scan

  std::mutex mu_;  // guards the fields below and wakes the loop and Stop
  std::condition_variable cv_;
  bool wake_pending_ = false;
  bool started_ = false;
  std::uint64_t loops_ended_ = 0;  // counts loops that have left
  CancelFunc cancel_;
  std::jthread thread_;
};

inline std::shared_ptr<RecoveryCoordinator> NewRecoveryCoordinator(
    std::string session_dir, RecoveryCoordinatorOptions options) {
  return RecoveryCoordinator::New(std::move(session_dir), std::move(options));
}

/// Wakes every started coordinator of the folder's database; never blocks.
void wakeRecoveryCoordinators(std::string_view session_dir);
void registerRecoveryCoordinator(const std::shared_ptr<RecoveryCoordinator>& coordinator);
void unregisterRecoveryCoordinator(const RecoveryCoordinator* coordinator);

}  // namespace quarn::agentruntime::execution
