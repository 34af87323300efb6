/*
 * Checks the public and internal records against each other through number tables and one round
 * trip: event types are mapped outward, stream events inward, and a message goes out and comes
 * back. The tables also hold numbers outside the mapped ranges, such as -1 and 31 for events and 0
 * and 9 for streams, so the fallbacks are exercised too.
 */
#include "internal/agent/bridge.hpp"

#include <gtest/gtest.h>

namespace quarn::agent {
namespace {

TEST(BridgeTest, EventAndStreamNumbersCrossTheBoundary) {
  std::pair<int, int> events[] = {{0, 0},   {7, 7},   {23, 23}, {24, 28}, {25, 24}, {26, 25},
                                  {27, 26}, {28, 27}, {29, 29}, {31, 20}, {-1, 20}};
  for (auto [internal, pub] : events) {
    EXPECT_EQ(static_cast<int>(EventTypeToPublic(internal)), pub) << internal;
  }
  std::pair<int, int> streams[] = {{1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 6},
                                   {6, 7}, {7, 8}, {8, 9}, {0, 0}, {9, 0}};
  for (auto [pub, internal] : streams) {
    sdk::StreamEvent ev;
    ev.Type = static_cast<sdk::StreamEventType>(pub);
    ev.RetryMaxAttempts = 5;
    provider::StreamEvent got = StreamEventFromPublic(ev);
    EXPECT_EQ(static_cast<int>(got.Type), internal) << pub;
    EXPECT_EQ(got.RetryMaxAttempts, 5);
    EXPECT_EQ(got.RetryMax, 5);
  }
}

TEST(BridgeTest, MessagesRoundTripWithoutTimeAndCost) {
  provider::Message m;
  m.Role = "assistant";
  m.Content = "hi";
  m.Timestamp = Time::Now();
  m.ToolCallID = "c1";
  m.SystemInjected = true;
  provider::ContentBlock block;
  block.Type = "text";
  block.Text = "hi";
  m.Contents.push_back(block);
  provider::Message back = MessageFromPublic(MessageToPublic(m));
  EXPECT_TRUE(back.Timestamp.IsZero());
  // The original time is put back so that one whole-record comparison can cover the remaining
  // fields.
  back.Timestamp = m.Timestamp;
  EXPECT_EQ(back, m);
}

}  // namespace
}  // namespace quarn::agent
