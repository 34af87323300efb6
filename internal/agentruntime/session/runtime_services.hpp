// The services a session hub and the commands around it are built with, as one explicit
// bundle. ComposeRuntimeServices (composition.hpp) fills it from the settings; a hub keeps the
// bundle it was built with and reaches every outside subsystem through it, so no front end can
// forget to install one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agentruntime/session/expert_catalog.hpp"
#include "internal/agentruntime/session/mcp_clients.hpp"
#include "internal/agentruntime/session/session_store.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {
class AgentManager;
}
namespace quarn::memory {
class Store;
}
namespace quarn::tools {
class Registry;
class Tool;
}  // namespace quarn::tools

namespace quarn::agentruntime::session {

class WorktreeManager;
struct ArtifactReconciliation;

/// What a fork needs besides the expert; the session catalogue's fork fills the result.
struct ForkOptions {
  std::string SourceSessionID;
  std::optional<int64_t> BoundarySeq;
  std::string RequestID;
  std::string TitleMode;
  std::optional<std::string> ExpertID;
};
struct ForkResult {
  std::string SessionID;
  std::string ParentSessionID;
  std::string ForkKind;
  int64_t BoundarySeq = 0;
  int64_t SeedLength = 0;
};
using SessionForker = std::function<Result<ForkResult>(
    const Context& ctx, const std::string& session_dir, const ForkOptions& options)>;

/// The browser tool and the workflow services as the hub sees them. Empty members mean the
/// subsystem offers nothing: no browser tool, no workflow tools or project skill.
struct CoreToolServices {
  std::function<std::shared_ptr<tools::Tool>(const std::shared_ptr<tools::Registry>&)>
      NewBrowserTool;
  std::function<Status(const std::string& work_dir)> EnsureWorkflowProjectSkill;
  std::function<void(const std::shared_ptr<tools::Registry>&,
                     const std::shared_ptr<agent::AgentManager>&)>
      RegisterWorkflowTools;
};

/// The memory file of a work directory.
using MemoryStoreFactory =
    std::function<std::shared_ptr<memory::Store>(const std::string& work_dir)>;

/// The worktree manager of the settings the bundle was composed from, with `root` (blank: the
/// settings' own) as its folder. Errors: "worktrees are disabled", the manager's.
using WorktreeManagerFactory =
    std::function<Result<std::shared_ptr<WorktreeManager>>(std::string_view root)>;

/// One reclaim pass of unreferenced attachment storage in a session directory, with the
/// given retention; `now` is the reference time.
using ArtifactReconciler = std::function<Result<ArtifactReconciliation>(
    const Context& ctx, std::string_view session_dir, std::chrono::hours retention, Time now)>;

/// Every member is filled by ComposeRuntimeServices; a member left empty (as in a test's own
/// bundle) makes the operation that needs it fail with a clear error, never crash. Immutable
/// once composed and shared by every hub built from it; safe from any thread.
struct RuntimeServices {
  SessionStoreOps Store;
  SessionForker Forker;
  ExpertCenterFactory Experts;
  MCPConnector MCP;
  CoreToolServices CoreTools;
  MemoryStoreFactory Memory;
  WorktreeManagerFactory Worktrees;
  ArtifactReconciler ReclaimArtifacts;
};

/// The expert catalogue of `services` for `project_dir`; the empty catalogue when the bundle
/// has none. Never null.
std::shared_ptr<ExpertCenter> ExpertCenterFor(const RuntimeServices& services,
                                              const std::string& project_dir);

}  // namespace quarn::agentruntime::session
