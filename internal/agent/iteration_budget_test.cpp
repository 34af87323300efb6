/*
 * Tests the iteration budget at three levels: the policy and budget on their own, the
 * extend_budget tool against a budget placed in a Context, and whole agent runs driven by scripted
 * provider answers. The run tests script the model's tool calls, drain the events and then check
 * stop reasons, status messages, pressure notices and the number of provider calls. Time in the
 * wall-clock test comes from a counter that the tool itself advances, so nothing waits.
 */
#include "internal/agent/iteration_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/agent/iteration_budget_tool.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto k16h = std::chrono::hours(16);

TEST(IterationBudgetPolicy, Normalize) {
  using P = IterationBudgetPolicy;
  struct Case {
    const char* name;
    P in;
    int64_t max_iterations;
    P want;
  };
  // The positional values are Soft, Hard, RenewFactor, MaxRenewals, MinInterval and MaxWallClock.
  // With everything unset and no iteration limit, Soft is 200, so Hard is 2 * 200 = 400 and
  // MinInterval is 200 / 10 = 20.
  const std::vector<Case> cases = {
      {"all zero", {}, 0, {200, 400, 0.5, 2, 20, k16h}},
      {"soft from max iterations", {}, 30, {30, 60, 0.5, 2, 3, k16h}},
      {"worked example", {.Soft = 40, .Hard = 100}, 200, {40, 100, 0.5, 2, 4, k16h}},
      {"factor above 1", {.Soft = 10, .Hard = 20, .RenewFactor = 3}, 0, {10, 20, 1, 2, 1, k16h}},
      {"negative factor", {.Soft = 10, .Hard = 20, .RenewFactor = -1}, 0, {10, 20, 0.5, 2, 1, k16h}},
      {"NaN factor", {.Soft = 10, .Hard = 20, .RenewFactor = std::nan("")}, 0, {10, 20, 0.5, 2, 1, k16h}},
      {"negative interval, small soft", {.Soft = 5, .Hard = 9, .MinInterval = -5}, 0, {5, 9, 0.5, 2, 1, k16h}},
      {"hard below soft", {.Soft = 50, .Hard = 10}, 0, {50, 100, 0.5, 2, 5, k16h}},
      {"kept values",
       {.Soft = 8, .Hard = 9, .RenewFactor = 0.25, .MaxRenewals = 7, .MinInterval = 3,
        .MaxWallClock = std::chrono::minutes(5)},
       0,
       {8, 9, 0.25, 7, 3, std::chrono::minutes(5)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.in.Normalize(c.max_iterations), c.want) << c.name;
  }
  // Enabled looks at the raw fields: an empty policy is not enabled although its normalised form,
  // 200 and 400, would be.
  EXPECT_FALSE((P{}).Enabled());
  EXPECT_FALSE((P{.Soft = 50, .Hard = 50}).Enabled());
  EXPECT_TRUE((P{.Soft = 49, .Hard = 50}).Enabled());
}

TEST(IterationBudgetPolicy, InstallOffersTheToolOnlyWhenTheBudgetCanGrow) {
  testsupport::TempDir dir;
  auto defaults = tools::NewRegistry(dir.path().string(), sandbox::NewNoneSandbox());
  // An empty request normalises to 200 and 400, which leaves room to grow, so the tool is
  // registered.
  IterationBudgetPolicy p = installIterationBudget(*defaults, {}, 0);
  EXPECT_EQ(p, (IterationBudgetPolicy{200, 400, 0.5, 2, 20, k16h}));
  EXPECT_TRUE(p.Enabled());
  EXPECT_TRUE(defaults->Get("extend_budget"));

  auto fixed = tools::NewRegistry(dir.path().string(), sandbox::NewNoneSandbox());
  // Normalize replaces Hard only when it is below Soft. Equal limits therefore stay at 50 and 50,
  // and the tool is left out.
  p = installIterationBudget(*fixed, {.Soft = 50, .Hard = 50}, 0);
  EXPECT_FALSE(p.Enabled());
  EXPECT_FALSE(fixed->Get("extend_budget"));
}

TEST(IterationBudget, RenewalsFollowTheRules) {
  // Soft 40, hard 100: default grant 20, at most 2 renewals, 4 turns apart.
  auto budget = newIterationBudget({.Soft = 40, .Hard = 100}, 200);
  struct Step {
    int64_t turn;
    int64_t requested;
    std::string reason;
    IterationBudgetGrant want;
    std::string err;
    int64_t limit;
  };
  // The rows share one budget, so each depends on those before it. Turn 35 grants 40 * 0.5 = 20,
  // giving limit 60 and 60 - 35 = 25 turns left. Turn 37 comes 2 turns after that renewal, where 4
  // are needed. Turn 40 asks for 50, but only 100 - 60 = 40 fit under the ceiling. At turn 41 both
  // the renewal count and the ceiling are used up, and the count is reported because it is checked
  // first.
  const std::vector<Step> steps = {
      {0, 5, "  \t", {0, 0, 0, {}}, "reason is required to request more turns", 40},
      {35, 0, "the tests still fail", {20, 25, 1, {}}, "", 60},
      {37, 0, "more", {0, 23, 1, {}}, "iteration budget was renewed too recently (wait 2 more turns)", 60},
      {40, 50, "more", {40, 60, 2, {}}, "", 100},
      {41, 1, "more", {0, 59, 2, {}}, "iteration budget renewal limit reached (2/2)", 100},
  };
  for (const auto& s : steps) {
    // The turn has to be set before the request, since the interval and the remaining turns are
    // both computed from it.
    budget->setTurn(s.turn);
    IterationBudgetGrant got = budget->Request(s.requested, s.reason);
    EXPECT_EQ(got.Granted, s.want.Granted) << "turn " << s.turn;
    EXPECT_EQ(got.Remaining, s.want.Remaining) << "turn " << s.turn;
    EXPECT_EQ(got.Renewals, s.want.Renewals) << "turn " << s.turn;
    EXPECT_EQ(got.Err ? got.Err->message() : "", s.err) << "turn " << s.turn;
    EXPECT_EQ(budget->Limit(), s.limit) << "turn " << s.turn;
  }
  EXPECT_FALSE(budget->CanRenew());

  // The first renewal is never too recent, even at turn 0; the ceiling caps a grant and
  // then refuses; a huge request cannot overflow.
  auto capped = newIterationBudget({.Soft = 10, .Hard = 15, .MaxRenewals = 5}, 0);
  // Only 15 - 10 = 5 turns fit. The request is compared with that difference before anything is
  // added, so the largest integer is harmless.
  EXPECT_EQ(capped->Request(std::numeric_limits<int64_t>::max(), "x").Granted, 5);
  // Moves past the minimum interval, which is 10 / 10 = 1 here. With 5 renewals allowed and one
  // used, the ceiling is the only rule left to refuse.
  capped->setTurn(100);
  EXPECT_EQ(capped->Request(1, "x").Err->message(),
            "iteration budget is already at its hard ceiling (15)");
  // The refusals leave the limit at 15, so 15 - 100 = -85 turns remain.
  EXPECT_EQ(capped->Request(1, "x").Remaining, -85);

  // Default grants round halves away from zero and are at least 1.
  struct Grant {
    double factor;
    int64_t want;
  };
  // With Soft 5 the products are 1.5, 0.5, 0.05 and 5. They round to 2, 1, 0 and 5, and the 0 is
  // raised to 1.
  for (const auto& g : std::vector<Grant>{{0.3, 2}, {0.1, 1}, {0.01, 1}, {1, 5}}) {
    auto b = newIterationBudget({.Soft = 5, .Hard = 100, .RenewFactor = g.factor}, 0);
    EXPECT_EQ(b->Request(0, "x").Granted, g.want) << g.factor;
  }
}

TEST(ExtendBudgetTool, Execute) {
  ExtendBudgetTool tool;
  EXPECT_EQ(tool.Name(), "extend_budget");
  auto schema = ParseJSON(tool.Parameters());
  ASSERT_TRUE(schema);
  // Only the reason is required; leaving out additional_turns selects the default grant.
  EXPECT_EQ((*schema)["required"], ordered_json::parse(R"(["reason"])"));
  EXPECT_EQ((*schema)["properties"]["additional_turns"]["minimum"], 1);
  EXPECT_THAT(tool.PromptGuidelines(), ElementsAre(HasSubstr("[Budget Pressure]"), HasSubstr("refuse"),
                                                   HasSubstr("Prefer finishing")));

  // A background context carries no budget, and the tool reports that before it looks at the
  // reason.
  auto without = tool.Execute(Context::Background(), ordered_json::parse(R"({"reason":"x"})"));
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message(), "iteration budget renewal is not available for this run");

  struct Case {
    const char* args;
    std::string want;
  };
  // Soft 10 with the default factor 0.5 makes the default grant 5. The number 2.9 is truncated to
  // 2, while 0, -3, 0.5 and the string "7" all end in the default. The number 1e300 becomes the
  // largest integer and is capped at 40 - 10 = 30. A reason that is not a string counts as empty,
  // and one of spaces only is refused by the budget itself.
  const std::vector<Case> cases = {
      {R"({"reason":"the migration is half done","additional_turns":2.9})",
       "Granted 2 additional turns. Effective limit is now 12 (40 hard), 12 turns remaining, 1 "
       "renewal(s) used."},
      {R"({"reason":"x","additional_turns":0})",
       "Granted 5 additional turns. Effective limit is now 15 (40 hard), 15 turns remaining, 1 "
       "renewal(s) used."},
      {R"({"reason":"x","additional_turns":-3})", "Granted 5 additional turns."},
      {R"({"reason":"x","additional_turns":"7"})", "Granted 5 additional turns."},
      {R"({"reason":"x","additional_turns":0.5})", "Granted 5 additional turns."},
      {R"({"reason":"x","additional_turns":1e300})",
       "Granted 30 additional turns. Effective limit is now 40 (40 hard)"},
      {R"({"reason":""})", "error: reason is required to request more turns"},
      {R"({"reason":42})", "error: reason is required to request more turns"},
      {R"({"reason":"   "})", "error: reason is required to request more turns"},
  };
  for (const auto& c : cases) {
    // A new budget for each case keeps an earlier renewal from using up the count or the interval.
    auto budget = newIterationBudget({.Soft = 10, .Hard = 40}, 0);
    Context ctx = contextWithIterationBudget(Context::Background(), budget);
    auto r = tool.Execute(ctx, ordered_json::parse(c.args));
    std::string got = r ? r->Text : "error: " + r.error().message();
    // A prefix is enough, so some rows give only the start of the message.
    EXPECT_TRUE(got.starts_with(c.want)) << c.args << ": " << got;
  }
}

// ---------------------------------------------------------------------------------------
// Budgets in a run

class BudgetRunTest : public ::testing::Test {
 protected:
  BudgetRunTest() : registry_(tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox())) {}

  // Uses whatever registry_ holds at the time of the call, and replaces provider_, so calls()
  // counts only the requests made to the latest agent. The config is taken by value, which lets a
  // test change its own copy and build again.
  std::shared_ptr<Agent> Build(std::vector<Script> scripts, AgentLoopConfig cfg) {
    provider_ = std::make_shared<ScriptedProvider>(std::move(scripts));
    cfg.Provider = provider_;
    cfg.Mode = "yolo";
    cfg.ToolExecutionMode = "sequential";
    cfg.Model = std::make_shared<provider::Model>();
    cfg.Model->ID = "m";
    return Agent::NewWithLoopConfig(registry_, std::move(cfg));
  }

  // Must stay declared before registry_: members are initialised in declaration order, and the
  // registry is built from this directory's path.
  testsupport::TempDir dir_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<ScriptedProvider> provider_;
};

// One scripted model turn that makes a single tool call and stops with "tool_calls", so the run
// goes on to another turn.
Script CallScript(std::string id, std::string name, std::string args) {
  return Answer({Call(std::move(id), std::move(name), std::move(args)), Done("tool_calls")});
}

TEST_F(BudgetRunTest, ExhaustionAfterAnExtension) {
  registry_->Register(std::make_shared<ExtendBudgetTool>());
  registry_->Register(std::make_shared<FuncTool>(
      "work", [](const Context&, const tools::ToolArgs&) { return TextResult("worked"); }));
  AgentLoopConfig cfg;
  // Turn 0 works, turn 1 raises the limit from 2 to 3, turn 2 works, and turn 3 would reach the
  // limit, so the fourth script is never used. An interval of 1 and the default of 2 renewals
  // leave the budget able to grow, which is why the pressure notice still suggests extend_budget.
  cfg.IterationBudget = {.Soft = 2, .Hard = 4, .MinInterval = 1};
  cfg.BudgetPressureThreshold = 0.5;
  auto agent = Build({CallScript("c0", "work", "{}"),
                      CallScript("c1", "extend_budget", R"({"reason":"one file left","additional_turns":1})"),
                      CallScript("c2", "work", "{}"), Answer({Text("never asked"), Done()})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));

  EXPECT_EQ(provider_->calls().size(), 3u) << "the fourth turn is past the renewed limit";
  const Event& err = *Find(events, EventType::kError);
  EXPECT_EQ(err.StopReason, "max_iterations");
  EXPECT_EQ(err.Error->message(), "max iterations (3) exceeded (soft 2, hard 4, 1 renewal(s) used)");
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished.Status, "incomplete");
  // Running out of turns leaves the error off the finished event, unlike the wall-clock limit,
  // which puts its error there too.
  EXPECT_FALSE(finished.Error);

  // The tool saw the run's budget.
  auto results = OfType(events, EventType::kToolResult);
  ASSERT_EQ(results.size(), 3u);
  // The request is made in turn 1, so 3 - 1 = 2 turns remain, the current one included.
  EXPECT_EQ(results[1].ToolResult,
            "Granted 1 additional turns. Effective limit is now 3 (4 hard), 2 turns remaining, 1 "
            "renewal(s) used.");

  // The renewal is reported before the next turn starts, and the pressure notice may come
  // again after it; with a budget the model gets the notice too.
  std::vector<std::string> statuses;
  for (const auto& e : OfType(events, EventType::kStatusMessage)) statuses.push_back(e.StatusMessage);
  EXPECT_THAT(statuses, ElementsAre("Iteration budget renewed to 3 turns"));
  auto pressure = OfType(events, EventType::kBudgetPressure);
  // The first notice comes at 1 of 2 turns, 50%, which just meets the threshold; the second needs
  // the renewal, after which 1 of 3 is left.
  ASSERT_EQ(pressure.size(), 2u);
  EXPECT_EQ(pressure[0].PressureMessage,
            "[Budget Pressure] 1/2 turns remaining (50%). Complete the current task and "
            "summarize progress. If the task is genuinely unfinished, call extend_budget with a "
            "concrete reason.");
  EXPECT_THAT(pressure[1].PressureMessage, HasSubstr("1/3 turns remaining"));
  auto history = agent->GetMessages();
  int notices = 0;
  for (const auto& m : history) {
    if (m.SystemInjected && m.Content.starts_with("[Budget Pressure]")) ++notices;
  }
  EXPECT_EQ(notices, 2);
  // Index 2 is the request of the third turn, so the first notice must have entered the
  // conversation before it was sent.
  auto third = provider_->calls()[2].Messages;
  EXPECT_TRUE(std::any_of(third.begin(), third.end(), [](const provider::Message& m) {
    return m.Content.starts_with("[Budget Pressure] 1/2");
  }));
}

TEST_F(BudgetRunTest, PressureSaysWhenTheBudgetCannotGrow) {
  AgentLoopConfig cfg;
  // Turn 0 renews the limit to 3; turn 1 is refused and then leaves 2/3 of the turns.
  cfg.IterationBudget = {.Soft = 2, .Hard = 3, .MaxRenewals = 1};
  cfg.BudgetPressureThreshold = 0.7;
  registry_->Register(std::make_shared<ExtendBudgetTool>());
  auto agent = Build({CallScript("c0", "extend_budget", R"({"reason":"r"})"),
                      CallScript("c1", "extend_budget", R"({"reason":"r"})"),
                      Answer({Text("done"), Done()})},
                     cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  auto results = OfType(events, EventType::kToolResult);
  ASSERT_EQ(results.size(), 2u);
  // The limit is at its ceiling of 3 as well, but the renewal count is checked first and gives the
  // message.
  EXPECT_EQ(results[1].ToolResult, "iteration budget renewal limit reached (1/1)");
  auto pressure = OfType(events, EventType::kBudgetPressure);
  ASSERT_EQ(pressure.size(), 1u);
  EXPECT_EQ(pressure[0].PressureMessage,
            "[Budget Pressure] 2/3 turns remaining (67%). Complete the current task and "
            "summarize progress. The iteration budget can no longer be extended; finish the "
            "task and summarize progress.");
  // Two turns used tools and the third answers within the limit of 3, so the run ends normally.
  EXPECT_EQ(Find(events, EventType::kDone)->StopReason, "stop");
}

TEST_F(BudgetRunTest, WallClockLimit) {
  // The first tool turn outlasts the limit on the run's clock; the next attempt ends the run
  // before asking.
  std::atomic<int64_t> now_ms{0};
  registry_->Register(std::make_shared<FuncTool>("slow", [&](const Context&, const tools::ToolArgs&) {
    now_ms += 250;
    return TextResult("slow result");
  }));
  AgentLoopConfig cfg;
  cfg.IterationBudget = {.Soft = 5, .Hard = 10, .MaxWallClock = 200ms};
  cfg.WallClock = [&] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  auto agent = Build({CallScript("c0", "slow", "{}"), Answer({Text("late"), Done()})}, cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  EXPECT_EQ(provider_->calls().size(), 1u);
  const Event& err = *Find(events, EventType::kError);
  EXPECT_EQ(err.StopReason, "wall_clock_limit");
  EXPECT_EQ(err.Error->message(), "run exceeded the 200ms wall-clock budget");
  const Event& finished = *Find(events, EventType::kRunFinished);
  EXPECT_EQ(finished.Status, "incomplete");
  ASSERT_TRUE(finished.Error);
  EXPECT_EQ(finished.Error->message(), "run exceeded the 200ms wall-clock budget");
  // The limit is checked before the second turn is announced, so that turn leaves no start event.
  EXPECT_EQ(OfType(events, EventType::kTurnStart).size(), 1u);

  // Just below the limit the run goes on; the normalised limit of a budget without one is
  // 16 hours.
  now_ms = 0;
  registry_ = tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox());
  registry_->Register(std::make_shared<FuncTool>("slow", [&](const Context&, const tools::ToolArgs&) {
    now_ms += 199;
    return TextResult("slow result");
  }));
  auto in_time = Build({CallScript("c0", "slow", "{}"), Answer({Text("in time"), Done()})}, cfg);
  events = Drain(in_time->Run(Context::Background(), "go"));
  EXPECT_EQ(Find(events, EventType::kDone)->StopReason, "stop");

  now_ms = 0;
  // Zero counts as unset and is normalised to 16 hours. The tool then advances the clock by
  // exactly 16 hours, which shows that reaching the limit is enough to end the run.
  cfg.IterationBudget.MaxWallClock = 0ns;
  registry_ = tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox());
  registry_->Register(std::make_shared<FuncTool>("slow", [&](const Context&, const tools::ToolArgs&) {
    now_ms += 16LL * 3600 * 1000;
    return TextResult("slow result");
  }));
  auto sixteen = Build({CallScript("c0", "slow", "{}"), Answer({Text("late"), Done()})}, cfg);
  events = Drain(sixteen->Run(Context::Background(), "go"));
  EXPECT_EQ(Find(events, EventType::kError)->Error->message(),
            "run exceeded the 16h0m0s wall-clock budget");
}

TEST_F(BudgetRunTest, NoBudgetMeansNoToolBudgetAndPlainLimit) {
  registry_->Register(std::make_shared<ExtendBudgetTool>());
  AgentLoopConfig cfg;
  cfg.MaxIterations = 1;
  // Normalize keeps 5 and 5, so the run gets no budget and MaxIterations alone sets the limit of
  // 1.
  cfg.IterationBudget = {.Soft = 5, .Hard = 5};  // not enabled
  auto agent = Build({CallScript("c0", "extend_budget", R"({"reason":"r"})")}, cfg);
  auto events = Drain(agent->Run(Context::Background(), "go"));
  EXPECT_EQ(Find(events, EventType::kToolResult)->ToolResult,
            "iteration budget renewal is not available for this run");
  // Without a budget the message has no part about soft and hard limits or renewals.
  EXPECT_EQ(Find(events, EventType::kError)->Error->message(), "max iterations (1) exceeded");
}

}  // namespace
}  // namespace quarn::agent
