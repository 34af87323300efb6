// Assembly of a session's tools, skills and context texts: the tool registry for a work
// directory, the context resources loaded with an expert bundle, and the tool groups that follow
// the user's switches.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agentruntime/session/runtime.hpp"

namespace quarn::agentruntime::session {

using RegistryMutator = std::function<Status(tools::Registry& registry)>;

struct RegistryOptions {
  bool RegisterDefaults = false;
  /// Absent means yes.
  std::optional<bool> PlanTool;
  std::shared_ptr<skills::Manager> SkillsMgr;
  bool Browser = false;
  /// Registered only when the settings enable image generation.
  bool ImageGeneration = false;
  bool Question = false;
  /// The memory tool over the bundle's memory store of the work directory.
  bool Memory = false;
  /// Where the browser tool and the memory store come from; null offers neither.
  const RuntimeServices* Services = nullptr;
  std::vector<RegistryMutator> Mutators;
};

/// A registry for `work_dir` on the sandbox manager's active sandbox (its level-none one when
/// none is active); "registry work directory is required"; the first mutator error drops it.
Result<std::shared_ptr<tools::Registry>> BuildRegistry(
    const std::string& work_dir, const std::shared_ptr<sandbox::Manager>& sandbox_mgr,
    const std::shared_ptr<const config::Settings>& settings, const RegistryOptions& options);

/// Skills (with the bundle's skill package), the extra context text and the rule file of
/// `work_dir`; with workflows, the workflow project skill of `core` first.
Result<ContextResources> LoadContextResourcesWithExpert(const config::Settings& settings,
                                                        const std::string& work_dir, bool workflows,
                                                        bool browser, const ExpertBundle* bundle,
                                                        const CoreToolServices& core);

/// The full texts of the skills set to true, by name in byte order; "skill not found: %s".
Result<std::string> activeSkillsContext(skills::Manager* skills_mgr,
                                        const std::map<std::string, bool>& active);

struct ToolGroupOptions {
  bool SubAgents = false;
  std::optional<std::map<std::string, bool>> SubAgentAllow;
  bool Delegate = false;
  bool Workflows = false;
  std::optional<std::map<std::string, bool>> WorkflowAllow;
};

/// Adds or removes the sub-agent, delegate and workflow tools of `registry`; without a manager
/// removes all of them. Holds no hub lock while it changes the registry.
void SynchronizeToolGroups(const SessionRuntime* runtime,
                           const std::shared_ptr<tools::Registry>& registry,
                           const ToolGroupOptions& options,
                           const std::shared_ptr<agent::AgentManager>& manager);

inline constexpr std::string_view kSubAgentToolNames[] = {
    "subagent_spawn",   "subagent_status",  "subagent_send",
    "subagent_answer",  "subagent_destroy", "subagent_wait"};
inline constexpr std::string_view kWorkflowToolNames[] = {"workflow_lint", "workflow_run",
                                                          "workflow_status", "workflow_cancel"};

}  // namespace quarn::agentruntime::session
