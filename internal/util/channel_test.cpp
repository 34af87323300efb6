/*
 * Exercises Channel for order, blocking, closing, cancellation and burst gathering, mostly with
 * one thread that blocks while another acts. Short sleeps give the other thread time to reach its
 * wait, and the jthreads join when their scope ends, so whatever unblocks them must happen before
 * that. The timing checks leave wide margins around the configured windows. A final load test runs
 * with gathering off and on.
 */
#include "internal/util/channel.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
#include <string>
#include <thread>

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BufferedKeepsOrderAndDrainsAfterClose) {
  Channel<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  ch.Close();
  EXPECT_FALSE(ch.Send(5)) << "closed";
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.IsDrained());
}

TEST(Channel, CloseWakesWaitingReceiversAndSenders) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.Send(0));
  std::atomic<int> receivers_done{0};
  std::atomic<bool> blocked_send_result{true};
  {
    std::jthread sender([&] { blocked_send_result = ch.Send(1); });  // waits: full
    std::this_thread::sleep_for(20ms);
    // Taking 0 leaves the queue at 0 items, which is not above capacity / 2 = 0, so the waiting
    // sender is woken.
    EXPECT_EQ(ch.Recv(), 0);  // makes room, the sender's item goes in
    EXPECT_EQ(ch.Recv(), 1);
    std::vector<std::jthread> receivers;
    for (int i = 0; i < 4; ++i) {
      receivers.emplace_back([&] {
        EXPECT_EQ(ch.Recv(), std::nullopt);
        ++receivers_done;
      });
    }
    std::this_thread::sleep_for(20ms);
    // Must come before the scope ends: the receivers are joined there and only a close ends their
    // Recv.
    ch.Close();
  }
  EXPECT_EQ(receivers_done, 4);
  EXPECT_TRUE(blocked_send_result);
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
  // With capacity 0 the test size >= capacity holds even for an empty queue, so TrySend always
  // refuses.
  EXPECT_FALSE(ch.TrySend(1));
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent) << "no receiver yet";
  EXPECT_EQ(ch.Recv(), 7);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(Channel, UnbufferedSendWithdrawnOnClose) {
  Channel<int> ch(0);
  std::atomic<bool> result{true};
  std::jthread sender([&] { result = ch.Send(7); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  // Join before the Recv below: until the sender has withdrawn its item, a receiver could still
  // take the 7 from the closed channel.
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, ContextEndsWaits) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  EXPECT_EQ(ch.Recv(ctx), std::nullopt);
  ASSERT_TRUE(ch.Send(1));
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel2();
  });
  EXPECT_FALSE(ch.Send(2, ctx2)) << "full until cancelled";
  // Only 1 is there: the cancelled Send gave up before queueing its 2, so the next receive times
  // out.
  EXPECT_EQ(ch.RecvFor(1ms), 1);
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

TEST(Channel, FailedTrySendLeavesTheValue) {
  Channel<std::string> ch(1);
  ASSERT_TRUE(ch.TrySend(std::string("first")));
  // TrySend moves only once it has found room; a string this long would show a move by being left
  // empty.
  std::string kept = "second, long enough to live outside the small-string buffer";
  EXPECT_FALSE(ch.TrySend(std::move(kept)));
  EXPECT_EQ(kept, "second, long enough to live outside the small-string buffer");
}

// A receiver mid-burst waits for a batch, or the window, before it is woken; the first item
// after a quiet spell, a full batch and a close wake it at once.
TEST(Channel, GatheringReceiverIsWokenPerBatch) {
  Channel<int> ch(8);
  // A batch of 4 fits the capacity of 8 and is kept as given. Gathering starts only after a first
  // item was received, so the first Recv below waits normally.
  ch.GatherBursts(4, std::chrono::microseconds(300ms));
  auto timed = [&](auto&& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::steady_clock::now() - start;
  };
  std::jthread first([&] {
    std::this_thread::sleep_for(20ms);
    ch.Send(1);
  });
  EXPECT_LT(timed([&] { EXPECT_EQ(ch.Recv(), 1); }), 200ms) << "quiet: woken at once";
  first.join();

  // A single item is below the batch of 4, so no sender wakes the receiver and it returns when the
  // 300 ms window closes.
  std::jthread lone([&] {
    std::this_thread::sleep_for(20ms);
    ch.Send(2);
  });
  EXPECT_GE(timed([&] { EXPECT_EQ(ch.Recv(), 2); }), 250ms) << "mid-burst: the window";
  lone.join();

  std::jthread batch([&] {
    std::this_thread::sleep_for(20ms);
    // The fourth push brings the queue to 4 and wakes the gatherer; it takes 3, and 4 to 6 remain
    // for the loop below.
    for (int i = 3; i <= 6; ++i) ch.Send(i);
  });
  EXPECT_LT(timed([&] { EXPECT_EQ(ch.Recv(), 3); }), 200ms) << "a full batch";
  batch.join();
  for (int i = 4; i <= 6; ++i) EXPECT_EQ(ch.Recv(), i);

  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    ch.Close();
  });
  EXPECT_LT(timed([&] { EXPECT_EQ(ch.Recv(), std::nullopt); }), 200ms) << "closed";
}

TEST(Channel, GatheringReceiverKeepsItsDeadline) {
  Channel<int> ch(8);
  ch.GatherBursts(4, std::chrono::microseconds(10s));
  ASSERT_TRUE(ch.Send(1));
  EXPECT_EQ(ch.Recv(), 1);
  auto start = std::chrono::steady_clock::now();
  // The gather wait ends at the earlier of the 10 s window and the caller's 50 ms.
  EXPECT_EQ(ch.RecvFor(50ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

class ChannelLoad : public ::testing::TestWithParam<bool> {};

TEST_P(ChannelLoad, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(8);
  if (GetParam()) ch.GatherBursts(3, std::chrono::microseconds(200));
  constexpr int kProducers = 6, kPerProducer = 2000;
  std::mutex mu;
  std::multiset<int> got;
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 4; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          std::lock_guard lock(mu);
          got.insert(*v);
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) ch.Send(p * kPerProducer + i);
        });
      }
    }
    // The inner scope has joined the producers, so no Send can fail on a closed channel; closing
    // then lets the consumers drain the rest and leave their loops.
    ch.Close();
  }
  ASSERT_EQ(got.size(), size_t{kProducers * kPerProducer});
  // Each value is sent once (producer 1, i = 5 gives 2005), so equal sizes of set and multiset
  // mean nothing arrived twice.
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
}

INSTANTIATE_TEST_SUITE_P(GatheringOffAndOn, ChannelLoad, ::testing::Bool());

}  // namespace
}  // namespace quarn
