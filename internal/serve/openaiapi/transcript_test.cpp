/*
 * Checks the transcript conversions by value, without a server or session. Small builders make
 * messages and blocks, a table runs stored messages through providerMessageToSessionEntries, and
 * further tests cover plan parsing, event data, timestamps and live tool entries. Several checks
 * go through the JSON form, because there a missing key is part of the expected result.
 */
#include "internal/serve/openaiapi/transcript.hpp"

#include <gtest/gtest.h>

namespace quarn::serve::openaiapi {
namespace {

provider::ContentBlock textBlock(std::string text) {
  provider::ContentBlock b;
  b.Type = "text";
  b.Text = std::move(text);
  return b;
}
provider::ContentBlock callBlock(std::string id, std::string name, std::optional<std::string> args,
                                 std::string invalid = "") {
  // The block starts without a call, so an empty one is put in before its fields are filled. Valid
  // and invalid argument text are separate inputs, which lets a case set both.
  provider::ContentBlock b;
  b.Type = "toolCall";
  b.ToolCall = provider::ToolCallBlock{};
  b.ToolCall->ID = std::move(id);
  b.ToolCall->Name = std::move(name);
  b.ToolCall->Arguments = std::move(args);
  b.ToolCall->InvalidArguments = std::move(invalid);
  return b;
}
provider::Message message(std::string role, std::string content,
                          std::vector<provider::ContentBlock> blocks = {}) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.Contents = std::move(blocks);
  return m;
}
provider::Message toolResult(std::string id, std::string text,
                             std::vector<provider::ContentBlock> blocks = {}) {
  // The tool name is the same for all results; the shell summary is recognized by the text alone,
  // so the plain-text cases can share it.
  provider::Message m = message("toolResult", std::move(text), std::move(blocks));
  m.ToolCallID = std::move(id);
  m.ToolName = "bash";
  return m;
}

TEST(TranscriptTest, MessagesToEntries) {
  provider::ContentBlock thinking;
  thinking.Type = "thinking";
  thinking.Thinking = "hmm";
  provider::ContentBlock image;
  image.Type = "image";
  image.Image = provider::ImageContent{};
  provider::Message injected = message("user", "reminder");
  injected.SystemInjected = true;
  // A cut at exactly 140 bytes would keep half of the two-byte character, so the expected summary
  // falls back to the 139 letters before it plus the dots.
  std::string multibyte = std::string(139, 'a') + "\xc3\xa9" + "tail";  // é at bytes 139-140

  struct Case {
    std::string name;
    provider::Message m;
    // id, role, content, summary of each entry
    std::vector<std::vector<std::string>> want;
  };
  // The first two cases are used again by index after the loop, so new ones belong behind them. In
  // the first, the empty text block sits between the calls and yields no entry of its own, but it
  // still counts for the position in "e1:tool:2".
  std::vector<Case> cases = {
      {"two calls without text",
       message("assistant", "",
               {callBlock("c1", "bash", R"({"command":"ls"})"), textBlock(""),
                callBlock("", "read", "{not json", "{not json")}),
       {{"e1:tool:c1", "toolCall", "", ""}, {"e1:tool:2", "toolCall", "", ""}}},
      {"thinking only",
       message("assistant", "", {thinking}),
       {{"e1:assistant", "assistant", "", ""}}},
      {"text from blocks",
       message("user", "", {textBlock("a"), textBlock("b")}),
       {{"e1", "user", "ab", ""}}},
      {"system injected", injected, {}},
      {"system role", message("system", "rules"), {}},
      {"empty assistant", message("assistant", ""), {}},
      {"CRLF",
       toolResult("t1", "first\r\nsecond"),
       {{"e1:toolResult:t1", "toolResult", "", "first"}}},
      {"blank",
       toolResult("t2", "  \n\t "),
       {{"e1:toolResult:t2", "toolResult", "", "(empty result)"}}},
      {"image only",
       toolResult("", "", {image}),
       {{"e1:toolResult", "toolResult", "", "(rich tool result)"}}},
      {"200 ASCII bytes",
       toolResult("t3", std::string(200, 'x')),
       {{"e1:toolResult:t3", "toolResult", "", std::string(140, 'x') + "..."}}},
      {"multibyte at byte 140",
       toolResult("t4", multibyte),
       {{"e1:toolResult:t4", "toolResult", "", std::string(139, 'a') + "..."}}},
      // A shell result reads as its command, its exit and the first line it printed.
      {"shell success",
       toolResult("s1",
                  "[runtime]\nhost\n[command]\nls -a\n[cwd]\n/w\n[stdout]\n.\n..\n[stderr]\n"
                  "(no output)\n[exit_code]\n0"),
       {{"e1:toolResult:s1", "toolResult", "", "ls -a · exit 0 · ."}}},
      {"shell failure says why from stderr",
       toolResult("s2",
                  "[runtime]\nhost\n[command]\nmake test\n[cwd]\n/w\n[stdout]\nbuilding\n"
                  "[stderr]\n3 tests failed\nmore\n[exit_code]\n2"),
       {{"e1:toolResult:s2", "toolResult", "", "make test · exit 2 · 3 tests failed"}}},
      {"shell without output",
       toolResult("s3",
                  "[runtime]\nhost\n[command]\ntrue\n[cwd]\n/w\n[stdout]\n(no output)\n"
                  "[stderr]\n(no output)\n[exit_code]\n0"),
       {{"e1:toolResult:s3", "toolResult", "", "true · exit 0"}}},
      {"shell in the background",
       toolResult("s4",
                  "[runtime]\nhost\n[command]\nsleep 30\nUse 'jobs' tool to check status or "
                  "'kill' to stop."),
       {{"e1:toolResult:s4", "toolResult", "", "sleep 30 · running in the background"}}},
      {"text that only starts like one",
       toolResult("s5", "[runtime]\nnothing else"),
       {{"e1:toolResult:s5", "toolResult", "", "[runtime]"}}},
  };
  for (const auto& c : cases) {
    auto entries = providerMessageToSessionEntries(7, "e1", c.m);
    // Must stop the test on a mismatch, because the loop below indexes the expected rows by entry;
    // a plain expectation would go on and read past the end.
    ASSERT_EQ(entries.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i].ID, c.want[i][0]) << c.name;
      EXPECT_EQ(entries[i].Role, c.want[i][1]) << c.name;
      EXPECT_EQ(entries[i].Content, c.want[i][2]) << c.name;
      EXPECT_EQ(entries[i].Summary, c.want[i][3]) << c.name;
      EXPECT_EQ(entries[i].Seq, 7) << c.name;
    }
  }
  // Invalid arguments never fail a conversion: no "arguments", the text kept.
  auto calls = providerMessageToSessionEntries(0, "", cases[0].m);
  // The assignment runs the entry's to_json, so the checks see what a client would get.
  ordered_json bad = calls[1];
  EXPECT_FALSE(bad.contains("arguments"));
  EXPECT_EQ(bad["invalidArguments"], "{not json");
  EXPECT_FALSE(bad.contains("id")) << "no entry id, no ids";
  ordered_json good = calls[0];
  EXPECT_EQ(good["arguments"]["command"], "ls");
  // The thinking block is kept in the contents of an entry without text.
  ordered_json think = providerMessageToSessionEntries(0, "e", cases[1].m)[0];
  EXPECT_FALSE(think.contains("content"));
  EXPECT_EQ(think["contents"][0]["type"], "thinking");
}

TEST(TranscriptTest, PlansAndEventData) {
  // Covers the step rules in one plan: "DONE" is lowered to "done", the unknown "odd" and the
  // missing status both become "pending", and the padded titles and note are trimmed.
  auto plan = planFromToolCall(
      "plan",
      R"({"title":" Ship ","steps":[{"title":" a ","status":"DONE"},{"title":"b","status":"odd"},)"
      R"({"title":"c"},{"title":"  ","status":"done"}],"note":" n "})");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Title, "Ship");
  EXPECT_EQ(plan->Note, "n");
  ASSERT_EQ(plan->Steps.size(), 3u) << "the blank title is dropped";
  EXPECT_EQ(plan->Steps[0].Title, "a");
  EXPECT_EQ(plan->Steps[0].Status, "done");
  EXPECT_EQ(plan->Steps[1].Status, "pending");
  EXPECT_EQ(plan->Steps[2].Status, "pending");
  // Three ways to get no plan: another tool's name despite usable steps, an empty step list, and
  // arguments that do not parse.
  EXPECT_FALSE(planFromToolCall("bash", R"({"steps":[{"title":"a"}]})"));
  EXPECT_FALSE(planFromToolCall("plan", R"({"steps":[]})"));
  EXPECT_FALSE(planFromToolCall("plan", "{oops"));

  // An array, an empty object, no text, a number and broken JSON all leave the "data" key out, and
  // the rest of the entry is still built.
  for (std::string raw : {"[]", "{}", "", "7", "nope"}) {
    quarn::session::SessionRunEvent ev;
    ev.Data = raw;
    EXPECT_FALSE(sessionRunEventToEntry(1, ev).contains("data")) << raw;
  }
  quarn::session::SessionRunEvent ev;
  ev.Data = R"({"k":1})";
  // The offset of two hours moves 07:30 to 05:30 in UTC, and the trailing zero of the fraction is
  // dropped, so .120 becomes .12.
  ev.Timestamp = *ParseRFC3339("2026-12-16T07:30:00.120+02:00");
  ordered_json entry = sessionRunEventToEntry(3, ev);
  EXPECT_EQ(entry["data"]["k"], 1);
  EXPECT_EQ(entry["timestamp"], "2026-12-16T05:30:00.12Z");
  EXPECT_EQ(formatEventTimestamp(Time()), "");
}

TEST(TranscriptTest, LiveToolEntriesAndSummaries) {
  agent::Event ev;
  ev.AgentID = "child";
  ev.MemberID = "m";
  ev.ToolCallID = "c9";
  // No tool call is set on the event, so the arguments have to come from these parsed ones,
  // written back to text.
  ev.ToolArgs = ordered_json{{"path", "a"}};
  SessionMessageEntry call = transcriptToolCallEntry("read", "c9", ev);
  EXPECT_EQ(call.Role, "toolCall");
  EXPECT_EQ(*call.Arguments, R"({"path":"a"})");
  EXPECT_EQ(call.MemberID, "m");
  ev.ToolResult = "line one\nline two";
  SessionMessageEntry done = transcriptToolResultEntry("read", "completed", ev);
  EXPECT_EQ(done.Summary, "line one");
  EXPECT_FALSE(done.IsError);
  EXPECT_TRUE(done.HasDetail);
  // The old result text stays on the event and the status below is still "completed", so the error
  // alone must turn the entry into a failure and supply its summary.
  ev.ToolError = Error("permission denied");
  SessionMessageEntry failed = transcriptToolResultEntry("read", "completed", ev);
  EXPECT_TRUE(failed.IsError);
  EXPECT_NE(failed.Summary.find("permission denied"), std::string::npos) << failed.Summary;
  EXPECT_EQ(toolStatusSummary("", std::nullopt), "(empty result)");
  // Even without an error to describe, the user gets some text.
  EXPECT_FALSE(safeAgentErrorMessage(std::nullopt).empty());

  // The cache counts are zero and therefore absent in this form; storedUsageJSON would write them.
  ordered_json usage = CompletionUsage{1, 2, 3, 0, 0};
  EXPECT_FALSE(usage.contains("cache_read_tokens"));
  EXPECT_FALSE(hostedItemEvent(nullptr));
}

}  // namespace
}  // namespace quarn::serve::openaiapi
