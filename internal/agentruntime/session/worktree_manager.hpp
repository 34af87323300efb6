// Per-session git worktrees: creating them (checked out on a populate thread, then the start
// command run in the sandbox), listing them reconciled with git, removing and resetting them,
// the set of worktree folders front ends accept as roots, and events for every change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/agent/manager.hpp"
#include "internal/sandbox/options.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/worktree/worktree.hpp"

namespace quarn::config {
struct Settings;
}

namespace quarn::agentruntime::session {

using quarn::session::Worktree;

struct WorktreeEvent {
  std::string Type;  // "pending", "ready", "failed", "removed"
  std::string ID;
  std::string Name;
  std::string Branch;
  std::string Directory;
  std::string Message;
};

/// Told of every change, synchronously on the thread that made it while that operation's
/// locks are held: it must return promptly and never wait for the same worktree.
class WorktreeEventSink {
 public:
  virtual ~WorktreeEventSink() = default;
  virtual void EmitWorktreeEvent(const WorktreeEvent& event) = 0;
};

class WorktreeEventSinkFunc final : public WorktreeEventSink {
 public:
  explicit WorktreeEventSinkFunc(std::function<void(const WorktreeEvent&)> fn)
      : fn_(std::move(fn)) {}
  void EmitWorktreeEvent(const WorktreeEvent& event) override {
    if (fn_) fn_(event);
  }

 private:
  std::function<void(const WorktreeEvent&)> fn_;
};

struct WorktreeManagerOptions {
  std::string SessionDir;
  std::string Root;  // default: worktrees in the configuration folder
  std::string BranchPrefix;
  std::shared_ptr<worktree::Manager> Git;  // given: Root and BranchPrefix are not used
  std::shared_ptr<WorktreeEventSink> EventSink;
  std::string DefaultStartCommand;
  sandbox::Options SandboxOptions;
  std::optional<sandbox::Level> SandboxLevel;
  /// How long a start command may run (600 seconds when zero).
  std::chrono::nanoseconds StartCommandLimit{0};
};

struct CreateWorktreeRequest {
  std::string BaseCwd;
  std::string Name;
  bool Detached = false;
  std::string StartCommand;
  std::string ProjectID;
};

inline constexpr std::chrono::seconds kStartCommandLimit{600};

/// Safe from any thread. Populate threads are owned by the manager: Wait joins those started so
/// far, and the destructor waits for all of them.
class WorktreeManager {
 public:
  explicit WorktreeManager(WorktreeManagerOptions options);
  ~WorktreeManager();
  WorktreeManager(const WorktreeManager&) = delete;
  WorktreeManager& operator=(const WorktreeManager&) = delete;

  const std::string& Root() const { return git_->Root(); }

  /// Records a "pending" worktree, adds it to git and returns the record; the files are
  /// checked out and the start command run on a populate thread, which ends "ready" or
  /// "failed".
  [[nodiscard]] Result<Worktree> Create(const Context& ctx, const CreateWorktreeRequest& request);
  /// The records (most recently updated first) whose folder git still lists, records git
  /// dropped marked "removed", then git's worktrees of the base repository without a record.
  [[nodiscard]] Result<std::vector<Worktree>> List(const Context& ctx, std::string_view base_dir,
                                                   std::string_view project_id);
  /// By record id or, for a blank id, by folder.
  [[nodiscard]] Status Remove(const Context& ctx, std::string_view id, std::string_view dir);
  [[nodiscard]] Status Reset(const Context& ctx, std::string_view id, std::string_view dir);
  /// The record; the empty record for an unknown id.
  [[nodiscard]] Result<Worktree> Get(const Context& ctx, std::string_view id) const;
  /// Polls every 100 ms until the record is ready (returned), failed or removed (returned in
  /// `record_out` with the error), missing, or the context ends.
  [[nodiscard]] Result<Worktree> WaitForReady(const Context& ctx, std::string_view id,
                                              Worktree* record_out = nullptr) const;
  /// The folder of a ready worktree of that name, created when there is none.
  [[nodiscard]] Result<std::string> ResolveOrCreate(const Context& ctx, std::string_view base_dir,
                                                    std::string_view name);
  /// Blocks until every populate thread started so far has finished.
  void Wait();

  void AuthorizeDirectory(std::string_view dir);
  bool IsAuthorized(std::string_view dir) const;
  std::vector<std::string> AuthorizedDirectories() const;

 private:
  using Unlock = std::function<void()>;
  Unlock lock(const std::string& key);
  Unlock lockRepo(std::string_view root);
  Result<Unlock> lockDir(std::string_view dir);
  void authorize(std::string_view dir);
  void deauthorize(std::string_view dir);
  void emit(const WorktreeEvent& event) const;
  void populate(worktree::Info plan, Worktree record);
  Status runStartCommand(const Context& ctx, const std::string& dir, std::string_view command) const;
  Result<Worktree> resolve(const Context& ctx, std::string_view id, std::string_view dir) const;

  std::string session_dir_;
  std::shared_ptr<worktree::Manager> git_;
  std::shared_ptr<WorktreeEventSink> sink_;
  std::string default_start_command_;
  sandbox::Options sandbox_options_;
  std::optional<sandbox::Level> sandbox_level_;
  std::chrono::nanoseconds start_limit_;

  mutable std::mutex mu_;
  std::set<std::string> authorized_;                      // guarded by mu_
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // guarded by mu_
  std::vector<std::jthread> threads_;                     // guarded by mu_
};

/// "worktree manager requires a session directory" for a blank SessionDir.
[[nodiscard]] Result<std::shared_ptr<WorktreeManager>> NewWorktreeManager(
    WorktreeManagerOptions options);
/// A manager from the settings' worktree and sandbox records, in `root` when it is not blank.
/// Errors: "worktree manager requires settings", "worktrees are disabled".
[[nodiscard]] Result<std::shared_ptr<WorktreeManager>> NewDefaultWorktreeManager(
    const config::Settings* settings, std::string_view root = {});

/// Gives sub-agents worktrees; each call is limited to 600 seconds.
class WorktreeProviderAdapter final : public agent::WorktreeProvider {
 public:
  explicit WorktreeProviderAdapter(std::shared_ptr<WorktreeManager> mgr) : mgr_(std::move(mgr)) {}
  Result<std::string> ResolveWorktree(const std::string& base_work_dir,
                                      const agent::WorktreeSpec& spec) override;

 private:
  std::shared_ptr<WorktreeManager> mgr_;
};

}  // namespace quarn::agentruntime::session
