// `worktree list|create|remove|reset`: the command line's access to the isolated git
// worktrees that sessions use. The worktrees themselves are the session worktree manager's
// work; this takes that manager from the composed services and prints its results.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::session {
class WorktreeManager;
}

namespace quarn::cli {

/// Settings of the current directory, the services composed from them and their worktree
/// manager in `root` (blank: the settings' folder). Errors: the settings', "worktrees are
/// disabled", the manager's.
struct worktreeCommandManager {
  std::shared_ptr<agentruntime::session::WorktreeManager> manager;
  std::shared_ptr<const config::Settings> settings;
};
Result<worktreeCommandManager> newWorktreeManager(std::string_view root);
Result<worktreeCommandManager> worktreeManagerFor(std::shared_ptr<const config::Settings> settings,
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
