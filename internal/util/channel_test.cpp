#include "internal/util/channel.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>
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
    ch.Close();
  }
  EXPECT_EQ(receivers_done, 4);
  EXPECT_TRUE(blocked_send_result);
}

TEST(Channel, UnbufferedSendWaitsForReceiver) {
  Channel<int> ch(0);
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
  EXPECT_EQ(ch.RecvFor(1ms), 1);
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Channel<int> ch(8);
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
    ch.Close();
  }
  ASSERT_EQ(got.size(), size_t{kProducers * kPerProducer});
  EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
}

}  // namespace
}  // namespace quarn
