// The agent tools of workflows: lint a source, run it with worker agents, read run records
// and cancel an active run.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "internal/agent/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tools/tool.hpp"
#include "internal/workflow/engine.hpp"
#include "internal/workflow/records.hpp"

namespace quarn::workflow {

/// How many records workflow_status lists without an id: the recent runs, not every run.
inline constexpr size_t kRecentRunsListed = 20;
/// The evaluation limit of a lint run.
inline constexpr auto kLintEvalTimeout = std::chrono::seconds(5);

std::shared_ptr<tools::Tool> NewLintTool();
/// `active` null means defaultActiveRegistry(). Not owned.
std::shared_ptr<tools::Tool> NewRunTool(std::shared_ptr<agent::AgentManager> manager,
                                        std::shared_ptr<Store> store,
                                        ActiveRegistry* active = nullptr);
std::shared_ptr<tools::Tool> NewStatusTool(std::shared_ptr<Store> store);
std::shared_ptr<tools::Tool> NewCancelTool(ActiveRegistry* active = nullptr);

/// Registers the four tools on `registry`; nothing without a registry or a manager. A null
/// store means DefaultStore().
void RegisterTools(const std::shared_ptr<tools::Registry>& registry,
                   const std::shared_ptr<agent::AgentManager>& manager,
                   std::shared_ptr<Store> store = nullptr);

/// An integer of any width, a whole floating-point number, or a decimal integer text.
std::optional<int64_t> numericParam(const ordered_json& value);

}  // namespace quarn::workflow
