// Applying a role's report to the objective: the checks that keep a model from declaring
// success without inspection (defined in role_rules.cpp, beside the prompt rules they
// enforce), and the store operations that record the outcome.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/esm/objective.hpp"
#include "internal/esm/reports.hpp"
#include "internal/esm/role.hpp"

namespace quarn::esm {

struct ApplyOutcome {
  std::optional<esm::Objective> Objective{};
  /// What was judged ("worker", "worker report", "critic completion candidate", ...).
  std::string Subject{};
  /// The event message of an accepted result.
  std::string Message{};
  /// The rejection reason, or the text stored with an accepted result.
  std::string Detail{};
  bool Rejected = false;
};

/// The outcome, whether the last store operation succeeded, and the store's error. A report
/// that fails parsing or validation is applied as a rejection, not returned as an error.
struct ApplyResult {
  ApplyOutcome outcome;
  bool applied = false;
  std::optional<Error> err;
};

ApplyResult ApplyWorkerResult(const Context& ctx, Store* store, std::string_view session_id,
                              std::string_view run_id, const RoleResult& result);
ApplyResult ApplyReviewResult(const Context& ctx, Store* store, std::string_view session_id,
                              std::string_view run_id, std::string_view role,
                              const RoleResult& result);

/// Empty when the completion claim may stand.
std::string InvalidWorkerCandidateReason(const RoleResult& result, const WorkerReport& report);
/// Empty when the review may stand.
std::string InvalidSupervisorPassReason(std::string_view role, const RoleResult& result,
                                        const AuditReport& report);
std::string WorkerContinueMessage(const WorkerReport& report);
/// "<label> (<count>): a; b".
std::string FormatItemDetail(std::string_view label, const StringList& items);
std::string FormatWorkerCompletion(std::string_view response, const WorkerReport& report);
std::string FormatAuditReview(std::string_view response, const AuditReport& report);
std::string FormatReportParts(std::string_view label1, std::string_view text,
                              std::string_view label2, const StringList& items2,
                              std::string_view label3, const StringList& items3,
                              std::string_view fallback);

/// "Critic", "Audit"; "ESM" for an empty role.
std::string RoleTitle(std::string_view role);

}  // namespace quarn::esm
