// The A2A master tool of a channel session, against an A2A server over loopback whose agent
// answers from a scripted provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "internal/a2a/executor.hpp"
#include "internal/a2a/server.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/serve/channels/channels_test_support.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::serve::channels {
namespace {

namespace at = agent::testing;
using ::testing::HasSubstr;

// Used both as the server's own token and in the agent list entry, so the tool's request carries
// the token the server expects.
constexpr std::string_view kRemoteToken = "remote-token-0123456789";

// The remote side: every task's agent says `answer`.
class RemoteAgentFactory final : public a2a::AgentFactory {
 public:
  RemoteAgentFactory(std::string dir, std::string answer)
      : dir_(std::move(dir)), answer_(std::move(answer)) {}
  // Each call builds a new provider whose script holds one answer, so every remote agent starts at
  // the beginning of the script and has exactly one reply to give. The first argument is ignored:
  // the answer is the same for each task.
  Result<std::shared_ptr<agent::Agent>> CreateForA2A(const std::string&,
                                                     const std::string& mode) override {
    agent::AgentLoopConfig cfg;
    cfg.Provider = std::make_shared<at::ScriptedProvider>(
        std::vector<at::Script>{at::Answer({at::Text(answer_), at::Done()})});
    cfg.Mode = mode;
    cfg.Model = std::make_shared<provider::Model>();
    cfg.Model->ID = "remote-model";
    cfg.Model->ContextWindow = 128000;
    return agent::Agent::NewWithLoopConfig(tools::NewRegistry(dir_, sandbox::NewNoneSandbox()),
                                           std::move(cfg));
  }

 private:
  std::string dir_;
  std::string answer_;
};

// Runs a real A2A server in a thread of its own for the length of one test. SetUp listens before
// it starts the thread, the tests write the agent list that points at the server, and TearDown
// stops the server before joining the thread.
class A2AMasterToolTest : public testing::ScriptedDispatcherTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "remote");
    auto factory = std::make_shared<RemoteAgentFactory>((tmp_ / "remote").string(), "LGTM");
    a2a::Config cfg = a2a::DefaultConfig();
    // Port 0 lets the system pick a free port, so parallel test runs do not collide;
    // listWithReviewer takes the chosen one from Address().
    cfg.Port = 0;
    cfg.AuthToken = std::string(kRemoteToken);
    server_ = std::make_unique<a2a::Server>(cfg, "1.0.0",
                                            std::make_shared<a2a::DefaultExecutor>(factory));
    // Listening happens here and not in the thread, so the address is known once SetUp returns. A
    // failure leaves SetUp before any thread exists.
    ASSERT_TRUE(server_->Listen());
    serving_ = std::thread([this] { EXPECT_TRUE(server_->Serve()); });
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, hence both checks. Stop comes first because the
    // join waits for Serve to return, and a thread that is still joinable when destroyed would end
    // the process.
    if (server_) {
      EXPECT_TRUE(server_->Stop(std::chrono::seconds(10)));
    }
    if (serving_.joinable()) serving_.join();
  }

  void writeAgentList(const std::string& text) {
    std::ofstream(tmp_ / "home" / "a2a-list.json") << text;
  }

  // Needs a listening server, as the entry holds its actual address.
  std::string listWithReviewer() const {
    ordered_json list = {{"agents",
                          {{{"name", "reviewer"},
                            {"url", "http://" + server_->Address()},
                            {"auth_token", std::string(kRemoteToken)}}}}};
    return WriteJSON(list);
  }

  // Gives a copy of the row, or nothing when the tool is not listed at all. A listed tool may
  // still be unavailable, so the tests check the two separately.
  std::optional<ChannelToolDefinition> a2aRow(Dispatcher& d) {
    for (auto& row : d.channelToolDefinitions("wechat")) {
      if (row.Name == "a2a_dispatch") return row;
    }
    return std::nullopt;
  }

  std::unique_ptr<a2a::Server> server_;
  std::thread serving_;
};

TEST_F(A2AMasterToolTest, ChannelAgentAsksTheRemoteAgentAndGetsItsAnswer) {
  writeAgentList(listWithReviewer());
  Config cfg = DefaultConfig();
  cfg.A2AMaster = true;
  ordered_json args = {{"agent_name", "reviewer"}, {"message", "review the patch"}};
  auto d = make(
      cfg, {at::Answer({at::Call("c1", "a2a_dispatch", WriteJSON(args)), at::Done("tool_use")}),
            at::Answer({at::Text("the reviewer approves"), at::Done()})});
  ASSERT_TRUE(d);
  auto row = a2aRow(*d);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Available) << row->UnavailableReason;

  auto s = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_NE((*s)->Registry->Get("a2a_dispatch"), nullptr);
  auto built = d->buildAgent(Context::Background(), *s,
                             d->messagingApprovalHandler(*s, nullptr, d->runtimeSnapshot()));
  ASSERT_TRUE(built.agent);
  auto events = at::Drain(built.agent->RunWithUserMessage(
      Context::Background(), provider::NewUserMessage("get a review")));
  built.finish(std::nullopt);
  auto ends = at::OfType(events, agent::EventType::kToolExecutionEnd);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].ToolError) << ends[0].ToolError->message();
  EXPECT_THAT(ends[0].ToolResult, HasSubstr("LGTM"));
}

// Without the switch the tool is listed as unavailable and missing from the session's registry;
// with the switch on, a list that does not parse makes it unavailable too.
TEST_F(A2AMasterToolTest, AvailabilityAndBuildFollowTheSwitchAndTheList) {
  {
    SCOPED_TRACE("switch off");
    writeAgentList(listWithReviewer());
    auto d = make(DefaultConfig());
    ASSERT_TRUE(d);
    auto row = a2aRow(*d);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->Available);
    EXPECT_EQ(row->UnavailableReason, "A2A master is disabled");
    auto s = d->resolveSession("wechat", "wx-off");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Registry->Get("a2a_dispatch"), nullptr);
  }
  {
    SCOPED_TRACE("list unreadable");
    writeAgentList("{not json");
    Config cfg = DefaultConfig();
    cfg.A2AMaster = true;
    auto d = make(cfg);
    ASSERT_TRUE(d);
    auto row = a2aRow(*d);
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->Available);
    // Only the start is compared, since the rest is the JSON parser's own message.
    EXPECT_THAT(row->UnavailableReason,
                ::testing::StartsWith("A2A agent list is unavailable: parse a2a-list.json: "));
  }
}

}  // namespace
}  // namespace quarn::serve::channels
