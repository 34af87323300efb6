/*
 * Pins down how DecisionService takes a decision from registration through an optional callback to
 * a single recorded answer. A test registers a request, binds a callback where delivery matters,
 * then resolves or clears it and checks both the returned request or error text and what is still
 * pending. The threaded tests use promises or a barrier to force overlapping calls, so the outcome
 * does not hang on sleeps. Error messages are compared in full, which makes their wording part of
 * the contract.
 */
#include "internal/agentruntime/execution/decision.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <future>
#include <thread>

namespace quarn::agentruntime::execution {
namespace {

DecisionRequest Approval(std::string id, std::string run = "run-1") {
  return DecisionRequest{
      .ID = std::move(id), .RunID = std::move(run), .SessionID = "s1", .Kind = "approval"};
}

// Sorting lets the tests compare sets of IDs without depending on the order in which the service
// returns them.
std::vector<std::string> Ids(std::vector<DecisionRequest> requests) {
  std::vector<std::string> ids;
  for (const auto& r : requests) ids.push_back(r.ID);
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(DecisionServiceTest, RegisterRejectsBadRequests) {
  DecisionService service;
  // The last case below needs d1 to be pending already, and the Bind check with a null callback
  // uses the same ID to show that the callback is tested as well as the ID.
  ASSERT_TRUE(service.Register(Approval("d1")));
  struct Case {
    DecisionRequest request;
    std::string want;
  } cases[] = {
      {DecisionRequest{.ID = "", .RunID = "r", .Kind = "approval"},
       "decision ID and run ID are required"},
      {DecisionRequest{.ID = "x", .RunID = "", .Kind = "approval"},
       "decision ID and run ID are required"},
      {DecisionRequest{.ID = "x", .RunID = "r", .Kind = "vote"}, "unsupported decision kind: vote"},
      {Approval("d1"), "decision already pending: d1"},
  };
  for (auto& c : cases) {
    Status st = service.Register(c.request);
    // Must be an assertion that stops the test, because error() on the next line is only
    // meaningful for a failed status.
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(service.Bind("", [](const std::string&) { return Ok(); }).error().message(),
            "decision ID and resolve callback are required");
  EXPECT_EQ(service.Bind("d1", nullptr).error().message(),
            "decision ID and resolve callback are required");
  EXPECT_EQ(service.Bind("nope", [](const std::string&) { return Ok(); }).error().message(),
            "decision is not pending: nope");
}

TEST(DecisionServiceTest, ResolveDeliversOnceAndRepeatsHarmlessly) {
  DecisionService service;
  ASSERT_TRUE(service.Register(Approval("d1")));
  std::vector<std::string> delivered;
  ASSERT_TRUE(service.Bind("d1", [&](const std::string& v) {
    delivered.push_back(v);
    return Ok();
  }));

  // The empty status argument is stored as "resolved": the repeat below passes that word
  // explicitly and is still accepted as the same answer.
  auto [request, st] = service.Resolve("d1", "approval", "", "allow_once");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(request.ID, "d1");
  EXPECT_EQ(request.RunID, "run-1");
  EXPECT_EQ(delivered, std::vector<std::string>{"allow_once"});
  EXPECT_TRUE(service.Pending().empty());

  // The same answer again (kind may be left out): the request back, no second delivery.
  auto [again, again_st] = service.Resolve("d1", "", "resolved", "allow_once");
  ASSERT_TRUE(again_st);
  EXPECT_EQ(again.RunID, "run-1");
  EXPECT_EQ(delivered.size(), 1u);

  // A repeat has to match both value and status. Here the value differs ("deny" against
  // "allow_once"), and in the next check the value matches but "cancelled" differs from
  // "resolved", so both are refused.
  EXPECT_EQ(service.Resolve("d1", "approval", "", "deny").second.error().message(),
            "decision was already resolved: d1");
  EXPECT_EQ(service.Resolve("d1", "approval", "cancelled", "allow_once").second.error().message(),
            "decision was already resolved: d1");
  EXPECT_EQ(service.Resolve("zz", "", "", "x").second.error().message(),
            "decision is no longer pending: zz");
  // A resolved ID stays taken, so it can be neither registered nor bound again.
  EXPECT_EQ(service.Register(Approval("d1")).error().message(),
            "decision was already resolved: d1 (resolved)");
  EXPECT_EQ(service.Bind("d1", [](const std::string&) { return Ok(); }).error().message(),
            "decision is not pending: d1");
}

TEST(DecisionServiceTest, KindMismatchAndUnboundDecision) {
  DecisionService service;
  ASSERT_TRUE(service.Register(Approval("d1")));
  // A wrong kind must leave the decision pending, since the next Resolve on d1 still has to
  // succeed. An empty kind skips the comparison.
  auto [mismatch, st] = service.Resolve("d1", "question", "", "x");
  EXPECT_EQ(st.error().message(), "decision kind mismatch: d1");
  EXPECT_TRUE(mismatch.ID.empty());
  // No callback bound: the answer is only recorded.
  auto [request, ok] = service.Resolve("d1", "", "", "x");
  EXPECT_TRUE(ok);
  EXPECT_EQ(request.ID, "d1");
}

TEST(DecisionServiceTest, FailingCallbackOrHookKeepsDecisionOpen) {
  DecisionService service;
  ASSERT_TRUE(service.Register(Approval("d1")));
  int calls = 0;
  bool fail = true;
  ASSERT_TRUE(service.Bind("d1", [&](const std::string&) -> Status {
    ++calls;
    if (fail) return Fail("agent gone");
    return Ok();
  }));
  auto [request, st] = service.Resolve("d1", "", "", "allow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "agent gone");
  EXPECT_EQ(request.ID, "d1");  // the open request comes back with the error
  EXPECT_EQ(Ids(service.Pending()), std::vector<std::string>{"d1"});

  // A failing hook also keeps it open, after the callback ran.
  fail = false;
  // The callback runs before the hook, so a failing hook means the callback is called again on the
  // next attempt. The count goes from 1 to 2 here and to 3 on the attempt that succeeds, so a
  // callback has to tolerate being given the same answer more than once.
  auto hook_failed = service.ResolveWith("d1", "", "", "allow", [](const DecisionRequest&) {
    return Status(Fail("record event: disk full"));
  });
  EXPECT_EQ(hook_failed.second.error().message(), "record event: disk full");
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(service.Pending().size(), 1u);

  std::string hooked;
  auto done = service.ResolveWith("d1", "", "", "allow", [&](const DecisionRequest& r) {
    hooked = r.ID;
    return Ok();
  });
  EXPECT_TRUE(done.second);
  EXPECT_EQ(hooked, "d1");
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(service.Pending().empty());
}

TEST(DecisionServiceTest, TwoThreadsResolvingOneDecisionDeliverOnce) {
  for (int round = 0; round < 20; ++round) {
    DecisionService service;
    ASSERT_TRUE(service.Register(Approval("d1")));
    std::atomic<int> calls = 0;
    std::promise<void> entered;
    std::shared_future<void> release_gate;
    std::promise<void> release;
    release_gate = release.get_future().share();
    // Only the first callback call blocks. Should a second call ever get through, it would just
    // raise the counter instead of setting the promise twice, which throws.
    bool first = true;
    ASSERT_TRUE(service.Bind("d1", [&](const std::string&) {
      ++calls;
      if (first) {
        first = false;
        entered.set_value();
        release_gate.wait();  // hold the resolution open while the second thread tries
      }
      return Ok();
    }));
    auto first_call = std::async(std::launch::async, [&] {
      return service.Resolve("d1", "approval", "", "allow_once").second.has_value();
    });
    // Waiting until the callback has been entered guarantees that the second Resolve overlaps the
    // first.
    entered.get_future().wait();
    auto [busy_req, busy] = service.Resolve("d1", "approval", "", "allow_once");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "decision resolution is already in progress: d1");
    release.set_value();
    EXPECT_TRUE(first_call.get());
    // Once committed, the second answer behaves as a repeat.
    EXPECT_TRUE(service.Resolve("d1", "approval", "", "allow_once").second);
    EXPECT_EQ(calls.load(), 1);
  }
}

TEST(DecisionServiceTest, RacingResolversCallTheCallbackExactlyOnce) {
  DecisionService service;
  ASSERT_TRUE(service.Register(Approval("d1")));
  std::atomic<int> calls = 0;
  ASSERT_TRUE(service.Bind("d1", [&](const std::string&) {
    ++calls;
    return Ok();
  }));
  constexpr int kThreads = 8;
  // The barrier holds the workers until all eight have arrived, which makes a real race likely.
  std::barrier start(kThreads);
  std::atomic<int> ok = 0;
  {
    // The jthreads join when this block ends, so the counters below are read after the last
    // resolver has returned.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        auto [req, st] = service.Resolve("d1", "approval", "", "v");
        if (st)
          ++ok;
        else
          EXPECT_EQ(st.error().message(), "decision resolution is already in progress: d1");
      });
    }
  }
  EXPECT_EQ(calls.load(), 1);
  // The number of successes varies from 1 to 8. A thread that arrives during the callback gets the
  // in-progress error, while one that arrives after the commit repeats the same answer and
  // succeeds.
  EXPECT_GE(ok.load(), 1);
}

TEST(DecisionServiceTest, ClearRunClosesOnlyThatRun) {
  DecisionService service;
  ASSERT_TRUE(service.Register(Approval("a1", "run-1")));
  ASSERT_TRUE(service.Register(
      DecisionRequest{.ID = "q1", .RunID = "run-1", .SessionID = "s1", .Kind = "question"}));
  ASSERT_TRUE(service.Register(Approval("b1", "run-2")));
  ASSERT_TRUE(service.Register(Approval("f1", "run-1")));
  std::vector<std::string> got;
  auto record = [&](std::string tag) {
    // The tag is captured by value because the parameter is gone once record returns, while got is
    // shared by reference.
    return [&, tag](const std::string& v) {
      got.push_back(tag + "=" + v);
      return Ok();
    };
  };
  ASSERT_TRUE(service.Bind("a1", record("a1")));
  ASSERT_TRUE(service.Bind("b1", record("b1")));
  ASSERT_TRUE(service.Bind("f1", [](const std::string&) { return Status(Fail("stuck")); }));

  // Run-1 holds a1, q1 and f1. The callback of a1 succeeds, q1 has none to call, and f1 fails and
  // therefore stays pending. Decision b1 belongs to run-2 and is untouched.
  auto closed = service.ClearRunWithValue("run-1", "deny_once");
  EXPECT_EQ(Ids(closed), (std::vector<std::string>{"a1", "q1"}));
  EXPECT_EQ(got, std::vector<std::string>{"a1=deny_once"});
  EXPECT_EQ(Ids(service.Pending()), (std::vector<std::string>{"b1", "f1"}));
  EXPECT_EQ(service.Register(Approval("a1")).error().message(),
            "decision was already resolved: a1 (cancelled)");
  // The stored answer is the cleared one.
  EXPECT_TRUE(service.Resolve("a1", "approval", "cancelled", "deny_once").second);

  // An empty run ID matches nothing rather than everything.
  EXPECT_TRUE(service.ClearRunWithValue("", "x").empty());
  auto plain = service.ClearRun("run-1");
  // Plain clearing closes f1 even though its callback would have failed.
  EXPECT_EQ(Ids(plain), std::vector<std::string>{"f1"});
  EXPECT_EQ(Ids(service.Pending()), std::vector<std::string>{"b1"});
  EXPECT_EQ(got.size(), 1u);  // ClearRun calls nothing
}

TEST(DecisionServiceTest, ClearLeavesARunningResolutionAlone) {
  DecisionService service;
  ASSERT_TRUE(service.Register(Approval("d1")));
  std::promise<void> entered, release;
  auto gate = release.get_future().share();
  std::vector<std::string> values;
  ASSERT_TRUE(service.Bind("d1", [&](const std::string& v) {
    values.push_back(v);
    if (values.size() == 1) {
      entered.set_value();
      gate.wait();
    }
    return Ok();
  }));
  auto resolving =
      std::async(std::launch::async, [&] { return service.Resolve("d1", "", "", "allow").second; });
  entered.get_future().wait();
  // Both ways of clearing skip a decision whose callback is still running, so the answer in flight
  // wins.
  EXPECT_TRUE(service.ClearRunWithValue("run-1", "deny_once").empty());
  EXPECT_TRUE(service.ClearRun("run-1").empty());
  release.set_value();
  EXPECT_TRUE(resolving.get());
  EXPECT_EQ(values, std::vector<std::string>{"allow"});
  EXPECT_TRUE(service.Resolve("d1", "", "resolved", "allow").second);
}

TEST(DecisionServiceTest, CallbackMayCallBackIntoTheService) {
  DecisionService service;
  ASSERT_TRUE(service.Register(Approval("d1")));
  // Starts at a value other than the expected 1, so a callback that never ran would show up.
  std::size_t seen = 99;
  ASSERT_TRUE(service.Bind("d1", [&](const std::string&) {
    // This would hang if the service held a non-recursive lock across the callback. The count of 1
    // shows that the decision is still pending until the callback has returned.
    seen = service.Pending().size();
    return Ok();
  }));
  EXPECT_TRUE(service.Resolve("d1", "", "", "x").second);
  EXPECT_EQ(seen, 1u);
}

}  // namespace
}  // namespace quarn::agentruntime::execution
