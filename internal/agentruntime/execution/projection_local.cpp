/*
 * Answers whether this process is itself running a session's run, and hands out the means to
 * cancel it. The questions go to one installed implementation, which is the local execution
 * registry until another is put in its place. Swapping and fetching share a mutex, but the
 * question itself is asked after the lock is released.
 */
#include "internal/agentruntime/execution/projection_local.hpp"

#include <mutex>

#include "internal/agentruntime/execution/registry.hpp"
#include "internal/agentruntime/execution/runtime.hpp"

namespace quarn::agentruntime::execution {

namespace {

// The runtimes this process registered, as ownership, admission and stop ask about them.
class registeredRunControl final : public LocalRunControl {
 public:
  explicit registeredRunControl(std::shared_ptr<ExecutionRuntime> runtime)
      : runtime_(std::move(runtime)) {}
  Result<bool> CancelDurable(std::string_view reason) override {
    return runtime_->CancelDurable(reason);
  }

 private:
  // Shared ownership keeps the runtime alive for as long as a caller holds the control, whatever
  // the registry does meanwhile.
  const std::shared_ptr<ExecutionRuntime> runtime_;
};

class registryExecutions final : public LocalExecutions {
 public:
  bool Draining(std::string_view session_dir, std::string_view session_id) override {
    return localExecutionDraining(session_dir, session_id);
  }
  std::shared_ptr<LocalRunControl> Active(
      std::string_view database_identity, const session::SessionRun& run,
      const session::lease::RuntimeLeaseSnapshot& lease) override {
    auto [runtime, active] = registeredLocalExecution(database_identity, run, lease);
    // A registered runtime is not enough: it must also report this run as active, or a caller
    // would be offered a cancel for a run that is over.
    if (!runtime || !active) return nullptr;
    return std::make_shared<registeredRunControl>(std::move(runtime));
  }
};

std::shared_ptr<LocalExecutions> registryDefault() {
  // Allocated once and not destroyed, so threads still running at process exit can use it.
  static auto* executions = new std::shared_ptr<LocalExecutions>(
      std::make_shared<registryExecutions>());
  return *executions;
}

std::mutex& installedMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Returns a reference, so the lock must be held for the whole use and not just for the call.
std::shared_ptr<LocalExecutions>& installed() {  // guarded by installedMu()
  static auto* executions = new std::shared_ptr<LocalExecutions>(registryDefault());
  return *executions;
}

}  // namespace

void InstallLocalExecutions(std::shared_ptr<LocalExecutions> executions) {
  std::lock_guard lock(installedMu());
  installed() = executions ? std::move(executions) : registryDefault();
}

std::shared_ptr<LocalExecutions> InstalledLocalExecutions() {
  std::lock_guard lock(installedMu());
  // Returns a copy: the caller's implementation survives a swap made while it is being asked.
  return installed();
}

bool localExecutionDrainingForAdmission(std::string_view session_dir, std::string_view session_id) {
  auto executions = InstalledLocalExecutions();
  return executions && executions->Draining(session_dir, session_id);
}

std::shared_ptr<LocalRunControl> activeLocalExecution(
    std::string_view database_identity, const session::SessionRun& run,
    const session::lease::RuntimeLeaseSnapshot& lease) {
  auto executions = InstalledLocalExecutions();
  return executions ? executions->Active(database_identity, run, lease) : nullptr;
}

}  // namespace quarn::agentruntime::execution
