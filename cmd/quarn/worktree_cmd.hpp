// `worktree list|create|remove|reset`: the command line's access to the isolated git
// worktrees that sessions use. The worktrees themselves are the session worktree manager's
// work; this builds that manager from the settings and prints its results.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/sandbox/options.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::cli {

struct WorktreeCreateRequest {
  std::string BaseCwd;
  std::string Name;
  std::string StartCommand;
  std::string ProjectID;
  bool Detached = false;
};

/// The session worktree manager as these commands use it. Create returns the record in
/// status "pending" and goes on in the background; Wait blocks until that has finished.
class WorktreeService {
 public:
  virtual ~WorktreeService() = default;
  virtual Result<std::vector<session::Worktree>> List(const Context& ctx, std::string_view repo,
                                                      std::string_view project_id) = 0;
  virtual Result<session::Worktree> Create(const Context& ctx,
                                           const WorktreeCreateRequest& request) = 0;
  virtual void Wait() = 0;
  virtual Status Remove(const Context& ctx, std::string_view id, std::string_view directory) = 0;
  virtual Status Reset(const Context& ctx, std::string_view id, std::string_view directory) = 0;
};

/// What the manager is built from.
struct WorktreeManagerConfig {
  std::string sessionDir;
  std::string root;  // empty: `worktrees` in the configuration folder
  std::string branchPrefix;
  std::string startCommand;
  sandbox::Options sandboxOptions;
  sandbox::Level sandboxLevel = sandbox::Level::kNone;
};

/// Builds the session runtime's worktree manager; installed by the program's wiring.
using WorktreeManagerFactory =
    std::function<Result<std::unique_ptr<WorktreeService>>(const WorktreeManagerConfig&)>;
void SetWorktreeManagerFactory(WorktreeManagerFactory factory);

/// The manager configuration from the settings and the root override.
WorktreeManagerConfig worktreeManagerConfig(const config::Settings& settings,
                                            std::string_view root);
/// The manager, or null when worktrees are switched off or it cannot be built.
std::unique_ptr<WorktreeService> worktreeManager(const config::Settings* settings,
                                                 std::string_view root);
/// Settings of the current directory and the manager. Errors: the settings' unchanged,
/// "worktree manager is unavailable".
Result<std::pair<std::unique_ptr<WorktreeService>, config::Settings>> newWorktreeManager(
    std::string_view root);

/// An argument with "/" is a directory, anything else an id (both trimmed).
std::pair<std::string, std::string> worktreeTarget(std::string_view arg);

void printWorktreeTable(std::ostream& out, const std::vector<session::Worktree>& records);

struct worktreeListFlags {
  std::string repo, project, root;
  bool json = false;
};
struct worktreeCreateFlags {
  std::string repo, name, start, project, root;
  bool detach = false;
  bool json = false;
};

Status runWorktreeList(const Context& ctx, std::ostream& out, const worktreeListFlags& flags);
/// A worktree whose background work ends "failed" is printed, then reported as an error.
Status runWorktreeCreate(const Context& ctx, std::ostream& out, const worktreeCreateFlags& flags);
Status runWorktreeRemove(const Context& ctx, std::ostream& out, std::string_view root,
                         std::string_view arg);
Status runWorktreeReset(const Context& ctx, std::ostream& out, std::string_view root,
                        std::string_view arg);

}  // namespace quarn::cli
