/*
 * Lets the model ask for more turns through a tool call. Execute takes the run's budget from the
 * Context, reads the two arguments and passes them to the budget's Request, which alone decides on
 * the grant; the outcome goes back as text for the model. installIterationBudget normalises a
 * policy and registers the tool only where the limit has room to grow.
 */
#include "internal/agent/iteration_budget_tool.hpp"

#include <cmath>
#include <limits>

#include "internal/agent/iteration_budget.hpp"
#include "internal/tools/args.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agent {
namespace {

// The requested turns: a positive number truncated, anything else 0 (the default grant).
int64_t RequestedTurns(const tools::ToolArgs& args) {
  std::optional<double> value = tools::NumberArg(args, "additional_turns");
  // Written as a negated comparison so that NaN also falls back to the default grant.
  if (!value || !(*value > 0)) return 0;
  // Past the largest integer every request is capped at the hard ceiling anyway.
  if (*value >= static_cast<double>(std::numeric_limits<int64_t>::max())) {
    // As a double the int64_t maximum rounds up to 2^63, a value the cast below could not
    // represent, so equality has to be caught here too.
    return std::numeric_limits<int64_t>::max();
  }
  // 2.9 becomes 2. A fraction such as 0.5 becomes 0 and so asks for the default grant.
  return static_cast<int64_t>(std::trunc(*value));
}

}  // namespace

std::string ExtendBudgetTool::Name() const { return std::string(kExtendBudgetToolName); }

std::string ExtendBudgetTool::Description() const {
  return "Request more agent iterations when the run is close to its iteration limit but the "
         "task is genuinely unfinished. The Runtime decides how many turns (if any) to grant.";
}

std::string ExtendBudgetTool::PromptSnippet() const {
  return "Request more iterations when near the iteration limit and the task is unfinished";
}

std::vector<std::string> ExtendBudgetTool::PromptGuidelines() const {
  return {
      "Call extend_budget only when a [Budget Pressure] notice reports few turns remaining and "
      "the task is genuinely unfinished \u2014 not to avoid wrapping up",
      "Always give a concrete reason describing the remaining work; the Runtime may refuse the "
      "request",
      "Prefer finishing or summarizing the task over extending the budget",
  };
}

std::string ExtendBudgetTool::Parameters() const {
  return R"({"type":"object","properties":{"reason":{"type":"string","description":"Concrete description of the work that still remains and why more turns are needed. Required."},"additional_turns":{"type":"integer","minimum":1,"description":"Optional number of additional turns to request. Omit to let the Runtime pick a default grant."}},"required":["reason"]})";
}

Result<tools::ToolResult> ExtendBudgetTool::Execute(const Context& ctx,
                                                    const tools::ToolArgs& args) {
  std::shared_ptr<iterationBudget> budget = iterationBudgetFromContext(ctx);
  if (!budget) return Fail("iteration budget renewal is not available for this run");
  std::string reason = tools::StringArg(args, "reason").value_or("");
  // A reason made only of spaces gets past this check and is refused by Request with the same
  // message.
  if (reason.empty()) return Fail("reason is required to request more turns");
  IterationBudgetGrant grant = budget->Request(RequestedTurns(args), reason);
  if (grant.Err) return Fail(*grant.Err);
  tools::ToolResult result;
  if (grant.Granted > 0) {
    result.Text = Sprintf(
        "Granted %d additional turns. Effective limit is now %d (%d hard), %d turns remaining, "
        "%d renewal(s) used.",
        grant.Granted, budget->Limit(), budget->Hard(), grant.Remaining, grant.Renewals);
  } else {
    result.Text = Sprintf(
        "Iteration budget is already at its hard ceiling (%d). %d turns remain; finish the "
        "task or summarize progress.",
        budget->Hard(), grant.Remaining);
  }
  return result;
}

IterationBudgetPolicy installIterationBudget(tools::Registry& registry,
                                             const IterationBudgetPolicy& requested,
                                             int64_t max_iterations) {
  IterationBudgetPolicy policy = requested.Normalize(max_iterations);
  // Soft is positive after Normalize, so this gives the same answer as Enabled(). The tool is left
  // out only when both limits are equal, as with 50 and 50, where no request could be granted.
  if (policy.Soft < policy.Hard) registry.Register(std::make_shared<ExtendBudgetTool>());
  return policy;
}

}  // namespace quarn::agent
