/*
 * Checks the workflow tools by calling Execute directly and comparing the reply text or error
 * message, and checks the skill files through EnsureProjectSkill. Linting needs no manager or
 * store, and the run tool is only asked for its time limit, so no worker agent starts. The status
 * and skill tests write to their own temporary directory, and the cancel test uses its own
 * registry, so the tests share no state. Within a test order matters, because later checks build
 * on files saved earlier.
 */
#include "internal/workflow/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/util/files.hpp"
#include "internal/workflow/skill.hpp"
#include "internal/workflow/store.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::workflow {
namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE needs a void function, so a failed call is recorded with EXPECT_TRUE and a null
// value is returned for the caller's own checks to fail on.
ordered_json callJSON(tools::Tool& tool, const ordered_json& args) {
  auto out = tool.Execute(Context::Background(), args);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (!out) return nullptr;
  return ordered_json::parse(out->Text);
}

TEST(WorkflowTools, LintReportsSyntaxErrorsAndTheTasksItWouldRun) {
  auto lint = NewLintTool();
  // The closing "])" is missing. callJSON expects Execute to succeed, so a syntax error has to
  // arrive as a report with valid false, not as a tool error.
  ordered_json bad = callJSON(*lint, {{"source", "workflow('x', [agent('a', {prompt: 'p'})"}});
  EXPECT_EQ(bad["valid"], false);
  EXPECT_EQ(bad["status"], "error");
  EXPECT_TRUE(bad["error"].get<std::string>().starts_with("SyntaxError")) << bad.dump();

  ordered_json scan = callJSON(*lint, {{"source", R"(
    workflow("audit", [
      phase("scan", [parallel(agent("api", {prompt: "a"}), agent("channels", {prompt: "c"}))]),
      phase("iteration", [agent("worker", {key: "r0", prompt: results("scan")})])
    ]))"}});
  // Comparing the whole dump also fixes the order of the fields. The tasks come sorted by name,
  // not in source order: "iteration.worker[r0]" precedes "scan.api" although its phase is written
  // second. A key is shown in brackets after the agent name.
  EXPECT_EQ(
      scan.dump(),
      R"({"valid":true,"status":"done","tasks":["iteration.worker[r0]","scan.api","scan.channels"],"results":["iteration.worker[r0]","scan.api","scan.channels"]})");

  // The syntax is right here, so the error can only come from resolving the prompt: lint also
  // looks up result names.
  ordered_json missing =
      callJSON(*lint, {{"source", "workflow('x', [agent('a', {prompt: result('nope')})])"}});
  EXPECT_EQ(missing["valid"], false);
  EXPECT_EQ(missing["error"], "workflow result \"nope\" not found");
  // A blank source is a tool error instead of a report, hence the direct call.
  EXPECT_EQ(lint->Execute(Context::Background(), {{"source", "  "}}).error().message(),
            "source is required");
}

TEST(WorkflowTools, EveryReferenceExampleLintsClean) {
  auto lint = NewLintTool();
  for (const auto& [path, text] : ReferenceTexts()) {
    SCOPED_TRACE(path);
    // The example is the indented block of the page.
    std::string source;
    std::string line;
    std::istringstream in{std::string(text)};
    while (std::getline(in, line)) {
      // Unindented text is dropped. Blank lines are kept only once code has begun, so gaps inside
      // the example survive; getline strips the newline, which is why it is added back.
      if (line.starts_with("    "))
        source += line.substr(4) + "\n";
      else if (line.empty() && !source.empty())
        source += "\n";
    }
    // Without this a page that lost its indented block would fail only through lint's "source is
    // required" error.
    ASSERT_FALSE(source.empty());
    ordered_json out = callJSON(*lint, {{"source", source}});
    EXPECT_EQ(out["valid"], true) << out.dump();
  }
}

TEST(WorkflowTools, RunTimeoutFollowsTimeoutSeconds) {
  // A null manager and a path that need not exist are enough, as the tool is never executed.
  auto run = std::dynamic_pointer_cast<tools::ExecutionTimeoutProvider>(
      NewRunTool(nullptr, std::make_shared<FileStore>("/nonexistent")));
  ASSERT_TRUE(run);
  using std::chrono::nanoseconds;
  // Zero is a value of its own and differs from nullopt, which stands for no usable number. 90.0
  // counts as whole and gives 90 seconds, while 1.5, a negative number, a boolean and the text
  // "10" give nullopt.
  const std::pair<ordered_json, std::optional<nanoseconds>> cases[] = {
      {ordered_json{{"timeoutSeconds", 0}}, nanoseconds::zero()},
      {ordered_json{{"timeoutSeconds", -5}}, std::nullopt},
      {ordered_json{{"timeoutSeconds", "10"}}, std::nullopt},
      {ordered_json{{"timeoutSeconds", 90.0}}, std::chrono::seconds(90)},
      {ordered_json{{"timeoutSeconds", 1.5}}, std::nullopt},
      {ordered_json{{"timeoutSeconds", true}}, std::nullopt},
      {ordered_json{{"timeoutSeconds", RawJSON("120")}}, std::chrono::seconds(120)},
      {ordered_json::object(), std::nullopt},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(run->ExecutionTimeout(args), expected) << WriteJSON(args);
  }
}

TEST(WorkflowTools, CancelNeedsAnActiveRun) {
  ActiveRegistry registry;
  auto cancel = NewCancelTool(&registry);
  EXPECT_EQ(cancel->Execute(Context::Background(), {{"id", " "}}).error().message(),
            "id is required");
  EXPECT_EQ(cancel->Execute(Context::Background(), {{"id", "done-run"}}).error().message(),
            "workflow run \"done-run\" is not active");
  auto [ctx, stop] = Context::WithCancel(Context::Background());
  // The registry keeps the stop function under the run id. Cancelling " live-1 " must trim the id,
  // report it trimmed and call that function, which the context being done then proves.
  ASSERT_TRUE(registry.Register("live-1", stop));
  EXPECT_EQ(callJSON(*cancel, {{"id", " live-1 "}}).dump(),
            R"({"id":"live-1","status":"canceled"})");
  EXPECT_TRUE(ctx.IsDone());
}

TEST(WorkflowTools, StatusReadsTheStore) {
  testsupport::TempDir dir;
  const fs::path runs = dir.path() / "workflows" / "runs";
  auto store = std::make_shared<FileStore>(runs.string());
  auto status = NewStatusTool(store);
  // No folder yet.
  auto none = status->Execute(Context::Background(), ordered_json::object());
  // A runs folder that does not exist yet is an empty history, not an error, and its text is
  // "null" rather than "[]".
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Text, "null");

  // 25 runs exceed kRecentRunsListed, and start times one second apart make the order certain. The
  // last, run-124, starts at 1700000024, which is 2023-11-14T22:13:44Z, the text replaced further
  // down.
  for (int i = 0; i < 25; ++i) {
    RunState state;
    state.ID = "run-" + std::to_string(100 + i);
    state.Name = "n";
    state.Status = "done";
    state.StartedAt = Time::FromUnix(1700000000 + i);
    ASSERT_TRUE(store->Save(Context::Background(), state));
  }
  struct stat st;
  ASSERT_EQ(::stat((runs / "run-100.json").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(runs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A finished temporary file counts; an unreadable one and a folder are skipped.
  auto tmp = ReadFile(runs / "run-124.json");
  ASSERT_TRUE(tmp);
  std::string newest = *tmp;
  newest.replace(newest.find("run-124"), 7, "run-999");
  newest.replace(newest.find("2023-11-14T22:13:44Z"), 20, "2030-01-01T00:00:00Z");
  ASSERT_TRUE(WritePublicFile(runs / ".tmp-abc.json", newest));
  ASSERT_TRUE(WritePublicFile(runs / "broken.json", "{\"id\": "));
  fs::create_directories(runs / "dir.json");

  // 26 records are readable. run-999 comes first with its 2030 start, then run-124 downwards, so
  // index 19 holds 124 - 18 = 106.
  ordered_json list = callJSON(*status, ordered_json::object());
  ASSERT_EQ(list.size(), kRecentRunsListed);
  EXPECT_EQ(list[0]["id"], "run-999");
  EXPECT_EQ(list[1]["id"], "run-124");
  EXPECT_EQ(list[19]["id"], "run-106");

  ordered_json one = callJSON(*status, {{"id", "  run-103 "}});
  EXPECT_EQ(one["id"], "run-103");
  // The first id would reach an existing record if it were simply joined to the folder, yet it
  // must give the same error as an unknown id.
  for (const char* bad : {"../runs/run-103", ".", "..", "missing"}) {
    auto err = status->Execute(Context::Background(), {{"id", bad}});
    ASSERT_FALSE(err) << bad;
    EXPECT_NE(err.error().message().find("no such file or directory"), std::string::npos)
        << err.error().message();
  }
  RunState unnamed;
  EXPECT_EQ(store->Save(Context::Background(), unnamed).error().message(),
            "workflow state id is required");
  // Save must leave no temporary file behind; the one planted above is the sole exception.
  for (const auto& entry : fs::directory_iterator(runs)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp-") &&
                 entry.path().filename() != ".tmp-abc.json")
        << entry.path();
  }
}

TEST(WorkflowSkill, CreatesTheSkillOnceAndKeepsWhatIsThere) {
  testsupport::TempDir dir;
  const fs::path root = dir.path() / "fresh";
  fs::create_directories(root);
  auto first = EnsureProjectSkill(root.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Created);
  const fs::path skill_dir = root / ".skills" / "workflow-javascript";
  EXPECT_EQ(first->Path, (skill_dir / "SKILL.md").string());
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(skill_dir)) {
    // The walk also yields directories, which must not enter the count of 10.
    if (!entry.is_regular_file()) continue;
    ++files;
    struct stat st;
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << entry.path();
  }
  EXPECT_EQ(files, 10u);
  auto second = EnsureProjectSkill(root.string());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Created);

  // An edited reference and the lower-case skill file are kept; a deleted page comes back.
  const fs::path other = dir.path() / "other" / ".skills" / "workflow-javascript";
  fs::create_directories(other / "references");
  ASSERT_TRUE(WritePublicFile(other / "skill.md", "mine"));
  ASSERT_TRUE(WritePublicFile(other / "references" / "03-decision-routing.md", "edited"));
  auto kept = EnsureProjectSkill((dir.path() / "other").string());
  ASSERT_TRUE(kept);
  // Created stays false even though missing pages were added: an existing skill file decides it.
  EXPECT_FALSE(kept->Created);
  EXPECT_EQ(kept->Path, (other / "skill.md").string());
  // Needs a file system that distinguishes case, since elsewhere SKILL.md would name skill.md
  // itself.
  EXPECT_FALSE(fs::exists(other / "SKILL.md"));
  EXPECT_EQ(*ReadFile(other / "skill.md"), "mine");
  EXPECT_EQ(*ReadFile(other / "references" / "03-decision-routing.md"), "edited");
  EXPECT_TRUE(fs::exists(other / "references" / "08-governance-checkpoints.md"));
  // Back in the first project, a deleted page must return with exactly the built-in text.
  fs::remove(skill_dir / "references" / "01-research.md");
  ASSERT_TRUE(EnsureProjectSkill(root.string()));
  EXPECT_EQ(*ReadFile(skill_dir / "references" / "01-research.md"),
            ReferenceTexts().at("references/01-research.md"));

  EXPECT_EQ(EnsureProjectSkill("").error().message(), "project root is required");
  EXPECT_TRUE(SkillText().starts_with("# Workflow JavaScript\n"));
}

}  // namespace
}  // namespace quarn::workflow
