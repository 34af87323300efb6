/*
 * Checks the limits and state rules the agent manager enforces on children, and how the agent
 * factory turns options into a loop configuration, tool set and sandbox. The manager tests open a
 * Session, put a lead in it and create children under the id "lead"; the lead has to come first,
 * because Create refuses an unknown parent. Children are then addressed by ids that follow
 * creation order, such as "agent-1", and their states are set through the Mark calls rather than
 * by running them. Most factory tests build a factory directly and read the outcome back through
 * InnerAgent.
 */
#include "internal/agent/manager.hpp"

#include <gtest/gtest.h>

#include "internal/agent/subagent_test_support.hpp"
#include "internal/sandbox/manager.hpp"

namespace quarn::agent::testing {
namespace {

// Answers every chat request with "ok", so agents can be built on a provider without reaching a
// real model.
std::shared_ptr<RoutingProvider> Idle() {
  return std::make_shared<RoutingProvider>(
      [](const Context&, const provider::ChatParams&) { return Say("ok"); });
}

// An empty mode makes the child inherit its parent's mode; fields such as WorkDir are left for the
// test to set.
AgentOptions Child(const std::string& parent, const std::string& mode = "") {
  AgentOptions o;
  o.ParentID = parent;
  o.Mode = mode;
  return o;
}

TEST(AgentManagerTest, ChildrenAreCountedNestedOnlyOnceAndNumbered) {
  Session s(Idle());
  s.Lead("yolo");
  for (int i = 1; i <= 5; ++i) {
    auto child = s.manager->Create(Child("lead"));
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ((*child)->ID(), "agent-" + std::to_string(i));
    EXPECT_EQ((*child)->ParentID(), "lead");
  }
  // The refused attempt still uses up a number: five children took 1 to 5, this one takes 6, and
  // so the next successful Create yields "agent-7".
  auto sixth = s.manager->Create(Child("lead"));
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message(), "maximum 5 sub-agents allowed");

  // Detaching and destroying each free one place, leaving three counted children. The two Creates
  // below bring the count back to five, so both must pass.
  s.manager->DetachChild("agent-1");
  ASSERT_TRUE(s.manager->Destroy("agent-2"));
  auto after = s.manager->Create(Child("lead"));
  ASSERT_TRUE(after) << "detached and destroyed children no longer count";
  EXPECT_EQ((*after)->ID(), "agent-7") << "numbers are never reused";
  EXPECT_TRUE(s.manager->Create(Child("lead")));

  // "agent-3" is still live and still a child here, so the refusal comes from the nesting rule and
  // not from an unknown parent.
  auto nested = s.manager->Create(Child("agent-3"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "parent agent agent-3 is itself a sub-agent; nesting is not allowed");
  EXPECT_EQ(s.manager->Create(Child("ghost")).error().message(), "parent agent ghost not found");
  EXPECT_EQ(s.manager->Destroy("ghost").error().message(), "agent ghost not found");
}

TEST(AgentManagerTest, ChildModesNeverHaveFewerChecksThanTheParent) {
  struct Case {
    // A row has either a wanted mode or an error, never both. The messages also show the order of
    // the checks: "custom" fails the policy's own list first, while "os" under "yolo" passes that
    // list and is then stopped by the parent's mode.
    std::string parent, requested, want, error;
  } cases[] = {
      {"agent", "", "agent", ""},
      {"agent", "plan", "plan", ""},
      {"agent", "yolo", "",
       R"(mode "yolo" exceeds the parent agent's mode "agent"; allowed: [agent plan])"},
      {"agent", "os", "", R"(mode "os" exceeds the parent agent's mode "agent"; allowed: [agent plan])"},
      {"plan", "", "plan", ""},
      {"plan", "agent", "", R"(mode "agent" exceeds the parent agent's mode "plan"; allowed: [plan])"},
      {"yolo", "os", "", R"(mode "os" exceeds the parent agent's mode "yolo"; allowed: [yolo agent plan])"},
      {"yolo", "custom", "", R"(mode "custom" is not allowed for sub-agents; allowed: [plan agent yolo os])"},
  };
  for (const auto& c : cases) {
    Session s(Idle());
    s.Lead(c.parent);
    auto child = s.manager->Create(Child("lead", c.requested));
    if (!c.error.empty()) {
      ASSERT_FALSE(child) << c.parent << " " << c.requested;
      EXPECT_EQ(child.error().message(), c.error);
      // The one remaining agent is the lead, since each case starts with a Session of its own.
      EXPECT_EQ(s.manager->Count(), 1u) << "a failed Create changes nothing";
      continue;
    }
    ASSERT_TRUE(child) << child.error().message();
    EXPECT_EQ(InnerAgent(child->get())->LoopConfig().Mode, c.want) << c.parent << " " << c.requested;
  }
}

TEST(AgentManagerTest, ChildWorkDirStaysInTheParentsWorkspace) {
  Session s(Idle());
  s.Lead("yolo");
  // The directory must exist before the comparison below, because std::filesystem::canonical fails
  // on a missing path.
  std::filesystem::create_directories(s.dir_ / "work" / "sub");
  AgentOptions inside = Child("lead");
  inside.WorkDir = "sub";
  auto ok = s.manager->Create(inside);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(InnerAgent(ok->get())->ToolRegistry()->GetWorkDir(),
            std::filesystem::canonical(s.dir_ / "work" / "sub").string());

  AgentOptions outside = Child("lead");
  // Taken from the parent's "work" directory, this climbs past the session's directory and so
  // leaves the workspace.
  outside.WorkDir = "../..";
  auto refused = s.manager->Create(outside);
  ASSERT_FALSE(refused);
  // Compares only the start of the message, as the rest names a path that varies with the
  // temporary directory.
  EXPECT_EQ(refused.error().message().rfind("invalid work_dir: path ", 0), 0u)
      << refused.error().message();
}

TEST(AgentManagerTest, TerminalStatesAreFinalForTheirRun) {
  Session s(Idle());
  s.Lead("yolo");
  ASSERT_TRUE(s.manager->Create(Child("lead")));
  std::vector<ManagedAgentStatus> told;
  s.manager->AddStatusListener([&](const ManagedAgentStatus& st) { told.push_back(st); });

  s.manager->MarkRunning("agent-1");
  s.manager->MarkError("agent-1", Error("first"));
  // Arrives after the run has ended in "error", so it is dropped: a different terminal state
  // cannot replace the first one.
  s.manager->MarkDone("agent-1", "late answer");
  EXPECT_EQ(s.manager->Status("agent-1").first.State, "error");
  s.manager->MarkError("agent-1", Error("second"));
  auto [rec, found] = s.manager->Status("agent-1");
  EXPECT_EQ(rec.Error, "second") << "the same state refreshes its text";
  ASSERT_EQ(told.size(), 1u) << "listeners hear of a terminal state once";
  EXPECT_EQ(told[0].Error, "first");

  // A new run of a finished child shows it running again.
  s.manager->MarkRunning("agent-1");
  EXPECT_EQ(s.manager->Status("agent-1").first.State, "running");
  EXPECT_TRUE(s.manager->Status("agent-1").first.Error.empty());
  s.manager->MarkDone("agent-1", "answer");
  EXPECT_EQ(told.size(), 2u);

  // Nothing brings a destroyed agent back.
  ASSERT_TRUE(s.manager->Destroy("agent-1"));
  // The record went with Destroy, and a late Mark call must not recreate it. Neither step tells a
  // listener, so the count stays at two.
  s.manager->MarkCanceled("agent-1", Error("stopped"));
  EXPECT_FALSE(s.manager->Status("agent-1").second);
  EXPECT_EQ(told.size(), 2u);
}

TEST(AgentManagerTest, FinishingALeadWithAnErrorEndsItsActiveChildren) {
  Session s(Idle());
  s.Lead("yolo");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.manager->Create(Child("lead")));
  // Sets up one child of each kind: "agent-1" running, "agent-2" left at "ready", "agent-3" done.
  // The listener is added afterwards and so does not hear of "agent-3" here.
  s.manager->MarkRunning("agent-1");
  s.manager->MarkDone("agent-3", "finished");
  std::vector<std::string> told;
  s.manager->AddStatusListener([&](const ManagedAgentStatus& st) { told.push_back(st.ID); });

  s.manager->Finish("lead", std::nullopt);
  EXPECT_TRUE(s.manager->HasRunningChildren()) << "a clean finish leaves children running";
  EXPECT_EQ(s.manager->Count(), 3u);

  s.Lead("yolo");  // the next run registers the lead again; it still has its children
  EXPECT_EQ(s.manager->Children("lead").size(), 3u);
  s.manager->Finish("lead", Error("run failed"));
  // "ready" counts as active, so "agent-2" is ended along with "agent-1", whereas "agent-3" keeps
  // its result and is not reported again.
  EXPECT_EQ(told, (std::vector<std::string>{"agent-1", "agent-2"}));
  // No live agent is left, the finished "agent-3" included, yet the three child records below can
  // still be queried; only the lead's record is gone.
  EXPECT_EQ(s.manager->Count(), 0u);
  EXPECT_FALSE(s.manager->HasRunningChildren());
  auto statuses = s.manager->Statuses();
  ASSERT_EQ(statuses.size(), 3u);
  EXPECT_EQ(s.manager->Status("agent-1").first.Error, "run failed");
  EXPECT_EQ(s.manager->Status("agent-2").first.State, "error");
  EXPECT_EQ(s.manager->Status("agent-3").first.State, "done");
}

TEST(AgentFactoryTest, SubAgentsGetTheContractAndNoTeamTools) {
  Session s(Idle());
  auto lead = s.Lead("yolo");
  auto child = s.manager->Create(Child("lead"));
  ASSERT_TRUE(child);

  auto names = [](const std::shared_ptr<sdk::Agent>& a) {
    std::vector<std::string> out;
    for (const auto& d : InnerAgent(a.get())->FrozenToolDefinitions()) out.push_back(d.Name);
    return out;
  };
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  std::vector<std::string> lead_tools = names(lead);
  for (const char* t : {"subagent_spawn", "subagent_status", "subagent_send", "subagent_answer",
                        "subagent_destroy", "subagent_wait", "delegate_subagent"}) {
    EXPECT_TRUE(has(lead_tools, t)) << t;
    EXPECT_FALSE(has(names(*child), t)) << t;
  }
  AgentLoopConfig cfg = InnerAgent(child->get())->LoopConfig();
  EXPECT_NE(cfg.ExtraContext.find(kSubAgentContract), std::string::npos);
  EXPECT_FALSE(cfg.DelegateMode);
  EXPECT_FALSE(cfg.Workflows);
  // Child() sets neither limit, so both numbers are defaults and not values passed in by this
  // test.
  EXPECT_EQ(cfg.MaxIterations, 200);
  EXPECT_EQ(cfg.MaxTokens, 4096);
}

TEST(AgentFactoryTest, ModesResolveAndARefusedModeFallsBackToPlan) {
  // A forced mode wins over the requested one, and with neither the result is "yolo". When
  // ResolveMode fails, Create still returns an agent, but in "plan", the mode with the narrowest
  // allowance.
  struct Case {
    std::string forced, requested, want;
    bool refuse;
  } cases[] = {
      {"", "", "yolo", false},
      {"", "agent", "agent", false},
      {"yolo", "plan", "yolo", false},
      {"", "os", "plan", true},
  };
  for (const auto& c : cases) {
    AgentFactoryOptions fo;
    fo.Allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
    fo.ForcedMode = c.forced;
    if (c.refuse) {
      fo.ResolveMode = [](const std::shared_ptr<SessionLog>&, const std::string&) -> Result<std::string> {
        return Fail("mode refused");
      };
    }
    auto f = NewAgentFactoryWithOptions(Idle(), nullptr, nullptr, nullptr, "", "", fo);
    AgentOptions o;
    o.WorkDir = "/";
    o.Mode = c.requested;
    EXPECT_EQ(InnerAgent(f->Create(o).get())->LoopConfig().Mode, c.want) << c.requested;
  }
}

TEST(AgentFactoryTest, OutputTokensFollowTheModel) {
  // A model limit the user did not set is capped at 8192: 100000 becomes 8192, while 8191 and 0
  // pass unchanged. With user_set, 100000 is kept in full.
  struct Case {
    int64_t max_tokens;
    bool user_set;
    int64_t want;
  } cases[] = {{100000, false, 8192}, {8191, false, 8191}, {100000, true, 100000}, {0, false, 0}};
  for (const auto& c : cases) {
    auto model = std::make_shared<provider::Model>();
    model->ID = "m";
    model->MaxTokens = c.max_tokens;
    model->MaxTokensSet = c.user_set;
    AgentFactoryOptions fo;
    fo.Allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
    auto f = NewAgentFactoryWithOptions(Idle(), model, nullptr, nullptr, "", "", fo);
    AgentOptions o;
    o.WorkDir = "/";
    o.MaxIterations = -1;
    // The configuration is copied into cfg because the temporary pointer to the agent ends with
    // this statement.
    AgentLoopConfig cfg = InnerAgent(f->Create(o).get())->LoopConfig();
    EXPECT_EQ(cfg.MaxTokens, c.want) << c.max_tokens;
    EXPECT_EQ(cfg.MaxIterations, -1);
    EXPECT_EQ(cfg.Mode, "yolo");
  }
}

// The mode decides approvals only: an enabled sandbox confines the commands of every mode,
// the ones without approvals included.
TEST(AgentFactoryTest, AnEnabledSandboxConfinesCommandsInEveryMode) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "proj");
  std::filesystem::create_directories(tmp / "outside");
  auto sandbox_mgr = sandbox::NewManagerWithOptions((tmp / "proj").string(), {});
  ASSERT_TRUE(sandbox_mgr->SetLevel(sandbox::Level::kStrict));
  // The rest of the test relies on bubblewrap being the active sandbox; with any other, it stops
  // here before a command is run.
  ASSERT_EQ(sandbox_mgr->GetActive()->Name(), "bwrap");

  for (std::string mode : {"", "yolo", "os", "agent", "plan"}) {
    SCOPED_TRACE("mode " + mode);
    AgentFactoryOptions fo;
    fo.Allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
    auto f = NewAgentFactoryWithOptions(Idle(), nullptr, nullptr, sandbox_mgr, "", "", fo);
    AgentOptions o;
    o.WorkDir = (tmp / "proj").string();
    o.Mode = mode;
    auto agent = f->Create(o);
    const auto& registry = InnerAgent(agent.get())->ToolRegistry();
    ASSERT_TRUE(registry);
    // First checks that the agent's registry holds the very sandbox the manager has active; the
    // command below then checks its effect.
    EXPECT_EQ(registry->GetSandbox(), sandbox_mgr->GetActive());

    // Each mode gets its own file name, so a file left by one mode cannot make a later one fail.
    const std::filesystem::path escaped = tmp / "outside" / ("escaped-" + mode);
    auto bash = registry->Get("bash");
    if (!bash) continue;  // a mode without the tool has nothing to confine
    (void)bash->Execute(Context::Background(),
                        tools::ToolArgs{{"command", "echo x > '" + escaped.string() + "'"}});
    // The tool's own result is ignored, since what counts is whether the file appeared on the
    // host.
    EXPECT_FALSE(std::filesystem::exists(escaped)) << "a command wrote outside the project";
  }
}

}  // namespace
}  // namespace quarn::agent::testing
