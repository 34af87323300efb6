/*
 * Exercises how a session hub's tools and resources respond to settings and switches.
 * BuildRegistry is called directly, while the other tests build a hub through Builder on a HubEnv
 * fixture and then change it through SynchronizeToolGroups, RefreshResources or SetConfigOption.
 * What counts is the state left behind: tool names in the registry, the skills and context
 * snapshots, or the mode in memory compared with the session log. Refusals are matched by exact
 * error text, so rewording a message breaks these tests.
 */
#include "internal/agentruntime/session/resources.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/hub_test_support.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/manager.hpp"
#include "internal/skills/manager.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agentruntime::session {
namespace {

using testing::HubEnv;
using testing::ListedProvider;
using testing::MakeModel;

// Picks the switchable tools out by name prefix, plus the delegate tool, which has neither prefix.
// The order of registry.All() is kept, and the exact vector comparison in the narrowed case below
// depends on it.
std::vector<std::string> GroupToolsIn(const tools::Registry& registry) {
  std::vector<std::string> out;
  for (const auto& tool : registry.All()) {
    std::string name = tool->Name();
    if (name.starts_with("subagent_") || name.starts_with("workflow_") ||
        name == "delegate_subagent") {
      out.push_back(name);
    }
  }
  return out;
}

TEST(BuildRegistry, SandboxAndImageGeneration) {
  HubEnv env;
  EXPECT_EQ(BuildRegistry("", nullptr, nullptr, {}).error().message(),
            "registry work directory is required");
  auto sandbox_mgr = sandbox::NewManagerWithOptions(env.work, {});
  RegistryOptions options;
  options.ImageGeneration = true;
  options.Question = true;
  auto settings = std::make_shared<config::Settings>();
  // The option asks for image generation but the default settings leave it off, so this registry
  // must lack the tool while "question", which needs no setting, is there.
  auto registry = BuildRegistry(env.work, sandbox_mgr, settings, options);
  ASSERT_TRUE(registry);
  ASSERT_TRUE((*registry)->GetSandbox());
  EXPECT_EQ((*registry)->GetSandbox()->Level(), sandbox::Level::kNone)
      << "no level set: the level-none sandbox";
  EXPECT_FALSE((*registry)->Get("image_generation")) << "not enabled in the settings";
  EXPECT_TRUE((*registry)->Get("question"));
  settings->imageGeneration.enabled = true;
  // Same options with the setting now on: both conditions hold and the tool appears. The null
  // sandbox manager also shows that a registry can be built without one.
  EXPECT_TRUE((*BuildRegistry(env.work, nullptr, settings, options))->Get("image_generation"));

  // A failing mutator must fail the whole build, with its own message passed through unchanged.
  options.Mutators = {[](tools::Registry&) -> Status { return Fail("mutator refused"); }};
  EXPECT_EQ(BuildRegistry(env.work, nullptr, settings, options).error().message(),
            "mutator refused");
}

TEST(SynchronizeToolGroups, FollowsTheSwitchesAndAllowMaps) {
  HubEnv env;
  Builder builder;
  builder.Services = env.Services();
  builder.WorkDir = env.work;
  auto hub = *builder.Build(env.Settings(), sandbox::Level::kNone);
  auto registry = hub->Registry();
  auto model = MakeModel("m");
  AgentManagerOptions manager_options;
  manager_options.Runtime = hub;
  manager_options.Settings = env.Settings();
  manager_options.Provider = std::make_shared<ListedProvider>("acme", std::vector{model});
  manager_options.Model = model;
  auto manager = *NewAgentManager(manager_options);

  // The allow maps stay absent here, which means no narrowing: a switch that is on brings its
  // whole group.
  ToolGroupOptions all;
  all.SubAgents = true;
  all.Delegate = true;
  all.Workflows = true;
  SynchronizeToolGroups(hub.get(), registry, all, manager);
  EXPECT_EQ(GroupToolsIn(*registry).size(), 11u)
      << "six sub-agent tools, the delegate tool and four workflow tools";

  // Names missing from an allow map are dropped just like names set to false: "subagent_status" is
  // not listed and "subagent_wait" is false, and neither survives. The registry still holds the 11
  // tools from the step before, so this also proves that a sync removes tools.
  ToolGroupOptions narrowed = all;
  narrowed.SubAgentAllow =
      std::map<std::string, bool>{{"subagent_spawn", true}, {"subagent_wait", false}};
  narrowed.Delegate = false;
  narrowed.WorkflowAllow =
      std::map<std::string, bool>{{"workflow_run", true}, {"workflow_cancel", false}};
  SynchronizeToolGroups(hub.get(), registry, narrowed, manager);
  EXPECT_EQ(GroupToolsIn(*registry), (std::vector<std::string>{"subagent_spawn", "workflow_run"}));

  // The switches are all on again, so the missing manager alone must empty the groups.
  SynchronizeToolGroups(hub.get(), registry, all, nullptr);
  EXPECT_TRUE(GroupToolsIn(*registry).empty()) << "without a manager every group tool goes";
}

TEST(RefreshResources, AnUnknownActiveSkillLeavesTheHubAsItWas) {
  HubEnv env;
  env.dir.Write("work/.skills/review/SKILL.md", "# Review\nCheck the diff.\n");
  Builder builder;
  builder.Services = env.Services();
  builder.WorkDir = env.work;
  auto hub = *builder.Build(env.Settings(), sandbox::Level::kNone);
  auto before_skills = hub->SkillsMgr();
  const std::string before_context = hub->ExtraContext();

  RefreshOptions options;
  // One good and one unknown skill: the refresh has to fail as a whole and not publish the half
  // that resolved.
  options.ActiveSkills = {{"review", true}, {"nope", true}};
  EXPECT_EQ(hub->RefreshResources(env.Settings(), options).error().message(),
            "skill not found: nope");
  EXPECT_EQ(hub->SkillsMgr(), before_skills);
  EXPECT_EQ(hub->ExtraContext(), before_context);

  // A name set to false is not looked up, so the same unknown skill no longer causes an error.
  options.ActiveSkills = {{"review", true}, {"nope", false}};
  ASSERT_TRUE(hub->RefreshResources(env.Settings(), options));
  // before_skills still owns the old manager, so its address cannot be reused and differing
  // pointers prove a replacement.
  EXPECT_NE(hub->SkillsMgr(), before_skills);
  EXPECT_NE(hub->ExtraContext().find("Check the diff."), std::string::npos);
  EXPECT_EQ(hub->RefreshResources(nullptr, {}).error().message(),
            "agent runtime settings are required");
}

TEST(SynchronizeCoreTools, ImageGenerationOnlyWhenTheRegistryStartedWithIt) {
  HubEnv env;
  Builder builder;
  builder.Services = env.Services();
  builder.WorkDir = env.work;
  // A private copy, because the test edits the settings between the two builds.
  auto settings = std::make_shared<config::Settings>(*env.Settings());
  auto without = *builder.Build(settings, sandbox::Level::kNone);
  settings->imageGeneration.enabled = true;
  ASSERT_TRUE(without->RefreshResources(settings, {}));
  EXPECT_FALSE(without->Registry()->Get("image_generation"))
      << "a hub built without the tool never gains it";

  auto with = *builder.Build(settings, sandbox::Level::kNone);
  ASSERT_TRUE(with->Registry()->Get("image_generation"));
  // Another copy, so that switching the tool off does not alter the settings object the hub was
  // built from.
  auto off = std::make_shared<config::Settings>(*settings);
  off->imageGeneration.enabled = false;
  ASSERT_TRUE(with->RefreshResources(off, {}));
  EXPECT_FALSE(with->Registry()->Get("image_generation"));
}

// Concurrent option changes: memory ends on the value the session log recorded last.
TEST(SetConfigOption, ConcurrentChangesAgreeWithTheLog) {
  HubEnv env;
  auto manager = *CreateSession({env.work, env.sessions, "sess-race", "", ""});
  Builder builder;
  builder.Services = env.Services();
  builder.WorkDir = env.work;
  builder.Manager = manager;
  auto hub = *builder.Build(env.Settings(), sandbox::Level::kNone);
  auto model = MakeModel("m");
  // Sets the starting mode without recording it, so the mode entries compared below come from
  // SetConfigOption.
  ASSERT_TRUE(hub->ConfigureSession(std::make_shared<ListedProvider>("acme", std::vector{model}),
                                    "acme", model, "agent", ""));
  auto flip = [&](const char* mode) {
    for (int round = 0; round < 5; ++round) EXPECT_TRUE(hub->SetConfigOption("mode", mode));
  };
  // Ten changes in total, five per thread. Either mode may win; the test does not expect a
  // particular one.
  std::thread a(flip, "plan");
  std::thread b(flip, "os");
  a.join();
  b.join();
  // Reads the log back from storage, so the comparison is with what was recorded and not with the
  // manager's cached entries.
  ASSERT_TRUE(manager->Reload());
  auto last = manager->GetLatestModeChange();
  ASSERT_TRUE(last);
  EXPECT_EQ(hub->ConfigSnapshot().Mode, last->Mode);
}

}  // namespace
}  // namespace quarn::agentruntime::session
