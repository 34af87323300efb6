// One supervisor pass: takes a session's objective one step further by running worker,
// critic and audit roles through the host's adapter and applying what they report. The
// pass runs on its caller's thread, starts no thread and takes no lock.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/esm/objective.hpp"
#include "internal/esm/role.hpp"

namespace quarn::esm {

/// Read-only tools of the critic, the audit and the recovery observer.
inline const std::vector<std::string> kReviewTools = {"read", "grep", "find", "ls"};
inline constexpr int kRecoveryObserverMaxIterations = 40;

struct Supervisor {
  esm::Store* Store = nullptr;
  RuntimeAdapter* Adapter = nullptr;
  /// Optional.
  RuntimeEventSink* Events = nullptr;

  /// One pass over the session's objective; at most worker, critic and audit, each later
  /// role only when the earlier one left a completion candidate.
  ObjectiveResult Run(const Context& ctx, std::string_view session_id, std::string_view run_id,
                      std::string_view work_dir, std::string_view mode) const;

 private:
  ObjectiveResult runRole(const Context& ctx, const esm::Objective& objective,
                          std::string_view role, std::string_view run_id, std::string_view work_dir,
                          std::string_view mode) const;
  ObjectiveResult applyRole(const Context& ctx, const esm::Objective& objective,
                            std::string_view role, std::string_view run_id,
                            const RoleResult& result,
                            const std::vector<std::string>& guidance_ids) const;
  ObjectiveResult account(const Context& ctx, const esm::Objective& objective,
                          const RoleResult& result) const;
  ObjectiveResult handleRoleFailure(const Context& ctx, const esm::Objective& objective,
                                    std::string_view run_id, const Error& err,
                                    const RoleRequest& request) const;
  ObjectiveResult runRecoveryObserver(const Context& ctx, const esm::Objective& objective,
                                      std::string_view run_id, const Error& err,
                                      const RoleRequest& request) const;
  ObjectiveResult recordRecovery(const Context& ctx, std::string_view session_id,
                                 std::string_view reason, std::string_view summary,
                                 const std::optional<std::vector<std::string>>& remaining) const;
  ObjectiveResult finishContinuation(const Context& ctx, std::string_view session_id,
                                     std::string_view run_id,
                                     std::optional<esm::Objective> objective) const;
  void publish(const Context& ctx, RuntimeEvent event) const;
};

/// How long a host waits before its next pass while the objective's latest passes were
/// rejected: 1 second after the first rejection, doubling with each further one in the
/// streak; no wait without a streak. The user's pause, clear, guidance or own prompt end the
/// wait early. QUARN_TEST_ESM_REJECTION_PAUSE replaces the first second.
std::chrono::milliseconds PauseBeforeNextPass(const Objective& objective);

/// A transport failure worth a fresh worker rather than a pause.
bool isRetryableTransportError(const std::optional<Error>& err);

}  // namespace quarn::esm
