/*
 * Builds real runtimes from a small settings object and checks which tools, scheduler and errors
 * the options lead to. The fixture prepares one provider and model, and Setup() passes them to
 * setupAgentRuntime with a work directory and no session manager. A successful setup has to be
 * ended through its `cleanup`, after which the tests look at the objects that `setup` still holds.
 */
#include "cmd/quarn/runtime_setup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/quarn/print_run.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/scoped_store.hpp"
#include "internal/db/cache.hpp"
#include "internal/tools/registry.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

// A configuration folder of its own and a provider that is never contacted.
class RuntimeAssembly : public ::testing::Test {
 protected:
  // The settings are filled through a mutable pointer and stored as const only at the end, after
  // createProvider has resolved the model from them.
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "work");
    auto s = std::make_shared<config::Settings>();
    s->sessionDir = (tmp_ / "sessions").string();
    config::ProviderConfig loop;
    loop.apiKey = "sk-unused";
    loop.baseUrl = "http://127.0.0.1:9/v1";
    loop.api = "openai-chat";
    config::ModelConfig m1;
    m1.id = "m1";
    m1.name = "m1";
    loop.models.push_back(m1);
    s->providers["loop"] = loop;
    auto created = createProvider(*s, "loop", "m1");
    ASSERT_TRUE(created) << created.error().message();
    provider_ = created->provider;
    model_ = std::make_shared<provider::Model>(created->model);
    settings_ = s;
  }

  // Takes the options by value, so filling in the work directory does not alter the caller's copy.
  // The session ID stays as the test left it, which is empty in these tests.
  Result<runtimeSetup> Setup(runOptions opts) {
    opts.workDir = (tmp_ / "work").string();
    return setupAgentRuntime(Context::Background(), provider_, "loop", model_, settings_, nullptr,
                             opts);
  }

  testsupport::TempDir tmp_;
  // Must stay declared after `tmp_`: members are initialised in declaration order and both
  // variables are built from its path. Destruction runs the other way round, so they go before the
  // folder does.
  testsupport::ScopedEnv quarn_dir_{"QUARN_DIR", (tmp_ / "config").c_str()};
  testsupport::ScopedEnv home_{"HOME", (tmp_ / "home").c_str()};
  std::shared_ptr<provider::Provider> provider_;
  provider::ModelPtr model_;
  std::shared_ptr<const config::Settings> settings_;
};

TEST_F(RuntimeAssembly, TheSwitchesDecideTheExtraTools) {
  // The first three flags are the switches given, the last three the tools expected. The question
  // tool depends only on `print`, and the delegation and sub-agent tools do not bring each other
  // along.
  struct row {
    const char* name;
    bool print, multi_agent, delegate;
    bool question, subagents, delegation;
  };
  const row rows[] = {
      {"interactive", false, false, false, true, false, false},
      {"print", true, false, false, false, false, false},
      {"print --delegate", true, false, true, false, false, true},
      {"print --multi-agent", true, true, false, false, true, false},
  };
  for (const auto& r : rows) {
    runOptions opts;
    opts.print = r.print;
    opts.multiAgent = r.multi_agent;
    opts.delegate = r.delegate;
    auto setup = Setup(opts);
    ASSERT_TRUE(setup) << r.name << ": " << setup.error().message();
    ASSERT_TRUE(setup->agentManager) << r.name;
    ASSERT_TRUE(setup->allow) << r.name;
    auto registry = setup->runtime->Registry();
    EXPECT_EQ(registry->Get("question") != nullptr, r.question) << r.name;
    EXPECT_EQ(registry->Get("subagent_spawn") != nullptr, r.subagents) << r.name;
    EXPECT_EQ(registry->Get("subagent_wait") != nullptr, r.subagents) << r.name;
    EXPECT_EQ(registry->Get("delegate_subagent") != nullptr, r.delegation) << r.name;
    // A built-in tool must be there whatever the switches, which shows that a missing extra tool
    // is not just an empty registry.
    EXPECT_NE(registry->Get("read"), nullptr) << r.name;
    // The clean-up closes the runtime and may run again (a failed reload does so).
    setup->cleanup();
    EXPECT_TRUE(setup->runtime->IsClosed()) << r.name;
    setup->cleanup();
  }
}

TEST_F(RuntimeAssembly, CronScopesTheToolAndStopsTheSchedulerFirst) {
  runOptions opts;
  opts.print = true;
  opts.cron = true;
  auto setup = Setup(opts);
  ASSERT_TRUE(setup) << setup.error().message();
  ASSERT_TRUE(setup->cronScheduler);
  EXPECT_TRUE(setup->cronScheduler->IsRunning());
  // The cast proves that the tool's store is the session wrapper and not the shared store the
  // scheduler works on.
  auto* scoped = dynamic_cast<cron::sessionScopedStore*>(setup->cronStore.get());
  ASSERT_NE(scoped, nullptr);
  EXPECT_EQ(scoped->sessionID(), "") << "no session: the jobs of no session";
  EXPECT_EQ(scoped->workDir(), (tmp_ / "work").string());
  EXPECT_NE(setup->runtime->Registry()->Get("cron"), nullptr);
  setup->cleanup();
  // `setup` still owns the scheduler and the runtime after the clean-up, so their final state can
  // be asked for.
  EXPECT_FALSE(setup->cronScheduler->IsRunning());
  EXPECT_TRUE(setup->runtime->IsClosed());
  setup->cleanup();
  // The cron store keeps its database in the temporary folder, so databases are closed before the
  // fixture removes it.
  db::CloseAll().value();
}

TEST_F(RuntimeAssembly, AnExpertNeedsASession) {
  runOptions opts;
  opts.print = true;
  // Still "reviewer" after trimming, so the missing session is what makes the setup fail, before
  // any lookup of the expert.
  opts.expert = "  reviewer ";
  auto setup = Setup(opts);
  ASSERT_FALSE(setup);
  EXPECT_EQ(setup.error().message(), "expert binding requires a session");

  // Only blanks count as no expert, so the same run without a session now succeeds.
  opts.expert = "   ";
  auto blank = Setup(opts);
  ASSERT_TRUE(blank) << blank.error().message();
  blank->cleanup();
}

}  // namespace
}  // namespace quarn::cli
