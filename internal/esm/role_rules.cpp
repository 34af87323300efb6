/*
 * Holds the rule texts for the agents and the checks that back some of them up. The rule functions
 * return fixed lists, while the two Invalid...Reason functions compare a parsed report with the
 * tool evidence in RoleResult and give the reason to refuse a claim of success, or an empty
 * string. The checks run in a fixed order and the first that applies supplies the reason. They
 * trust the counts in RoleResult rather than what the agent says about its own tool use.
 */
#include "internal/esm/role_rules.hpp"

#include "internal/esm/apply.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {
namespace {

// These three texts are shared by CriticRules and AuditRules, so an edit here changes both
// reviewers at once.
constexpr std::string_view kReviewerReadOnly =
    "You must use tools to inspect the current repository state before returning pass; only "
    "read-only tools are available.";
constexpr std::string_view kReviewerSelfInspection =
    "If you did not inspect files, diffs, test definitions, or other authoritative state "
    "yourself, return fail.";
constexpr std::string_view kReviewerNoState =
    "Do not write files and do not call get_esm/update_esm; the orchestrator owns ESM state.";

std::string JoinRuleParts(const StringList& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "; ";
    out += parts[i];
  }
  return out;
}

// The size of ToolError reaching ToolCalls means no call succeeded.
bool AllToolCallsFailed(const RoleResult& result) {
  // With 3 calls, 3 failed ids give true and 2 give false. With 0 calls and no errors it is also
  // true, since 0 >= 0, so callers test for zero calls first to report the right reason. The casts
  // give both sides one signed type; a plain comparison would convert the int to unsigned.
  return static_cast<long>(result.ToolError.size()) >= static_cast<long>(result.ToolCalls);
}

}  // namespace

const RuleList& SteeringContinuationRules() {
  // Built on the first call and kept for the rest of the program, so the returned reference stays
  // valid; the other rule functions work the same way. Neighbouring literals without a comma join
  // into one rule, so losing a comma between two rules merges them without a compile error.
  static const RuleList rules = {
      "The objective persists across agent runs. Do not shrink it to a demo, a minimal slice "
      "or only what fits in this run.",
      "Keep the full requested end state in view; if it is not finished, make concrete "
      "progress and leave ESM active.",
      "Optimise for the real objective, not for the smallest change that looks stable or "
      "passes a narrow check.",
      "Work from the current repository state, tool results, tests, rendered behaviour and "
      "other authoritative evidence before making claims."};
  return rules;
}

const RuleList& SteeringCompletionAuditRules() {
  static const RuleList rules = {
      "Treat completion as unproven until it is verified against the current state.",
      "Derive concrete requirements from the objective and from anything it references.",
      "For every requirement, artefact, command, test, invariant and deliverable, identify "
      "the evidence that proves it.",
      "Match the verification scope to the requirement scope: a narrow smoke test cannot "
      "prove a broad objective.",
      "Missing, weak, indirect or uncertain evidence means the objective is not complete.",
      "Call update_esm status=complete only when evidence proves every requirement is "
      "satisfied and no required work remains. Include the verification evidence in reason.",
      "update_esm status=complete records a completion candidate only; ESM will run an "
      "independent audit before the objective can stop."};
  return rules;
}

const RuleList& SteeringBlockedAuditRules() {
  static const RuleList rules = {
      "Do not call update_esm status=blocked the first time a blocker appears.",
      "Use blocked only when the same concrete blocker has repeated for at least three "
      "consecutive ESM agent runs and progress is impossible without user input or an "
      "external change.",
      "Never report blocked because the work is hard, slow, uncertain or incomplete, or "
      "because it would benefit from clarification."};
  return rules;
}

const RuleList& SteeringControlRules() {
  static const RuleList rules = {
      "Use get_esm when you need the current objective or status.",
      "Do not create, pause, resume, or clear the ESM objective; those controls belong to the "
      "user via /esm."};
  return rules;
}

const RuleList& WorkerRules() {
  // The words continue, complete_candidate and blocked_candidate must stay the ones
  // ParseWorkerReport accepts, since it refuses a report with any other status. The demand for
  // empty remaining_work and blockers is enforced by InvalidWorkerCandidateReason.
  static const RuleList rules = {
      "Work toward the full objective, not a demo or minimal slice.",
      "The repository state and your tools are the source of truth.",
      "If the objective is not fully done, make concrete progress and report continue.",
      "Before choosing complete_candidate, enumerate all remaining work; if any item or "
      "blocker remains, report continue or blocked_candidate instead.",
      "Use complete_candidate only after inspecting the current state with tools, completing "
      "the real objective and gathering validation evidence that matches it.",
      "complete_candidate requires both remaining_work and blockers to be empty. The "
      "supervisor rejects contradictory reports before critic review.",
      "Do not use complete_candidate for scaffolding, demos, partial slices, plausible "
      "answers or unverified claims.",
      "Do not call get_esm or update_esm; this worker does not own ESM state."};
  return rules;
}

const RuleList& CriticRules() {
  // The demand for the critic's own inspection is more than advice: InvalidSupervisorPassReason
  // rejects a pass when no tool was called or when all calls failed.
  static const RuleList rules = {
      "Look for demos, partial implementations, untested paths, scope shrinkage, missing UX "
      "or API behaviour and weak evidence.",
      kReviewerReadOnly,
      "Fail if any requirement of the objective remains unproven or incomplete.",
      "Pass only when your own tool-backed inspection finds no hard blocker for final "
      "verifier review.",
      kReviewerSelfInspection,
      kReviewerNoState};
  return rules;
}

const RuleList& AuditRules() {
  static const RuleList rules = {
      kReviewerReadOnly,
      "Derive concrete requirements from the objective and verify each one.",
      "Treat demos, partial implementations, narrow smoke tests, missing tests and unverified "
      "claims as fail.",
      "Pass only when your own tool-backed evidence proves the full objective is complete and "
      "no required work remains.",
      kReviewerSelfInspection,
      kReviewerNoState};
  return rules;
}

const RuleList& RecoveryObserverRules() {
  // resume and blocked are the two decisions ParseRecoveryReport accepts, and it also refuses
  // blocked without a blocker that is more than white space.
  static const RuleList rules = {
      "Use only the available read-only tools to inspect files, diffs, tests and evidence left "
      "in the worktree.",
      "Do not write files, run destructive commands, or claim work completed without "
      "evidence.",
      "Return resume when a new worker can continue from the current state. List concrete "
      "remaining work.",
      "Return blocked only for a concrete external blocker that prevents meaningful progress.",
      "Do not call get_esm/update_esm; the supervisor owns ESM state."};
  return rules;
}

std::string InvalidWorkerCandidateReason(const RoleResult& result, const WorkerReport& report) {
  // Contradictions are checked before the evidence, so a worker that lists open work is told about
  // that even if it also called no tools. Both lists are named when both have items, joined by ";
  // ". The status itself is not looked at, so the caller has to limit this check to completion
  // claims.
  if (!report.RemainingWork.empty() || !report.Blockers.empty()) {
    StringList parts;
    if (!report.RemainingWork.empty()) {
      parts.push_back(FormatItemDetail("remaining work", report.RemainingWork));
    }
    if (!report.Blockers.empty()) parts.push_back(FormatItemDetail("blockers", report.Blockers));
    return "worker proposed completion while reporting " + JoinRuleParts(parts);
  }
  if (result.ToolCalls == 0) {
    return "worker proposed completion without any tool-backed inspection or validation";
  }
  if (AllToolCallsFailed(result)) {
    return "worker proposed completion but all inspection or validation tool calls failed";
  }
  // ParseWorkerReport has already trimmed the summary; the trim here holds reports built in
  // another way to the same rule.
  if (TrimSpace(report.Summary).empty()) return "worker proposed completion without a summary";
  if (report.Evidence.empty()) return "worker proposed completion without evidence";
  return "";
}

std::string InvalidSupervisorPassReason(std::string_view role, const RoleResult& result,
                                        const AuditReport& report) {
  // A verdict other than "pass" claims no success, so there is nothing to refuse. An empty result
  // therefore does not mean that the review passed: the caller must still read the verdict.
  if (report.Verdict != "pass") return "";
  const std::string prefix = std::string(role) + " pass rejected: ";
  // Missing work contradicts a pass however good the evidence is, so it is tested first.
  // ParseAuditReport drops blank items, which means that a list such as [" "] does not cause a
  // rejection.
  if (!report.MissingWork.empty()) {
    return prefix + FormatItemDetail("missing_work", report.MissingWork);
  }
  if (result.ToolCalls == 0) return prefix + "no independent tool-backed inspection was performed";
  if (AllToolCallsFailed(result)) return prefix + "all independent inspection tool calls failed";
  // From here on the tools did run and at least one call is not marked as failed; what remains is
  // that the report must say what was found, which requirements were checked and on what evidence.
  if (TrimSpace(report.Review).empty()) return prefix + "review is empty";
  if (report.RequirementsChecked.empty()) return prefix + "requirements_checked is empty";
  if (report.Evidence.empty()) return prefix + "evidence is empty";
  return "";
}

}  // namespace quarn::esm
