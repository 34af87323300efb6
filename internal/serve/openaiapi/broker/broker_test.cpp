/*
 * These tests drive EventBroker and Subscription through their public methods, mostly from a
 * single thread. A typical test makes its own broker, subscribes, publishes and then reads the
 * subscription back, checking session numbers, drops, streams and wake calls. Publishing puts the
 * event in the buffer before it returns, so a Recv on the same thread finds it without a wait.
 * Recv blocks on an open, empty buffer, so each plain Recv needs an earlier publication or a
 * closed subscription, or the test hangs.
 */
#include "internal/serve/openaiapi/broker/broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace quarn::serve::openaiapi::broker {
namespace {

// The default seq of 0 makes the broker assign the session's next number; any other value is
// published as given.
BrokerEvent Ev(std::string session, int64_t seq = 0) {
  return {std::move(session), "", "run", "run_event", seq, ordered_json::object()};
}

TEST(EventBrokerTest, NumbersArePerSessionAndAdvanceWithoutListeners) {
  auto b = EventBroker::New();
  auto sub = b->SubscribeWithResync("s1");
  b->PublishWithResync(Ev("s1"));
  b->PublishWithResync(Ev("s1"));
  b->PublishWithResync(Ev("s2"));  // nobody listens: still consumes a number
  EXPECT_EQ(b->CurrentSeq("s1"), 2);
  EXPECT_EQ(b->CurrentSeq("s2"), 1);
  EXPECT_EQ(b->CurrentSeq("unknown"), 0);
  EXPECT_EQ(b->CurrentSeq(""), 0);
  EXPECT_EQ(b->nextSeq(""), 0);
  EXPECT_EQ(sub->Recv()->Seq, 1);
  EXPECT_EQ(sub->Recv()->Seq, 2);

  // A given number is kept and leaves the counter alone.
  b->PublishWithResync(Ev("s1", 99));
  EXPECT_EQ(sub->Recv()->Seq, 99);
  EXPECT_EQ(b->CurrentSeq("s1"), 2);

  // An empty session id publishes nothing and subscribes to a closed channel.
  b->PublishWithResync(Ev(""));
  auto none = b->SubscribeWithResync("");
  EXPECT_TRUE(none->Closed());
  EXPECT_FALSE(none->Resynced());
  EXPECT_EQ(none->Recv(), nullptr);
  sub->Cancel();
}

TEST(EventBrokerTest, SilentSubscriberIsDroppedAtTheOverflowWhileAReaderGoesOn) {
  auto b = EventBroker::New();
  auto silent = b->SubscribeWithResync("s");
  auto reader = b->SubscribeWithResync("s");
  std::vector<int64_t> seen;
  // The reader empties its buffer in every round while the silent one fills up, so after 256
  // rounds the silent one is exactly full. A full buffer alone causes no drop; that takes one more
  // publication.
  for (size_t i = 0; i < kSubscriberBuffer; ++i) {
    b->PublishWithResync(Ev("s"));
    seen.push_back(reader->Recv()->Seq);
  }
  EXPECT_FALSE(silent->Resynced());
  EXPECT_EQ(silent->Buffered(), kSubscriberBuffer);
  b->PublishWithResync(Ev("s"));  // the 257th
  EXPECT_TRUE(silent->Resynced());
  EXPECT_TRUE(silent->Closed());
  EXPECT_EQ(b->ActiveSubscriberCount("s"), 1u);
  seen.push_back(reader->Recv()->Seq);
  b->PublishWithResync(Ev("s"));
  seen.push_back(reader->Recv()->Seq);
  EXPECT_EQ(seen.size(), kSubscriberBuffer + 2);
  // 256 events in the loop, one that overflows the silent subscriber and one after the drop make
  // 258 numbers, all seen by the reader.
  EXPECT_EQ(seen.back(), static_cast<int64_t>(kSubscriberBuffer) + 2);

  // The dropped one still reads what it had, then the end; nothing after the drop.
  size_t drained = 0;
  while (silent->Recv()) ++drained;
  EXPECT_EQ(drained, kSubscriberBuffer);

  // Cancel after a drop, and twice, changes nothing.
  silent->Cancel();
  silent->Cancel();
  EXPECT_EQ(b->ActiveSubscriberCount("s"), 1u);
  reader->Cancel();
  reader->Cancel();
  EXPECT_EQ(b->ActiveSubscriberCount("s"), 0u);
  EXPECT_TRUE(reader->Closed());
  EXPECT_FALSE(reader->Resynced()) << "a cancel does not close the resync signal";
}

TEST(EventBrokerTest, PublishLosesOnlyTheOverflowingEvent) {
  auto b = EventBroker::New();
  auto sub = b->Subscribe("s");
  // 257 publications meet a buffer of 256: numbers 1 to 256 are queued and 257 is skipped for this
  // subscriber. The skipped event still used up its number, so the next one read after draining is
  // 258.
  for (size_t i = 0; i < kSubscriberBuffer + 1; ++i) b->Publish(Ev("s"));
  EXPECT_FALSE(sub->Closed());
  EXPECT_FALSE(sub->Resynced());
  for (size_t i = 0; i < kSubscriberBuffer; ++i) ASSERT_EQ(sub->Recv()->Seq, int64_t(i + 1));
  b->Publish(Ev("s"));
  EXPECT_EQ(sub->Recv()->Seq, static_cast<int64_t>(kSubscriberBuffer) + 2);
  sub->Cancel();
}

TEST(EventBrokerTest, StreamTableAndNamedOperations) {
  struct Case {
    std::string name, stream;
  } cases[] = {
      {"done", "control"},
      {"heartbeat", "control"},
      {"run_event", "run"},
      {"tool_event", "tool"},
      {"transcript", "transcript"},
      {"esm.updated", "esm"},
      {"esm.completed", "esm"},
      {"runtime_event", "runtime"},
      {"approval_request", "approval"},
      {"approval_response", "approval"},
      {"capability_event", "capability"},
      {"question_request", "question_request"},
      {"title_updated", "title_updated"},
      {"Done", "Done"},
  };
  auto b = EventBroker::New();
  auto sub = b->SubscribeWithResync("s");
  for (const auto& c : cases) {
    b->PublishRawJSON("s", "r1", c.name, ordered_json::object());
    auto ev = sub->Recv();
    EXPECT_EQ(ev->Stream, c.stream) << c.name;
    EXPECT_EQ(ev->Event, c.name);
    EXPECT_EQ(ev->RunID, "r1");
  }
  b->PublishHeartbeat("s");
  auto hb = sub->Recv();
  EXPECT_EQ(hb->Stream, "control");
  EXPECT_EQ(hb->Event, "heartbeat");
  EXPECT_TRUE(hb->RunID.empty());
  EXPECT_EQ(hb->Data["sessionId"], "s");
  EXPECT_TRUE(hb->Data["timestamp"].is_string());
  b->PublishApprovalEvent("s", "r", "approval_resolved", nullptr);
  auto ap = sub->Recv();
  EXPECT_EQ(ap->Stream, "approval");
  ordered_json j = *ap;
  EXPECT_FALSE(j.contains("data")) << "null data is left out";
  // Comparing the whole text also fixes the order of the fields, which a check of single keys
  // would miss. The empty gap between the two literals is only a line split.
  EXPECT_EQ(WriteJSON(j), R"({"sessionId":"s","runId":"r","stream":"approval","event":)"
                          R"("approval_resolved","seq":)" +
                              std::to_string(ap->Seq) + "}");
  sub->Cancel();
}

TEST(EventBrokerTest, WakeCallbackDrainsWithoutBlocking) {
  auto b = EventBroker::New();
  auto sub = b->SubscribeWithResync("s");
  std::atomic<int> got{0}, closes{0};
  // The callback runs on the publishing thread, inside each publish call. It empties the buffer
  // before the next event comes, so 1000 events pass through a buffer of 256 without a drop, and
  // the counters can be checked without waiting.
  sub->SetWake([&] {
    while (sub->TryRecv()) ++got;
    if (sub->Closed()) ++closes;
  });
  for (int i = 0; i < 1000; ++i) b->PublishWithResync(Ev("s"));
  EXPECT_EQ(got.load(), 1000);
  sub->Cancel();
  // The calls made for events find the subscription open, so the single count comes from the call
  // that Cancel causes.
  EXPECT_EQ(closes.load(), 1);
}

TEST(EventBrokerTest, ConcurrentPublishersLoseNoNumberAndEachSeesItsOwnOrder) {
  auto b = EventBroker::New();
  constexpr int kThreads = 8, kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        BrokerEvent ev = Ev("shared");
        ev.RunID = std::to_string(t);
        b->PublishWithResync(std::move(ev));
      }
    });
  }
  // A reader that keeps up sees every number once, in increasing order.
  auto sub = b->SubscribeWithResync("shared");
  for (auto& th : threads) th.join();
  EXPECT_EQ(b->CurrentSeq("shared"), kThreads * kEach);
  // The subscription starts while the publishers are already running, so its first number can be
  // any. The loop therefore checks for a strict increase, not for a start at 1.
  int64_t last = 0;
  while (auto ev = sub->TryRecv()) {
    EXPECT_GT(ev->Seq, last);
    last = ev->Seq;
  }
  sub->Cancel();

  // The numbers handed out by nextSeq from many threads are exactly 1..N.
  std::vector<std::vector<int64_t>> taken(kThreads);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread appends to its own inner vector and the outer one keeps its size, so the test
      // needs no lock here.
      for (int i = 0; i < kEach; ++i) taken[t].push_back(b->nextSeq("n"));
    });
  }
  for (auto& th : threads) th.join();
  std::set<int64_t> all;
  for (const auto& v : taken) all.insert(v.begin(), v.end());
  // 80000 distinct numbers with 1 as the smallest and 80000 as the largest leave no room for a gap
  // or a duplicate.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST(EventBrokerTest, BlockingReaderWakesOnContextEnd) {
  auto b = EventBroker::New();
  auto sub = b->SubscribeWithResync("s");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context may end before Recv starts to wait or during the wait; both must give null.
  // WaitResync then meets a context that has already ended and must report false.
  std::thread t([&, c = cancel] { c(); });
  EXPECT_EQ(sub->Recv(ctx), nullptr);
  EXPECT_FALSE(sub->WaitResync(ctx));
  t.join();
  sub->Cancel();
}

}  // namespace
}  // namespace quarn::serve::openaiapi::broker
