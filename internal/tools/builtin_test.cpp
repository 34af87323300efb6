// The built-in set and the small tools: plan, question, ls.
#include "internal/tools/builtin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/tools/bash.hpp"
#include "internal/tools/registry.hpp"
#include "internal/tools/test_workspace.hpp"

namespace quarn::tools {
namespace {

using ::testing::ElementsAre;
using testing::ErrorText;
using testing::J;
using testing::Names;
using testing::Workspace;
namespace fs = std::filesystem;

// The expected order is read, ls, grep and so on, not alphabetical, so it pins the order in which
// the registry adds its defaults rather than the sorted order of the factory map.
TEST(Builtin, DefaultsRegisterInOrderAndFollowTheirFlags) {
  Workspace ws;
  EXPECT_THAT(Names(*ws.registry), ElementsAre("read", "ls", "grep", "find", "plan", "write",
                                               "edit", "insert", "bash", "jobs", "kill"));
  // Turning the plan flag off removes plan alone; the remaining ten tools keep their relative
  // order.
  auto no_plan = NewRegistryWithConfig({.WorkDir = ws.dir, .EnablePlanTool = false});
  EXPECT_THAT(Names(*no_plan),
              ElementsAre("read", "ls", "grep", "find", "write", "edit", "insert", "bash", "jobs",
                          "kill"));
  // An explicit list wins over the plan flag; unknown names and missing factories are skipped.
  auto filtered = NewRegistryWithConfig({.WorkDir = ws.dir,
                                         .Tools = {"plan", "nonsense", "read", "skill_ref"},
                                         .EnablePlanTool = false});
  EXPECT_THAT(Names(*filtered), ElementsAre("plan", "read"));

  // Parameters is handed over as text, so a typo in a hand-written schema would compile. Parsing
  // it here and checking for an object at the top catches that for the whole default set.
  for (const auto& def : ws.registry->Definitions()) {
    auto schema = ParseJSON(def.Parameters);
    ASSERT_TRUE(schema) << def.Name << ": " << schema.error().message();
    EXPECT_EQ((*schema)["type"], "object") << def.Name;
    EXPECT_FALSE(def.Description.empty()) << def.Name;
  }
  // jobs and kill of one registry reach the jobs of its own bash tool.
  auto bash = std::dynamic_pointer_cast<BashTool>(ws.registry->Get("bash"));
  // A null here would mean that the registry wrapped or replaced the concrete tool, and the calls
  // below would dereference it.
  ASSERT_TRUE(bash);
  EXPECT_EQ(bash->GetJobManager(), ws.registry->GetJobManager());
  // The cast goes sideways to an interface, so it succeeds only while BashTool also derives
  // publicly from ExecutionTimeoutProvider.
  auto timeout = dynamic_cast<ExecutionTimeoutProvider*>(bash.get());
  ASSERT_TRUE(timeout);
}

// Titles are trimmed and the status is trimmed and lowercased, so " RUNNING " becomes "running".
// The same cleaned values must appear in the text and in the structured plan.
TEST(Plan, PublishesTheWholePlan) {
  Workspace ws;
  auto result = ws.Run("plan", J(R"({"title":" Refactor parser ","steps":[
      {"title":"Read the grammar","status":"done"},
      {"title":"  Split the lexer ","status":" RUNNING "}],"note":"Tests are slow"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text,
            "Plan: Refactor parser\n- [done] Read the grammar\n- [running] Split the lexer\n"
            "Note: Tests are slow");
  ASSERT_TRUE(result->Plan);
  EXPECT_EQ(*result->Plan, (TaskPlan{"Refactor parser",
                                     {{"Read the grammar", "done"}, {"Split the lexer", "running"}},
                                     "Tests are slow"}));

  // A title of blanks counts as no title: the heading changes to "Plan updated:". A blank note
  // drops its line from the text, while the structured plan still carries both fields as empty
  // strings.
  auto untitled = ws.Run("plan", J(R"({"title":"  ","steps":[{"title":"x","status":"pending"}],
      "note":"   "})"));
  ASSERT_TRUE(untitled);
  EXPECT_EQ(untitled->Text, "Plan updated:\n- [pending] x");
  EXPECT_EQ(WriteJSON(ordered_json(*untitled->Plan)),
            R"({"Title":"","Steps":[{"Title":"x","Status":"pending"}],"Note":""})");
}

// Missing, empty and wrongly typed steps share one message, because anything but a non-empty array
// is refused alike. Step numbers in errors count from 0, so a blank second title reports step 1. A
// title that is a number is treated as missing, not converted.
TEST(Plan, RefusesBadSteps) {
  Workspace ws;
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({})", "steps array is required and must not be empty"},
      {R"({"steps":[]})", "steps array is required and must not be empty"},
      {R"({"steps":{"title":"x"}})", "steps array is required and must not be empty"},
      {R"({"steps":"x"})", "steps array is required and must not be empty"},
      {R"({"steps":["read"]})", "step 0: invalid step format"},
      {R"({"steps":[{"title":"a","status":"done"},{"title":" ","status":"done"}]})",
       "step 1: title is required"},
      {R"({"steps":[{"title":3,"status":"done"}]})", "step 0: title is required"},
      {R"({"steps":[{"title":"a","status":"in_progress"}]})",
       "step 0: status must be pending, running, done, or failed"},
      {R"({"steps":[{"title":"a"}]})", "step 0: status must be pending, running, done, or failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(ws.Run("plan", J(c.args))), c.error) << c.args;
}

// Stands in for the user: it records what it was asked and returns a fixed answer, where an empty
// one plays the user who gave none.
class ScriptedAsker final : public QuestionAsker {
 public:
  explicit ScriptedAsker(std::string answer) : answer_(std::move(answer)) {}
  std::string AskQuestion(const Context&, const std::string& question,
                          const std::vector<std::string>& options,
                          const std::string& context) override {
    question_ = question;
    options_ = options;
    context_ = context;
    return answer_;
  }
  std::string answer_, question_, context_;
  std::vector<std::string> options_;
};

TEST(Question, HandsTheQuestionToTheAsker) {
  Workspace ws;
  // The question tool is not among the defaults, so without this the calls below would find no
  // such tool.
  ws.registry->Register(NewQuestionTool(*ws.registry));
  ScriptedAsker asker("B");
  // The context is given only the address of the asker, so the asker is declared first and
  // outlives it.
  Context ctx = ContextWithQuestionAsker(Context::Background(), &asker);
  auto result = ws.Run("question", J(R"({"question":"  Which? ","options":[" A ","B",""],
      "context":"why"})"), ctx);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "User answered: B\n");
  EXPECT_EQ(asker.question_, "  Which? ") << "the question is passed on unchanged";
  // Options are trimmed, but one that is empty stays in the list, so the positions the asker sees
  // match those in the call.
  EXPECT_THAT(asker.options_, ElementsAre("A", "B", ""));
  EXPECT_EQ(asker.context_, "why");

  // Its empty answer must surface as an error instead of a successful result with no text after
  // "User answered:".
  ScriptedAsker silent("");
  Context silent_ctx = ContextWithQuestionAsker(Context::Background(), &silent);
  struct Case {
    const char* args;
    Context ctx;
    const char* error;
  } cases[] = {
      {R"({"options":["a"]})", ctx, "question is required"},
      {R"({"question":"","options":["a"]})", ctx, "question is required"},
      {R"({"question":"q","options":"a"})", ctx, "options array is required and must not be empty"},
      {R"({"question":"q","options":[]})", ctx, "options array is required and must not be empty"},
      {R"({"question":"q","options":["a",2]})", ctx, "option 1 must be a string"},
      {R"({"question":"q","options":["a"]})", Context::Background(),
       "question tool: no question handler available in context"},
      {R"({"question":"q","options":["a"]})", silent_ctx,
       "no answer received (user may have aborted)"},
  };
  // Each case brings its own context, which separates bad arguments from a missing asker (the bare
  // background context) and from an asker that returns nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorText(ws.Run("question", J(c.args), c.ctx)), c.error) << c.args;
  }
}

// The sizes sit on the unit boundaries: 1023 bytes still print as B, 1024 become 1.0KB, 1536 /
// 1024 gives 1.5KB, and 1048576 is 1.0MB. Names starting with a dot are left out, whether file or
// directory.
TEST(Ls, ListsDirectoriesFirstWithSizes) {
  Workspace ws;
  ws.Write("b.txt", std::string(1536, 'x'));
  ws.Write("exact.bin", std::string(1024, 'x'));
  ws.Write("small", std::string(1023, 'x'));
  ws.Write("mega", std::string(1048576, 'x'));
  ws.Write(".hidden", "x");
  fs::create_directories(ws.tmp / "w/a");
  fs::create_directories(ws.tmp / "w/.git");
  // The link points to a directory yet is listed among the files: ls does not follow it, and its
  // size is the length of the stored target path, which varies with the temporary directory and is
  // therefore computed below.
  fs::create_symlink(ws.tmp / "w/a", ws.tmp / "w/link");
  auto result = ws.Run("ls", J("{}"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text,
            "  📁 a/\n"
            "  📄 b.txt (1.5KB)\n"
            "  📄 exact.bin (1.0KB)\n"
            "  📄 link (" + std::to_string(fs::read_symlink(ws.tmp / "w/link").string().size()) +
                "B)\n"
            "  📄 mega (1.0MB)\n"
            "  📄 small (1023B)\n");

  // A directory whose entries are all hidden reads the same as an empty one.
  fs::create_directories(ws.tmp / "w/only-hidden/.x");
  auto hidden = ws.Run("ls", J(R"({"path":"only-hidden"})"));
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->Text, "(empty directory)");

  EXPECT_EQ(ErrorText(ws.Run("ls", J(R"({"path":"b.txt"})"))),
            "read directory: open " + ws.Path("b.txt") + ": not a directory");
  // Only the first 19 characters, the length of "invalid path: path ", are compared, since the
  // rest of the message depends on where the workspace lies.
  EXPECT_EQ(ErrorText(ws.Run("ls", J(R"({"path":"../.."})"))).substr(0, 19), "invalid path: path ");
}

}  // namespace
}  // namespace quarn::tools
