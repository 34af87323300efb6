/*
 * Exercises the start-up helpers that turn command-line options and stored settings into a run:
 * the provider, model, mode and thinking level, the report on context and rule files, and the
 * session to use. Tests that need files work in a temporary directory, and the session test builds
 * on itself, since the session it creates is the one later continued, opened and resumed. A
 * process-wide environment stops the session layer's background threads once the tests are over.
 */
#include "cmd/quarn/spine.hpp"

#include <gtest/gtest.h>

#include "internal/session/lease/leases.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

// GoogleTest calls TearDown once, after the last test, so the threads stop while the process is
// still whole and not during static destruction.
struct stopThreads : ::testing::Environment {
  void TearDown() override {
    session::lease::StopRuntimeLeaseThreads();
    session::StopDatabaseNoticeThreads();
  }
};
// The initializer registers the environment before main runs. GoogleTest takes ownership of the
// object, so it must not be deleted here.
[[maybe_unused]] auto* const kStopThreads =
    ::testing::AddGlobalTestEnvironment(new stopThreads);

TEST(Spine, ChoiceOfFlagsThenSettings) {
  struct row {
    runOptions opts;
    config::Settings settings;
    resolvedChoice want;
  };
  config::Settings defaults;
  defaults.defaultProvider = "sp";
  defaults.defaultModel = "sm";
  defaults.defaultMode = "plan";
  defaults.defaultThinkingLevel = "low";
  // With neither flag nor setting, just the mode has a built-in value, yolo; the other three stay
  // empty.
  const row rows[] = {
      {{}, {}, {"", "", "yolo", ""}},
      {{}, defaults, {"sp", "sm", "plan", "low"}},
      // A provider flag without a model flag leaves the model to that provider.
      {{.provider = "fp"}, defaults, {"fp", "", "plan", "low"}},
      {{.provider = "fp", .model = "fm", .mode = "agent", .thinking = "high"},
       defaults,
       {"fp", "fm", "agent", "high"}},
      {{.model = "fm"}, defaults, {"sp", "fm", "plan", "low"}},
  };
  for (const auto& r : rows) {
    resolvedChoice got = resolveChoice(r.opts, r.settings);
    EXPECT_EQ(got.provider, r.want.provider);
    EXPECT_EQ(got.model, r.want.model);
    EXPECT_EQ(got.mode, r.want.mode);
    EXPECT_EQ(got.thinking, r.want.thinking);
  }

  // systeminit always runs in yolo, as a print run of one prompt.
  config::Settings plan_default;
  plan_default.defaultMode = "plan";
  runOptions init{.systemInit = true, .systemInitExtra = "in English"};
  resolvedChoice choice = resolveChoice(init, plan_default);
  std::vector<std::string> args = {"ignored"};
  // The call rewrites its arguments: "ignored" gives way to one prompt that contains the extra
  // text, and print is switched on in the options.
  applySystemInit(args, init, choice);
  EXPECT_EQ(choice.mode, "yolo");
  EXPECT_TRUE(init.print);
  // Must be an ASSERT, because the next line reads args[0].
  ASSERT_EQ(args.size(), 1u);
  EXPECT_NE(args[0].find("in English"), std::string::npos);
}

TEST(Spine, ContextFilesBlockAndRuleFileLine) {
  testsupport::TempDir dir;
  const std::string work = dir.path().string();
  contextfiles::LoadResult result;
  result.GlobalFiles = {{"/g/AGENTS.md", "AGENTS.md", "x"}};
  result.ParentFiles = {{"/p/q/CLAUDE.md", "CLAUDE.md", "y"}};
  result.ProjectFiles = {{work + "/AGENTS.md", "AGENTS.md", "z"}};
  // The parent entry shows its directory, cut from the full path: /p/q/CLAUDE.md gives /p/q. No
  // rule file exists yet, hence the closing hint.
  EXPECT_EQ(formatContextFilesInfo(result, work, ""),
            "📄 Loaded context files:\n"
            "  ✓ AGENTS.md (global)\n"
            "  ✓ CLAUDE.md (parent: /p/q)\n"
            "  ✓ AGENTS.md (project)\n"
            "  ! .quarn/rule.md not found (run /rule to create default project rules)\n");

  dir.Write(".quarn/rule.md", "  \n");
  config::Settings off;  // context files disabled: none are read
  EXPECT_EQ(loadContextFiles(work, off, "  \n"),
            "📄 Loaded context files:\n  ⚠ .quarn/rule.md (project rules, empty)\n");
  std::string line;
  // The file on disk still holds only blanks, so it is the text passed in that makes this line say
  // it has rules.
  appendRuleFileInfo(line, work, "Be brief.");
  EXPECT_EQ(line, "  ✓ .quarn/rule.md (project rules)\n");
}

TEST(Spine, SessionSelectionOrder) {
  testsupport::TempDir dir;
  config::Settings s;
  s.sessionDir = (dir / "sessions").string();
  const std::string work = (dir / "work").string();

  // The terminal UI without session flags, and with -c in a directory without sessions.
  for (const runOptions& opts : {runOptions{}, runOptions{.continue_ = true}}) {
    // Finding no session is a success with a null manager, so callers must test the pointer as
    // well as the result.
    auto none = setupSession(work, s, opts);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->manager, nullptr);
    EXPECT_EQ(none->notice, "");
  }

  // Print mode makes a new session; -c -P continues it with its id in the notice.
  auto created = setupSession(work, s, {.print = true});
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(created->manager);
  const std::string id = created->manager->GetHeader()->ID;
  // This one message is what the "(1 messages)" of the next notice counts.
  ASSERT_TRUE(created->manager->AppendMessage(provider::Message{.Role = "user", .Content = "q"}));
  auto continued = setupSession(work, s, {.continue_ = true, .print = true});
  ASSERT_TRUE(continued) << continued.error().message();
  EXPECT_EQ(continued->notice, "📂 Continuing session: " + id + " (1 messages)");

  // --session wins over --resume; a bad value names the flag that failed.
  auto opened = setupSession(work, s, {.resume = "nosuch", .session = id});
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->notice, "📂 Opened session: " + id);
  auto resumed = setupSession(work, s, {.resume = id});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->notice, "📂 Resumed session: " + id);
  auto missing = setupSession(work, s, {.resume = "nosuch"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("resume session: ")) << missing.error().message();
}

TEST(Spine, MaintenanceNoticeIsEmptyWithoutEvents) {
  // Asked twice to show that the first call leaves nothing behind for the second to report.
  EXPECT_EQ(databaseMaintenanceNotice(), "");
  EXPECT_EQ(databaseMaintenanceNotice(), "");
}

}  // namespace
}  // namespace quarn::cli
