/*
 * Checks the texts of tool calls with tables of cases, each pairing a call's record with the exact
 * string it has to give. The plain functions are called directly with a default Translator, while
 * the forms of a finished call go through an App, since the choice between simple and full display
 * lies there. Each loop names its case with SCOPED_TRACE, so a failure tells which row broke. The
 * expected strings are compared whole, so a changed space, separator or bracket in the rendering
 * fails a test.
 */
#include "internal/tui/app/render_tools.hpp"

#include <gtest/gtest.h>

#include "internal/tui/app/app.hpp"
#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::app {

// Stands outside the anonymous namespace, where a class in another file can name it, as a friend
// declaration would need. The tests set App's display mode and call its renderer through here.
class ToolFormsTestPeer {
 public:
  // Sets the mode on every call, because the cases share one App and would otherwise inherit the
  // mode of the row before.
  static std::string Render(App& app, const toolResult& tool, bool compact) {
    app.compactMode_ = compact;
    return app.renderToolResult(tool);
  }
};

namespace {

// Builds a record with its identity, arguments and status only; output, summary, diff and errors
// stay empty until a test fills them. The arguments are always present as an optional, even when a
// case passes `{}`, so a call with no arguments object at all is not covered through this helper.
toolResult Tool(std::string name, tools::ToolArgs args, std::string status = "completed") {
  toolResult t;
  t.toolCallID = "c1";
  t.toolName = std::move(name);
  t.toolArgs = std::move(args);
  t.status = std::move(status);
  return t;
}

// The rows fix which sign wins when several are there. A tool error beats an exit code of 0, and
// an exit code beats the jobs hint: code 3 with the hint gives "failed (exit code 3)", not
// "started". The execution state is matched without regard to case ("Interrupted", "FAILED"). An
// exit code section that holds no number, or nothing after its header, counts as no code, and the
// call succeeded.
TEST(BashLineTest, StatusOfACall) {
  const i18n::Translator tr;
  const struct {
    std::string name;
    std::string status;
    std::string full;
    std::string summary;
    std::string error;
    std::string state;
    std::string want;
  } cases[] = {
      {"still running", "running", "", "", "", "", "running"},
      {"interrupted by the user", "interrupted", "", "", "", "", "canceled"},
      {"a tool error", "completed", "[exit_code]\n0", "", "boom", "", "failed"},
      {"the run was interrupted", "completed", "", "", "", "Interrupted", "failed"},
      {"an execution failure", "completed", "", "", "", "FAILED", "failed"},
      {"exit code 2", "completed", "out\n[exit_code]\n2\n", "", "", "", "failed (exit code 2)"},
      {"exit code with blanks around", "completed", "[exit_code]\n  -1  ", "", "", "",
       "failed (exit code -1)"},
      {"exit code 0", "completed", "[exit_code]\n0", "", "", "", "succeeded"},
      {"exit code only in the summary", "completed", "", "[exit_code]\n7", "", "",
       "failed (exit code 7)"},
      {"an exit code that is no number", "completed", "[exit_code]\nnone", "", "", "", "succeeded"},
      {"a header as the last line has no value", "completed", "text\n[exit_code]", "", "", "",
       "succeeded"},
      {"started in the background", "completed", "Use 'jobs' tool to check status", "", "", "",
       "started"},
      {"the jobs hint does not hide an exit code", "completed",
       "[exit_code]\n3\nUse 'jobs' tool to check status", "", "", "", "failed (exit code 3)"},
      {"plain output", "completed", "hello", "hello", "", "", "succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolResult t = Tool("bash", {{"command", "make"}}, c.status);
    t.fullContent = c.full;
    t.summary = c.summary;
    t.toolError = c.error;
    t.executionState = c.state;
    // The command is the same in every row, so only the bracketed status can differ.
    EXPECT_EQ(formatBashCommandLine(tr, t), "🔧 [bash] make (" + c.want + ")");
  }
}

// Fixes where the command comes from and how it is flattened. The argument is taken first, then
// the "[command]" section of the full output, then that of the summary; a blank or non-text
// argument (42) counts as missing. In "  cd a\r\nmake\nls  " the outer blanks go and "\r\n" is one
// break, not two, which gives "cd a; make; ls".
TEST(BashLineTest, TheCommandOnOneLine) {
  const i18n::Translator tr;
  // Wider than the limit of 160 columns: 157 of the 200 characters stay and the three dots fill
  // the rest.
  const std::string long_command(200, 'x');
  const struct {
    std::string name;
    tools::ToolArgs args;
    std::string full;
    std::string summary;
    std::string want;
  } cases[] = {
      {"line breaks become separators",
       {{"command", "  cd a\r\nmake\nls  "}},
       "",
       "",
       "cd a; make; ls"},
      {"cut at 160 columns", {{"command", long_command}}, "", "", std::string(157, 'x') + "..."},
      {"a blank argument gives way to the output's section",
       {{"command", "  "}},
       "[command]\n  git status  \n",
       "",
       "git status"},
      {"then the summary's section", {}, "", "[command]\nls -la", "ls -la"},
      {"no command anywhere", {{"command", 42}}, "no sections", "", "command unavailable"},
      {"terminal controls in the command are dropped",
       {{"command", "echo \x1b[2Jhi"}},
       "",
       "",
       "echo hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toolResult t = Tool("bash", c.args, "running");
    t.fullContent = c.full;
    t.summary = c.summary;
    // The limit covers the command alone; the tool name before it and the status after it come on
    // top.
    EXPECT_EQ(formatBashCommandLine(tr, t), "🔧 [bash] " + c.want + " (running)");
  }
}

// A path can show twice, once in the header and once as what ls is working on: "[ls] src running:
// src". Values that are not text are treated differently by place: a numeric pattern is shown as
// its JSON text (5), while a numeric path is dropped from the header.
TEST(ToolFormTest, RunningLines) {
  const i18n::Translator tr;
  const struct {
    std::string name;
    toolResult tool;
    std::string want;
  } cases[] = {
      {"ls names its path", Tool("ls", {{"path", "src"}}, "running"), "🔧 [ls] src running: src"},
      {"grep names its pattern", Tool("grep", {{"pattern", "TODO"}}, "running"),
       "🔧 [grep] running: TODO"},
      {"find names its pattern", Tool("find", {{"pattern", "*.cpp"}, {"path", "."}}, "running"),
       "🔧 [find] . running: *.cpp"},
      {"a pattern that is no text", Tool("grep", {{"pattern", 5}}, "running"),
       "🔧 [grep] running: 5"},
      {"ls without a path", Tool("ls", {}, "running"), "🔧 [ls] running"},
      {"any other tool", Tool("read", {{"path", "a.txt"}}, "running"), "🔧 [read] a.txt running"},
      {"a path that is no text is left out", Tool("read", {{"path", 3}}, "running"),
       "🔧 [read] running"},
      {"bash shows its command", Tool("bash", {{"command", "ls"}}, "running"),
       "🔧 [bash] ls (running)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatToolExecutionStartWithTranslator(tr, c.tool), c.want);
  }
}

// Covers the choice of form by tool, status and display mode. One line of output stays on the
// header's line and several go below it, while "..." stands for a completed call with nothing to
// show. An edit's path comes from its diff when there is one, hence "src/a.txt" although the
// argument says "a.txt". Simple display gives an edit the common header without its diff, but
// leaves the line of a running call as it is.
TEST(ToolFormTest, EachFormOfAFinishedCall) {
  App app(AppOptions{});
  tools::FileDiff diff;
  diff.Path = "src/a.txt";
  diff.Added = 2;
  diff.Deleted = 1;
  // The counts match Added and Deleted above: two "+" lines and one "-" line. Old and new
  // numbering both start at 10 and part after the context line.
  diff.Unified = "--- a/src/a.txt\n+++ b/src/a.txt\n@@ -10,2 +10,3 @@\n a\n-b\n+c\n+d\n";
  // Takes the call by value and returns the filled copy, so a row can be written as one
  // expression.
  auto with = [](toolResult t, std::string summary, std::string full = "",
                 std::optional<tools::FileDiff> d = std::nullopt) {
    t.summary = std::move(summary);
    t.fullContent = std::move(full);
    t.diff = std::move(d);
    return t;
  };
  const struct {
    std::string name;
    toolResult tool;
    bool compact;
    std::string want;
  } cases[] = {
      {"bash, one-line output", with(Tool("bash", {{"command", "pwd"}}), "/work", "/work"), false,
       "🔧 [bash] pwd (succeeded) /work"},
      {"bash, output of several lines", with(Tool("bash", {{"command", "ls"}}), "a\nb", "a\nb"),
       false, "🔧 [bash] ls (succeeded)\na\nb"},
      {"bash without output", with(Tool("bash", {{"command", "true"}}), ""), false,
       "🔧 [bash] true (succeeded) ..."},
      {"bash that failed", with(Tool("bash", {{"command", "false"}}), "[exit_code]\n1"), false,
       "🔧 [bash] false (failed (exit code 1))\n[exit_code]\n1"},
      {"bash canceled before any output",
       with(Tool("bash", {{"command", "sleep 9"}}, "interrupted"), ""), false,
       "🔧 [bash] sleep 9 (canceled)"},
      {"bash in simple display", with(Tool("bash", {{"command", "ls"}}), "a\nb", "a\nb"), true,
       "🔧 [bash] ls (succeeded)"},
      {"another tool canceled", with(Tool("read", {{"path", "a"}}, "interrupted"), "x"), false,
       "🔧 [read] a canceled"},
      {"simple display keeps the first summary line",
       with(Tool("read", {{"path", "a"}}), "3 lines\nmore"), true, "🔧 [read] a 3 lines"},
      {"simple display with no summary", with(Tool("grep", {}), ""), true, "🔧 [grep] ..."},
      {"an edit with its diff", with(Tool("edit", {{"path", "a.txt"}}), "+2 -1", "", diff), false,
       "• Edited src/a.txt (+2 -1)\n    10    a\n    11   -b\n    11   +c\n    12   +d"},
      {"an edit without a diff names its summary",
       with(Tool("edit", {{"path", "a.txt"}}), "applied"), false, "• Edited a.txt applied"},
      {"an edit without a path", with(Tool("edit", {}), "", "done"), false, "• Edited (unknown)"},
      {"an edit with nothing to say", with(Tool("edit", {{"path", "a.txt"}}), ""), false,
       "🔧 [edit] a.txt ..."},
      {"an edit in simple display", with(Tool("edit", {{"path", "a.txt"}}), "+2 -1", "", diff),
       true, "🔧 [edit] a.txt +2 -1"},
      {"another tool, one line", with(Tool("read", {{"path", "a"}}), "3 lines"), false,
       "🔧 [read] a 3 lines"},
      {"another tool, several lines", with(Tool("web_fetch", {}), "one\ntwo"), false,
       "🔧 [web_fetch]\none\ntwo"},
      {"another tool, no summary", with(Tool("read", {{"path", "a"}}), ""), false,
       "🔧 [read] a ..."},
      {"a summary's terminal controls are dropped",
       with(Tool("read", {{"path", "a"}}), "x\x1b]0;title\x07y"), false, "🔧 [read] a xy"},
      {"a running call", with(Tool("ls", {{"path", "."}}, "running"), ""), true,
       "🔧 [ls] . running: ."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The renderer's output may carry terminal styling, so it is stripped and the rows can hold
    // plain text.
    EXPECT_EQ(term::Strip(ToolFormsTestPeer::Render(app, c.tool, c.compact)), c.want);
  }
}

// A removed line takes the old file's number, an added or context line the new file's. From "@@
// -10,2 +10,3 @@", " a" is 10 on both sides, "-b" is old 11, "+c" new 11 and "+d" new 12. In the
// hunk "-40,1 +41,1" the context line therefore reads 41. Numbers are padded on the right to four
// columns, and 12345 simply runs wider.
TEST(ToolFormTest, DiffExcerptNumbersEachLineFromItsHunk) {
  const struct {
    std::string name;
    std::string unified;
    std::string want;
  } cases[] = {
      {"context, removed and added lines", "@@ -10,2 +10,3 @@\n a\n-b\n+c\n+d\n",
       "    10    a\n    11   -b\n    11   +c\n    12   +d"},
      {"a second hunk starts over", "@@ -1 +1 @@\n-x\n+y\n@@ -40,1 +41,1 @@\n z\n",
       "    1    -x\n    1    +y\n    41    z"},
      {"lines before the first hunk and file headers are skipped",
       "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -3 +3 @@\n-old\n+new",
       "    3    -old\n    3    +new"},
      {"the note of a missing final newline is skipped",
       "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+b\n", "    1    -a\n    1    +b"},
      {"a marker alone has empty text", "@@ -5 +5 @@\n+\n", "    5    +"},
      {"numbers wider than four columns", "@@ -12345 +12345 @@\n q\n", "    12345  q"},
      {"no hunk at all", "just text\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatUnifiedDiffExcerpt(c.unified), c.want);
  }
}

// Known tools show chosen arguments in a fixed order, so read drops its offset and bash its
// timeout. Edits keep their position in the list: the second entry is no object and is skipped,
// and the next one is still edit[3]. Its oldText of 1 is not text and shows as empty.
TEST(ToolFormTest, ArgumentLists) {
  const i18n::Translator tr;
  const struct {
    std::string name;
    std::string tool;
    std::optional<tools::ToolArgs> args;
    std::string want;
  } cases[] = {
      {"read", "read", tools::ToolArgs{{"path", "a.txt"}, {"offset", 3}}, "path: a.txt"},
      {"write", "write", tools::ToolArgs{{"content", "x\ny"}, {"path", "b"}},
       "path: b\ncontent:\nx\ny"},
      {"bash", "bash", tools::ToolArgs{{"command", "ls"}, {"timeout", 5}}, "command: ls"},
      {"edit with its edits counted from one", "edit",
       tools::ToolArgs{{"path", "c"},
                       {"edits",
                        {{{"oldText", "a"}, {"newText", "b"}},
                         "not an edit",
                         {{"oldText", 1}, {"newText", "z"}}}}},
       "path: c\nedit[1]:\n  old: a\n  new: b\nedit[3]:\n  old: \n  new: z"},
      {"any other tool, keys sorted", "grep",
       tools::ToolArgs{{"pattern", "x"}, {"context", 2}, {"glob", {"*.h"}}},
       "context: 2\nglob: [\"*.h\"]\npattern: x"},
      {"no arguments", "grep", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatToolArgsWithTranslator(tr, c.tool, c.args), c.want);
  }
}

// With a diff the line ranges come from its lists, where {3, 4, 5} reads "+3-5" and an empty list
// reads "none". Without one they are read from the output text, where a missing side leaves a bare
// "-".
TEST(ToolFormTest, ResultSummaries) {
  const i18n::Translator tr;
  tools::FileDiff diff;
  diff.Added = 3;
  diff.Deleted = 1;
  diff.AddedLines = {3, 4, 5};
  diff.DeletedLines = {9};
  // Differs from the diff above only in the flag that adds "large" and in having no deleted lines.
  tools::FileDiff large = diff;
  large.Truncated = true;
  large.DeletedLines = {};
  const struct {
    std::string name;
    std::string tool;
    std::string result;
    std::optional<tools::FileDiff> diff;
    std::string want;
  } cases[] = {
      {"bash output compacted", "bash", "  a  \n\n\n  b\n\n", std::nullopt, "a\n\nb"},
      {"ls output compacted", "ls", "\n x/\n y\n", std::nullopt, "x/\ny"},
      {"edit with a diff", "edit", "ok", diff, "+3 -1 (-9 +3-5)"},
      {"edit without one", "edit", "ok", std::nullopt, "Applied"},
      {"write of a large file", "write", "ok", large, "+3 -1 large (-none +3-5)"},
      {"write output with ranges", "write", "Wrote\nDiff: +2 -0\n+ lines: 1-2\n", std::nullopt,
       "+2 -0 (- +1-2)"},
      {"write output with the diff line only", "write", "Diff: +1 -1", std::nullopt, "+1 -1"},
      {"write output with neither", "write", "done", std::nullopt, "Written"},
      {"read counts its lines", "read", "a\nb\nc", std::nullopt, "3 lines"},
      {"other tools cut at 50 columns", "web_fetch", std::string(60, 'w'), std::nullopt,
       std::string(47, 'w') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarizeToolResult(tr, c.tool, c.result, c.diff), c.want);
  }
}

// A range grows only while the next number is exactly one more, so 5, 4, 7 stays three single
// entries.
TEST(ToolFormTest, LineRangesAndTruncation) {
  EXPECT_EQ(formatLineRangesForDisplay({3, 4, 5, 9, 11, 12}), "3-5,9,11-12");
  EXPECT_EQ(formatLineRangesForDisplay({}), "none");
  EXPECT_EQ(formatLineRangesForDisplay({5, 4, 7}), "5,4,7") << "list order, no sorting";

  // The limit counts columns, and each of these Chinese characters takes two. At 7 the dots leave
  // four columns, enough for two characters. At 6 they leave three, so only one fits and the
  // result is five columns wide.
  const struct {
    std::string text;
    int max;
    std::string want;
  } cases[] = {
      {"abcdef", 5, "ab..."}, {"abcdef", 3, "..."},       {"abcdef", 6, "abcdef"},
      {"abcdef", 0, ""},      {"中文中文", 7, "中文..."}, {"中文中文", 6, "中..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " to " + std::to_string(c.max));
    EXPECT_EQ(truncate(c.text, c.max), c.want);
  }
}

}  // namespace
}  // namespace quarn::tui::app
