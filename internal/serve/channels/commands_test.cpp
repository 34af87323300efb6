/*
 * Sends chat commands to a dispatcher with a scripted provider and compares the replies, mostly
 * word for word. Most commands go straight to handleCommand, while ordinary messages and one
 * "/help" pass through the fake platform's intake. The cases follow a conversation from nothing
 * cached, through a finished or blocked run, to a session that is only bound. Rotation is tested
 * both against a real run and with handlers that fail on purpose.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/serve/channels/channel_test_fixture.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::channels {
namespace {

namespace at = agent::testing;
using channeltest::ChannelRunFixture;
using channeltest::ScriptGate;

// Spelled out again instead of calling channelHelpText(), so an unintended change of the text
// fails the test.
const std::string kHelp =
    "可用聊天命令：\n"
    "/new [force]            - 创建新的会话（force 强制中断正在执行的任务）\n"
    "/clear [force]          - 清空当前会话并创建新会话\n"
    "/stop                   - 停止当前正在执行的任务\n"
    "/status                 - 查看当前会话状态\n"
    "/sessions               - 查看当前活跃会话\n"
    "/mode [plan|agent|yolo|os] - 查看或切换会话模式\n"
    "/compact                - 压缩当前会话上下文\n"
    "/help                   - 显示此帮助\n"
    "/more                   - 继续接收微信未发送完的消息";

class ChannelCommandsTest : public ChannelRunFixture {
 protected:
  std::string command(const std::string& text, const std::string& platform = "wechat",
                      const std::string& user = "wx-a") {
    // Here `err` is an optional error, so empty means success. The user id also serves as the chat
    // id.
    auto [reply, err] = d_->handleCommand(platform, user, user, "", "", text);
    EXPECT_FALSE(err);
    return reply;
  }
};

// The order of the steps is part of the test: replies before any message, then after one run, then
// after the session has left the cache. One scripted answer is enough because only "hello" reaches
// the provider.
TEST_F(ChannelCommandsTest, RepliesOfEachCommand) {
  make({at::Answer({at::Text("hi"), at::Done()})});
  struct Row {
    const char* text;
    const char* platform;
    std::string want;
  };
  // Before any message: nothing cached, nothing bound.
  std::vector<Row> before = {
      {"/help", "wechat", kHelp},
      {"/", "wechat", "Unknown command: /\n" + kHelp},
      {"/FOO bar", "wechat", "Unknown command: /foo\n" + kHelp},
      {"/more", "feishu", "Unknown command: /more\n" + kHelp},
      {"/stop", "wechat", "No active session."},
      {"/STATUS", "wechat", "No active session."},
      {"/sessions", "wechat", "No active sessions."},
      {"/mode", "wechat", "No active session."},
      {"/mode turbo", "wechat", "Invalid mode. Use: plan, agent, yolo, os"},
      {"   ", "wechat", ""},
  };
  for (const auto& row : before) EXPECT_EQ(command(row.text, row.platform), row.want) << row.text;

  // A help command through intake takes no lease and runs nothing.
  auto helped = platform_.deliver(message("/help", "m-0"));
  ASSERT_TRUE(helped.response);
  EXPECT_EQ(helped.response->Text, kHelp);
  EXPECT_TRUE(provider_->calls().empty());
  // Help must not create a session as a side effect.
  EXPECT_EQ(d_->GetSession(SessionKey("wechat", "wx-a")), nullptr);

  ASSERT_TRUE(platform_.deliver(message("hello", "m-1")).response);
  const std::string id = sessionIDOf();
  ASSERT_FALSE(id.empty());
  // The message "hello" and its answer "hi" make the 2 messages expected below. "/mode PLAN" comes
  // before "/status", which still shows yolo because the platform overrides the request.
  std::vector<Row> after = {
      {"/mode", "wechat", "Current mode: yolo"},
      {"/mode PLAN", "wechat", "Channel sessions always run in yolo mode."},
      {"/mode yolo", "wechat", "✅ Mode set to yolo."},
      {"/stop", "wechat", "No active run to stop."},
      {"/sessions", "wechat", "Active sessions (1):\n  • " + id + " (2 msgs, " + workDir() + ")\n"},
      {"/status", "wechat",
       "Session: " + id + "\nMode: yolo\nMessages: 2\nWorkDir: " + workDir() + "\nRun: idle"},
  };
  for (const auto& row : after) EXPECT_EQ(command(row.text, row.platform), row.want) << row.text;

  // Bound but no longer cached: the binding names the session, the rest is empty.
  d_->RemoveSession(SessionKey("wechat", "wx-a"));
  EXPECT_EQ(command("/status"), "Session: " + id + "\nMode: \nMessages: 0\nWorkDir: \nRun: idle");
}

// On "cli" the requested mode is stored as it is, where WeChat would turn it into yolo. The first
// command also shows that setting a mode works with no message sent before.
TEST_F(ChannelCommandsTest, ModeOfAnotherPlatformIsKept) {
  make({});
  EXPECT_EQ(command("/mode plan", "cli", "u1"), "✅ Mode set to plan.");
  EXPECT_EQ(command("/mode", "cli", "u1"), "Current mode: plan");
}

TEST_F(ChannelCommandsTest, NewWhileARunHoldsTheSessionIsBusyUnlessForced) {
  auto gate = std::make_shared<ScriptGate>();
  // The first script blocks inside the provider and so keeps the run, and with it the session,
  // busy; the second one answers the message sent after the rotation.
  make({[gate](const Context& ctx, Channel<provider::StreamEvent>& out) {
          gate->entered();
          gate->wait(ctx);
          (void)out;
        },
        at::Answer({at::Text("fresh"), at::Done()})});
  channeltest::FakeChatPlatform::Delivery running;
  std::thread run([&] { running = platform_.deliver(message("wait", "m-1")); });
  // Waiting until the provider has been entered makes sure the run holds the session; without it
  // "/new" could arrive first and succeed.
  ASSERT_TRUE(gate->waitEntered());
  const std::string old_id = sessionIDOf();

  EXPECT_EQ(command("/new"),
            "⏳ 上一个任务仍在执行。可先发送 /stop，或使用 /new force 强制创建新会话。");
  EXPECT_EQ(command("/CLEAR"),
            "⏳ 上一个任务仍在执行。可先发送 /stop，或使用 /clear force 强制清空。");
  // Forcing ends the blocked run, which lets the thread be joined. `running` is read only after
  // the join, since the other thread writes it.
  EXPECT_EQ(command("/new FORCE"), "✅ New session created.");
  run.join();
  ASSERT_FALSE(running.response) << "the stopped run fails";

  auto next = platform_.deliver(message("again", "m-2"));
  ASSERT_TRUE(next.response) << next.response.error().message();
  EXPECT_EQ(next.response->Text, "fresh");
  // A different id proves that the next message went to a new session and not to the old one.
  EXPECT_NE(sessionIDOf(), old_id);
}

TEST_F(ChannelCommandsTest, RotationFailureShowsItsFailureMessage) {
  make({});
  d_->SetRotateHandler(
      [](const std::string&, const std::string&, bool) -> Status { return Fail("disk on fire"); });
  std::string reply = command("/new");
  EXPECT_TRUE(reply.starts_with("❌ Failed to create new session: ")) << reply;
  // The longer reply shows that some failure text follows the prefix, without fixing its wording.
  EXPECT_GT(reply.size(), std::string("❌ Failed to create new session: ").size());
  d_->SetRotateHandler([](const std::string&, const std::string&, bool) -> Status {
    // The busy error is wrapped on purpose: the command must still recognize it and give the busy
    // reply.
    return Fail(Wrap(Error(ErrChannelSessionBusy), "rotate"));
  });
  EXPECT_EQ(command("/clear"),
            "⏳ 上一个任务仍在执行。可先发送 /stop，或使用 /clear force 强制清空。");
}

}  // namespace
}  // namespace quarn::serve::channels
