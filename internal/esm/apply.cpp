/*
 * Turns the text a role returned into a recorded change of the objective. Worker and review
 * results take separate paths, but both parse the response, test whether its claim may stand,
 * choose a closing store operation and pack the answer with Finish. A report that cannot be parsed
 * or fails its test is stored as a rejection, with the reason as detail. The worker path records
 * progress before it judges the claim, and a critic's pass ends without touching the store. The
 * formatting functions build the texts that are stored or shown.
 */
#include "internal/esm/apply.hpp"

#include <cctype>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {
namespace {

std::string JoinList(const StringList& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The outcome of one store operation that ends an apply step.
ApplyResult Finish(ApplyOutcome outcome, ObjectiveResult stored) {
  // applied tells whether the store operation succeeded, not whether the claim was accepted: a
  // rejection that was stored has both applied and Rejected set.
  ApplyResult out;
  out.outcome = std::move(outcome);
  out.outcome.Objective = std::move(stored.objective);
  out.applied = stored.ok();
  out.err = std::move(stored.err);
  return out;
}

// Gives both entry points the same error for a null store, before anything is parsed; applied
// stays false and the outcome empty.
ApplyResult NilStore() {
  ApplyResult out;
  out.err = Error("esm store is nil");
  return out;
}

}  // namespace

std::string RoleTitle(std::string_view role) {
  if (role.empty()) return "ESM";
  std::string out(role);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  // Only the first byte changes: "critic" becomes "Critic".
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::string FormatItemDetail(std::string_view label, const StringList& items) {
  // An empty list would still print a count of 0, so WorkerContinueMessage tests for items before
  // calling this.
  return Sprintf("%s (%d): %s", label, items.size(), JoinList(items, "; "));
}

std::string FormatReportParts(std::string_view label1, std::string_view text,
                              std::string_view label2, const StringList& items2,
                              std::string_view label3, const StringList& items3,
                              std::string_view fallback) {
  // Empty parts are dropped with their labels. Text " done ", no second list and a third list of a
  // and b under "remaining_work (2)" give "summary: done", then "remaining_work (2): a; b" on the
  // next line.
  StringList parts;
  if (std::string_view trimmed = TrimSpace(text); !trimmed.empty()) {
    parts.push_back(std::string(label1) + ": " + std::string(trimmed));
  }
  if (!items2.empty()) parts.push_back(std::string(label2) + ": " + JoinList(items2, "; "));
  if (!items3.empty()) parts.push_back(std::string(label3) + ": " + JoinList(items3, "; "));
  // The trimmed fallback, here the raw response, is used only when all three parts are empty.
  if (parts.empty()) return std::string(TrimSpace(fallback));
  return JoinList(parts, "\n");
}

std::string FormatWorkerCompletion(std::string_view response, const WorkerReport& report) {
  return FormatReportParts("summary", report.Summary, "evidence", report.Evidence,
                           Sprintf("remaining_work (%d)", report.RemainingWork.size()),
                           report.RemainingWork, response);
}

std::string FormatAuditReview(std::string_view response, const AuditReport& report) {
  return FormatReportParts("review", report.Review, "requirements", report.RequirementsChecked,
                           Sprintf("missing_work (%d)", report.MissingWork.size()),
                           report.MissingWork, response);
}

std::string WorkerContinueMessage(const WorkerReport& report) {
  // The fixed opening keeps the message from being empty when the report has neither summary nor
  // remaining work.
  StringList parts{"ESM worker reported more work remains"};
  if (!report.Summary.empty()) parts.push_back("progress: " + report.Summary);
  if (!report.RemainingWork.empty()) {
    parts.push_back(FormatItemDetail("remaining work", report.RemainingWork));
  }
  return JoinList(parts, "; ");
}

ApplyResult ApplyWorkerResult(const Context& ctx, Store* store, std::string_view session_id,
                              std::string_view run_id, const RoleResult& result) {
  if (store == nullptr) return NilStore();
  Result<WorkerReport> parsed = ParseWorkerReport(result.Response);
  if (!parsed) {
    const std::string reason = "worker report was not structured: " + parsed.error().message();
    return Finish({.Subject = "worker report", .Detail = reason, .Rejected = true},
                  store->RejectWorkerReport(ctx, session_id, run_id, reason, {}));
  }
  const WorkerReport& report = *parsed;
  // Progress is stored before the status is examined, so the summary and remaining work are
  // recorded even if the claim is rejected below.
  ObjectiveResult progress =
      store->RecordWorkerProgress(ctx, session_id, report.Summary, report.RemainingWork);
  // A failure here stops before any status change; the caller gets the error with an empty
  // outcome.
  if (!progress.ok()) {
    ApplyResult out;
    out.err = std::move(progress.err);
    return out;
  }
  if (report.Status == "blocked_candidate") {
    // A claim of being blocked must name at least one blocker; otherwise it is rejected and the
    // remaining work is passed along.
    if (report.Blockers.empty()) {
      const std::string reason =
          "worker blocked_candidate report did not include a concrete blocker";
      return Finish(
          {.Subject = "worker blocker report", .Detail = reason, .Rejected = true},
          store->RejectWorkerReport(ctx, session_id, run_id, reason, report.RemainingWork));
    }
    const std::string text = JoinList(report.Blockers, "; ");
    return Finish({.Subject = "worker blocker", .Detail = text},
                  store->UpdateFromModelForRun(ctx, session_id, kStatusBlocked, text, run_id));
  }
  if (report.Status == "complete_candidate") {
    const std::string reason = InvalidWorkerCandidateReason(result, report);
    if (!reason.empty()) {
      StringList remaining = report.RemainingWork;
      // The rejection takes a single list, so blockers are folded into it with a prefix: remaining
      // work a and blocker b become "a" and "blocker: b".
      for (const std::string& blocker : report.Blockers) remaining.push_back("blocker: " + blocker);
      return Finish({.Subject = "worker completion candidate", .Detail = reason, .Rejected = true},
                    store->RejectWorkerReport(ctx, session_id, run_id, reason, remaining));
    }
    const std::string text = FormatWorkerCompletion(result.Response, report);
    return Finish({.Subject = "worker completion candidate", .Detail = text},
                  store->UpdateFromModelForRun(ctx, session_id, kStatusComplete, text, run_id));
  }
  // Any other status counts as more work to do: the run is finished without a claim, and the text
  // goes into Message, not Detail.
  return Finish({.Subject = "worker", .Message = WorkerContinueMessage(report)},
                store->FinishRun(ctx, session_id, run_id));
}

ApplyResult ApplyReviewResult(const Context& ctx, Store* store, std::string_view session_id,
                              std::string_view run_id, std::string_view role,
                              const RoleResult& result) {
  if (store == nullptr) return NilStore();
  const std::string subject = std::string(role) + " completion candidate";
  Result<AuditReport> parsed = ParseAuditReport(result.Response);
  if (!parsed) {
    const std::string reason =
        RoleTitle(role) +
        " report was not structured; completion candidate rejected: " + parsed.error().message();
    return Finish({.Subject = subject, .Detail = reason, .Rejected = true},
                  store->RejectCompletionCandidateForRun(ctx, session_id, run_id, reason, {}));
  }
  const AuditReport& report = *parsed;
  // This test comes before the verdict is read, so a pass that may not stand never reaches
  // MarkCompleteFromAudit.
  if (std::string reason = InvalidSupervisorPassReason(role, result, report); !reason.empty()) {
    return Finish({.Subject = subject, .Detail = reason, .Rejected = true},
                  store->RejectCompletionCandidateForRun(ctx, session_id, run_id, reason,
                                                         report.MissingWork));
  }
  const std::string review = FormatAuditReview(result.Response, report);
  if (report.Verdict == "pass") {
    // A critic's pass only clears the way for the verifier. No store call is made, so applied is
    // true while Objective stays empty, and callers must not rely on it here.
    if (role == kRoleCritic) {
      ApplyResult out;
      out.outcome.Subject = "critic";
      out.outcome.Message = "ESM critic found no hard blocker; verifier will audit";
      out.applied = true;
      return out;
    }
    // A pass from a role other than the critic completes the objective, with the formatted review
    // as the stored text.
    return Finish({.Subject = "audit", .Detail = review},
                  store->MarkCompleteFromAudit(ctx, session_id, review));
  }
  // Any verdict other than "pass" rejects the candidate; the formatted review serves as the
  // reason, and the missing work goes with it.
  return Finish(
      {.Subject = subject, .Detail = review, .Rejected = true},
      store->RejectCompletionCandidateForRun(ctx, session_id, run_id, review, report.MissingWork));
}

}  // namespace quarn::esm
