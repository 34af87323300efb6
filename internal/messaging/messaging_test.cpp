/*
 * Checks the progress buffer and the lookup of optional capabilities without a real platform. Send
 * functions that fill a vector or count lines show what would reach the chat, and in which order.
 * Two stub platforms, one with extra interfaces and one without, go through the lookup helpers.
 */
#include "internal/messaging/messaging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace quarn::messaging {
namespace {

TEST(ProgressBufferTest, SendsBatchesOfSevenAndFlushesTheRest) {
  std::vector<std::string> sent;
  auto buffer = NewProgressBuffer([&](const std::string& text) { sent.push_back(text); });
  // Eight lines against a batch size of seven: the seventh Add sends, the eighth stays pending
  // until Flush.
  for (int i = 1; i <= 8; ++i) buffer->Add("line " + std::to_string(i));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7");
  buffer->Flush();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "line 8");
  buffer->Flush();  // nothing pending
  EXPECT_EQ(sent.size(), 2u);
  // Total counts lines added, so sending and clearing the batches does not lower it.
  EXPECT_EQ(buffer->Total(), 8);
}

TEST(ProgressBufferTest, WithoutSenderLinesStayPending) {
  ProgressBuffer buffer(7, 3, nullptr);
  // Nine lines pass the limit of seven, so both Add and Flush meet the missing sender; counting
  // must go on.
  for (int i = 0; i < 9; ++i) buffer.Add("x");
  buffer.Flush();
  EXPECT_EQ(buffer.Total(), 9);
}

TEST(ProgressBufferTest, ConcurrentAddsLoseNoLine) {
  std::mutex mu;
  size_t lines = 0;
  auto buffer = NewProgressBuffer([&](const std::string& text) {
    std::lock_guard lock(mu);
    // Lines are joined by newlines with none at the end, so a batch of seven holds six of them;
    // hence the plus one.
    lines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) buffer->Add("p");
    });
  }
  for (auto& th : threads) th.join();
  // 400 lines make 57 batches of seven, 399 lines in all; this sends the last one.
  buffer->Flush();
  EXPECT_EQ(lines, 400u);
}

// The function a message hands to its run keeps the buffer: called after the adapter let go
// of it (a background run's answer), it still sends, at once once the buffer is finished.
TEST(ProgressBufferTest, FinishedBufferSendsEachLaterLineAtOnceThroughTheKeptFunction) {
  std::vector<std::string> sent;
  auto buffer = NewProgressBuffer([&](const std::string& text) { sent.push_back(text); });
  auto progress = ProgressFuncOf(buffer);
  progress("one");
  progress("two");
  // Two lines are below the batch size, so nothing may go out before the buffer is finished.
  EXPECT_TRUE(sent.empty());
  { FinishProgressOnExit finish{std::move(buffer)}; }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], "one\ntwo");
  progress("late");
  progress("later");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1], "late");
  EXPECT_EQ(sent[2], "later");
}

// An answer sent through the buffer goes out after the lines before it, at once, and the
// caller learns whether it went out.
TEST(ProgressBufferTest, DeliverSendsPendingLinesFirstAndReportsTheSend) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "send fails" : "send succeeds");
    std::vector<std::string> sent;
    auto buffer = NewProgressBuffer([&](const std::string& text) { sent.push_back(text); });
    auto deliver = DeliverFuncOf(buffer, [&](const std::string& text) -> Status {
      if (fails) return Fail("platform down");
      sent.push_back("answer: " + text);
      return Ok();
    });
    ProgressFuncOf(buffer)("working");
    // The test's own share goes away here, so deliver works only because the function holds
    // another.
    buffer.reset();
    Status st = deliver("done");
    EXPECT_EQ(st.has_value(), !fails);
    // Pending lines use the buffer's own send function, so they arrive even when the answer's send
    // fails.
    std::vector<std::string> expected{"working"};
    if (!fails) expected.push_back("answer: done");
    EXPECT_EQ(sent, expected);
  }
}

// The three interfaces share no base, so the lookup has to cross-cast from Platform to a sibling
// within the same object.
struct BothCapabilities : Platform, Readiness, DurableDeliveryExecutor {
  bool IsConnected() override { return true; }
  std::string Name() override { return kPlatformWechat; }
  Status SendMessage(const Context&, const std::string&, const std::string&) override {
    return Ok();
  }
  Status Start(const Context&, MessageHandler) override { return Ok(); }
  Status Stop() override { return Ok(); }
  std::shared_ptr<Channel<std::optional<Error>>> Ready() override { return nullptr; }
  Result<DurableDeliveryResult> ExecuteDurableDelivery(const Context&,
                                                       const DurableDeliveryRequest&) override {
    DurableDeliveryResult result;
    result.Status = "delivered";
    return result;
  }
};
struct PlainPlatform : Platform {
  bool IsConnected() override { return false; }
  std::string Name() override { return kPlatformFeishu; }
  Status SendMessage(const Context&, const std::string&, const std::string&) override {
    return Ok();
  }
  Status Start(const Context&, MessageHandler) override { return Ok(); }
  Status Stop() override { return Ok(); }
};

TEST(PlatformTest, OptionalCapabilitiesAreFoundOnThePlatformValue) {
  BothCapabilities both;
  PlainPlatform plain;
  EXPECT_NE(AsReadiness(&both), nullptr);
  EXPECT_NE(AsDurableDeliveryExecutor(&both), nullptr);
  EXPECT_EQ(AsReadiness(&plain), nullptr);
  EXPECT_EQ(AsDurableDeliveryExecutor(&plain), nullptr);
}

}  // namespace
}  // namespace quarn::messaging
