// The rules the supervisor's prompts state, beside the checks that enforce them: a model's
// completion claim needs tool-backed evidence, a passing review its own inspection. Change a
// rule line and its check together.
#pragma once

#include <string_view>
#include <vector>

namespace quarn::esm {

using RuleList = std::vector<std::string_view>;

// Rule lines of the steering prompt.
const RuleList& SteeringContinuationRules();
const RuleList& SteeringCompletionAuditRules();
const RuleList& SteeringBlockedAuditRules();
const RuleList& SteeringControlRules();
// Rule lines of the role prompts.
const RuleList& WorkerRules();
const RuleList& CriticRules();
const RuleList& AuditRules();
const RuleList& RecoveryObserverRules();

}  // namespace quarn::esm
