// The record of one session an editor has open in this process, and the `_meta` record that
// session requests carry. Requests for one session run one after another on its lane, so the
// fields without a named lock are only touched from that lane.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::execution {
class ExecutionRuntime;
class DecisionService;
}  // namespace quarn::agentruntime::execution

namespace quarn::acp::server {

/// The running totals of cached input.
struct usageCacheTotals {
  int64_t cacheRead = 0;
  int64_t cacheWrite = 0;
  int64_t totalInput = 0;
};

/// The turn of each decision exchange (approval or question) of a session: first in, first
/// out, one at a time, so a second approval of a run waits instead of being refused while
/// the first one is asked.
class decisionTurns {
 public:
  /// Leaves the queue on destruction.
  class Turn {
   public:
    Turn() = default;
    Turn(decisionTurns* owner, uint64_t ticket) : owner_(owner), ticket_(ticket) {}
    Turn(Turn&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), ticket_(other.ticket_) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    decisionTurns* owner_ = nullptr;
    uint64_t ticket_ = 0;
  };
  /// Waits until every exchange queued before has ended; an empty turn when `ctx` ends first.
  Turn Enter(const Context& ctx);
  /// The number of exchanges queued or asking.
  size_t size();

 private:
  void leave(uint64_t ticket);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<uint64_t> queue_;  // guarded by mu_; the front one asks
  uint64_t next_ = 0;           // guarded by mu_
};

struct sessionRuntime {
  std::shared_ptr<agentruntime::session::SessionRuntime> runtime;
  std::shared_ptr<agentruntime::execution::ExecutionRuntime> execution;
  std::shared_ptr<agentruntime::execution::DecisionService> decisions;
  /// As the editor sent it for an opened session.
  std::string id;
  std::shared_ptr<quarn::session::Manager> mgr;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<tools::Registry> registry;

  std::function<void()> cancel;  // guarded by cancelMu
  std::string promptID;          // guarded by cancelMu
  std::string runID;             // guarded by cancelMu
  bool closed = false;           // guarded by cancelMu
  /// Set under the server's mu by the update stream, cleared under cancelMu by a new prompt.
  bool terminalNotified = false;
  std::mutex cancelMu;
  /// Set from a run's response to the release of its admission after the durable finish:
  /// a prompt sent on that response waits on runDone rather than finding the session busy.
  bool runFinishing = false;  // guarded by cancelMu
  std::condition_variable runDone;
  std::string messageID;           // guarded by cancelMu
  std::string thoughtMessageID;    // guarded by cancelMu
  std::string userMessageID;       // guarded by cancelMu
  int64_t streamSegment = 0;       // guarded by cancelMu
  provider::ModelPtr activeModel;  // guarded by cancelMu
  std::string activeMode;          // guarded by cancelMu
  std::string activeThinking;      // guarded by cancelMu

  /// Made on the first skill activation. Written on the session's lane (prompts and the skill
  /// hub methods); read from other threads too, so every access holds activeSkillsMu.
  std::optional<std::map<std::string, bool>> activeSkills;  // guarded by activeSkillsMu
  std::mutex activeSkillsMu;
  std::vector<std::shared_ptr<agentruntime::session::MCPClient>> mcp;
  /// The expert team's own manager; null when the server's shared one serves the session.
  std::shared_ptr<agent::AgentManager> agentMgr;

  decisionTurns exchanges;
  /// Guards the first creation of `decisions`.
  std::mutex decisionsMu;

  std::mutex usageMu;
  double cost = 0;              // guarded by usageMu
  usageCacheTotals usageCache;  // guarded by usageMu

  /// Closes the runtime (and with it its MCP clients), or the clients alone without a
  /// runtime; the record forgets its clients. The record stays registered.
  void closeResources();
};

using sessionRecord = sessionRuntime;
using sessionRecordPtr = std::shared_ptr<sessionRuntime>;

/// The `_meta` of a session request: the member under `quarn` and the one under the domain
/// key, each null when absent. The pointers are into the caller's parsed params.
struct requestMeta {
  const ordered_json* quarn = nullptr;
  const ordered_json* domain = nullptr;

  /// Untrimmed: `quarn`'s when not blank, else the domain key's (possibly blank).
  std::string parentSessionID() const;
  /// Trimmed: `quarn`'s when not blank, else the domain key's.
  std::string surface() const;
};

/// The two members of `params._meta`; wrong types are errors.
Result<requestMeta> MetaOf(const ordered_json& params);

/// The `workspace` of one meta member; none when absent. Wrong member types are errors.
struct workspaceSpec {
  std::string cwd;
  std::vector<std::string> additionalDirectories;
  bool hasAdditional = false;
};
Result<std::optional<workspaceSpec>> WorkspaceOf(const ordered_json* meta);

}  // namespace quarn::acp::server
