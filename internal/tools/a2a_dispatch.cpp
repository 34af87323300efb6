// The a2a_dispatch tool: a task handed to a remote agent through the A2A dispatcher, whose
// reply is the tool's result. The schema names the agents configured at this moment.
#include "internal/tools/args.hpp"
#include "internal/tools/builtin.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tools {
namespace {

// The dispatcher may be null. The tool then still describes itself, with an empty agent list, and
// refuses only when it is run.
class A2ADispatchTool final : public Tool {
 public:
  explicit A2ADispatchTool(std::shared_ptr<A2ADispatcher> dispatcher)
      : dispatcher_(std::move(dispatcher)) {}

  std::string Description() const override {
    return "Send a task to a registered remote A2A agent. The agent will execute the task and "
           "return the result.";
  }
  std::string Name() const override { return "a2a_dispatch"; }
  std::string PromptSnippet() const override { return "Dispatch tasks to remote A2A agents"; }
  std::vector<std::string> PromptGuidelines() const override {
    return {"Use a2a_dispatch to delegate tasks to specialized remote agents.",
            "Each agent has specific capabilities described in its Agent Card.",
            "Long-running tasks may take up to 5 minutes to complete."};
  }

  // Built on every call, so a changed agent list shows in the next request's definitions.
  std::string Parameters() const override {
    ordered_json names = ordered_json::array();
    std::string listing = "Available agents:\n";
    // Without a dispatcher the loop runs over an empty list, so the schema stays well formed: an
    // empty `enum` and a description holding just the heading.
    for (const AgentEntry& agent : dispatcher_ ? dispatcher_->List() : std::vector<AgentEntry>{}) {
      names.push_back(agent.Name);
      listing += Sprintf("  - %s (%s)\n", agent.Name, agent.URL);
    }
    ordered_json schema = {
        {"type", "object"},
        {"properties",
         {{"agent_name", {{"type", "string"}, {"enum", names}, {"description", listing}}},
          {"message",
           {{"type", "string"}, {"description", "The task message to send to the agent"}}}}},
        {"required", ordered_json::array({"agent_name", "message"})}};
    return WriteJSON(schema);
  }

  // StringArg gives nothing for an absent or non-string value, so a missing name, the number 7 and
  // "" all end in the same message. The name is not compared with List(); judging an unknown agent
  // is left to Dispatch.
  Result<ToolResult> Execute(const Context& ctx, const ToolArgs& args) override {
    auto agent = StringArg(args, "agent_name");
    if (!agent || agent->empty()) return Fail("missing required parameter: agent_name");
    auto message = StringArg(args, "message");
    if (!message || message->empty()) return Fail("missing required parameter: message");
    // Tested after the arguments, so a malformed call is told about its argument even when no
    // dispatcher is set.
    if (!dispatcher_) return Fail("a2a dispatcher is not configured");
    ToolResult result;
    // A dispatch error leaves the function here with its message unchanged; the reply becomes the
    // text as it is.
    result.Text = QUARN_TRY(dispatcher_->Dispatch(ctx, *agent, *message));
    return result;
  }

 private:
  const std::shared_ptr<A2ADispatcher> dispatcher_;
};

}  // namespace

// The class is local to this source, so callers get the tool only through this function and the
// Tool interface.
std::shared_ptr<Tool> NewA2ADispatchTool(std::shared_ptr<A2ADispatcher> dispatcher) {
  return std::make_shared<A2ADispatchTool>(std::move(dispatcher));
}

}  // namespace quarn::tools
