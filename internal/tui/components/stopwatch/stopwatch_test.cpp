#include "internal/tui/components/stopwatch/stopwatch.hpp"

#include <gtest/gtest.h>

namespace quarn::tui::components::stopwatch {
namespace {

using namespace std::chrono_literals;

// Runs a command the way the program would, but at once (ticks without waiting).
term::Msg RunNow(const term::Cmd& cmd) { return cmd ? cmd() : term::Msg(); }

TEST(StopwatchTest, CountsTicksWhileRunning) {
  Model w = Model::New(1s);
  EXPECT_FALSE(w.Running());
  auto [started, tick] = w.Update(RunNow(w.Start()));
  ASSERT_TRUE(started.Running());
  ASSERT_TRUE(tick);
  EXPECT_EQ(tick.kind(), term::Cmd::Kind::kTick);
  EXPECT_EQ(tick.tick_after(), 1s);

  auto [one, next] = started.Update(RunNow(tick));
  EXPECT_EQ(one.Elapsed(), 1s);
  auto [two, next2] = one.Update(RunNow(next));
  EXPECT_EQ(two.Elapsed(), 2s);
  EXPECT_EQ(two.View(), "2s");

  // Stopping ends the ticking: the tick already on its way is stale.
  auto [stopped, none] = two.Update(RunNow(two.Stop()));
  EXPECT_FALSE(none);
  EXPECT_FALSE(stopped.Running());
  auto [still, none2] = stopped.Update(RunNow(next2));
  EXPECT_EQ(still.Elapsed(), 2s);
  EXPECT_FALSE(none2);

  // A restart does not revive the old tick either.
  auto [restarted, fresh] = still.Update(RunNow(still.Start()));
  EXPECT_EQ(restarted.Update(RunNow(next2)).first.Elapsed(), 2s);
  EXPECT_EQ(restarted.Update(RunNow(fresh)).first.Elapsed(), 3s);

  auto [reset, no_cmd] = restarted.Update(RunNow(restarted.Reset()));
  EXPECT_EQ(reset.Elapsed(), 0s);
  EXPECT_TRUE(reset.Running());
}

TEST(StopwatchTest, IgnoresOtherStopwatches) {
  Model a = Model::New();
  Model b = Model::New();
  EXPECT_NE(a.ID(), b.ID());
  auto [a2, cmd] = a.Update(RunNow(b.Start()));
  EXPECT_FALSE(a2.Running());
  EXPECT_FALSE(cmd);
  auto [b2, tick] = b.Update(RunNow(b.Start()));
  EXPECT_EQ(a.Update(RunNow(tick)).first.Elapsed(), 0s);
}

}  // namespace
}  // namespace quarn::tui::components::stopwatch
