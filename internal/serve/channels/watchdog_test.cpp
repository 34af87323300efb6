/*
 * Calls checkStalledRuns directly with chosen times, so limits of minutes and hours are tested
 * without waiting. The fixture builds a dispatcher with one wechat session and then either begins
 * a durable run or only fills in the session's run fields. The first kind is stopped through its
 * stored record, the second through the cancel function the session holds. Outcomes are read back
 * from the recorded events, the stored run and a counter fed by the run observer.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/serve/channels/channels_test_support.hpp"
#include "internal/session/run_store.hpp"

namespace quarn::serve::channels {
namespace {

namespace ex = agentruntime::execution;
using std::chrono::seconds;

class WatchdogTest : public testing::ScriptedDispatcherTest {
 protected:
  void SetUp() override { start(DefaultConfig()); }

  // May be called again within a test; it then replaces both the dispatcher and the session. A
  // failed ASSERT leaves only this helper, not the calling test.
  void start(Config cfg, const std::string& user = "wx1") {
    d_ = make(std::move(cfg));
    ASSERT_TRUE(d_);
    auto s = d_->resolveSession("wechat", user);
    ASSERT_TRUE(s) << s.error().message();
    s_ = *s;
    d_->SetRunObserver([this](const std::string&) { ++observed_; });
  }

  // A durable run of the session that began at t0 and was last heard of at `last`.
  void beginRun(const std::string& run_id, Time started, Time last) {
    ex::DurableRun run;
    run.ID = run_id;
    run.SessionID = s_->SessionID;
    run.WorkDir = s_->WorkDir;
    run.Source = "wechat";
    run.Status = "running";
    ex::RunEvent begin;
    begin.EventType = "started";
    begin.SessionID = s_->SessionID;
    auto ctx = s_->Execution->BeginDurable(Context::Background(), run, begin);
    ASSERT_TRUE(ctx) << ctx.error().message();
    // Comes after BeginDurable so that the times given by the test are the ones that stand.
    track(run_id, started, last);
  }

  // Writes only what the watchdog reads to judge a run, under the lock it uses. An empty ID makes
  // the session idle.
  void track(const std::string& run_id, Time started, Time last) {
    std::lock_guard lock(s_->runStateMu);
    s_->runID = run_id;
    s_->runStartedAt = started;
    s_->lastEventAt = last;
  }

  std::vector<quarn::session::SessionRunEvent> watchdogEvents() {
    std::vector<quarn::session::SessionRunEvent> out;
    for (auto& e : events(s_->SessionID, "canceled")) {
      // Filters by source, so a "canceled" event written by another part of the runtime is not
      // counted as the watchdog's.
      if (e.Source == "channel:watchdog") out.push_back(std::move(e));
    }
    return out;
  }

  quarn::session::SessionRun stored(const std::string& run_id) {
    auto run = quarn::session::GetSessionRunContext(Context::Background(), sessionDir(), run_id);
    EXPECT_TRUE(run && run->has_value());
    // Returns a blank run after a failed lookup, so the test goes on and reports the mismatch
    // instead of dereferencing nothing.
    return run && run->has_value() ? **run : quarn::session::SessionRun{};
  }

  std::shared_ptr<Dispatcher> d_;
  std::shared_ptr<ChannelSession> s_;
  std::atomic<int> observed_{0};
  const Time t0_ = Time::Now();
};

TEST_F(WatchdogTest, SilentRunIsCancelledDurablyOnceAfterTheStaleLimit) {
  beginRun("run-silent", t0_, t0_);
  // The default stale limit is 600 seconds and the comparison is strict, so the run is stopped one
  // second later, at 601.
  d_->checkStalledRuns(t0_ + seconds(600));
  EXPECT_TRUE(watchdogEvents().empty()) << "exactly at the limit is not over it";

  d_->checkStalledRuns(t0_ + seconds(601));
  auto fired = watchdogEvents();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].RunID, "run-silent");
  EXPECT_EQ(fired[0].Status, "cancelling");
  EXPECT_EQ(ParseJSON(fired[0].Data).value_or(nullptr),
            (ordered_json{{"error", "watchdog: no agent events for 10m0s"}}));
  quarn::session::SessionRun run = stored("run-silent");
  EXPECT_EQ(run.Status, "cancelling");
  EXPECT_EQ(run.Error, "watchdog: no agent events for 10m0s");
  EXPECT_EQ(s_->Execution->State(), "cancelling");
  EXPECT_EQ(observed_.load(), 1);

  d_->checkStalledRuns(t0_ + seconds(700));
  EXPECT_EQ(watchdogEvents().size(), 1u) << "a run still going after its stop is left alone";
  EXPECT_EQ(observed_.load(), 1);
}

TEST_F(WatchdogTest, ReasonAndLimitsFollowTheConfiguration) {
  struct Case {
    int64_t stale;
    int64_t max;
    seconds age;      // since the run began
    seconds silence;  // since its last event
    std::string reason;
  };
  // In the first row both default limits are passed, 57601 over 57600 and 700 over 600, and the
  // duration is the one reported. Negative settings fall back to the defaults, so 601 seconds of
  // silence are enough in the second. The last row sits exactly on both limits and must be left
  // alone.
  const std::vector<Case> cases = {
      {0, 0, seconds(57601), seconds(700), "watchdog: run exceeded max duration 16h0m0s"},
      {-5, -5, seconds(900), seconds(601), "watchdog: no agent events for 10m0s"},
      {90, 0, seconds(200), seconds(91), "watchdog: no agent events for 1m30s"},
      {90, 120, seconds(121), seconds(10), "watchdog: run exceeded max duration 2m0s"},
      {0, 0, seconds(57600), seconds(600), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.empty() ? "at both limits" : c.reason);
    Config cfg = DefaultConfig();
    cfg.Agent.RunStaleTimeoutSecs = c.stale;
    cfg.Agent.RunMaxDurationSecs = c.max;
    std::string run_id = "run-" + std::to_string(++n);
    // A new user per row gives each its own session, so events from earlier rows are not counted.
    start(cfg, "wx-" + run_id);
    // No durable run here: the direct stop acts on the run's own cancel function.
    track(run_id, t0_ - c.age, t0_ - c.silence);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    {
      std::lock_guard lock(s_->runStateMu);
      // Without this the session would hold nothing to cancel, and the context could not show that
      // the direct stop was taken.
      s_->runCancel = cancel;
    }
    d_->checkStalledRuns(t0_);
    auto fired = watchdogEvents();
    if (c.reason.empty()) {
      EXPECT_TRUE(fired.empty());
      EXPECT_FALSE(ctx.IsDone());
      continue;
    }
    ASSERT_EQ(fired.size(), 1u);
    EXPECT_EQ(ParseJSON(fired[0].Data).value_or(nullptr), (ordered_json{{"error", c.reason}}));
    EXPECT_TRUE(ctx.IsDone()) << "without a durable run the run's context is cancelled";
  }
}

TEST_F(WatchdogTest, IdleSessionsAreNeverTouchedAndEndedRunsLeaveTheFiredSet) {
  // Both limits are long passed, but without a run ID the times are ignored.
  track("", t0_ - seconds(100000), t0_ - seconds(100000));
  d_->checkStalledRuns(t0_);
  EXPECT_TRUE(watchdogEvents().empty());

  track("run-again", t0_, t0_);
  // This run has no stored record; a failed status update is only logged, so the event is still
  // written.
  d_->checkStalledRuns(t0_ + seconds(601));
  ASSERT_EQ(watchdogEvents().size(), 1u);
  // The ID is already in the set, so this query changes nothing.
  EXPECT_TRUE(d_->watchdogAlreadyFired("run-again"));
  track("", Time(), Time());
  d_->checkStalledRuns(t0_ + seconds(602));
  // This query inserts the ID again, so a second call would return true.
  EXPECT_FALSE(d_->watchdogAlreadyFired("run-again")) << "pruned once the run is gone";
}

TEST_F(WatchdogTest, DestroyingTheDispatcherEndsItsThreadPromptly) {
  auto begun = std::chrono::steady_clock::now();
  s_.reset();
  d_.reset();
  // The bound lies below the 15-second tick, so a thread that slept through its tick before ending
  // would overrun it.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10))
      << "the watchdog waits on the run root context, not a full tick";
}

}  // namespace
}  // namespace quarn::serve::channels
