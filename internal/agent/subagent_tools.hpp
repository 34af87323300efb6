// The tools through which an agent runs sub-agents: a blocking delegation, background
// children it spawns and manages by handle, and a wait for team members' activity.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/mailbox.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tools/tool.hpp"

namespace quarn::agent {

class AgentManager;

/// Each tool reaches the session's manager through a weak reference (the manager owns the
/// agents whose registries hold the tools); a manager that is gone counts as none.
std::shared_ptr<tools::Tool> NewDelegateSubAgentTool(std::shared_ptr<AgentManager> manager);
std::shared_ptr<tools::Tool> NewSubAgentSpawnTool(std::shared_ptr<AgentManager> manager);
std::shared_ptr<tools::Tool> NewSubAgentStatusTool(std::shared_ptr<AgentManager> manager);
std::shared_ptr<tools::Tool> NewSubAgentSendTool(std::shared_ptr<AgentManager> manager);
std::shared_ptr<tools::Tool> NewSubAgentAnswerTool(std::shared_ptr<AgentManager> manager);
std::shared_ptr<tools::Tool> NewSubAgentDestroyTool(std::shared_ptr<AgentManager> manager);
std::shared_ptr<tools::Tool> NewSubAgentWaitTool(std::shared_ptr<AgentManager> manager);

/// Registers subagent_spawn, subagent_status, subagent_send, subagent_answer,
/// subagent_destroy and subagent_wait bound to `manager`, replacing earlier ones in place.
/// Nothing with a null registry or manager.
void RegisterSubAgentTools(const std::shared_ptr<tools::Registry>& registry,
                           const std::shared_ptr<AgentManager>& manager);

/// The spawn tool's member rules. The mode a member runs in: the parent's mode (empty:
/// "yolo") as capability, narrowed by the member's own mode when the capability allows it;
/// a requested mode must lie within it ("requested mode %q exceeds member/session capability
/// %q").
Result<std::string> resolveMemberMode(const std::string& parent_mode, const std::string& requested,
                                      const MemberDef& def);
/// The requested tools that the member may use (all of the member's when none requested).
std::vector<std::string> restrictMemberTools(const std::vector<std::string>& requested,
                                             const std::vector<std::string>& member_tools);

}  // namespace quarn::agent
