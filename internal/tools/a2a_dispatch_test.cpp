// The a2a_dispatch tool over a dispatcher whose agent list changes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/tools/builtin.hpp"
#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using testing::J;

// Records what it is asked to send and answers by agent name: "down" fails, any other name
// succeeds with an echo of the message. Tests change the list by assigning to `agents` between
// calls.
class FakeDispatcher final : public A2ADispatcher {
 public:
  Result<std::string> Dispatch(const Context&, const std::string& agent,
                               const std::string& message) override {
    std::lock_guard lock(mu);
    // Recorded before the failure is decided, so a refused dispatch counts as sent too.
    sent.emplace_back(agent, message);
    if (agent == "down") return Fail("dispatch to 'down': a2a rpc: connection refused");
    return "done: " + message;
  }
  std::vector<AgentEntry> List() override {
    std::lock_guard lock(mu);
    return agents;
  }

  // Taken by both overrides; the tests read and set the fields directly between calls.
  std::mutex mu;
  std::vector<AgentEntry> agents;
  std::vector<std::pair<std::string, std::string>> sent;
};

TEST(A2ADispatch, TheSchemaNamesTheAgentsOfTheMoment) {
  auto dispatcher = std::make_shared<FakeDispatcher>();
  // One tool object serves the whole test, so the later schema can differ only because
  // Parameters() asks the dispatcher again.
  auto tool = NewA2ADispatchTool(dispatcher);
  EXPECT_EQ(tool->Name(), "a2a_dispatch");
  // Compared as raw text, which also fixes the key order. With no agents `enum` must still be an
  // empty array.
  EXPECT_EQ(tool->Parameters(),
            R"({"type":"object","properties":{"agent_name":{"type":"string","enum":[],)"
            R"("description":"Available agents:\n"},"message":{"type":"string",)"
            R"("description":"The task message to send to the agent"}},)"
            R"("required":["agent_name","message"]})");

  // The second name holds characters that the JSON writer escapes, to show that escaping does not
  // change the name.
  dispatcher->agents = {{"reviewer", "http://127.0.0.1:8093"}, {"ci<&>", "https://ci.example"}};
  auto schema = *ParseJSON(tool->Parameters());
  EXPECT_EQ(schema["properties"]["agent_name"]["enum"], *ParseJSON(R"(["reviewer","ci<&>"])"));
  EXPECT_EQ(schema["properties"]["agent_name"]["description"],
            "Available agents:\n  - reviewer (http://127.0.0.1:8093)\n"
            "  - ci<&> (https://ci.example)\n");
  EXPECT_THAT(tool->Parameters(), ::testing::HasSubstr(R"("ci\u003c\u0026\u003e")"));
}

TEST(A2ADispatch, SendsTheTaskAndReturnsTheReplyOrTheError) {
  auto dispatcher = std::make_shared<FakeDispatcher>();
  auto tool = NewA2ADispatchTool(dispatcher);
  auto result = tool->Execute(Context::Background(), J(R"({"agent_name":"x","message":"review"})"));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Text, "done: review");
  auto failed = tool->Execute(Context::Background(), J(R"({"agent_name":"down","message":"m"})"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "dispatch to 'down': a2a rpc: connection refused");

  // Absent, wrongly typed and empty values of `agent_name` share one message, as do an absent and
  // an empty `message`.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"message":"m"})", "missing required parameter: agent_name"},
      {R"({"agent_name":7,"message":"m"})", "missing required parameter: agent_name"},
      {R"({"agent_name":"","message":"m"})", "missing required parameter: agent_name"},
      {R"({"agent_name":"x"})", "missing required parameter: message"},
      {R"({"agent_name":"x","message":""})", "missing required parameter: message"}};
  for (const auto& [args, want] : bad) {
    auto r = tool->Execute(Context::Background(), J(args));
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), want);
  }
  // The two are the calls to "x" and "down" above.
  EXPECT_EQ(dispatcher->sent.size(), 2u);  // nothing sent for bad arguments
}

}  // namespace
}  // namespace quarn::tools
