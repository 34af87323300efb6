/*
 * Sends configuration edits into a running runtime and checks what each part holds afterwards: the
 * file, the effective configuration, the dispatcher, cron and the two platforms. The fixture
 * brings cron and both platforms up first. Edits then go through the configuration state, which
 * calls applyConfigUpdate back, or straight into applyConfigUpdate. Two shared collections steer
 * and measure the platforms: refuse_ names those whose next candidate fails to connect, and built_
 * counts candidate builds, so a restart shows up as a higher count.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <sstream>

#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/serve/channels/channels_test_support.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/serve/runtime/runtime_test_support.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::serve::runtime {
namespace {

using namespace std::chrono_literals;

// A runtime over a real dispatcher (scripted provider), a real cron store in the sessions
// folder and stand-in platforms; serve.json is a real file behind a configuration state.
class ConfigUpdateTest : public channels::testing::ScriptedDispatcherTest {
 protected:
  // The runtime gets its fields before cron and the platforms start, and the configuration state
  // is attached only once both platforms are connected, so a test begins from a settled system.
  void SetUp() override {
    auto d = make(channels::DefaultConfig());
    ASSERT_TRUE(d);
    config::Config c = config::DefaultConfig();
    c.Channels.Feishu.Enabled = c.Features.feishu = true;
    c.Channels.Feishu.AppID = "cli_app";
    c.Channels.Feishu.AppSecret = "secret-1";
    c.Channels.Wechat.Enabled = c.Features.wechat = true;
    c.Channels.Wechat.IlinkBaseURL = "http://127.0.0.1:1";
    c.Cron.Enabled = c.Features.cron = true;
    // CronInterval takes this as seconds, so 3600 is one hour; a value of 0 or less would become
    // 30.
    c.Cron.Interval = 3600;
    c.API.model = "m1";  // the dispatcher's model: no new provider on every apply
    auto cfg = std::make_shared<const config::Config>(c);

    rt_ = std::make_shared<channelRuntime>();
    rt_->hub = std::make_shared<logHub>();
    rt_->console = &console_;
    rt_->readinessLimit = 5s;
    rt_->sessionDir = sessionDir();
    // Both fields have to point at the same dispatcher: applyConfigUpdate sends the configuration
    // through one, while the cron code hands its store and scheduler to the other. A null in
    // either would make that step be skipped silently.
    rt_->channelDispatcher = d;
    rt_->dispatcher = d;
    rt_->cfg = cfg;
    rt_->cronStore = std::make_shared<cron::SQLiteCronStore>(sessionDir());
    // syncCronRuntime compares this with the path it works out itself. If they differed, the first
    // edit would stop the scheduler and build a new store, and the tests that expect the same
    // scheduler would fail.
    rt_->cronStorePath = JoinPath(sessionDir(), "sessions.db");
    // Stands in for real platform construction. The count goes up before the enabled check, so a
    // build for a disabled platform counts too, and a null configuration gives a disabled
    // candidate without a platform.
    rt_->candidateBuilder = [this](channelRuntime&, const std::string& name,
                                   const config::Config* c) {
      std::lock_guard l(mu_);
      ++built_[name];
      platformCandidate out;
      out.enabled =
          c && (name == "wechat" ? c->Channels.Wechat.Enabled : c->Channels.Feishu.Enabled);
      if (out.enabled) {
        out.platform = std::make_shared<fakeChatPlatform>(
            name, refuse_.count(name) ? fakeChatPlatform::Mode::failConnect
                                      : fakeChatPlatform::Mode::ready);
      }
      return out;
    };
    // Needs the store and the dispatcher set above; without them it would only print that the
    // agent runtime is unavailable.
    rt_->setupCronScheduler(buildConfigFromServeConfig(*cfg));
    rt_->startPlatforms();
    ASSERT_TRUE(eventually([&] { return connected("wechat") && connected("feishu"); }));

    path_ = (tmp_ / "work/.quarn/serve.json").string();
    tmp_.Write("work/.quarn/serve.json",
               "{\n  \"channels\": {\"feishu\": {\"appSecret\": \"secret-1\"}}\n}\n");
    state_ = std::make_shared<config::ServeConfigState>(path_, "project", config::RunOptions{}, "");
    // The state starts from the same configuration object as the runtime, so both agree on
    // secret-1 before the first edit.
    state_->SetEffective(cfg);
    {
      // The runtime is already running here, so its field is written under its own mutex.
      std::unique_lock l(rt_->mu);
      rt_->configState = state_;
    }
  }
  void TearDown() override {
    // An assertion that fails early in SetUp leaves rt_ null, and TearDown still runs.
    if (rt_) rt_->stop();
  }

  // A platform that is not registered counts as not connected, so this can be polled during
  // startup.
  bool connected(const std::string& name) {
    auto p = rt_->platforms->Get(name);
    return p && p->IsConnected();
  }
  int built(const std::string& name) {
    std::lock_guard l(mu_);
    return built_[name];
  }
  // Affects only candidates built from now on; a platform that is already running was built before
  // and keeps its mode.
  void refuse(const std::string& name) {
    std::lock_guard l(mu_);
    refuse_.insert(name);
  }
  // The callback holds its own reference to the runtime, so it stays usable for as long as the
  // state keeps it.
  config::ApplyFunc apply() {
    return [rt = rt_](std::shared_ptr<const config::Config> c) { return rt->applyConfigUpdate(c); };
  }
  std::shared_ptr<channels::Dispatcher> dispatcher() { return rt_->channelDispatcher; }

  std::shared_ptr<channelRuntime> rt_;
  std::shared_ptr<config::ServeConfigState> state_;
  std::string path_;
  std::ostringstream console_;
  std::mutex mu_;
  std::map<std::string, int> built_;
  std::set<std::string> refuse_;
};

// The platform restart is the last step of applyConfigUpdate, so by the time Feishu refuses, the
// dispatcher, the configuration and cron have already been switched. The test keeps the old
// platform pointer and file text to show that all of it is taken back.
TEST_F(ConfigUpdateTest, RefusedFeishuCandidateLeavesEverythingAsItWas) {
  auto feishu_before = rt_->platforms->Get("feishu");
  auto scheduler_before = rt_->cronSchedulerSnapshot();
  ASSERT_TRUE(scheduler_before && scheduler_before->IsRunning());
  const std::string file_before = ReadFile(path_).value();
  refuse("feishu");

  // A channel patch, then a whole document that would also switch cron off.
  auto patched = state_->UpdateChannel("feishu", R"({"appSecret": "secret-2"})", apply());
  ASSERT_FALSE(patched);
  EXPECT_EQ(patched.error().message(), "apply channel config: handshake refused");
  // WeChat keeps the address the fixture gave it, while Feishu gets a new secret and so needs a
  // restart. Cron is really stopped and its store dropped before the refusal arrives.
  auto full = state_->UpdateFull(
      R"({"model": "m1", "cron": {"enabled": false},
          "channels": {"feishu": {"enabled": true, "appId": "cli_app", "appSecret": "secret-3"},
                       "wechat": {"enabled": true, "ilinkBaseUrl": "http://127.0.0.1:1"}}})",
      apply());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "apply serve config: handshake refused");

  // The whole text is compared, so even a change of layout in the restored file would fail.
  EXPECT_EQ(ReadFile(path_).value(), file_before);
  EXPECT_EQ(state_->Effective()->Channels.Feishu.AppSecret, "secret-1");
  EXPECT_EQ(rt_->configSnapshot()->Channels.Feishu.AppSecret, "secret-1");
  EXPECT_TRUE(rt_->configSnapshot()->Features.cron);
  auto snap = dispatcher()->runtimeSnapshot();
  EXPECT_EQ(snap.cfg->Feishu.AppSecret, "secret-1");
  EXPECT_TRUE(snap.cfg->Cron.Enabled);
  // Cron runs again, the dispatcher sharing its store and scheduler.
  auto scheduler_after = rt_->cronSchedulerSnapshot();
  ASSERT_TRUE(scheduler_after);
  EXPECT_TRUE(scheduler_after->IsRunning());
  // Compared with the runtime's present scheduler and not with the one from before: the second
  // edit stopped that one, and the rollback had to build another.
  EXPECT_EQ(snap.scheduler, scheduler_after);
  EXPECT_EQ(snap.cronStore, rt_->cronSnapshot());
  EXPECT_TRUE(snap.cronStore);
  // The running bot kept serving.
  EXPECT_EQ(rt_->platforms->Get("feishu"), feishu_before);
  EXPECT_TRUE(connected("feishu"));
}

// applyConfigUpdate asks the dispatcher before it touches anything else. The edit also changes the
// Feishu secret and turns cron off, so any later step that ran by mistake would be visible.
TEST_F(ConfigUpdateTest, ADispatcherRefusalComesFirstAndChangesNothingElse) {
  auto scheduler = rt_->cronSchedulerSnapshot();
  auto next = rt_->configSnapshot();
  next->API.provider = "nope";
  next->Channels.Feishu.AppSecret = "secret-2";
  next->Cron.Enabled = next->Features.cron = false;
  Status st = rt_->applyConfigUpdate(next);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "apply channel dispatcher config: create provider: unknown provider: nope"))
      << st.error().message();
  // The one build is the fixture's own start.
  EXPECT_EQ(built("feishu"), 1) << "no platform was restarted";
  EXPECT_EQ(rt_->configSnapshot()->Channels.Feishu.AppSecret, "secret-1");
  EXPECT_EQ(rt_->cronSchedulerSnapshot(), scheduler);
  EXPECT_TRUE(scheduler->IsRunning());
}

// The cases share one state, so each patch lands on top of the earlier ones; that is why builds
// are counted as a difference per case. Work folders and allow lists are not among the fields
// platformRestartNeeded compares, so changing them leaves the connection alone.
TEST_F(ConfigUpdateTest, OnlyTheSettingsAPlatformRunsOnRestartIt) {
  struct Case {
    const char* patch_platform;
    const char* patch;
    bool wechat, feishu;  // restarted
  } cases[] = {
      {"wechat", R"({"workDir": "/tmp/elsewhere"})", false, false},
      {"wechat", R"({"allowedUsers": ["wx-friend"]})", false, false},
      {"feishu", R"({"workDir": "/tmp/elsewhere", "allowedChats": ["oc_1"]})", false, false},
      {"wechat", R"({"ilinkBaseUrl": "http://127.0.0.1:2"})", true, false},
      {"wechat", R"({"cdnBaseUrl": "http://127.0.0.1:3"})", true, false},
      {"wechat", R"({"autoTyping": true})", true, false},
      {"feishu", R"({"domain": "http://127.0.0.1:4"})", false, true},
      {"feishu", R"({"appId": "cli_other"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    int wechat = built("wechat"), feishu = built("feishu");
    auto before = rt_->platforms->Get(c.patch_platform);
    auto r = state_->UpdateChannel(c.patch_platform, c.patch, apply());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(built("wechat") - wechat, c.wechat ? 1 : 0);
    EXPECT_EQ(built("feishu") - feishu, c.feishu ? 1 : 0);
    bool restarted = std::string(c.patch_platform) == "wechat" ? c.wechat : c.feishu;
    // A restart registers a new platform object, and `before` keeps the old one alive, so the two
    // addresses cannot be equal by chance.
    EXPECT_EQ(rt_->platforms->Get(c.patch_platform) != before, restarted);
    EXPECT_TRUE(connected(c.patch_platform));
  }
  // With no earlier configuration to compare, the answer is to restart.
  EXPECT_TRUE(platformRestartNeeded(nullptr, rt_->configSnapshot().get(), "wechat"));
}

// Walks cron through on, off, on and a new interval, comparing pointers to tell a kept scheduler
// from a new one.
TEST_F(ConfigUpdateTest, CronOffThenOnGivesANewSchedulerAndAnIntervalChangeKeepsIt) {
  auto first = rt_->cronSchedulerSnapshot();
  ASSERT_TRUE(first && first->IsRunning());
  EXPECT_NE(console_.str().find("  Cron: enabled\n"), std::string::npos) << console_.str();
  EXPECT_EQ(dispatcher()->runtimeSnapshot().scheduler, first);

  // Sets both flags together, because syncCronRuntime goes by Features.cron while the startup
  // banner goes by Cron.Enabled.
  auto with_cron = [&](bool on, int64_t interval) {
    auto c = rt_->configSnapshot();
    c->Cron.Enabled = c->Features.cron = on;
    c->Cron.Interval = interval;
    return rt_->applyConfigUpdate(c);
  };
  ASSERT_TRUE(with_cron(false, 3600));
  // The runtime has let go of this scheduler, but the test still holds it and can see that it was
  // stopped, not just dropped.
  EXPECT_FALSE(first->IsRunning());
  EXPECT_FALSE(rt_->cronSchedulerSnapshot());
  EXPECT_FALSE(rt_->cronSnapshot());
  EXPECT_FALSE(dispatcher()->runtimeSnapshot().scheduler);
  EXPECT_FALSE(dispatcher()->runtimeSnapshot().cronStore);

  ASSERT_TRUE(with_cron(true, 3600));
  auto second = rt_->cronSchedulerSnapshot();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->IsRunning());
  EXPECT_EQ(dispatcher()->runtimeSnapshot().scheduler, second);
  EXPECT_EQ(dispatcher()->runtimeSnapshot().cronStore, rt_->cronSnapshot());

  // syncCronRuntime starts a scheduler only when none is running, and the interval is handed over
  // when one is built.
  ASSERT_TRUE(with_cron(true, 60));
  EXPECT_EQ(rt_->cronSchedulerSnapshot(), second) << "a running scheduler is kept";

  // The runtime's stop ends the scheduler and leaves the store.
  rt_->stop();
  EXPECT_FALSE(second->IsRunning());
  EXPECT_FALSE(rt_->cronSchedulerSnapshot());
  EXPECT_TRUE(rt_->cronSnapshot());
}

// A disabled configuration returns before the dispatcher is looked at; an enabled one gets further
// and finds no agent manager. Both leave without a scheduler, so only the printed line tells them
// apart.
TEST(CronSetup, TheBannerLineSaysWhyCronStaysOff) {
  channels::DispatcherConfig off;
  off.Cron.Enabled = false;
  channels::DispatcherConfig on;
  on.Cron.Enabled = true;
  for (auto [cfg, line] : {std::pair{off, "  Cron: disabled\n"},
                           std::pair{on, "  Cron: disabled (agent runtime unavailable)\n"}}) {
    auto rt = std::make_shared<channelRuntime>();
    std::ostringstream out;
    // Without a console the line would go to standard error and the test could not read it.
    rt->console = &out;
    rt->setupCronScheduler(cfg);  // no dispatcher: no agent manager
    EXPECT_EQ(out.str(), line);
    EXPECT_FALSE(rt->cronSchedulerSnapshot());
  }
}

}  // namespace
}  // namespace quarn::serve::runtime
