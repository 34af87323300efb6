#include "internal/agentruntime/execution/projection_local.hpp"

#include <mutex>

namespace quarn::agentruntime::execution {

namespace {

std::mutex& installedMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::shared_ptr<LocalExecutions>& installed() {  // guarded by installedMu()
  static auto* executions = new std::shared_ptr<LocalExecutions>;
  return *executions;
}

}  // namespace

void InstallLocalExecutions(std::shared_ptr<LocalExecutions> executions) {
  std::lock_guard lock(installedMu());
  installed() = std::move(executions);
}

std::shared_ptr<LocalExecutions> InstalledLocalExecutions() {
  std::lock_guard lock(installedMu());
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
