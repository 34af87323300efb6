// An agent as the embedding API hands it out: one conversation with a provider, run by runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/event.hpp"
#include "agent/types.hpp"

namespace quarn::sdk {

/// Decides a tool call's approval without asking (approval id, tool name, arguments) and
/// returns whether the call may run. Called on the agent's threads, several at once when tool
/// calls run in parallel.
using ApprovalHandler =
    std::function<bool(const std::string& approval_id, const std::string& tool_name,
                       const ToolArgs& args)>;

/// An agent. Run and RunWithMessages start one run each and return its event queue at once;
/// start the next run only after the queue of the previous one is closed. The other members
/// may be called from any thread at any time. Owned through a shared_ptr; dropping the last
/// reference stops a run still in progress.
class Agent {
 public:
  virtual ~Agent() = default;
  /// Stops the run in progress (and every later one); returns at once.
  virtual void Abort() = 0;
  /// The system prompt and the conversation; nothing before the agent has a context.
  virtual std::optional<AgentContext> GetContext() const = 0;
  /// How full the context window is; nothing without a model that names its window.
  virtual std::optional<ContextUsage> GetContextUsage() const = 0;
  /// A copy of the history.
  virtual std::vector<Message> GetMessages() const = 0;
  /// Answers the approval request of that id; an id that is not waiting is ignored.
  virtual void HandleApprovalResponse(const std::string& approval_id, bool approved) = 0;
  virtual AgentID ID() const = 0;
  /// The parent agent of a sub-agent; empty for a top-level agent.
  virtual AgentID ParentID() const = 0;
  /// Appends to the history.
  virtual void LoadHistoryMessages(const std::vector<Message>& messages) = 0;
  /// A run with a user message of `text`.
  virtual EventQueue Run(const Context& ctx, const std::string& text) = 0;
  /// A run over `messages`, which replace the history.
  virtual EventQueue RunWithMessages(const Context& ctx, const std::vector<Message>& messages) = 0;
  /// Replaces the system prompt and the conversation (the tools stay the agent's own).
  virtual void SetContext(const AgentContext& context) = 0;
  /// Replaces the history.
  virtual void SetMessages(const std::vector<Message>& messages) = 0;
};

/// An agent that also takes answers to the questions it asks in question events. Agents the
/// system builds are QuestionHandlers; test for it with dynamic_cast.
class QuestionHandler : public Agent {
 public:
  /// Answers the question of that id; an id that is not waiting is ignored.
  virtual void HandleQuestionResponse(const std::string& question_id,
                                      const std::string& answer) = 0;
};

}  // namespace quarn::sdk
