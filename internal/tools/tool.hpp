// The interface of every action a model can take, and what the agent loop hands to tools.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/tool_definition.hpp"
#include "internal/tools/results.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::tools {

/// The arguments of one call: the call's JSON arguments decoded into an object. Numbers may
/// arrive as integers or floating-point values; tools accept both where a number is asked.
using ToolArgs = ordered_json;

/// What one tool call returns to the model.
struct ToolResult {
  std::string Text;
  /// Extra blocks such as read or generated images.
  std::vector<provider::ContentBlock> Contents{};
  std::optional<FileDiff> Diff{};
  /// A published plan; the agent loop sends a plan-update event for it.
  std::optional<TaskPlan> Plan{};
  std::optional<InsertResult> Insert{};
};

/// One tool. Name, Description, Parameters, PromptGuidelines and PromptSnippet may run while
/// the registry's lock is held: they must be quick and never call back into the registry.
/// Execute may run on many threads at once (parallel tool calls, sub-agents).
class Tool {
 public:
  virtual ~Tool() = default;
  /// The description sent to the model in the tool definition.
  virtual std::string Description() const = 0;
  /// Runs one call. An error is the normal way to refuse bad arguments or report a failure:
  /// the agent loop turns its text into an error tool result.
  virtual Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) = 0;
  /// The unique name, the registry's key.
  virtual std::string Name() const = 0;
  /// The JSON Schema of the arguments, as raw JSON text.
  virtual std::string Parameters() const = 0;
  /// Sentences for the system prompt's guideline list; may be empty.
  virtual std::vector<std::string> PromptGuidelines() const = 0;
  /// One line for the system prompt's tool list; empty leaves the tool out of that list.
  virtual std::string PromptSnippet() const = 0;
};

/// The definition sent to models: the tool's name, description and parameters; every other
/// field (kind, format, provider, provider type, model) empty.
provider::ToolDefinition ToolDefinition(const Tool& tool);

/// Optional: asks the user a question and waits for the answer. Implemented by the agent.
class QuestionAsker {
 public:
  virtual ~QuestionAsker() = default;
  /// The user's answer, or the empty text when none came (cancelled, aborted, no front end).
  virtual std::string AskQuestion(const Context& ctx, const std::string& question,
                                  const std::vector<std::string>& options,
                                  const std::string& context) = 0;
};

/// One remote agent of the remote-agent list.
struct AgentEntry {
  std::string Name;
  std::string URL;
};

/// Optional: sends a message to a remote agent by name.
class A2ADispatcher {
 public:
  virtual ~A2ADispatcher() = default;
  virtual Result<std::string> Dispatch(const Context& ctx, const std::string& agent_name,
                                       const std::string& message) = 0;
  virtual std::vector<AgentEntry> List() = 0;
};

/// Optional: a tool that chooses the time limit of one call from its arguments. The agent
/// loop's limit is 300 seconds otherwise; an answered duration of zero or less means none.
class ExecutionTimeoutProvider {
 public:
  virtual ~ExecutionTimeoutProvider() = default;
  virtual std::optional<std::chrono::nanoseconds> ExecutionTimeout(const ToolArgs& args) const = 0;
};

/// A context that carries `asker` (not owned: it must outlive every call made under it).
Context ContextWithQuestionAsker(const Context& ctx, QuestionAsker* asker);
/// The asker the context carries, or null.
QuestionAsker* QuestionAskerFromContext(const Context& ctx);

/// A context that carries the operation id of the call's durable record; an empty id gives
/// `ctx` unchanged.
Context ContextWithOperationID(const Context& ctx, std::string_view id);
/// The operation id, only when the context carries a non-empty one.
std::optional<std::string> OperationIDFromContext(const Context& ctx);

}  // namespace quarn::tools
