/*
 * Pins the exact text that the tool formatters return, line breaks and emoji included. Each test
 * walks a table of cases and names the row in a SCOPED_TRACE, so a failure tells which one broke.
 * The first test covers the running line and the header, which show the same key argument, the
 * second the choice of a fence language, and the third whole finished blocks as formatToolResult
 * returns them.
 */
#include "internal/serve/openaiapi/completions/toolmd.hpp"

#include <gtest/gtest.h>

namespace quarn::serve::openaiapi::completions {
namespace {

TEST(ToolMarkdownTest, RunningLinesAndHeaders) {
  const std::string cmd120(120, 'x');
  // One byte over the limit: 120 bytes are shown whole, while 121 are cut to 120 and gain "...",
  // so the two strings pin both sides of it.
  const std::string cmd121(121, 'x');
  // 119 ASCII bytes and a two-byte letter: the cut may not split it.
  const std::string cmd_utf8 = std::string(119, 'y') + "\u00e9z";
  struct Case {
    const char* tool;
    ordered_json args;
    std::string running;
    std::string header;
  };
  // An empty pattern still counts when a path follows, hence the two spaces in "find:  src". An
  // empty or non-string path leaves read without a key argument. In the web_fetch row the empty
  // path is passed over and query wins over name.
  const Case cases[] = {
      {"bash", {{"command", cmd120}}, "⏳ bash: " + cmd120 + "\n\n", "🔧 bash: " + cmd120},
      {"bash", {{"command", cmd121}}, "⏳ bash: " + cmd120 + "...\n\n", "🔧 bash: " + cmd120 + "..."},
      {"bash",
       {{"command", cmd_utf8}},
       "⏳ bash: " + std::string(119, 'y') + "...\n\n",
       "🔧 bash: " + std::string(119, 'y') + "..."},
      {"grep", {{"pattern", "TODO"}}, "⏳ grep: TODO\n\n", "🔧 grep: TODO"},
      {"grep", {{"pattern", "TODO"}, {"path", "src"}}, "⏳ grep: TODO src\n\n", "🔧 grep: TODO src"},
      {"find", {{"pattern", ""}, {"path", "src"}}, "⏳ find:  src\n\n", "🔧 find:  src"},
      {"read", {{"path", ""}}, "⏳ read running...\n\n", "🔧 read"},
      {"read", {{"path", 7}}, "⏳ read running...\n\n", "🔧 read"},
      {"edit", {{"path", "a.go"}, {"command", "x"}}, "⏳ edit: a.go\n\n", "🔧 edit: a.go"},
      {"web_fetch",
       {{"path", ""}, {"query", "q"}, {"name", "n"}},
       "⏳ web_fetch: q\n\n",
       "🔧 web_fetch: q"},
      {"todo", nullptr, "⏳ todo running...\n\n", "🔧 todo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + WriteJSON(c.args));
    EXPECT_EQ(formatToolRunning(c.tool, c.args), c.running);
    EXPECT_EQ(formatToolHeaderMD(c.tool, c.args), c.header);
  }
}

TEST(ToolMarkdownTest, FenceLanguages) {
  struct Case {
    const char* tool;
    const char* path;
    const char* lang;
  };
  // Whole file names and extensions both count, and case does not: "main.GO" gives go. The dot in
  // "conf.d/readme" belongs to the directory, so no language results. The ls and grep rows stay
  // empty although their path ends in ".go".
  const Case cases[] = {
      {"read", "build/Makefile", "makefile"},
      {"read", "x/GNUmakefile", "makefile"},
      {"read", "main.GO", "go"},
      {"write", "a/b.hpp", "cpp"},
      {"read", "notes.txt", ""},
      {"read", "conf.d/readme", ""},
      {"read", "Dockerfile", "dockerfile"},
      {"read", "app.dockerfile", "dockerfile"},
      {"read", "Gemfile", "ruby"},
      {"read", ".env", "bash"},
      {"read", "x.yaml", "yaml"},
      {"read", "y.Markdown", "markdown"},
      {"ls", "main.go", ""},
      {"grep", "main.go", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.path);
    EXPECT_EQ(inferCodeLang(c.tool, {{"path", c.path}}), c.lang);
  }
  // bash needs no path, so even null arguments give a language.
  EXPECT_EQ(inferCodeLang("bash", nullptr), "bash");
}

TEST(ToolMarkdownTest, FinishedBlocks) {
  const ordered_json read_args = {{"path", "main.go"}};
  toolCallInfo ok{
      .Name = "read", .Args = read_args, .Result = "package main", .Status = "completed"};
  // Neither Result nor Error is set, so the failure mark can come from Status alone.
  toolCallInfo failed_status{.Name = "read", .Args = read_args, .Status = "failed"};
  toolCallInfo errored{
      .Name = "bash", .Args = {{"command", "false"}}, .Error = "tool failed", .Status = "failed"};
  toolCallInfo with_newline{
      .Name = "read", .Args = read_args, .Result = "a\n", .Status = "completed"};
  toolCallInfo empty{.Name = "read", .Args = read_args, .Status = "completed"};
  toolCallInfo txt{
      .Name = "read", .Args = {{"path", "n.txt"}}, .Result = "x", .Status = "completed"};
  struct Case {
    const char* name;
    // A reference to one of the locals above, which must therefore outlive the table.
    const toolCallInfo& info;
    const char* detail;
    std::string want;
  };
  // An error gives the same block whichever detail is asked for. A result that already ends in a
  // line break gets no second one before the closing fence.
  const Case cases[] = {
      {"collapsed ok", ok, "collapsed", "🔧 read: main.go ✅\n\n"},
      {"unknown detail is collapsed", ok, "", "🔧 read: main.go ✅\n\n"},
      {"collapsed failed status", failed_status, "collapsed", "🔧 read: main.go ❌\n\n"},
      {"collapsed error", errored, "collapsed", "🔧 bash: false\n\n> ❌ Error: tool failed\n\n"},
      {"expanded error", errored, "expanded", "🔧 bash: false\n\n> ❌ Error: tool failed\n\n"},
      {"expanded result", ok, "expanded", "🔧 read: main.go\n\n```go\npackage main\n```\n\n"},
      {"expanded result ending in a line break", with_newline, "expanded",
       "🔧 read: main.go\n\n```go\na\n```\n\n"},
      {"expanded empty result", empty, "expanded", "🔧 read: main.go\n\n"},
      {"expanded without language", txt, "expanded", "🔧 read: n.txt\n\n```\nx\n```\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatToolResult(c.info, c.detail), c.want);
  }
}

}  // namespace
}  // namespace quarn::serve::openaiapi::completions
