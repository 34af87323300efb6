/*
 * Drives channelRuntime with fake chat platforms and checks three things after each step: which
 * platform is registered, whether the fakes run, and which events reached the hub. The fixture's
 * builder hands out queued fakes in order, so a test first offers a candidate and then calls
 * restartPlatform. Starts and ends happen on the runtime's own threads, which is why many checks
 * poll through eventually. The later tests cover the registry's compare-and-replace rules and the
 * messages sent to a chat when a run ends.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <sstream>
#include <thread>

#include "internal/serve/runtime/runtime.hpp"
#include "internal/serve/runtime/runtime_test_support.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::runtime {
namespace {

using namespace std::chrono_literals;

using Mode = fakeChatPlatform::Mode;

class PlatformLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::make_shared<channelRuntime>();
    rt_->hub = std::make_shared<logHub>();
    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    // Only channelStatusRows looks at these switches here; whether a restart counts as enabled is
    // decided by enabled_ in the builder below.
    cfg->Channels.Feishu.Enabled = cfg->Features.feishu = true;
    rt_->cfg = cfg;
    rt_->console = &console_;
    // Keeps the never-ready case short; the same 300 ms appears in the error text it expects.
    rt_->readinessLimit = 300ms;
    // Takes the oldest offered fake. With an empty queue and enabled_ true it reports enabled
    // without a platform, which restartPlatform answers by leaving the running one alone.
    rt_->candidateBuilder = [this](channelRuntime&, const std::string& name,
                                   const config::Config*) {
      std::lock_guard l(mu_);
      platformCandidate c;
      c.enabled = enabled_;
      if (!next_.empty()) {
        c.platform = next_.front();
        next_.erase(next_.begin());
      }
      (void)name;
      return c;
    };
  }
  void TearDown() override { rt_->stop(); }

  void offer(std::shared_ptr<fakeChatPlatform> p) {
    std::lock_guard l(mu_);
    next_.push_back(std::move(p));
  }
  // The "channel_status_changed" data of the hub's history, as "platform:state:error".
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    // "updated" events are left out because they repeat the whole status after a run ends. An
    // event without a platform gives a line that starts with a colon, as ":stopped" does.
    for (const auto& text : rt_->hub->history()) {
      auto ev = ParseJSON(text);
      if (!ev || (*ev)["type"] != "channel_status_changed") continue;
      const auto& d = (*ev)["data"];
      if (d["state"] == "updated") continue;
      std::string line = d.value("platform", std::string()) + ":" + d["state"].get<std::string>();
      if (d.contains("error") && !d["error"].get<std::string>().empty()) {
        line += ":" + d["error"].get<std::string>();
      }
      out.push_back(line);
    }
    return out;
  }
  bool hasState(const std::string& s) const {
    auto all = states();
    return std::find(all.begin(), all.end(), s) != all.end();
  }
  // Brings up a first platform and waits until it runs, since restartPlatform returns before the
  // new thread has necessarily entered Start.
  std::shared_ptr<fakeChatPlatform> running(Mode mode = Mode::ready) {
    auto a = std::make_shared<fakeChatPlatform>("feishu", mode);
    offer(a);
    EXPECT_TRUE(rt_->restartPlatform("feishu", nullptr));
    EXPECT_TRUE(eventually([&] { return a->running(); }));
    return a;
  }

  std::shared_ptr<channelRuntime> rt_;
  std::ostringstream console_;
  std::mutex mu_;
  std::vector<std::shared_ptr<fakeChatPlatform>> next_;
  bool enabled_ = true;
};

TEST_F(PlatformLifecycleTest, FirstStartRunsWithoutWaitingAndASwapWaitsForReadiness) {
  // A first start does not wait: even a candidate that never reports ready is stored.
  auto a = running(Mode::silent);
  EXPECT_EQ(rt_->platforms->Get("feishu"), a);
  // The exact list shows that a first start publishes no event for being ready.
  EXPECT_EQ(states(), std::vector<std::string>{"feishu:starting"});

  auto b = std::make_shared<fakeChatPlatform>("feishu", Mode::ready);
  offer(b);
  ASSERT_TRUE(rt_->restartPlatform("feishu", nullptr));
  EXPECT_EQ(rt_->platforms->Get("feishu"), b);
  EXPECT_TRUE(eventually([&] { return !a->running(); })) << "the old bot is stopped";
  // Published by a's own run thread once its Start has returned, so it can come after
  // restartPlatform is done.
  EXPECT_TRUE(eventually([&] { return hasState("feishu:disconnected"); }));
  EXPECT_TRUE(b->running());
  auto rows = channelStatusRows(rt_.get());
  EXPECT_EQ(WriteJSON(rows[1]), R"({"name":"feishu","enabled":true,"connected":true})");
}

TEST_F(PlatformLifecycleTest, CandidatesThatFailBeforeReadyLeaveTheRunningBotServing) {
  struct Case {
    const char* name;
    Mode mode;
    std::string error;  // empty: no error, no event
  } cases[] = {
      {"connection refused", Mode::failConnect, "handshake refused"},
      {"start refused", Mode::failStart, "start refused"},
      {"never ready", Mode::silent, "feishu did not become ready within 300ms"},
      {"ended quietly", Mode::quietEnd, ""},
  };
  // The same platform serves as the running one in all four cases, so each case also shows that
  // the one before left it whole.
  auto a = running();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The history grows over the cases; only the events past this count belong to the current one.
    size_t before = states().size();
    auto b = std::make_shared<fakeChatPlatform>("feishu", c.mode);
    offer(b);
    Status st = rt_->restartPlatform("feishu", nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_EQ(rt_->platforms->Get("feishu"), a);
    EXPECT_TRUE(a->running());
    EXPECT_EQ(a->stopCount(), 0);
    auto after = states();
    std::vector<std::string> added(after.begin() + static_cast<long>(before), after.end());
    std::vector<std::string> want{"feishu:starting"};
    // A quiet end adds "starting" and nothing more, because startPlatformCandidate returns Ok
    // without a rollback event.
    if (!c.error.empty()) want.push_back("feishu:rollback:" + c.error);
    EXPECT_EQ(added, want);
    if (c.mode == Mode::silent) {
      EXPECT_TRUE(eventually([&] { return !b->running(); }));
    }
  }
}

TEST_F(PlatformLifecycleTest, AFailureAfterTheSwapBringsThePreviousBotBack) {
  auto a = running();
  auto b = std::make_shared<fakeChatPlatform>("feishu", Mode::ready);
  offer(b);
  ASSERT_TRUE(rt_->restartPlatform("feishu", nullptr));
  // Waits for a to end as well, so that its first Start is over before the rollback starts it
  // again.
  ASSERT_TRUE(eventually([&] { return !a->running() && b->running(); }));
  // Ends b's Start with an error after the swap, when finishPlatform is the one waiting for it.
  b->endNow(Error("connection lost"));
  ASSERT_TRUE(eventually([&] { return a->startCount() == 2 && a->running(); }));
  EXPECT_EQ(rt_->platforms->Get("feishu"), a);
  // Waited for separately: finishPlatform spawns the thread that runs a before it publishes the
  // rollback.
  EXPECT_TRUE(eventually([&] { return hasState("feishu:rollback:connection lost"); }));

  // The end of a run without an error removes the platform: nothing is put back.
  a->endNow(std::nullopt);
  ASSERT_TRUE(eventually([&] { return rt_->platforms->Get("feishu") == nullptr; }));
  // Still 2: a came back through runPlatform, which has no previous platform to restore.
  EXPECT_EQ(a->startCount(), 2);
}

TEST_F(PlatformLifecycleTest, DisablingStopsTheRunningBotAndConcurrentRestartsSwapOnce) {
  auto a = running();
  std::vector<std::shared_ptr<fakeChatPlatform>> candidates;
  for (int i = 0; i < 2; ++i) {
    candidates.push_back(std::make_shared<fakeChatPlatform>("feishu", Mode::ready));
    offer(candidates.back());
  }
  // The two restarts may overlap or run one after the other. Either the second finds the name
  // already taken and drops its own candidate, or it sees the first candidate as current and
  // replaces it. Both ways one fake stays and the other is stopped.
  std::jthread first([&] { EXPECT_TRUE(rt_->restartPlatform("feishu", nullptr)); });
  std::jthread second([&] { EXPECT_TRUE(rt_->restartPlatform("feishu", nullptr)); });
  first.join();
  second.join();
  auto winner = rt_->platforms->Get("feishu");
  ASSERT_TRUE(winner == candidates[0] || winner == candidates[1]);
  auto loser = winner == candidates[0] ? candidates[1] : candidates[0];
  EXPECT_TRUE(eventually([&] { return !loser->running() && !a->running(); }));
  EXPECT_GE(loser->stopCount(), 1);
  EXPECT_TRUE(winner->IsConnected());

  {
    // The builder reads enabled_ under the same mutex.
    std::lock_guard l(mu_);
    enabled_ = false;
  }
  ASSERT_TRUE(rt_->restartPlatform("feishu", nullptr));
  // Needs no polling, since the name is cleared before restartPlatform returns.
  EXPECT_EQ(rt_->platforms->Get("feishu"), nullptr);
  EXPECT_TRUE(eventually([&] { return !winner->IsConnected(); }));
}

TEST_F(PlatformLifecycleTest, StopEndsEveryBotAndAnnouncesStoppedLast) {
  auto a = running();
  rt_->stop();
  EXPECT_FALSE(a->running());
  EXPECT_TRUE(rt_->platforms->Snapshot().empty());
  auto all = states();
  ASSERT_FALSE(all.empty());
  // stop() drains the run threads, which publish "disconnected", before it announces "stopped", so
  // the order is fixed.
  EXPECT_EQ(all.back(), ":stopped");
  EXPECT_TRUE(hasState("feishu:disconnected"));
  // Once stopping, nothing starts again.
  offer(std::make_shared<fakeChatPlatform>("feishu", Mode::ready));
  // Returns Ok although nothing starts: the fake is registered, its thread is refused, and the
  // entry is taken out again.
  EXPECT_TRUE(rt_->restartPlatform("feishu", nullptr));
  EXPECT_EQ(rt_->platforms->Get("feishu"), nullptr);
}

// Leaves readinessLimit at its default, so this test really takes thirty seconds.
TEST(PlatformLifecycleReal, ASilentCandidateIsGivenUpAfterThirtySeconds) {
  auto rt = std::make_shared<channelRuntime>();
  rt->hub = std::make_shared<logHub>();
  auto a = std::make_shared<fakeChatPlatform>("wechat", Mode::ready);
  auto b = std::make_shared<fakeChatPlatform>("wechat", Mode::silent);
  std::vector<std::shared_ptr<fakeChatPlatform>> offers{a, b};
  rt->candidateBuilder = [&](channelRuntime&, const std::string&, const config::Config*) {
    platformCandidate c;
    c.enabled = true;
    c.platform = offers.front();
    offers.erase(offers.begin());
    return c;
  };
  ASSERT_TRUE(rt->restartPlatform("wechat", nullptr));
  ASSERT_TRUE(eventually([&] { return a->running(); }));
  auto began = std::chrono::steady_clock::now();
  Status st = rt->restartPlatform("wechat", nullptr);
  auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "wechat did not become ready within 30s");
  EXPECT_GE(waited, 30s);
  EXPECT_EQ(rt->platforms->Get("wechat"), a);
  EXPECT_TRUE(a->running());
  rt->stop();
}

// In ReplaceIf a null expected value means that the name must be absent, and a null new value
// removes it; Replace returns what it displaced.
TEST(PlatformSupervisorTest, CompareAndReplaceIgnoresStaleValues) {
  PlatformSupervisor s;
  auto a = std::make_shared<fakeChatPlatform>("wechat", Mode::ready);
  auto b = std::make_shared<fakeChatPlatform>("wechat", Mode::ready);
  EXPECT_FALSE(s.RemoveIf("wechat", nullptr));
  EXPECT_FALSE(s.ReplaceIf("wechat", a, b)) << "absent is not a";
  EXPECT_TRUE(s.ReplaceIf("wechat", nullptr, a)) << "null expects the name absent";
  EXPECT_FALSE(s.ReplaceIf("wechat", nullptr, b));
  EXPECT_EQ(s.Replace("wechat", b), a);
  EXPECT_FALSE(s.RemoveIf("wechat", a)) << "a was already replaced";
  EXPECT_FALSE(s.ReplaceIf("wechat", a, nullptr));
  EXPECT_EQ(s.Get("wechat"), b);
  EXPECT_TRUE(s.ReplaceIf("wechat", b, nullptr));
  EXPECT_EQ(s.Get("wechat"), nullptr);
  s.Replace("feishu", a);
  s.Replace("wechat", b);
  EXPECT_EQ(s.Snapshot().size(), 2u);
  ASSERT_TRUE(s.StopAll());
  EXPECT_EQ(a->stopCount(), 1);
  EXPECT_EQ(b->stopCount(), 1);
  // StopAll empties the registry as well as stopping what was in it.
  EXPECT_TRUE(s.Snapshot().empty());
}

// A finished run's result in the chat bound to its session: what is sent for each outcome.
TEST(PushBoundSessionResultTest, OneMessagePerOutcome) {
  testsupport::TempDir tmp;
  std::string dir = (tmp / "sessions").string();
  // Each session gets a work directory of its own, so ContinueRecent does not pick up the session
  // made for another.
  auto make = [&](const char* work) {
    std::filesystem::create_directories(tmp / work);
    auto s = session::ContinueRecent((tmp / work).string(), dir);
    EXPECT_TRUE(s);
    return (*s)->GetHeader()->ID;
  };
  std::string wechat = make("w1"), feishu = make("w2"), local = make("w3");
  ASSERT_TRUE(session::BindSession(dir, wechat, "wechat", "wx-chat"));
  ASSERT_TRUE(session::BindSession(dir, feishu, "feishu", "oc-chat"));

  auto rt = std::make_shared<channelRuntime>();
  rt->sessionDir = dir;
  auto wx = std::make_shared<fakeChatPlatform>("wechat", Mode::ready);
  // Registered directly and not started: sending a result looks only at the registry. No Feishu
  // platform is stored, which the case for the Feishu binding relies on.
  rt->platforms->Replace("wechat", wx);

  struct Case {
    const char* name;
    std::string session;
    std::string status, text, error;
    std::vector<std::string> sent;  // on the WeChat fake
  } cases[] = {
      {"completed, trimmed", wechat, "completed", "  done  \n", "", {"wx-chat|done"}},
      {"completed, all blank", wechat, "completed", " \n ", "", {}},
      {"failed without text", wechat, "failed", "", "", {"wx-chat|Error: failed"}},
      {"no status at all", wechat, "", "", "", {"wx-chat|Error: run failed"}},
      {"failed with text", wechat, "failed", "", "  quota hit ", {"wx-chat|Error: quota hit"}},
      {"text and error",
       wechat,
       "cancelled",
       "partial",
       "stopped by user",
       {"wx-chat|partial\n\nError: stopped by user"}},
      {"incomplete", wechat, "incomplete", "", "", {}},
      {"unbound session", local, "completed", "hello", "", {}},
      {"no platform for the binding", feishu, "completed", "hello", "", {}},
      {"no session id", "", "completed", "hello", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wx->sent.clear();
    // Passes through errorFromRun as onRunComplete does, so the table covers that choice of error
    // text too.
    rt->pushBoundSessionResult(c.session, c.text, errorFromRun(c.status, c.error));
    EXPECT_EQ(wx->sent, c.sent);
  }
  // A refused send changes nothing else.
  wx->failSend = true;
  // The send error is only logged, so the call returns as usual.
  rt->pushBoundSessionResult(wechat, "x", std::nullopt);
  EXPECT_TRUE(wx->sent.empty());
}

}  // namespace
}  // namespace quarn::serve::runtime
