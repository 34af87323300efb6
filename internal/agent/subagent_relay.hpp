// What the sub-agent tools share: the child's run context, the relay of a child's events
// into its parent's run, the mapping of a child run's end to its status, and small texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.hpp"
#include "internal/agent/event.hpp"
#include "internal/agent/factory.hpp"
#include "internal/agent/manager.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::agent {

/// The identity stamped on a team member's forwarded events.
struct MemberIdentity {
  std::string MemberID;
  std::string ExpertID;
  std::string MemberDisplayName;
  std::string MemberEmoji;
  std::string MemberRole;
};

/// Delivers `ev` into the parent's run: through the run's event sink when `ctx` carries one
/// (refused once that run has ended), else on `parent` until it is taken or `ctx` ends. A
/// closed queue drops the event. True when delivered.
bool sendParentEvent(const Context& ctx, const EventChannel& parent, Event ev);

/// Forwards a child's text, tool, status and terminal events (types 7, 8, 10, 11, 13, 14, 20,
/// 21, 22, 29) into the parent's run with the child's id (and the member's identity); every
/// other type is not delivered.
bool ForwardChildAgentEvent(const Context& ctx, const EventChannel& parent,
                            const AgentID& child_id, const sdk::Event& ev,
                            const std::optional<MemberIdentity>& identity);

/// Raises a child's question in the parent's run and queues it in the lead's mailbox.
void forwardMemberQuestion(const Context& ctx, AgentManager* manager, const EventChannel& parent,
                           const AgentID& child_id, const std::optional<MemberIdentity>& identity,
                           const sdk::Event& ev);

/// A child's run error as the parent reads it: its time limit or its cancellation become a
/// message naming the child; other errors stay as they are.
std::optional<Error> normalizeSubAgentRunError(const AgentID& child_id, const Context& child_ctx,
                                               const std::optional<Error>& err);

/// The text a delegated or spawned child receives: the trimmed task and the report format.
std::string buildSubAgentTask(const std::string& task);

/// The text of the agent's last assistant message (its content, else its text blocks).
std::string lastAssistantResponse(const sdk::Agent& agent);

/// Posts at most one completion notice of a spawned child to the lead's mailbox.
class memberNotifier {
 public:
  memberNotifier(std::shared_ptr<TeamMailbox> mailbox, std::string member_id,
                 std::string display_name);
  void notify(const std::string& status, const std::string& payload);

 private:
  std::shared_ptr<TeamMailbox> mailbox_;
  std::string memberID_;
  std::string displayName_;
  bool sent_ = false;
};

/// The error's text, else the agent's last answer.
std::string memberTerminalPayload(const std::optional<Error>& err, const sdk::Agent& agent);

/// The `worktree` argument: true or a yes-word asks for a new worktree, another text names
/// one; absent, false, "off", "none", "false" and other types ask for none.
std::optional<WorktreeSpec> parseWorktreeRequest(const ordered_json* value);

/// The run context of a child: the calling agent's run context from `call_ctx` when there
/// is one (else `fallback`), with the sub-agent time limit added.
std::pair<Context, CancelFunc> childRunContext(const Context& call_ctx, const Context& fallback);

/// Which tool consumes the child's events (their mappings differ).
enum class ChildLoopVariant { kDelegate, kSpawn, kSend };

struct ChildLoopInput {
  ChildLoopVariant Variant = ChildLoopVariant::kDelegate;
  /// Held weakly: a manager that is gone records nothing.
  std::weak_ptr<AgentManager> Manager;
  std::shared_ptr<sdk::Agent> Child;
  AgentID ChildID;
  Context ChildCtx;
  sdk::EventQueue Events;
  EventChannel Parent;
  std::optional<MemberIdentity> Identity;
  /// Spawned children only.
  memberNotifier* Notifier = nullptr;
};

struct ChildLoopResult {
  std::optional<Error> RunError;
  bool Canceled = false;
  int64_t ToolCalls = 0;
  std::map<std::string, int64_t> ToolBreakdown;
};

/// Reads the child's events until the queue closes, relaying them to the parent and setting
/// the child's state in the manager.
ChildLoopResult runChildEventLoop(const ChildLoopInput& in);

/// Tool results of the sub-agent tools: compact JSON with sorted keys and <, >, & escaped.
std::string encodeSubAgentResult(const ordered_json& object);
/// "1h0m0s", "2m3.5s", "850ms", "0s", after rounding to the millisecond.
std::string compactDuration(std::chrono::nanoseconds d);

}  // namespace quarn::agent
