/*
 * Runs recovery scans for a sessions folder and lets other code request one through a process-wide
 * registry. Start registers the coordinator, scans on the caller's thread and launches the loop; a
 * wake only sets a flag, which the loop turns into a scan. scan_mu_ serialises scans while mu_
 * guards the loop's state, and the loop lets go of mu_ before it scans, so a wake does not wait
 * for a scan. A loop that ends unregisters itself and raises loops_ended_, which Stop waits for.
 */
#include "internal/agentruntime/execution/recovery_coordinator.hpp"

#include <algorithm>
#include <map>
#include <shared_mutex>
#include <vector>

#include "internal/session/lease/identity.hpp"

namespace quarn::agentruntime::execution {

namespace {

// Weak pointers keep a registration from prolonging a coordinator's life. The key is the database
// identity, so wakes reach coordinators by database, not by the spelling of the folder.
struct CoordinatorRegistry {
  std::shared_mutex mu;
  std::map<std::string, std::vector<std::weak_ptr<RecoveryCoordinator>>, std::less<>> byIdentity;
};

CoordinatorRegistry& registry() {
  static CoordinatorRegistry* instance = new CoordinatorRegistry;  // outlives every thread
  return *instance;
}

std::string recoveryDatabaseIdentity(std::string_view session_dir) {
  return session::lease::RuntimeDatabaseIdentity(session_dir);
}

// With a limit of 5 s, 0 s and 30 s both become 5 s, while 200 ms stays.
template <class Duration>
std::chrono::nanoseconds capped(std::chrono::nanoseconds value, Duration limit) {
  if (value <= std::chrono::nanoseconds::zero() || value > limit) return limit;
  return value;
}

}  // namespace

void registerRecoveryCoordinator(const std::shared_ptr<RecoveryCoordinator>& coordinator) {
  if (!coordinator) return;
  CoordinatorRegistry& reg = registry();
  std::unique_lock lock(reg.mu);
  reg.byIdentity[recoveryDatabaseIdentity(coordinator->sessionDir())].push_back(coordinator);
}

void unregisterRecoveryCoordinator(const RecoveryCoordinator* coordinator) {
  if (!coordinator) return;
  CoordinatorRegistry& reg = registry();
  std::unique_lock lock(reg.mu);
  auto it = reg.byIdentity.find(recoveryDatabaseIdentity(coordinator->sessionDir()));
  if (it == reg.byIdentity.end()) return;
  // Also clears entries whose coordinator is gone. While a coordinator is being destroyed its own
  // weak pointer no longer locks, so its entry leaves through the !strong test.
  std::erase_if(it->second, [&](const std::weak_ptr<RecoveryCoordinator>& weak) {
    auto strong = weak.lock();
    return !strong || strong.get() == coordinator;
  });
  if (it->second.empty()) reg.byIdentity.erase(it);
}

void wakeRecoveryCoordinators(std::string_view session_dir) {
  std::vector<std::weak_ptr<RecoveryCoordinator>> targets;
  {
    CoordinatorRegistry& reg = registry();
    std::shared_lock lock(reg.mu);
    auto it = reg.byIdentity.find(recoveryDatabaseIdentity(session_dir));
    if (it == reg.byIdentity.end()) return;
    targets = it->second;
  }
  // Runs on a copy, after the registry lock is released. If `coordinator` becomes the last
  // reference, its destructor joins a loop that needs the exclusive lock to unregister, which
  // would deadlock here.
  for (const auto& weak : targets) {
    if (auto coordinator = weak.lock()) coordinator->Wake();
  }
}

// The constructor is private because Start calls shared_from_this(), which needs a shared owner.
std::shared_ptr<RecoveryCoordinator> RecoveryCoordinator::New(std::string session_dir,
                                                              RecoveryCoordinatorOptions options) {
  return std::shared_ptr<RecoveryCoordinator>(
      new RecoveryCoordinator(std::move(session_dir), std::move(options)));
}

RecoveryCoordinator::RecoveryCoordinator(std::string session_dir,
                                         RecoveryCoordinatorOptions options)
    : session_dir_(std::move(session_dir)), options_([&] {
        options.ScanInterval = capped(options.ScanInterval, kRecoveryScanInterval);
        options.AttemptTimeout = capped(options.AttemptTimeout, kRecoveryCoordinatorAttemptTimeout);
        return std::move(options);
      }()) {}

RecoveryCoordinator::~RecoveryCoordinator() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
  }
  // Called without mu_, because the loop's cancel callback locks mu_ itself.
  if (cancel) cancel();
  // Joined here, while the mutexes and fields the loop uses still exist.
  if (thread_.joinable()) thread_.join();
}

Status RecoveryCoordinator::Start(const Context& ctx) {
  Context loop_ctx;
  {
    std::lock_guard lock(mu_);
    if (started_) return Ok();
    if (thread_.joinable()) thread_.join();  // the previous loop has already left
    CancelFunc cancel;
    std::tie(loop_ctx, cancel) = Context::WithCancel(ctx);
    cancel_ = cancel;
    // Set before the scan, so a second Start during it returns at once.
    started_ = true;
  }
  // Registered before the scan: a wake that arrives meanwhile stays pending and is served by the
  // loop's first wait.
  registerRecoveryCoordinator(shared_from_this());
  Status scanned = scan(loop_ctx, kRecoveryTriggerStartup).second;
  {
    // The loop starts even with an ended context; it then leaves at once and does the
    // unregistering and counting.
    std::lock_guard lock(mu_);
    thread_ = std::jthread([this, loop_ctx] { loop(loop_ctx); });
  }
  return scanned;
}

void RecoveryCoordinator::loop(Context ctx) {
  // Wake the wait below when the loop's context ends.
  CancelRegistration on_cancel = ctx.OnCancel([this] {
    // Without the lock, the notification could fall between the waiter's check and its sleep and
    // be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  auto next_tick = std::chrono::steady_clock::now() + options_.ScanInterval;
  while (true) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, next_tick, [&] { return wake_pending_ || ctx.IsDone(); });
      if (ctx.IsDone()) break;
      auto now = std::chrono::steady_clock::now();
      bool woken = std::exchange(wake_pending_, false);
      if (!woken && now < next_tick) continue;
      // A wake does not move the tick: with a 5 s interval, a wake at 2 s scans and the tick at 5
      // s still follows. Missed ticks are not made up: if the scan begun at 5 s ends at 17 s, one
      // scan follows and the next tick is at 22 s.
      if (now >= next_tick) next_tick = now + options_.ScanInterval;
    }
    (void)scan(ctx, kRecoveryTriggerPeriodic);
  }
  on_cancel.Release();
  // Has to precede the clearing of started_; otherwise a new Start could register in between and
  // this call would remove that entry too.
  unregisterRecoveryCoordinator(this);
  std::lock_guard lock(mu_);
  started_ = false;
  cancel_ = CancelFunc();
  ++loops_ended_;
  cv_.notify_all();
}

Status RecoveryCoordinator::Stop(const Context& ctx) {
  CancelFunc cancel;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(mu_);
    if (!started_) return Ok();
    cancel = cancel_;
    // The running loop is the next to end: after two ended loops, Stop waits for the count 3.
    // Unlike started_, the count still shows that end if another Start follows quickly.
    target = loops_ended_ + 1;
  }
  if (cancel) cancel();
  CancelRegistration on_cancel = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return loops_ended_ >= target || ctx.IsDone(); });
  // Checked first, so a loop that has ended counts as success even if the context ended too.
  if (loops_ended_ >= target) return Ok();
  return Fail(ContextError(ctx));
}

std::pair<RunRecoveryResult, Status> RecoveryCoordinator::ScanNow(const Context& ctx) {
  return scan(ctx, kRecoveryTriggerPeriodic);
}

void RecoveryCoordinator::Wake() {
  std::lock_guard lock(mu_);
  wake_pending_ = true;
  cv_.notify_all();
}

std::pair<RunRecoveryResult, Status> RecoveryCoordinator::scan(const Context& ctx,
                                                               std::string_view trigger) {
  std::lock_guard scanning(scan_mu_);
  // Checked after waiting for the lock, since the context may end during another scan. This return
  // skips both callbacks.
  if (ctx.IsDone()) return {{}, Fail(ContextError(ctx))};
  auto [result, status] = recoverOrphanedRunsWithTrigger(
      ctx, session_dir_, trigger, options_.AttemptTimeout, options_.Policy, options_.BeforeFail);
  // The callbacks run with scan_mu_ held, so they must not call ScanNow on the same coordinator.
  if (!status) {
    if (options_.OnError) options_.OnError(status.error());
  } else if (options_.OnResult) {
    options_.OnResult(result);
  }
  return {std::move(result), std::move(status)};
}

}  // namespace quarn::agentruntime::execution
