/*
 * Drives PendingReplies on one thread through the ways a wait can end: a result, an error, or a
 * waiter that gives up.
 */
#include "internal/acp/rpc/pending.hpp"

#include <gtest/gtest.h>

namespace quarn::acp::rpc {
namespace {

TEST(PendingReplies, IdsCountFromOneAndRepliesReachTheirWaiterOnce) {
  PendingReplies pending;
  EXPECT_EQ(pending.nextRequestID(), "acp-1");
  const std::string id = pending.nextRequestID();
  EXPECT_EQ(id, "acp-2");
  auto slot = pending.Register(id);
  // The raw id still has its JSON quotes while the slot was registered under the bare acp-2, so
  // delivery must strip them to match.
  EXPECT_TRUE(pending.deliverResponse("\"acp-2\"", R"({"outcome":1})", ""));
  EXPECT_EQ(slot->TryRecv(), std::optional<std::string>(R"({"outcome":1})"));
  // Answered: a second reply is dropped.
  EXPECT_FALSE(pending.deliverResponse("\"acp-2\"", "{}", ""));
  EXPECT_FALSE(pending.deliverResponse("\"acp-9\"", "{}", ""));

  auto failed = pending.Register("acp-3");
  EXPECT_TRUE(pending.deliverResponse("\"acp-3\"", "", R"({"code":-1})"));
  EXPECT_EQ(failed->TryRecv(), std::optional<std::string>(R"({"code":-1})"));

  auto gone = pending.Register("acp-4");
  pending.deletePending("acp-4");
  EXPECT_FALSE(pending.deliverResponse("\"acp-4\"", "{}", ""));
  // Delivery removed two entries and deletePending the third.
  EXPECT_EQ(pending.size(), 0u);
}

}  // namespace
}  // namespace quarn::acp::rpc
