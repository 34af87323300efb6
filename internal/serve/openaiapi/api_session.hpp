// One live session of the API server: its assembled resources, its capability switches and the
// bookkeeping of its one active run. Built by the session factory, held by the session pool.
//
// Locks, each guarding its own group of fields (see the field comments); the only nestings are
// approvalMu -> executionMu (attachRunAgent) and pool lock -> runMu. `mu` serialises whole
// operations on the session (a web UI run, a capability or expert change) and is never taken
// under another lock of the session.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/agentruntime/execution/projection.hpp"
#include "internal/agentruntime/session/mcp_clients.hpp"
#include "internal/util/context.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::agent {
class Agent;
class AgentManager;
}  // namespace quarn::agent
namespace quarn::agentruntime::execution {
class ExecutionRuntime;
class DecisionService;
}  // namespace quarn::agentruntime::execution
namespace quarn::agentruntime::session {
class SessionRuntime;
}
namespace quarn::session {
class Manager;
}
namespace quarn::tools {
class Registry;
}
namespace quarn::sandbox {
class Manager;
}
namespace quarn::skills {
class Manager;
}

namespace quarn::serve::openaiapi {

/// An open approval or question of a run, as the session keeps it for the runtime snapshot.
struct PendingDecisionEntry {
  std::string RunID;
  ordered_json Request;  // the request record the clients are shown
};

class APISession : public std::enable_shared_from_this<APISession> {
 public:
  // Resources; set by the factory before the session is pooled, then changed only by callers
  // that hold `mu`.
  std::shared_ptr<agentruntime::session::SessionRuntime> Runtime;
  std::string ID;
  std::string WorkDir;
  std::shared_ptr<quarn::session::Manager> Manager;
  std::shared_ptr<tools::Registry> Registry;
  std::shared_ptr<sandbox::Manager> SandboxMgr;
  std::shared_ptr<agent::AgentManager> AgentMgr;
  std::shared_ptr<skills::Manager> SkillsMgr;
  std::map<std::string, bool> ActiveSkills;
  std::string ExtraContext;
  std::string RuleContent;
  std::string Mode;
  std::string DisplayMode;
  bool DelegateMode = false;
  bool Workflows = false;
  bool WebSearch = false;
  bool Browser = false;
  bool A2AMaster = false;
  bool MultiAgent = false;
  /// Clients owned by the session itself (the runtime owns those it connected).
  std::vector<std::shared_ptr<agentruntime::session::MCPClient>> MCPClients;
  bool ForceCompact = false;
  std::shared_ptr<agentruntime::execution::DecisionService> Decisions;

  // ---- the operation lock ----
  // A semaphore, not a mutex: a web UI run takes it on the request thread and gives it back
  // on its background thread.
  void Lock() { mu_.acquire(); }
  void Unlock() { mu_.release(); }
  bool TryLock() { return mu_.try_acquire(); }

  // ---- last use ----
  void Touch();
  /// For the pool and tests that drive time.
  void TouchAt(Time t);
  Time lastUsedAt() const;

  // ---- pins and the running flag (runMu) ----
  void pin();
  void unpin();
  bool isInUse() const;
  int64_t uses() const;
  void SetRunning(bool running);
  bool IsRunning() const;

  // ---- execution ----
  /// The ownership view: from the sessions database when the session has one, else from what
  /// this process knows. An inspection failure returns a snapshot holding only the id.
  std::pair<agentruntime::execution::SessionExecutionSnapshot, Status> inspectExecution() const;
  /// The session's execution runtime, created on first use; installs (again) the terminal
  /// observer that clears the run bookkeeping.
  std::shared_ptr<agentruntime::execution::ExecutionRuntime> ensureExecution();
  std::shared_ptr<agentruntime::execution::ExecutionRuntime> executionRuntime() const;

  // ---- durable runs and the active run (approvalMu) ----
  void markDurableRun(const std::string& run_id);
  bool isDurableRun(const std::string& run_id) const;
  void clearDurableRun(const std::string& run_id);
  void beginRunBookkeeping(const std::string& run_id);
  /// Only for the active run while it is "running"; false otherwise, nothing stored.
  bool attachRunAgent(const std::string& run_id, std::shared_ptr<agent::Agent> agent,
                      CancelFunc cancel);
  void markRunTerminalizing(const std::string& run_id);
  void finishRun(const std::string& run_id);
  std::string ActiveRunID() const;
  std::string ActiveRunStatus() const;
  /// Cancels the active run's context with `cause` when a cancel is attached; false otherwise.
  bool cancelActiveRun(const Error& cause);
  /// Moves the active run to "cancelling" when it is `run_id`.
  void markRunCancelling(const std::string& run_id);

  // ---- pending decisions (approvalMu) ----
  void addPendingApproval(const std::string& id, PendingDecisionEntry entry);
  void addPendingQuestion(const std::string& id, PendingDecisionEntry entry);
  /// Drops the run's pending approvals and questions and answers them in the decision service
  /// with `value`; the number dropped.
  size_t clearPendingForRun(const std::string& run_id, const std::string& value);
  /// The requests of the active run's pending approvals and questions.
  std::pair<std::vector<ordered_json>, std::vector<ordered_json>> pendingForActiveRun() const;

 private:
  // The approval and question operations of the server work on the fields under approvalMu_.
  friend class Server;
  std::binary_semaphore mu_{1};
  mutable std::shared_mutex lastUsedMu_;
  Time lastUsed_;  // guarded by lastUsedMu_
  mutable std::shared_mutex runMu_;
  bool running_ = false;  // guarded by runMu_
  int64_t uses_ = 0;      // guarded by runMu_
  mutable std::shared_mutex executionMu_;
  std::shared_ptr<agentruntime::execution::ExecutionRuntime> execution_;  // executionMu_
  mutable std::mutex approvalMu_;
  std::set<std::string> durableRuns_;                             // guarded by approvalMu_
  std::map<std::string, PendingDecisionEntry> pendingApprovals_;  // guarded by approvalMu_
  std::map<std::string, PendingDecisionEntry> pendingQuestions_;  // guarded by approvalMu_
  std::string activeRunID_;                                       // guarded by approvalMu_
  std::string activeRunStatus_;                                   // guarded by approvalMu_
  std::shared_ptr<agent::Agent> activeRunAgent_;                  // guarded by approvalMu_
  CancelFunc runCancel_;                                          // guarded by approvalMu_
};

using APISessionPtr = std::shared_ptr<APISession>;

}  // namespace quarn::serve::openaiapi
