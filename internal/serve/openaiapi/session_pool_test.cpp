/*
 * Exercises the session pool and the run bookkeeping of its sessions with real threads. The
 * eviction test hands the pool a clock moved by hand: the cleanup thread waits in Sleep until a
 * tick releases it for one pass, while the time that pass sees changes through Advance alone. The
 * other pool tests set no clock and call the pool directly. The two shutdown tests keep a
 * background task running and measure how long Shutdown takes to return, so they depend on real
 * time and leave wide margins.
 */
#include "internal/serve/openaiapi/session_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/agentruntime/execution/runtime.hpp"

namespace quarn::serve::openaiapi {
namespace {

using namespace std::chrono_literals;

// A clock the test moves; each Sleep ends when the test ticks, so one tick is one pass.
class TestClock final : public PoolClock {
 public:
  explicit TestClock(Time start) : now_(start) {}
  Time Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // The requested duration is ignored. Ticks are counted rather than signalled, so a tick made
  // before the cleanup thread gets here is not lost. A stop request ends the wait too, without
  // which joining that thread would hang.
  bool Sleep(std::stop_token stop, std::chrono::nanoseconds) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return ticks_ > consumed_; });
    // A stop wins over a pending tick, which then stays unconsumed.
    if (stop.stop_requested()) return false;
    ++consumed_;
    return true;
  }
  // Wakes nobody: a test can move the time and set up its sessions first, then release the pass
  // with Tick.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  void Tick() {
    {
      std::lock_guard lock(mu_);
      ++ticks_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // The _any variant is needed because std::condition_variable has no wait that takes a stop
  // token.
  std::condition_variable_any cv_;
  Time now_;
  uint64_t ticks_ = 0;
  // ticks_ minus consumed_ is the number of passes still owed; two ticks before a Sleep let two
  // passes through.
  uint64_t consumed_ = 0;
};

APISessionPtr NewSession(std::string id, std::string work_dir = "/w") {
  auto s = std::make_shared<APISession>();
  s->ID = std::move(id);
  s->WorkDir = std::move(work_dir);
  return s;
}

const Time kStart = *ParseRFC3339("2026-01-01T00:00:00Z");

TEST(SessionPoolTest, PutRefusesANewKeyWhenFullAndOverwritesAnOldOne) {
  SessionPool pool(SessionPoolOptions{.MaxSessions = 2});
  ASSERT_TRUE(pool.Put(NewSession("a")));
  ASSERT_TRUE(pool.Put(NewSession("b")));
  auto full = pool.Put(NewSession("c"));
  ASSERT_FALSE(full);
  EXPECT_TRUE(IsError(full.error(), ErrPoolFull));
  EXPECT_EQ(full.error().message(), "session pool is at capacity");
  ASSERT_NE(full.error().As<PoolFullError>(), nullptr);
  EXPECT_EQ(full.error().As<PoolFullError>()->Max, 2);
  // A different object with the same directory and id, hence the same key: the pool stays at 2
  // entries, so the limit does not apply.
  auto again = NewSession("a");
  EXPECT_TRUE(pool.Put(again)) << "the key is present: overwritten";
  EXPECT_EQ(pool.Get("a"), again);
  EXPECT_EQ(pool.Count(), 2u);

  SessionPool unbounded(SessionPoolOptions{.MaxSessions = -1});
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(unbounded.Put(NewSession(std::to_string(i))));
  // List returns whole keys, so each must contain the NUL byte that separates directory from id.
  for (const auto& key : unbounded.List()) {
    EXPECT_NE(key.find('\0'), std::string::npos);
  }
}

TEST(SessionPoolTest, OneIDInTwoDirectoriesIsAmbiguous) {
  SessionPool pool(SessionPoolOptions{});
  auto a = NewSession("same", "/one");
  auto b = NewSession("same", "/two");
  ASSERT_TRUE(pool.Put(a));
  ASSERT_TRUE(pool.Put(b));
  // Get searches by id alone and returns null for several matches as well as for none; getExact
  // tells the two apart.
  EXPECT_EQ(pool.Get("same"), nullptr);
  auto exact = pool.getExact("same");
  ASSERT_FALSE(exact);
  EXPECT_EQ(exact.error().message(), "active session ID is ambiguous");
  pool.Remove("same");
  EXPECT_EQ(pool.Count(), 2u) << "an ambiguous removal removes nothing";
  pool.RemoveByWorkDir("/one", "same");
  EXPECT_EQ(pool.Count(), 1u);
  EXPECT_EQ(pool.Get("same"), b);
  EXPECT_EQ(*pool.getExact("same"), b);
  // A missing id is a successful result holding null, not an error, so the result can be
  // dereferenced.
  EXPECT_EQ(*pool.getExact("missing"), nullptr);

  // A pin holds only while the session is the pooled one.
  EXPECT_TRUE(pool.Pin(b));
  EXPECT_FALSE(pool.Pin(a));
  // Removal goes ahead although b is still pinned; the pin count lives in the session and outlasts
  // its place in the pool.
  pool.Remove("same");
  EXPECT_FALSE(pool.Pin(b));
  pool.Unpin(b);
  // One pin was taken and one is already released, so this extra call must leave the count at 0
  // instead of taking it below.
  pool.Unpin(b);
  EXPECT_EQ(b->uses(), 0);
}

TEST(SessionPoolTest, EvictionKeepsExactlyTheTimeOutAndPinnedOrBusySessions) {
  auto clock = std::make_shared<TestClock>(kStart);
  SessionPool pool(SessionPoolOptions{.IdleTTL = 1800s, .Clock = clock});
  auto exact = NewSession("exact");
  auto older = NewSession("older");
  auto pinned = NewSession("pinned");
  auto busy = NewSession("busy");
  for (const auto& s : {exact, older, pinned, busy}) ASSERT_TRUE(pool.Put(s));
  // The touches follow Put so that they have the last word on the time of use. The session named
  // exact is left as Put had it, which the checks below need to be kStart. At kStart + 1800s it
  // has been idle for 1800s and stays, while older has 1800s + 1ns and goes.
  older->TouchAt(kStart - 1ns);
  pinned->TouchAt(kStart - 1h);
  busy->TouchAt(kStart - 1h);
  ASSERT_TRUE(pool.Pin(pinned));
  busy->SetRunning(true);  // a run known only from the flag counts as busy
  clock->Advance(1800s);

  clock->Tick();  // the cleanup thread's pass
  // The pass runs on the cleanup thread, so its effect is polled for, up to 500 times 2 ms, or
  // about a second.
  for (int i = 0; i < 500 && pool.Get("older"); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(pool.Get("older"), nullptr) << "idle longer than the time-out";
  EXPECT_EQ(pool.Get("exact"), exact) << "idle exactly the time-out";
  EXPECT_EQ(pool.Get("pinned"), pinned);
  EXPECT_EQ(pool.Get("busy"), busy);

  pool.Unpin(pinned);
  busy->SetRunning(false);
  // One more nanosecond takes exact past the time-out; the other two were long past it and have
  // just lost what kept them.
  clock->Advance(1ns);
  pool.evictIdle();
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(SessionPoolTest, WithoutATimeOutNothingIsEvicted) {
  SessionPool pool(SessionPoolOptions{.IdleTTL = 0s});
  auto s = NewSession("a");
  ASSERT_TRUE(pool.Put(s));
  s->TouchAt(kStart);
  pool.evictIdle();
  EXPECT_EQ(pool.Count(), 1u);
}

TEST(SessionPoolTest, ListDetailsPutsTheMostRecentFirstAndBreaksTiesByID) {
  SessionPool pool(SessionPoolOptions{});
  // Inserted as b, a, c and expected as c, a, b, so neither insertion order nor plain id order
  // would pass.
  for (const char* id : {"b", "a", "c"}) ASSERT_TRUE(pool.Put(NewSession(id)));
  pool.Get("a")->TouchAt(kStart);
  pool.Get("b")->TouchAt(kStart);
  pool.Get("c")->TouchAt(kStart + 1s);
  auto rows = pool.listDetails();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ID, "c");
  EXPECT_EQ(rows[1].ID, "a");
  EXPECT_EQ(rows[2].ID, "b");
  EXPECT_EQ(rows[1].Execution.State, "idle");
  EXPECT_TRUE(rows[1].Execution.CanSubmit);
}

TEST(SessionPoolTest, ShutdownCancelsARunningTaskAfterTheGraceAndRefusesNewOnes) {
  SessionPool pool(SessionPoolOptions{.ShutdownGrace = 200ms});
  auto s = NewSession("s");
  ASSERT_TRUE(pool.Put(s));
  s->beginRunBookkeeping("run_1");
  auto [run_ctx, run_cancel] = Context::WithCancel(Context::Background());
  // Accepted only for the run begun above; it gives the session the cancel function through which
  // Shutdown reaches run_ctx.
  ASSERT_TRUE(s->attachRunAgent("run_1", nullptr, run_cancel));
  std::atomic<bool> started{false};
  std::string cause;
  ASSERT_TRUE(pool.Go([&, run_ctx = run_ctx](const Context&) {
    started = true;
    std::mutex m;
    std::condition_variable cv;
    // The callback takes m before notifying, so a cancel cannot slip between the waiter's check
    // and its sleep. It is registered before m is locked here, and destroyed before m and cv,
    // which it refers to.
    CancelRegistration reg = run_ctx.OnCancel([&] {
      std::lock_guard l(m);
      cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return run_ctx.IsDone(); });
    cause = run_ctx.Cause()->message();
    s->finishRun("run_1");
  }));
  while (!started) std::this_thread::sleep_for(1ms);
  auto [limit, cancel_limit] = Context::WithTimeout(Context::Background(), 10s);
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(pool.Shutdown(limit));
  auto took = std::chrono::steady_clock::now() - began;
  cancel_limit();
  EXPECT_GE(took, 200ms) << "the run was allowed its grace";
  EXPECT_LT(took, 5s);
  // The plain string can be read here because Shutdown has waited for the task that wrote it.
  EXPECT_EQ(cause, "server shutting down");
  EXPECT_EQ(s->ActiveRunID(), "");
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool.Go([&](const Context&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(SessionPoolTest, ATaskThatIgnoresCancellationDoesNotHoldShutdownPastTheLimit) {
  auto pool = std::make_unique<SessionPool>(SessionPoolOptions{.ShutdownGrace = 50ms});
  std::atomic<bool> release{false}, saw_cancel{false};
  ASSERT_TRUE(pool->Go([&](const Context& ctx) {
    while (!release) {
      if (ctx.IsDone()) saw_cancel = true;
      std::this_thread::sleep_for(5ms);
    }
  }));
  // The 300 ms limit leaves about 250 ms after the 50 ms grace, enough for a loop that looks every
  // 5 ms to see the cancelled context.
  auto [limit, cancel_limit] = Context::WithTimeout(Context::Background(), 300ms);
  auto began = std::chrono::steady_clock::now();
  (void)pool->Shutdown(limit);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  cancel_limit();
  EXPECT_EQ(pool->runningTasks(), 1u);
  EXPECT_TRUE(saw_cancel.load()) << "the task's context ended with the grace";
  // Must precede the reset, which would otherwise wait forever. The reset is explicit because both
  // flags are declared after the pool and would be destroyed before it, with the task still
  // reading them.
  release = true;
  pool.reset();  // joins the task
}

TEST(APISessionTest, RunBookkeeping) {
  auto s = NewSession("s");
  s->beginRunBookkeeping("r1");
  EXPECT_TRUE(s->IsRunning());
  EXPECT_FALSE(s->attachRunAgent("other", nullptr, {}));
  s->finishRun("other");
  EXPECT_EQ(s->ActiveRunID(), "r1") << "another id leaves the active run";
  EXPECT_FALSE(s->IsRunning()) << "but clears the flag";
  // Beginning the same id again restores the running flag that the mismatched finish cleared.
  s->beginRunBookkeeping("r1");
  s->markRunTerminalizing("r1");
  EXPECT_EQ(s->ActiveRunStatus(), "terminalizing");
  EXPECT_FALSE(s->attachRunAgent("r1", nullptr, {}));
  s->markRunCancelling("r1");
  EXPECT_EQ(s->ActiveRunStatus(), "cancelling");
  EXPECT_FALSE(s->attachRunAgent("r1", nullptr, {}));
  s->finishRun("r1");
  EXPECT_EQ(s->ActiveRunID(), "");
  EXPECT_EQ(s->ActiveRunStatus(), "");

  // Two calls give one runtime; its observer clears the bookkeeping of a finished run.
  auto rt = s->ensureExecution();
  EXPECT_EQ(s->ensureExecution(), rt);
  auto [snapshot, st] = s->inspectExecution();
  ASSERT_TRUE(st);
  EXPECT_EQ(snapshot.State, "idle");
  EXPECT_TRUE(snapshot.CanSubmit);
  // The runtime and the session's bookkeeping are begun separately, so both must be given the same
  // run id.
  ASSERT_TRUE(rt->Begin(Context::Background(), "r2"));
  s->beginRunBookkeeping("r2");
  s->markDurableRun("r2");
  EXPECT_TRUE(s->isDurableRun("r2"));
  auto [running, st2] = s->inspectExecution();
  EXPECT_TRUE(running.Running);
  EXPECT_TRUE(running.CanCancelLocal);
  ASSERT_TRUE(rt->FinishWithState("r2", "completed"));
}

}  // namespace
}  // namespace quarn::serve::openaiapi
