// The server's own scheduler: its tick from the environment, and one scheduler however many
// callers ask for it at once, over a real job store in a private configuration folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/session/base_runtime.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"

namespace quarn::acp::server {
namespace {

using namespace std::chrono_literals;

class ManageCronTest : public config::testing::ConfigTest {};

// Covers the fallback and the parsing: unset, blank, zero, negative and malformed values give 30
// seconds, while " 2m " is accepted despite its spaces and "200ms" shows that there is no lower
// floor of a second.
TEST_F(ManageCronTest, IntervalFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 30s}, {"", 30s},      {"   ", 30s},   {"0s", 30s},      {"-5s", 30s},
      {"x", 30s},          {" 2m ", 2min}, {"1m30s", 90s}, {"200ms", 200ms},
  };
  // Declared once outside the loop; each case sets or unsets the variable itself, so no value
  // carries over from the case before.
  config::testing::ScopedEnv env;
  for (const Case& c : cases) {
    if (c.value) {
      env.Set("QUARN_ACP_CRON_INTERVAL", *c.value);
    } else {
      env.Unset("QUARN_ACP_CRON_INTERVAL");
    }
    EXPECT_EQ(manageCronInterval(), c.want) << c.value.value_or("(unset)");
  }
}

// Walks the whole life of the runtime: refused without prerequisites, started by four racing
// callers, stopped, then started again.
TEST_F(ManageCronTest, ConcurrentCallersGetOneSchedulerAndAStopEndsIt) {
  Write(global_file(), R"({"defaultProvider": "loop", "defaultModel": "m1",
      "providers": {"loop": {"api": "openai-chat", "baseUrl": "http://127.0.0.1:9/v1",
                             "apiKey": "sk-a", "models": [{"id": "m1"}]}}})");
  auto loaded = config::LoadSettingsFor("");
  ASSERT_TRUE(loaded) << loaded.error().message();
  auto settings = std::make_shared<config::Settings>(*loaded);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  {
    // The inner scope destroys the server before the pipe ends are closed, so its output
    // descriptor stays valid for as long as it exists.
    server s(-1, out[1]);
    s.cwd = project().string();
    s.services = hub::ComposeRuntimeServices(settings);
    catalogView view = s.buildCatalog(settings, "loop", "", false);
    // The catalogue is published before the first attempt, which leaves the base runtime as the
    // one prerequisite still absent.
    s.publishCatalog(view);

    // Without the base runtime nothing starts, and nothing is kept.
    auto missing = s.ensureManageCronRuntime();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "ACP cron runtime prerequisites are unavailable");

    hub::BaseRuntimeOptions base;
    base.Source = "acp";
    base.WorkDir = s.cwd;
    base.Providers = *view.providers;
    base.Settings = settings;
    base.Services = s.services;
    s.runtime = hub::NewBaseSessionRuntime(base);

    std::vector<std::shared_ptr<cron::Scheduler>> got(4);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // `i` is copied and each thread writes only its own element, so `got` needs no lock. A
      // caller that fails leaves a null pointer, which the comparisons below would expose.
      callers.emplace_back([&s, &got, i] {
        auto started = s.ensureManageCronRuntime();
        if (started) got[i] = started->first;
      });
    }
    for (auto& t : callers) t.join();
    ASSERT_TRUE(got[0]);
    for (const auto& scheduler : got) EXPECT_EQ(scheduler, got[0]);
    EXPECT_TRUE(got[0]->IsRunning());
    const auto manager = s.cronAgentMgr;

    // Stopping clears the server's scheduler but not its store or agent manager. The check for an
    // existing runtime needs both scheduler and store, so the next call builds anew.
    s.stopManageCron();
    EXPECT_FALSE(got[0]->IsRunning());
    // A later call builds a new scheduler with the same agent manager.
    auto again = s.ensureManageCronRuntime();
    ASSERT_TRUE(again);
    // `got` still owns the stopped scheduler, so its address cannot be reused and the inequality
    // really proves a new object.
    EXPECT_NE(again->first, got[0]);
    EXPECT_EQ(s.cronAgentMgr, manager);
    // The second scheduler is stopped too, before the server it calls back into goes out of scope.
    s.stopManageCron();
    s.ops.shutdown();
  }
  ::close(out[0]);
  ::close(out[1]);
}

}  // namespace
}  // namespace quarn::acp::server
