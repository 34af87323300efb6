// The extend_budget tool: lets the model ask the run's iteration budget for more turns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/iteration_budget.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::agent {

inline constexpr std::string_view kExtendBudgetToolName = "extend_budget";

/// Stateless; every call works on the budget of the run whose context it is given, so one
/// value may serve many runs and threads at once.
class ExtendBudgetTool final : public tools::Tool {
 public:
  std::string Name() const override;
  std::string Description() const override;
  std::string Parameters() const override;
  std::vector<std::string> PromptGuidelines() const override;
  std::string PromptSnippet() const override;
  /// Requests the turns of `additional_turns` (the default grant when absent or not
  /// positive) for the given `reason`. A refusal is the error, so the model sees why.
  Result<tools::ToolResult> Execute(const Context& ctx, const tools::ToolArgs& args) override;
};

/// How the builder of a session's own agent (no parent, no auxiliary role) sets up its
/// budget: the requested policy normalised with the run's maximum iterations, and the
/// extend_budget tool registered when that policy can grow. Transient agents, sub-agents
/// and auxiliary roles get neither.
IterationBudgetPolicy installIterationBudget(tools::Registry& registry,
                                             const IterationBudgetPolicy& requested,
                                             int64_t max_iterations);

}  // namespace quarn::agent
