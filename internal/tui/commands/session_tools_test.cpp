// The agent, delegation, browser, allow-list, cron and workflow commands over real stores:
// allow files in a temporary configuration folder and project, the cron jobs of a real
// sessions database run by a scheduler whose clock the test drives, run files of the workflow
// store, and a real agent manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/agent/subagent_test_support.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/scoped_store.hpp"
#include "internal/tui/commands/dispatch.hpp"
#include "internal/tui/commands/handlers.hpp"
#include "internal/tui/commands/inert_host_test_support.hpp"
#include "internal/workflow/engine.hpp"
#include "internal/workflow/store.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::commands {
namespace {

namespace fs = std::filesystem;

// A UI with the parts these commands reach; everything else is inert.
class sessionToolsHost : public InertHost<> {
 public:
  std::string mainAgentID() const override { return mainID; }
  std::shared_ptr<agent::AgentManager> agentManager() const override { return manager; }
  std::string activeAgent() const override { return focus; }
  void setActiveAgent(const std::string& id) override { focus = id; }
  std::shared_ptr<tools::Registry> toolRegistry() const override { return registry; }
  bool multiAgent() const override { return multi; }
  bool delegateMode() const override { return delegate; }
  void setDelegateMode(bool on) override { delegate = on; }
  std::shared_ptr<config::AllowConfig> allowConfig() const override { return allow; }
  void setAllowConfig(std::shared_ptr<config::AllowConfig> a) override { allow = std::move(a); }
  std::shared_ptr<cron::CronStore> cronStore() const override { return jobs; }
  std::shared_ptr<cron::Scheduler> cronScheduler() const override { return scheduler; }
  browserToolFactory browserTools() const override { return browser; }

  // Sends a line through a fresh dispatcher, as typed input would go. Outputs are cleared first,
  // so Last() speaks of this command alone, while resets, focus and the stores carry over from one
  // Run to the next.
  term::Cmd Run(const std::string& line) {
    Dispatcher d;
    registerBuiltinCommands(d);
    outputs.clear();
    return d.handleCommand(*this, line);
  }
  // Only the last message is seen; a test that cares about an earlier one reads outputs itself.
  // Empty text can also mean that the command printed nothing.
  std::string Last() const { return outputs.empty() ? "" : outputs.back().text; }
  bool LastIsError() const { return !outputs.empty() && outputs.back().error; }

  // Multi-agent mode starts on because the /cron and /agent commands refuse to work without it;
  // tests of that refusal turn it off. The pointers below start null, so each test supplies just
  // the parts it needs.
  bool multi = true, delegate = false;
  std::string focus, mainID;
  std::shared_ptr<agent::AgentManager> manager;
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<config::AllowConfig> allow;
  std::shared_ptr<cron::CronStore> jobs;
  std::shared_ptr<cron::Scheduler> scheduler;
  browserToolFactory browser;
};

class SessionToolsTest : public ::testing::Test {
 protected:
  // Points QUARN_DIR at a temporary folder, so global files such as allow.json are read and
  // written there and not in the user's own configuration.
  SessionToolsTest() : quarnDir_("QUARN_DIR", (tmp_ / "config").c_str()) {
    fs::create_directories(tmp_ / "config");
    fs::create_directories(tmp_ / "project");
    host_.cwd = (tmp_ / "project").string();
  }
  // Must be declared before quarnDir_, whose initializer already uses its path. Members are
  // destroyed in reverse, so the folder goes last, after the host that holds stores inside it.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv quarnDir_;
  sessionToolsHost host_;
};

// ---- allow list ----

TEST_F(SessionToolsTest, EditPathsAreSavedOnceJoinedWithOneBlankAndKeptWhenTheFileFails) {
  // Loaded for the project folder explicitly, so the command finds a configuration already set and
  // does not load one itself.
  host_.allow = config::AllowConfig::Load((tmp_ / "project").string());
  host_.Run("/alloweditpath");
  EXPECT_EQ(host_.Last(), "Usage: /alloweditpath add|remove <glob>|clear");
  EXPECT_FALSE(host_.LastIsError());

  // The three blanks in the input come back as one: the line is split into words, and the words
  // after "add" are joined again with single blanks.
  host_.Run("/alloweditpath add docs/my   notes/**");
  EXPECT_EQ(host_.Last(), "✅ Added to auto-edit whitelist: docs/my notes/**");
  const std::string saved = tmp_.Read("project/.quarn/allow.json");
  EXPECT_NE(saved.find("\"docs/my notes/**\""), std::string::npos) << saved;
  // Taken before the two commands that change nothing, to show below that they do not write the
  // file at all, which comparing the content alone could not prove.
  struct stat before {};
  ASSERT_EQ(::stat((tmp_ / "project/.quarn/allow.json").c_str(), &before), 0);

  host_.Run("/alloweditpath add docs/my notes/**");
  EXPECT_EQ(host_.Last(), "Already in whitelist: docs/my notes/**");
  // "rm" is accepted as a short form of "remove"; an unknown path is reported by name.
  host_.Run("/alloweditpath rm src/**");
  EXPECT_EQ(host_.Last(), "Not in whitelist: src/**");
  EXPECT_EQ(tmp_.Read("project/.quarn/allow.json"), saved);
  struct stat after {};
  ASSERT_EQ(::stat((tmp_ / "project/.quarn/allow.json").c_str(), &after), 0);
  // An in-place rewrite would move the modification time, and a write through a replacement file
  // would change the inode number.
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino) << "not written again";

  host_.Run("/alloweditpath add src/**");
  host_.Run("/alloweditpath");
  EXPECT_EQ(host_.Last(), "Auto-edit path whitelist (agent mode):\n  docs/my notes/**\n  src/**");
  // An unknown word gets an error with the full usage line, whereas the bare command on an empty
  // list shows its hint as normal output.
  host_.Run("/alloweditpath purge");
  EXPECT_TRUE(host_.LastIsError());
  EXPECT_EQ(host_.Last(), "Usage: /alloweditpath [add <glob>|remove <glob>|clear]");

  // The project folder's .quarn becomes a file: the save fails, the session keeps the change.
  fs::remove_all(tmp_ / "project/.quarn");
  tmp_.Write("project/.quarn", "not a folder");
  host_.Run("/alloweditpath remove src/**");
  EXPECT_TRUE(host_.LastIsError());
  // Only the prefix is compared, as the rest is the system's reason for the failure.
  EXPECT_TRUE(host_.Last().starts_with("Failed to save allow.json: ")) << host_.Last();
  EXPECT_EQ(tmp_.Read("project/.quarn"), "not a folder");
  EXPECT_EQ(host_.allow->EditPathList(), std::vector<std::string>{"docs/my notes/**"});
}

TEST_F(SessionToolsTest, AutoEditScopesAndTheProjectOverrideNote) {
  // The file has edit paths but no autoEdit key, which must read as OFF; the paths must then
  // survive the save that adds the key.
  tmp_.Write("project/.quarn/allow.json", R"({"editPaths": ["a/**"]})");
  host_.allow = config::AllowConfig::Load((tmp_ / "project").string());
  host_.Run("/allowautoedit");
  EXPECT_EQ(host_.Last(), "Auto-edit (agent mode): OFF\nUsage: /allowautoedit [on|off] [global]");

  // Without a second word the change goes to the project file.
  host_.Run("/allowautoedit on");
  EXPECT_EQ(host_.Last(), "✅ Auto-edit (agent mode): ON [project]");
  const std::string project = tmp_.Read("project/.quarn/allow.json");
  EXPECT_NE(project.find("\"autoEdit\": true"), std::string::npos) << project;
  EXPECT_NE(project.find("a/**"), std::string::npos) << "the edit paths stay: " << project;

  // The global file gets false, but the project's true still decides here, so the message has to
  // name both the saved and the effective value.
  host_.Run("/allowautoedit off global");
  EXPECT_EQ(host_.Last(),
            "✅ Auto-edit (agent mode): OFF [global] (effective here: ON due to project override)");
  EXPECT_NE(tmp_.Read("config/allow.json").find("\"autoEdit\": false"), std::string::npos)
      << tmp_.Read("config/allow.json");
  EXPECT_TRUE(host_.allow->GetAutoEdit());
  EXPECT_EQ(tmp_.Read("project/.quarn/allow.json"), project);

  // The switch words are case-sensitive: "ON" is refused, though /browser accepts it.
  host_.Run("/allowautoedit ON");
  EXPECT_TRUE(host_.LastIsError());
  EXPECT_EQ(host_.Last(), "Usage: /allowautoedit [on|off] [global]");
}

// Leaves host_.allow null, so the command must load the configuration itself and hand it to the
// host.
TEST_F(SessionToolsTest, AutoEditIsOffOnAFreshMachine) {
  host_.cwd = (tmp_ / "project").string();
  // The process's working directory is moved to the empty project during the load, so an allow
  // file near the place the tests start from cannot affect the result. It is restored before the
  // first check, so a failed assertion cannot leave it changed for later tests.
  const fs::path previous = fs::current_path();
  fs::current_path(tmp_ / "project");
  host_.Run("/allowautoedit");  // loads the configuration once
  fs::current_path(previous);
  EXPECT_EQ(host_.outputs.at(0).text,
            "Auto-edit (agent mode): OFF\nUsage: /allowautoedit [on|off] [global]");
  ASSERT_TRUE(host_.allow);
}

// ---- cron ----

class CronCommandsTest : public SessionToolsTest {
 protected:
  // Two views of one database: the commands use a store scoped to session "s-1", while the
  // scheduler and the checks use the unscoped base. The scheduler is never started; jobs run only
  // when a test calls Tick().
  void SetUp() override {
    base_ = std::make_shared<cron::SQLiteCronStore>((tmp_ / "sessions").string());
    host_.jobs = std::make_shared<cron::sessionScopedStore>(base_, "s-1", host_.cwd);
    cron::SchedulerOptions o;
    o.store = base_;  // no agent manager: an agent job fails, which the list marks
    o.sessionDir = (tmp_ / "sessions").string();
    // Reads now_ at every call, so a test moves time by assigning the member.
    o.clock = [this] { return now_; };
    host_.scheduler = std::make_shared<cron::Scheduler>(std::move(o));
  }
  // Waits for the jobs it started, so that run count and status are stored before the test reads
  // them.
  void Tick() {
    host_.scheduler->checkAndRun();
    host_.scheduler->waitForJobs();
  }
  // Cuts the id from a message ending in "(id: X)": 5 skips the "(id: " part, and 6 also takes off
  // the closing bracket. For "(id: c-1)" that is substr(5, 3), or "c-1". A message without the
  // marker gives an empty string.
  std::string IDFrom(const std::string& created) {
    const auto at = created.find("(id: ");
    return at == std::string::npos ? "" : created.substr(at + 5, created.size() - at - 6);
  }

  Time now_ = Time::Now();
  std::shared_ptr<cron::SQLiteCronStore> base_;
};

// Follows a single job through its first run, a check at which it is not due, and a manual
// trigger. The run fails for want of an agent manager, but a failed run still counts and still
// uses up a run-once job.
TEST_F(CronCommandsTest, ARunOnceJobThatRanIsRunAgainAtTheNextCheck) {
  host_.currentMode = "yolo";
  // The extra blanks collapse in both the name and the stored prompt. The job also keeps the mode
  // in use at creation, here "yolo".
  host_.Run("/cron add check   the build");
  ASSERT_FALSE(host_.LastIsError()) << host_.Last();
  const std::string id = IDFrom(host_.Last());
  EXPECT_EQ(host_.Last(), "✅ Cron task created: check the build (id: " + id + ")");
  auto stored = base_->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Prompt, "check the build");
  EXPECT_EQ(stored->Mode, "yolo");
  EXPECT_EQ(stored->SessionID, "s-1");

  Tick();
  stored = base_->Get(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RunCount, 1);
  EXPECT_EQ(stored->LastStatus, "failed");
  EXPECT_FALSE(stored->Enabled) << "a run-once job is disabled by its run";
  host_.Run("/cron list");
  EXPECT_EQ(host_.Last(), "Cron tasks (1):\n  ❌ [" + id + "] check the build (runs: 1)\n");

  // Time moves on by a minute without a second run, so the later count of 2 can only come from
  // /cron run.
  now_ = now_ + std::chrono::minutes(1);
  Tick();
  EXPECT_EQ(base_->Get(id)->RunCount, 1) << "not due by itself";

  // The command only marks the job as due, as its message says; the count rises after the next
  // Tick(), with the clock unchanged.
  host_.Run("/cron run " + id);
  EXPECT_EQ(host_.Last(), "▶ Cron task " + id + " triggered (will run on next scheduler tick)");
  Tick();
  EXPECT_EQ(base_->Get(id)->RunCount, 2);
}

TEST_F(CronCommandsTest, RefusalsAndStoreErrorsLeaveTheJobAsItWas) {
  cron::CronJob job;
  job.Name = "nightly";
  job.Prompt = "nightly";
  job.Schedule = "@every 1h";
  // A recurring job switched off on purpose. Unlike the spent run-once job of the previous test,
  // it must not be revived by /cron run, which points to /cron enable instead.
  job.Enabled = false;
  auto made = host_.jobs->Create(job);
  ASSERT_TRUE(made);
  const std::string id = made->ID;

  host_.Run("/cron run " + id);
  EXPECT_TRUE(host_.LastIsError());
  EXPECT_EQ(host_.Last(), "Cron task " + id + " is disabled; use /cron enable " + id + " first.");
  EXPECT_FALSE(base_->Get(id)->Enabled);

  host_.Run("/cron enable cron-missing");
  EXPECT_TRUE(host_.LastIsError());
  EXPECT_EQ(host_.Last(), "cron job \"cron-missing\" not found");

  // A job of another session is not reachable through this session's store.
  cron::CronJob other = job;
  // Created through the base store with its own session id, because the scoped store is the very
  // thing under test.
  other.SessionID = "s-2";
  auto foreign = base_->Create(other);
  ASSERT_TRUE(foreign);
  host_.Run("/cron remove " + foreign->ID);
  EXPECT_TRUE(host_.LastIsError());
  // Checked through the base store, which sees jobs of all sessions: the refused removal must have
  // left the job there.
  EXPECT_TRUE(base_->Get(foreign->ID));

  host_.Run("/cron enable " + id);
  EXPECT_EQ(host_.Last(), "Cron task " + id + " enabled");
  host_.Run("/cron list");
  // The count is 1 although the database holds two jobs, since the one of session "s-2" is not
  // listed.
  EXPECT_EQ(host_.Last(), "Cron tasks (1):\n  ✅ [" + id + "] nightly (runs: 0)\n");

  // Without a scheduler, an existing job gets the scheduler error and an unknown one the lookup
  // error, which fixes the order of the two checks.
  host_.scheduler = nullptr;
  host_.Run("/cron run cron-missing");
  EXPECT_EQ(host_.Last(), "cron job \"cron-missing\" not found") << "the job is looked up first";
  host_.Run("/cron run " + id);
  EXPECT_TRUE(host_.LastIsError());
  EXPECT_EQ(host_.Last(), "Scheduler not running.");

  // Subcommands of /cron are case-sensitive, and the unknown word is echoed as typed.
  host_.Run("/cron LIST");
  EXPECT_EQ(host_.Last(), "Unknown cron command: LIST");
  host_.Run("/cron remove " + id);
  EXPECT_EQ(host_.Last(), "Cron task " + id + " removed");
  host_.Run("/cron list");
  EXPECT_EQ(host_.Last(), "Cron tasks: (none configured)");

  host_.multi = false;
  host_.Run("/cron list");
  EXPECT_EQ(host_.Last(),
            "Cron commands require multi-agent mode. Restart with --multi-agent to enable.");
}

// ---- workflows ----

TEST_F(SessionToolsTest, WorkflowRunsAreListedShownAndCancelled) {
  host_.Run("/workflows");
  EXPECT_EQ(host_.Last(), "Workflow runs: (none)");

  // The runs folder lies below QUARN_DIR, where the command looks as well, so the test writes its
  // runs through a store of its own.
  workflow::FileStore store((tmp_ / "config/workflows/runs").string());
  // Dereferences the parse result unchecked, so it may be given only valid RFC 3339 literals.
  auto at = [](std::string_view text) { return *ParseRFC3339(text); };
  // Has no name, phases or results, to show that "show" then prints just the status line. In the
  // list the empty name leaves two blanks before the time.
  workflow::RunState bare;
  bare.ID = "run-old";
  bare.Status = "completed";
  bare.StartedAt = at("2026-01-01T10:00:00Z");
  bare.UpdatedAt = at("2026-01-01T10:05:00Z");
  ASSERT_TRUE(store.Save(Context::Background(), bare));
  workflow::RunState full;
  full.ID = "run-new";
  full.Name = "review";
  full.Status = "failed";
  full.StartedAt = at("2026-02-01T10:00:00Z");
  full.UpdatedAt = at("2026-02-01T10:07:30Z");
  full.Phases.push_back({.Name = "scan", .Status = "done", .Tasks = {"a", "b"}});
  workflow::AgentResult result;
  result.Status = "done";
  // Carries colour escapes and outer blanks, which must not reach the transcript: the expected
  // text is "found two issues".
  result.Result = "  found \x1b[31mtwo\x1b[0m issues \n";
  full.Results["scan/a"] = result;
  full.Error = "phase fix failed";
  ASSERT_TRUE(store.Save(Context::Background(), full));
  // Cut-off JSON: the list must pass over it and still report 2 runs instead of failing.
  tmp_.Write("config/workflows/runs/broken.json", "{");

  // "LS" is accepted as a list word in any case, unlike in /cron and /agent. The run updated last
  // comes first, and the time shown is UpdatedAt, not StartedAt.
  host_.Run("/workflows LS");
  EXPECT_EQ(host_.Last(),
            "Workflow runs (2):\n"
            "  [failed] run-new review (2026-02-01T10:07:30Z)\n"
            "  [completed] run-old  (2026-01-01T10:05:00Z)");
  host_.Run("/workflows show run-old");
  EXPECT_EQ(host_.Last(), "Workflow run-old: completed");
  host_.Run("/workflows show run-new");
  EXPECT_EQ(host_.Last(),
            "Workflow run-new: failed\nName: review\nPhase [done] scan tasks=2\n\n"
            "scan/a [done]\nfound two issues\n\nError: phase fix failed");
  host_.Run("/workflows show missing");
  EXPECT_TRUE(host_.LastIsError());
  EXPECT_TRUE(host_.Last().starts_with("Failed to load workflow: ")) << host_.Last();

  // Cancelling works through the registry of active runs, not through the store: "run-live" has no
  // file, yet it can be cancelled, and the effect shows on its context.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(workflow::defaultActiveRegistry().Register("run-live", cancel));
  host_.Run("/workflows cancel  run-live");
  EXPECT_EQ(host_.Last(), "Workflow run run-live cancellation requested.");
  EXPECT_TRUE(ctx.IsDone());
  // The registry is shared by the whole process, so the entry is taken out again for the sake of
  // later tests. "run-old" then shows the opposite case, a stored run that is not active.
  workflow::defaultActiveRegistry().Unregister("run-live");
  host_.Run("/workflows cancel run-old");
  EXPECT_TRUE(host_.LastIsError());
  EXPECT_EQ(host_.Last(), "Workflow run run-old is not active.");
}

// ---- agents and delegation ----

TEST_F(SessionToolsTest, DelegationAddsAndRemovesItsTool) {
  // A registry alone is not enough: with no agent manager the first attempt is refused and the
  // mode flag stays off.
  host_.registry = std::make_shared<tools::Registry>(host_.cwd, nullptr);
  host_.Run("/delegate on");
  EXPECT_EQ(host_.Last(), "Agent manager is not initialized.");
  EXPECT_FALSE(host_.delegate);

  agent::testing::Session s(std::make_shared<agent::testing::RoutingProvider>(
      [](const Context&, const provider::ChatParams&) { return agent::testing::Say("ok"); }));
  host_.manager = s.manager;
  host_.Run("/delegate on");
  EXPECT_EQ(host_.Last(), "Delegation mode: ON");
  EXPECT_TRUE(host_.registry->Get("delegate_subagent"));
  EXPECT_TRUE(host_.registry->Get("subagent_spawn")) << "multi-agent mode keeps its tools";
  // During a run the mode can be read but not changed.
  host_.thinking = true;
  host_.Run("/delegate status");
  EXPECT_EQ(host_.Last(), "Delegation mode: ON");
  host_.Run("/delegate off");
  EXPECT_EQ(host_.Last(), "Cannot change delegation mode while the agent is running.");
  host_.thinking = false;
  host_.Run("/delegate off");
  EXPECT_EQ(host_.Last(), "Delegation mode: OFF");
  EXPECT_FALSE(host_.registry->Get("delegate_subagent"));
  // One reset for each change that took effect, "on" and "off"; the attempt without a manager and
  // the one during the run add none.
  EXPECT_EQ(host_.resets,
            (std::vector<std::string>{"delegate mode changed", "delegate mode changed"}));
}

TEST_F(SessionToolsTest, DestroyingAParentTakesItsChildrenAndMovesTheFocus) {
  agent::testing::Session s(std::make_shared<agent::testing::RoutingProvider>(
      [](const Context&, const provider::ChatParams&) { return agent::testing::Say("ok"); }));
  s.Lead("yolo");
  // The children name no id, so the manager numbers them: "agent-1" and "agent-2" in the list
  // below.
  agent::AgentOptions child;
  child.ParentID = "lead";
  ASSERT_TRUE(s.manager->Create(child));
  ASSERT_TRUE(s.manager->Create(child));
  host_.manager = s.manager;
  // This id is not among the manager's agents, so the refusal further down rests on mainAgentID()
  // and not on a lookup in the manager.
  host_.mainID = "agent-master";

  host_.Run("/agent list");
  EXPECT_EQ(host_.Last(),
            "Multi-agent mode: ON (active: )\n  lead [running] children=2\n"
            "  agent-1 [running] parent=lead\n  agent-2 [running] parent=lead");
  // Moves only the focus; the message tells the user that typed input keeps going to the main
  // agent.
  host_.Run("/agent switch lead");
  EXPECT_EQ(host_.Last(),
            "Focused agent tab: lead\nInput still goes to the main agent; use subagent_send for "
            "follow-up instructions.");
  host_.Run("/agent destroy agent-master");
  EXPECT_EQ(host_.Last(), "Cannot destroy the main agent");
  host_.Run("/agent destroy lead");
  EXPECT_EQ(host_.Last(), "Agent lead destroyed");
  // One destroy empties the list, so both children went with their parent. The focus was on "lead"
  // and has to fall back to "main" rather than name an agent that is gone.
  EXPECT_TRUE(s.manager->List().empty());
  EXPECT_EQ(host_.focus, "main");
  host_.Run("/agent destroy lead");
  EXPECT_EQ(host_.Last(), "Failed to destroy agent lead: agent lead not found");
  host_.Run("/agent LIST");
  EXPECT_EQ(host_.Last(), "Unknown agent command: LIST");

  host_.multi = false;
  host_.Run("/agent list");
  EXPECT_EQ(host_.Last(),
            "Multi-agent mode is not enabled. Restart with --multi-agent to enable sub-agent "
            "tools.");
}

// ---- experts (the runtime's side runs in the binary's tests) ----

TEST_F(SessionToolsTest, ExpertWordsAreCountedAndARunBlocksEveryChange) {
  // Each line has one word too many, one too few or an unknown word. The usage answer comes
  // although the host has no runtime, so words are counted before the runtime is asked for.
  const std::vector<std::pair<std::string, std::string>> usage = {
      {"/expert list extra", "Usage: /expert list"},
      {"/expert show", "Usage: /expert show <id>"},
      {"/expert bind a b", "Usage: /expert bind <id>"},
      {"/expert unbind now", "Usage: /expert unbind"},
      {"/expert switch", "Usage: /expert switch <id>"},
      {"/expert Drop x", "Unknown expert command: Drop"},
  };
  for (const auto& [line, want] : usage) {
    host_.Run(line);
    EXPECT_TRUE(host_.LastIsError()) << line;
    EXPECT_EQ(host_.Last(), want) << line;
  }
  // A valid word gets past the parser and reaches ensureRuntime(), whose default in Host fails
  // with this text.
  host_.Run("/expert LS");
  EXPECT_EQ(host_.Last(), "List experts failed: tui session runtime is unavailable");

  host_.thinking = true;
  host_.Run("/expert bind a");
  EXPECT_EQ(host_.Last(), "Cannot change expert while a run or member is active.");
  host_.Run("/expert unbind");
  EXPECT_EQ(host_.Last(), "Cannot change expert while a run or member is active.");
  host_.Run("/expert switch a");
  EXPECT_EQ(host_.Last(), "Cannot switch expert while a run or member is active.");
  host_.Run("/expert show a");
  EXPECT_EQ(host_.Last(), "Show expert failed: tui session runtime is unavailable")
      << "showing has no guard";

  // A member still running blocks as a run does.
  host_.thinking = false;
  agent::testing::Session s(std::make_shared<agent::testing::RoutingProvider>(
      [](const Context&, const provider::ChatParams&) { return agent::testing::Say("ok"); }));
  s.Lead("yolo");
  // The UI itself is idle now, so this running member is the only thing that can cause the
  // refusal.
  s.manager->MarkRunning("lead");
  host_.manager = s.manager;
  host_.Run("/expert switch a");
  EXPECT_EQ(host_.Last(), "Cannot switch expert while a run or member is active.");
}

// Texts are pairs of Chinese, then English. The first member's English name equals its id and is
// left out, giving "pm: Product [lead]"; the second has neither profession nor role, so its name
// follows in brackets.
TEST_F(SessionToolsTest, ExpertTextsFollowTheLanguageAndTeamsListTheirMembers) {
  expert::Bundle team;
  team.Name = "crew";
  team.Manifest.ExpertType = "team";
  team.Manifest.DisplayName = {"团队", "Crew"};
  team.Manifest.Members = {
      {.ID = "pm", .Name = {"", "pm"}, .Profession = {"产品", "Product"}, .Role = "lead"},
      {.ID = "qa", .Name = {"测试", "Tester"}},
  };
  EXPECT_EQ(formatExpertBundle(host_, &team),
            "Expert: crew\nName: Crew\nType: team\nStatus: available\nMembers:\n"
            "  - pm: Product [lead]\n  - qa (Tester)");
  // Replaces the translator in place; the same bundle now shows its Chinese name.
  host_.tr = i18n::Translator("zh");
  // A single blank counts as no text, so even a Chinese UI falls back to English.
  EXPECT_EQ(localizedExpertText(host_, " ", "only english"), "only english");
  EXPECT_EQ(localizedExpertText(host_, "中文", "english"), "中文");
  // An invalid bundle shows the reason in its status line and no longer lists its members.
  team.Invalid = true;
  team.InvalidReason = "no lead";
  EXPECT_EQ(formatExpertBundle(host_, &team),
            "Expert: crew\nName: 团队\nType: team\nStatus: invalid — no lead");
  EXPECT_EQ(formatExpertBundle(host_, nullptr), "Expert: unavailable");
}

// ---- browser ----

class namedTestTool : public tools::Tool {
 public:
  // The name is all that matters, since the checks look the tool up in the registry by it; the
  // other members return fixed values to satisfy the interface.
  explicit namedTestTool(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test"; }
  std::string Parameters() const override { return "{}"; }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override { return ""; }
  Result<tools::ToolResult> Execute(const Context&, const tools::ToolArgs&) override {
    return tools::ToolResult{};
  }

 private:
  std::string name_;
};

TEST_F(SessionToolsTest, BrowserNeedsItsServiceAndItsSkillTextFollowsTheSwitch) {
  host_.registry = std::make_shared<tools::Registry>(host_.cwd, nullptr);
  auto old_skills = skills::NewManagerWithProjectDirs("", {});
  // Kept in old_skills as well, so that the test can tell later that switching on put a different
  // manager in its place.
  host_.skillState.skillsMgr = old_skills;
  host_.skillState.baseExtraContext = "base";

  // The factory is still empty, which stands for a build without browser automation. The refusal
  // must leave the registry without "skill_ref".
  host_.Run("/browser on");
  EXPECT_EQ(host_.Last(), "Browser automation is not available in this build.");
  host_.Run("/browser");
  EXPECT_EQ(host_.Last(), "Browser tool: OFF\nUsage: /browser [on|off|status]");
  EXPECT_FALSE(host_.registry->Get("skill_ref"));

  host_.browser = [](const std::shared_ptr<tools::Registry>&) -> std::shared_ptr<tools::Tool> {
    return std::make_shared<namedTestTool>("browser");
  };
  // Switching on registers both the tool and "skill_ref", and appends the skill text to the base
  // context instead of altering the base.
  host_.Run("/browser ON");
  EXPECT_EQ(host_.Last(), "Browser tool: ON\nUsing built-in browser skill");
  EXPECT_TRUE(host_.registry->Get("browser"));
  EXPECT_TRUE(host_.registry->Get("skill_ref"));
  EXPECT_NE(host_.skillState.skillsMgr, old_skills);
  ASSERT_FALSE(host_.skillState.browserSkillContext.empty());
  EXPECT_EQ(host_.skillState.extraContext, "base" + host_.skillState.browserSkillContext);
  host_.Run("/browser status extra");
  EXPECT_TRUE(host_.LastIsError());

  // Started with the skill in the base: switching off cuts it out of the base once.
  const std::string skill = host_.skillState.browserSkillContext;
  // The skill text occurs twice, so cutting every occurrence would give "basetail" alone; the
  // expected "basetail" plus one copy shows that only the first is removed.
  host_.skillState.baseExtraContext = "base" + skill + "tail" + skill;
  host_.skillState.browserSkillInBase = true;
  host_.Run("/browser off");
  EXPECT_EQ(host_.Last(), "Browser tool: OFF");
  EXPECT_FALSE(host_.registry->Get("browser"));
  // "skill_ref" outlives the switch; only the browser tool itself is removed.
  EXPECT_TRUE(host_.registry->Get("skill_ref"));
  EXPECT_EQ(host_.skillState.baseExtraContext, "basetail" + skill);
  EXPECT_EQ(host_.skillState.extraContext, "basetail" + skill);
  EXPECT_FALSE(host_.skillState.activeSkills.contains("kwib-browser"));
}

}  // namespace
}  // namespace quarn::tui::commands
