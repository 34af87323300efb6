// The agent manager: the agents of one session runtime, their parent/child links, status
// records, cancel functions, listeners, the team context and the worktree provider.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "internal/agent/factory.hpp"
#include "internal/agent/mailbox.hpp"
#include "internal/agent/owned_threads.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {

/// A managed agent's state. "ready" and "running" are active; the rest are terminal.
inline constexpr std::string_view kAgentReady = "ready";
inline constexpr std::string_view kAgentRunning = "running";
inline constexpr std::string_view kAgentDone = "done";
inline constexpr std::string_view kAgentIncomplete = "incomplete";
inline constexpr std::string_view kAgentError = "error";
inline constexpr std::string_view kAgentCanceled = "canceled";

bool IsTerminalAgentState(std::string_view state);

/// The status record of one agent; a plain value copied on every read.
struct ManagedAgentStatus {
  AgentID ID;
  AgentID ParentID;
  std::string MemberID;
  std::string ExpertID;
  std::string MemberDisplayName;
  std::string MemberEmoji;
  std::string MemberRole;
  std::string State;
  std::string Result;
  std::string Error;
  Time StartedAt;
  Time UpdatedAt;
};

/// Gives children isolated git worktrees. Called without the manager's lock, from the
/// thread that creates the child; may take minutes.
class WorktreeProvider {
 public:
  virtual ~WorktreeProvider() = default;
  /// The worktree's path for `base_work_dir` and `spec`, or why there is none.
  virtual Result<std::string> ResolveWorktree(const std::string& base_work_dir,
                                              const WorktreeSpec& spec) = 0;
};

/// Told of every record that becomes terminal, on the thread that made it so, without the
/// manager's lock (it may call the manager).
using AgentStatusListener = std::function<void(const ManagedAgentStatus&)>;

/// The limits of created children.
struct SubAgentPolicy {
  int64_t MaxChildren = 5;
  std::vector<std::string> AllowedModes{"plan", "agent", "yolo", "os"};
  std::chrono::nanoseconds Timeout = std::chrono::minutes(30);

  /// An empty parent passes; otherwise "maximum %d sub-agents allowed" and "mode %q is not
  /// allowed for sub-agents; allowed: %v".
  quarn::Status Validate(const AgentID& parent_id, const std::string& mode,
                         int64_t children) const;
};

SubAgentPolicy DefaultSubAgentPolicy();

/// The modes a child may run in under a parent of mode `capability` (an empty capability
/// counts as "yolo"): a child never gets fewer checks than its parent.
std::vector<std::string> ModesAllowedUnder(std::string_view capability);
bool ModeAllowedUnder(std::string_view capability, std::string_view mode);

/// One per session runtime, owned by it through a shared_ptr. One readers-writer lock guards
/// the maps; every member is safe from any thread. Cancel functions and aborts run under
/// the write lock and must return promptly without calling back; listeners run after the
/// lock is released. The child run threads the sub-agent tools start belong to the manager
/// and are joined when it goes, after every live agent has been aborted.
class AgentManager : public std::enable_shared_from_this<AgentManager> {
 public:
  /// A manager over `factory` (which may be null: Create then fails), which gets its
  /// back-reference to the manager.
  static std::shared_ptr<AgentManager> New(std::shared_ptr<AgentFactory> factory);
  ~AgentManager();
  AgentManager(const AgentManager&) = delete;
  AgentManager& operator=(const AgentManager&) = delete;

  // Configuration.
  /// Installs the team context; a non-null mailbox gets HasRunningChildren as its
  /// running-children predicate, and the factory gets the mailbox (also a null one).
  void SetMemberContext(std::shared_ptr<MemberDefRegistry> members,
                        std::shared_ptr<TeamMailbox> mailbox, std::string expert_id);
  void SetWorktreeProvider(std::shared_ptr<WorktreeProvider> provider);
  void SetWorktreePerChild(bool on);
  /// Lead agents built afterwards wait for running members before their run ends.
  void SetMemberWaitEnabled(bool on);
  /// Later children see the changes; built agents keep theirs. Null arguments keep what the
  /// factory has (the provider name is always replaced); new settings also bring their
  /// compaction settings.
  void UpdateRuntimeConfig(std::shared_ptr<provider::Provider> provider, std::string provider_name,
                           provider::ModelPtr model,
                           std::shared_ptr<const config::Settings> settings,
                           std::shared_ptr<config::AllowConfig> allow);
  void AddStatusListener(AgentStatusListener listener);

  // Agents.
  /// Adds an agent built elsewhere (a front end's lead) with a fresh "ready" record; no
  /// nesting, mode or count check.
  void Register(std::shared_ptr<sdk::Agent> agent);
  /// Builds and adds an agent. For a child: the parent must be live and top-level, the mode
  /// (inherited from the parent when empty) must be one the policy allows and one the
  /// parent's own mode allows, and the parent may have at most five children. A worktree,
  /// when wanted, is resolved first (without the lock). A failed Create changes no map.
  Result<std::shared_ptr<sdk::Agent>> Create(AgentOptions options);
  /// The cancel function of the agent's current run; an empty one removes the entry.
  void SetCancel(const AgentID& id, CancelFunc cancel);

  /// State changes. A terminal state is final for the run it ends: a later different state
  /// is ignored, the same one refreshes the texts. MarkRunning starts a new run and so
  /// leaves a terminal state (the record shows the follow-up run). Records of destroyed
  /// agents are not written again.
  void MarkRunning(const AgentID& id);
  void MarkDone(const AgentID& id, const std::string& result);
  void MarkIncomplete(const AgentID& id, const std::optional<Error>& err);
  void MarkError(const AgentID& id, const std::optional<Error>& err);
  void MarkCanceled(const AgentID& id, const std::optional<Error>& err);
  void updateStatus(const AgentID& id, std::string_view state, const std::string& result,
                    const std::string& error_text);

  /// Queues a member's question in the lead's mailbox; nothing without a mailbox.
  void NotifyMemberQuestion(const std::string& member_id, const std::string& display_name,
                            const std::string& question_id, const std::string& question,
                            const std::vector<std::string>& options);

  /// Removes the agent and, first, its children: cancel functions called, agents aborted,
  /// every entry dropped; no listener is told. Error: "agent %s not found".
  quarn::Status Destroy(const AgentID& id);
  /// The child stops counting towards its parent's children (and is no longer reached by the
  /// parent's Finish or Destroy) but keeps reporting its parent.
  void DetachChild(const AgentID& id);
  /// The end of a lead's run: its record and entries go; with an error its active children
  /// become "error" (listeners told), are aborted and leave the live agents, their records
  /// staying queryable.
  void Finish(const AgentID& id, const std::optional<Error>& err);

  // Queries (copies).
  std::pair<std::shared_ptr<sdk::Agent>, bool> Get(const AgentID& id) const;
  std::pair<ManagedAgentStatus, bool> Status(const AgentID& id) const;
  /// Sorted by StartedAt, ties by id in byte order.
  std::vector<ManagedAgentStatus> Statuses() const;
  /// The live agents' ids, sorted like Statuses.
  std::vector<AgentID> List() const;
  std::vector<AgentID> Children(const AgentID& id) const;
  std::pair<AgentID, bool> Parent(const AgentID& id) const;
  /// The parent an agent was created or registered under, also after its parent entry is
  /// gone (force-finished children keep it in their record); empty when none.
  AgentID OwnerOf(const AgentID& id) const;
  size_t Count() const;
  /// Some live agent is "ready", "running" or has no record.
  bool HasRunning() const;
  /// Some agent with a parent entry is "ready" or "running".
  bool HasRunningChildren() const;

  std::shared_ptr<MemberDefRegistry> Members() const;
  std::shared_ptr<TeamMailbox> Mailbox() const;
  std::string ExpertID() const;

  // Child runs. A child runs one run at a time; a message sent while it runs waits in the
  // child's queue, reaches the run between turns, and otherwise starts the next run.
  /// Marks a child run as started. False when one is already in progress: then `message`
  /// (when not empty) is queued instead.
  bool beginChildRun(const AgentID& id, const std::string& message);
  /// Called when a child's run has ended: the messages queued meanwhile (the run stays
  /// open, to be run again with them), or nothing (the child is idle again).
  std::optional<std::vector<std::string>> endChildRun(const AgentID& id);
  /// Takes the messages queued for a child's run in progress (its steering source).
  std::vector<provider::Message> takeChildSteering(const AgentID& id);
  /// Runs `body` on a thread the manager owns.
  void startChildThread(std::function<void(std::stop_token)> body);

 private:
  explicit AgentManager(std::shared_ptr<AgentFactory> factory);

  struct ChildRun {
    bool active = false;
    std::deque<std::string> queued;
  };

  ManagedAgentStatus freshRecord(const AgentID& id, const AgentID& parent) const;
  void removeFromParentLocked(const AgentID& id);
  void destroyLocked(const AgentID& id);
  void finishChildLocked(const AgentID& id, const std::optional<Error>& err,
                         std::vector<ManagedAgentStatus>& collected);
  void fireTerminalStatuses(const std::vector<ManagedAgentStatus>& records);
  /// The configured mode of a loop agent; nothing for other agents.
  static std::optional<std::string> configuredMode(const sdk::Agent& agent);

  mutable std::shared_mutex mu_;
  std::map<AgentID, std::shared_ptr<sdk::Agent>> agents_;  // guarded by mu_
  std::map<AgentID, AgentID> parentOf_;                    // guarded by mu_
  std::map<AgentID, std::vector<AgentID>> children_;       // guarded by mu_
  std::map<AgentID, ManagedAgentStatus> statuses_;         // guarded by mu_
  std::map<AgentID, CancelFunc> cancels_;                  // guarded by mu_
  std::vector<AgentStatusListener> listeners_;             // guarded by mu_
  std::shared_ptr<AgentFactory> factory_;                  // guarded by mu_
  std::atomic<int64_t> counter_{0};
  std::shared_ptr<MemberDefRegistry> members_;          // guarded by mu_
  std::shared_ptr<TeamMailbox> mailbox_;                // guarded by mu_
  std::string expertID_;                                // guarded by mu_
  std::shared_ptr<WorktreeProvider> worktreeProvider_;  // guarded by mu_
  bool worktreePerChild_ = false;                       // guarded by mu_
  std::map<AgentID, ChildRun> runs_;                    // guarded by mu_
  std::set<AgentID> destroyed_;                         // guarded by mu_
  OwnedThreads threads_;  // last: joined before the maps go
};

/// The session runtime's manager (Part of its assembly): the factory, the member registry
/// from the bound team's definitions, the mailbox and expert id, member waiting for a team
/// expert, the worktree provider and the per-child switch.
struct AgentManagerOptions {
  std::shared_ptr<AgentFactory> Factory;
  std::vector<MemberDef> Members;
  std::shared_ptr<TeamMailbox> Mailbox;
  std::string ExpertID;
  bool TeamExpert = false;
  std::shared_ptr<WorktreeProvider> Worktrees;
  bool WorktreePerChild = false;
};
std::shared_ptr<AgentManager> NewAgentManager(AgentManagerOptions options);

}  // namespace quarn::agent
