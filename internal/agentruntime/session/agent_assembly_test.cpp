/*
 * Checks how agents and sub-agent managers are put together from options and a hub. The tests
 * build real hubs through the Builder, give them a provider and model with ConfigureSession, and
 * then read the resulting LoopConfig instead of running an agent. They cover token limits, filling
 * from the hub, channel screening, the order of input checks, and the stores of a stored session.
 */
#include "internal/agentruntime/session/agent_assembly.hpp"

#include <gtest/gtest.h>

#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/hub_test_support.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agentruntime::session {
namespace {

using testing::HubEnv;
using testing::ListedProvider;
using testing::MakeModel;

// Records a failure and returns null when the build fails, so callers must assert the result
// before using it.
std::shared_ptr<SessionRuntime> BuildHub(const HubEnv& env, RuntimeSource source) {
  Builder builder;
  builder.Services = env.Services();
  builder.WorkDir = env.work;
  builder.RequestedSource = std::move(source);
  auto hub = builder.Build(env.Settings(), sandbox::Level::kNone);
  EXPECT_TRUE(hub) << hub.error().message();
  return hub ? *hub : nullptr;
}

TEST(TokenLimit, CapsCatalogueModelsUnlessSetExplicitly) {
  // The rows cover the cap, its boundary at 8192, values at or below zero, and explicit limits. In
  // the last row the options set 0 and the model explicitly sets 4096; the options win, so 0 is
  // expected.
  struct Case {
    int64_t model_tokens;
    bool model_set;
    bool options_set;
    int64_t options_tokens;
    int64_t want;
  } cases[] = {
      {32000, false, false, 0, 8192}, {8192, false, false, 0, 8192},
      {4096, false, false, 0, 4096},  {0, false, false, 0, 0},
      {-5, false, false, 0, 0},       {32000, true, false, 0, 32000},
      {32000, false, true, 1000, 1000}, {4096, true, true, 0, 0},
  };
  for (const auto& c : cases) {
    auto model = MakeModel("m", false, c.model_tokens);
    model->MaxTokensSet = c.model_set;
    // The message names the inputs, since the rows share one assertion.
    EXPECT_EQ(agentTokenLimit(model.get(), c.options_set, c.options_tokens), c.want)
        << c.model_tokens << " set=" << c.model_set << " options=" << c.options_set;
  }
}

TEST(BuildAgent, FillsFromTheHubAndResolvesTheMode) {
  HubEnv env;
  auto hub = BuildHub(env, "tui");
  ASSERT_TRUE(hub);
  auto model = MakeModel("m1", false, 32000);
  auto provider = std::make_shared<ListedProvider>("acme", std::vector{model});

  // The hub has no provider or model yet, so filling from it leaves both empty.
  EXPECT_EQ(hub->BuildAgent({}).error().message(), "agent provider and model are required");
  // The provider name is left empty, yet Vendor is expected to be "acme" below, the name the
  // provider was created with.
  ASSERT_TRUE(hub->ConfigureSession(provider, "", model, "plan", ""));
  auto agent = hub->BuildAgent({});
  ASSERT_TRUE(agent) << agent.error().message();
  auto cfg = (*agent)->LoopConfig();
  EXPECT_EQ(cfg.Mode, "plan");
  EXPECT_EQ(cfg.Vendor, "acme");
  // The model's 32000 was not set explicitly, so the cap applies.
  EXPECT_EQ(cfg.MaxTokens, 8192);
  EXPECT_EQ(cfg.ForcedMode, "");
  EXPECT_FALSE(cfg.BeforeToolCall) << "no channel screening and no caller hook";
  EXPECT_TRUE(cfg.BeforeToolExecute) << "the fence is always installed";
  EXPECT_TRUE(cfg.IterationBudget.Enabled()) << "a main agent runs under a budget";
  // The budget's tool lands in the hub's own registry, which the main agent shares.
  EXPECT_TRUE(hub->Registry()->Get("extend_budget"));

  AgentBuildOptions options;
  options.Mode = "agent";
  // These two flags together with the RunID make the runtime own the user entry; no UserEntryID is
  // given, so it is derived from "r9".
  options.ConversationTurn = true;
  options.RuntimeOwnsTurnEnd = true;
  options.RunID = "r9";
  // A parent alone is enough to lose the budget, although the agent is still built through
  // BuildAgent.
  options.ParentID = "parent";
  options.SandboxEnabled = false;
  auto child = hub->BuildAgent(options);
  ASSERT_TRUE(child) << child.error().message();
  cfg = (*child)->LoopConfig();
  EXPECT_EQ(cfg.Mode, "agent");
  EXPECT_TRUE(cfg.RuntimeOwnsUserEntry);
  EXPECT_EQ(cfg.UserEntryID, "run-user-r9");
  EXPECT_FALSE(cfg.IterationBudget.Enabled()) << "a child gets no budget";
  EXPECT_EQ(cfg.SandboxMgr, nullptr);

  // The provider and model still come from the hub, so the mode is the only thing left to refuse.
  options.Mode = "fast";
  EXPECT_EQ(hub->BuildAgent(options).error().message(), "invalid mode \"fast\"");

  // The hub is configured by now, so this error shows that a transient agent does not borrow its
  // provider or model.
  auto transient = hub->BuildTransientAgent(tools::NewRegistry(env.work, nullptr), {});
  EXPECT_EQ(transient.error().message(), "agent provider and model are required")
      << "nothing is filled from the hub";
  EXPECT_EQ(hub->BuildTransientAgent(nullptr, {}).error().message(),
            "transient agent registry is required");
  hub->Close();
  // The open check comes before everything else, so a configured hub still answers with the closed
  // error.
  EXPECT_EQ(hub->BuildAgent({}).error().message(), "agent runtime is closed");
}

TEST(BuildAgent, AWechatHubForcesYoloAndScreensBash) {
  HubEnv env;
  auto hub = BuildHub(env, "wechat");
  ASSERT_TRUE(hub);
  auto model = MakeModel("m1");
  auto provider = std::make_shared<ListedProvider>("acme", std::vector{model});
  ASSERT_TRUE(hub->ConfigureSession(provider, "acme", model, "plan", ""));
  AgentBuildOptions options;
  // "plan" is asked for by both the session and the options, so the "yolo" below can only come
  // from the channel's policy.
  options.Mode = "plan";
  auto agent = hub->BuildAgent(options);
  ASSERT_TRUE(agent) << agent.error().message();
  auto cfg = (*agent)->LoopConfig();
  EXPECT_EQ(cfg.Mode, "yolo");
  EXPECT_EQ(cfg.ForcedMode, "yolo");
  ASSERT_TRUE(cfg.BeforeToolCall) << "screening is installed without a caller hook";
  agent::BeforeToolCallContext call;
  call.ToolCall.Name = "bash";
  call.Args = {{"command", "sudo rm -rf /"}};
  auto blocked = cfg.BeforeToolCall(call);
  ASSERT_TRUE(blocked && blocked->Block);
  EXPECT_EQ(blocked->Reason, "channel execution policy blocked high risk bash command");
  call.Args = {{"command", "git status"}};
  // An empty result lets the call go on.
  EXPECT_FALSE(cfg.BeforeToolCall(call));

  // The run's approval handler hears of the refused call (and only of it), whatever it says.
  std::vector<std::string> heard;
  // Returns true on purpose: the test must show that an approval does not change the refusal.
  options.ApprovalHandler = [&heard](const std::string& id, const std::string& tool,
                                     const tools::ToolArgs& args) {
    heard.push_back(id + " " + tool + " " + args.value("command", ""));
    return true;
  };
  auto heard_agent = hub->BuildAgent(options);
  ASSERT_TRUE(heard_agent) << heard_agent.error().message();
  // The hook is copied out of the configuration and called directly, so no command is run.
  auto screening = (*heard_agent)->LoopConfig().BeforeToolCall;
  call.ToolCall.ID = "call-1";
  call.Args = {{"command", "sudo rm -rf /"}};
  auto still = screening(call);
  ASSERT_TRUE(still && still->Block) << "an approving handler does not lift the refusal";
  call.ToolCall.ID = "call-2";
  call.Args = {{"command", "git status"}};
  // The harmless call must pass without reaching the handler, which is why `heard` ends with one
  // entry.
  EXPECT_FALSE(screening(call));
  EXPECT_EQ(heard, std::vector<std::string>{"call-1 bash sudo rm -rf /"});
}

// Adds one missing input at a time, so each error names the next check. This pins the order:
// runtime, settings, provider, model.
TEST(NewAgentManager, ChecksItsInputsInOrder) {
  HubEnv env;
  auto hub = BuildHub(env, "cli");
  ASSERT_TRUE(hub);
  AgentManagerOptions options;
  EXPECT_EQ(NewAgentManager(options).error().message(), "agent runtime is required");
  options.Runtime = hub;
  EXPECT_EQ(NewAgentManager(options).error().message(), "agent runtime settings are required");
  options.Settings = env.Settings();
  EXPECT_EQ(NewAgentManager(options).error().message(), "agent provider is required");
  auto model = MakeModel("m1");
  options.Provider = std::make_shared<ListedProvider>("acme", std::vector{model});
  EXPECT_EQ(NewAgentManager(options).error().message(), "agent model is required");
  options.Model = model;
  auto manager = NewAgentManager(options);
  ASSERT_TRUE(manager) << manager.error().message();
  // No expert is configured, so this covers the case where the mailbox alone sets the member
  // context.
  EXPECT_TRUE((*manager)->Mailbox()) << "the hub's mailbox reaches the manager";
}

// Agents of a stored session keep their tool executions and Responses turns in the sessions
// database, as the agent factory's do; children the manager builds get stored sessions.
TEST(BuildAgent, StoredSessionsGetTheDatabaseStores) {
  HubEnv env;
  auto model = MakeModel("m1");
  auto provider = std::make_shared<ListedProvider>("acme", std::vector{model});

  // This hub gets no session manager, so its agents must have neither store.
  auto bare = BuildHub(env, "cli");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->ConfigureSession(provider, "acme", model, "yolo", ""));
  auto unstored = bare->BuildAgent({});
  ASSERT_TRUE(unstored) << unstored.error().message();
  EXPECT_EQ((*unstored)->LoopConfig().ToolExecutions, nullptr);
  EXPECT_EQ((*unstored)->LoopConfig().ResponseStorage, nullptr);

  std::shared_ptr<quarn::session::Manager> log =
      quarn::session::Manager::New(env.work, env.sessions);
  // Comes before the header is read below, because the builder needs the session's ID.
  ASSERT_TRUE(log->Init());
  Builder builder;
  builder.Services = env.Services();
  builder.WorkDir = env.work;
  builder.RequestedSource = "cli";
  // The manager and the ID from its header go in together, so that the hub is bound to this stored
  // session.
  builder.Manager = log;
  builder.SessionID = log->GetHeader()->ID;
  auto hub = builder.Build(env.Settings(), sandbox::Level::kNone);
  ASSERT_TRUE(hub) << hub.error().message();
  ASSERT_TRUE((*hub)->ConfigureSession(provider, "acme", model, "yolo", ""));
  auto stored = (*hub)->BuildAgent({});
  ASSERT_TRUE(stored) << stored.error().message();
  auto cfg = (*stored)->LoopConfig();
  EXPECT_NE(cfg.ToolExecutions, nullptr);
  EXPECT_NE(cfg.ResponseStorage, nullptr);

  AgentManagerOptions options;
  options.Runtime = *hub;
  options.Settings = env.Settings();
  options.Provider = provider;
  options.Model = model;
  auto manager = NewAgentManager(options);
  ASSERT_TRUE(manager) << manager.error().message();
  agent::AgentOptions child_options;
  // No session log is given, so the factory has to create one through its NewSession callback.
  child_options.WorkDir = env.work;
  auto child = (*manager)->Create(child_options);
  ASSERT_TRUE(child) << child.error().message();
  // The manager hands out a wrapper; the agent inside it is needed to read the loop configuration.
  auto inner = agent::InnerAgent(child->get());
  ASSERT_TRUE(inner);
  EXPECT_NE(agent::SessionManagerOf(inner->LoopConfig().Session), nullptr)
      << "the child's session log is a stored session's";
  // Both hubs close before the cached databases do, as the stored session still relies on its
  // database until then.
  bare->Close();
  (*hub)->Close();
  db::CloseAll().value();
}

}  // namespace
}  // namespace quarn::agentruntime::session
