// Rotation of a chat's session while another process runs on it: that process holds the
// session's run lease, which a rotation may wait for (forced) but never take from it.
#include <gtest/gtest.h>

#include <future>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/serve/channels/channels_test_support.hpp"
#include "internal/session/bindings.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::serve::channels {
namespace {

// The child: takes the session's run lease, says so and holds it until its stdin closes.
const bool kRunLeaseHolderRole = testsupport::RegisterChildRole(
    "channel-run-lease-holder", [](const std::vector<std::string>& args) {
      auto guard = agentruntime::execution::AcquireExecutionAdmission(Context::Background(),
                                                                      args.at(0), args.at(1));
      if (!guard) {
        testsupport::ChildSay("lease refused: " + guard.error().message());
        return 1;
      }
      testsupport::ChildSay("holding");
      testsupport::ChildWaitForStdinEnd();
      (*guard)->Release();
      return 0;
    });

class RotateAcrossProcessesTest : public testing::ScriptedDispatcherTest {
 protected:
  std::string boundSession() {
    auto binding = quarn::session::FindBinding(sessionDir(), "wechat", "wx1");
    EXPECT_TRUE(binding && binding->has_value());
    return binding && binding->has_value() ? (*binding)->SessionID : "";
  }
};

TEST_F(RotateAcrossProcessesTest, BusyUntilTheOtherProcessLetsGoThenMovedWhenForced) {
  auto d = make(DefaultConfig());
  ASSERT_TRUE(d);
  auto s = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(s) << s.error().message();
  const std::string original = boundSession();
  ASSERT_EQ(original, (*s)->SessionID);

  auto child = testsupport::SelfChild::Start("channel-run-lease-holder", {sessionDir(), original});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->WaitForLine("holding", std::chrono::seconds(30))) << (*child)->Output();

  Status busy = d->RotateSession("wechat", "wx1", false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsError(busy.error(), ErrChannelSessionBusy)) << busy.error().message();
  EXPECT_EQ(boundSession(), original);
  EXPECT_EQ(d->cachedSession(SessionKey("wechat", "wx1")), *s) << "a refused rotation keeps it";

  // Forced: this process cannot stop the other's run, so it waits for its lease.
  auto forced =
      std::async(std::launch::async, [&] { return d->RotateSession("wechat", "wx1", true); });
  EXPECT_EQ(forced.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the rotation must wait while the other process holds the lease";
  (*child)->CloseStdin();
  Status moved = forced.get();
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*(*child)->Wait(), 0) << (*child)->Output();
  const std::string rotated = boundSession();
  EXPECT_FALSE(rotated.empty());
  EXPECT_NE(rotated, original);
  EXPECT_EQ(d->cachedSession(SessionKey("wechat", "wx1")), nullptr)
      << "the old session leaves the cache; the next message builds the new one";
}

// The same through the chat: /new is busy while the other process runs, /new force waits.
TEST_F(RotateAcrossProcessesTest, NewCommandIsBusyThenForcedOnceTheOtherProcessLetsGo) {
  auto d = make(DefaultConfig());
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->resolveSession("wechat", "wx1"));
  const std::string original = boundSession();
  auto command = [&](const std::string& text) {
    auto [reply, err] = d->handleCommand("wechat", "wx1", "wx1", "", "", text);
    EXPECT_FALSE(err);
    return reply;
  };

  auto child = testsupport::SelfChild::Start("channel-run-lease-holder", {sessionDir(), original});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->WaitForLine("holding", std::chrono::seconds(30))) << (*child)->Output();

  EXPECT_EQ(command("/new"),
            "⏳ 上一个任务仍在执行。可先发送 /stop，或使用 /new force 强制创建新会话。");
  EXPECT_EQ(boundSession(), original);
  auto forced = std::async(std::launch::async, [&] { return command("/new force"); });
  EXPECT_EQ(forced.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout)
      << "the forced command waits while the other process holds the lease";
  (*child)->CloseStdin();
  EXPECT_EQ(forced.get(), "✅ New session created.");
  EXPECT_EQ(*(*child)->Wait(), 0) << (*child)->Output();
  EXPECT_NE(boundSession(), original);
}

}  // namespace
}  // namespace quarn::serve::channels
