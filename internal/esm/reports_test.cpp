/*
 * Pins how report text is cut out, decoded and normalised, and how tool evidence is counted. The
 * parsing tests are tables whose rows carry a name, an input and the exact expected text, with
 * errors compared as text too, so rewording a message in reports.cpp breaks rows here. The
 * evidence tests feed hand-made events and messages first, and the last one repeats the check with
 * the events and messages of an agent run against a local HTTP server.
 */
#include "internal/esm/reports.hpp"

#include <gtest/gtest.h>

#include "internal/esm/loopback_agent.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::esm {
namespace {

TEST(Reports, ExtractTheFirstObject) {
  struct Case {
    const char* name;
    std::string answer;
    std::string want;  // the object, or the error text
    bool ok;
  };
  // In "braces in strings" the escaped quote keeps the string of "b" open, so its brace is not
  // counted; the object under "c" takes the depth to 2, the next two braces bring it to 0, and the
  // tail with its extra brace is dropped. In "unbalanced first brace" the depth goes 1, 2, 1, 2, 1
  // and never reaches 0: the scan does not start again at a later brace, although {"b":1} alone
  // would balance.
  const std::vector<Case> cases = {
      {"prose around", R"(Here it is: {"status":"continue","summary":"s"} Done.)",
       R"({"status":"continue","summary":"s"})", true},
      {"braces in strings", R"({"a":"}","b":"\"}","c":{"d":"{"}} tail})",
       R"({"a":"}","b":"\"}","c":{"d":"{"}})", true},
      {"code fence", "```json\n{\"verdict\":\"pass\"}\n```", R"({"verdict":"pass"})", true},
      {"two objects", R"({"a":1} {"b":2})", R"({"a":1})", true},
      {"stray brackets first", R"(] } [ {"a":[1]})", R"({"a":[1]})", true},
      {"empty", " \n\t ", "empty report", false},
      {"no object", "I could not finish.", "report does not contain a json object", false},
      {"unbalanced first brace", R"({"a": {"b":1} and later {"c":2})", "unterminated json object",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Result<std::string> got = extractJSONObject(tc.answer);
    // The ASSERT guards the access to the value or the error below it. It leaves the whole test,
    // so rows after a failing one do not run; SCOPED_TRACE names the row at fault.
    if (tc.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.want);
    }
  }
}

TEST(Reports, DecodeAndNormalise) {
  struct Case {
    const char* name;
    std::function<std::string()> parse;  // "ok: ..." or the error text
    std::string want;
  };
  // Each helper returns a closure that parses later, when the loop reaches its row, so the text is
  // captured by copy. Flattening the report into one string lets three report types share one
  // table; list items each end in a comma, which makes an empty list show as nothing between the
  // bars.
  auto worker = [](std::string text) {
    return [text] {
      Result<WorkerReport> r = ParseWorkerReport(text);
      if (!r) return r.error().message();
      std::string out = "ok: " + r->Status + "|" + r->Summary + "|";
      for (const auto& item : r->RemainingWork) out += item + ",";
      out += "|";
      for (const auto& item : r->Blockers) out += item + ",";
      return out;
    };
  };
  auto audit = [](std::string text) {
    return [text] {
      Result<AuditReport> r = ParseAuditReport(text);
      if (!r) return r.error().message();
      return "ok: " + r->Verdict + "|" + r->Review + "|" +
             std::to_string(r->RequirementsChecked.size());
    };
  };
  auto recovery = [](std::string text) {
    return [text] {
      Result<RecoveryReport> r = ParseRecoveryReport(text);
      if (!r) return r.error().message();
      // Absent work and an empty list print differently, as "absent" and "[]", because
      // ParseRecoveryReport keeps them apart.
      std::string work = "absent";
      if (r->RemainingWork) {
        work = "[";
        for (const auto& item : *r->RemainingWork) work += item + ",";
        work += "]";
      }
      return "ok: " + r->Decision + "|" + r->Summary + "|" + work;
    };
  };
  // In "worker merge" the second "b" is a repeat once trimmed and the empty item is dropped,
  // leaving a,b,c; the blockers " " and null both vanish, so a null item is no error. "exact key
  // wins" would fail with an invalid status if the differently cased key, which comes first in the
  // object, were taken. "recovery summary first" has a blank summary and no blocker, and fixes
  // which of the two errors is reported.
  const std::vector<Case> cases = {
      {"worker merge",
       worker(R"({"status":" complete_candidate ","summary":" s ","remaining_work":["a"," b "],)"
              R"("missing_work":["b","","c"],"blockers":[" ",null]})"),
       "ok: complete_candidate|s|a,b,c,|"},
      {"keys without case, unknown keys ignored",
       worker(R"({"STATUS":"continue","Summary":"x","extra":{"deep":[1]},"Blockers":["k"]})"),
       "ok: continue|x||k,"},
      {"exact key wins", worker(R"({"Status":"done","status":"continue"})"), "ok: continue|||"},
      {"null leaves empty", worker(R"({"status":"continue","summary":null,"evidence":null})"),
       "ok: continue|||"},
      {"status case matters", worker(R"({"status":"Continue"})"),
       "invalid worker status \"Continue\""},
      {"unknown status", worker(R"({"status":"done"})"), "invalid worker status \"done\""},
      {"audit ok", audit(R"({"verdict":"pass","review":" r ","requirements_checked":["x"]})"),
       "ok: pass|r|1"},
      {"numeric verdict", audit(R"({"verdict":3})"),
       "parse report json: field \"verdict\": expected a string, got 3"},
      {"list of numbers", audit(R"({"verdict":"fail","missing_work":[1]})"), ""},
      {"not json inside the braces", audit("{verdict: pass}"), ""},
      {"unknown verdict", audit(R"({"verdict":"maybe"})"), "invalid audit verdict \"maybe\""},
      {"recovery absent work", recovery(R"({"decision":"resume","summary":"s"})"),
       "ok: resume|s|absent"},
      {"recovery empty list is absent",
       recovery(R"({"decision":"resume","summary":"s","remaining_work":[]})"),
       "ok: resume|s|absent"},
      {"recovery blank items empty the work",
       recovery(R"({"decision":"resume","summary":"s","remaining_work":[" ",""]})"),
       "ok: resume|s|[]"},
      {"recovery summary first", recovery(R"({"decision":"blocked","summary":" ","blockers":[]})"),
       "recovery summary is empty"},
      {"recovery blocked needs a blocker",
       recovery(R"({"decision":"blocked","summary":"s","blockers":[" "]})"),
       "blocked recovery report has no concrete blocker"},
      {"recovery decision", recovery(R"({"decision":"stop","summary":"s"})"),
       "invalid recovery decision \"stop\""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string got = tc.parse();
    // An empty `want` marks rows where only the prefix added by decodeReport is checked, as the
    // rest of the message comes from the JSON helpers. It cannot clash with a real outcome, since
    // a successful parse gives text starting with "ok: ".
    if (tc.want.empty()) {
      EXPECT_TRUE(got.starts_with("parse report json: ")) << got;
    } else {
      EXPECT_EQ(got, tc.want);
    }
  }
}

TEST(Reports, StringSlices) {
  EXPECT_EQ(trimStringSlice(std::nullopt), std::nullopt);
  EXPECT_EQ(trimStringSlice(StringList{}), std::nullopt);
  EXPECT_EQ(trimStringSlice(StringList{" ", ""}), StringList{});
  EXPECT_EQ(trimStringSlice(StringList{" a ", "a"}), (StringList{"a", "a"})) << "duplicates stay";
  // With nothing but blanks the merge gives no value, where trimStringSlice gives an empty list.
  EXPECT_EQ(mergeTrimmedStringSlices({StringList{" "}, std::nullopt}), std::nullopt);
}

TEST(Evidence, CountsCallsOnceAndFailuresById) {
  EvidenceTracker tracker;
  auto event = [](sdk::EventType type, std::string id, std::string name) {
    sdk::Event ev;
    ev.Type = type;
    ev.ToolCallID = std::move(id);
    ev.ToolName = std::move(name);
    return ev;
  };
  tracker.Observe(event(sdk::EventType::kToolCall, "c1", "read"));
  tracker.Observe(event(sdk::EventType::kToolExecutionStart, "c1", "read"));
  // This event has no id or name of its own, so Observe must take both from the nested ToolCall.
  sdk::Event via_call = event(sdk::EventType::kToolCall, "", "");
  via_call.ToolCall.emplace();
  via_call.ToolCall->ID = "c2";
  via_call.ToolCall->Name = "grep";
  tracker.Observe(via_call);
  tracker.Observe(event(sdk::EventType::kToolCall, "", "ls"));
  tracker.Observe(event(sdk::EventType::kToolCall, "", "ls"));
  // Both closing events of c1 carry the error, yet they must leave one entry, because
  // AllToolCallsFailed compares the number of entries with the number of calls.
  for (auto type : {sdk::EventType::kToolExecutionEnd, sdk::EventType::kToolResult}) {
    sdk::Event failed = event(type, "c1", "read");
    failed.ToolError = Error("boom");
    tracker.Observe(failed);
  }
  sdk::Event anonymous_failure = event(sdk::EventType::kToolResult, "", "ls");
  anonymous_failure.ToolError = Error("boom");
  tracker.Observe(anonymous_failure);
  // A type outside the four handled ones must change nothing: c9 is not counted and "read" stays
  // at 2.
  tracker.Observe(event(sdk::EventType::kTextDelta, "c9", "read"));

  // The two events of c1 make one call, c2 the second, and the two "ls" events without an id the
  // third and fourth. By name, "read" still gets 2, one for each event.
  EXPECT_EQ(tracker.ToolCalls, 4);
  EXPECT_EQ(tracker.ToolNames, (std::map<std::string, int>{{"grep", 1}, {"ls", 2}, {"read", 2}}));
  EXPECT_EQ(tracker.ToolError, (std::map<std::string, bool>{{"c1", true}}));
}

TEST(Evidence, FinalAssistantResponse) {
  auto msg = [](std::string role, std::string content, std::vector<std::string> blocks = {}) {
    sdk::Message m;
    m.Role = std::move(role);
    m.Content = std::move(content);
    for (auto& text : blocks) {
      sdk::ContentBlock block;
      block.Type = "text";
      block.Text = text;
      m.Contents.push_back(block);
    }
    return m;
  };
  EXPECT_EQ(FinalAssistantResponse({msg("assistant", " answer\n"), msg("user", "thanks")}),
            " answer\n");
  // Blank content falls through to the blocks, which are joined without a separator.
  EXPECT_EQ(FinalAssistantResponse({msg("assistant", "old"), msg("assistant", "  ", {"a", "b"})}),
            "ab");
  // The newer message is empty, and the result stays empty instead of going back to "old".
  EXPECT_EQ(FinalAssistantResponse({msg("assistant", "old"), msg("assistant", "")}), "");
  EXPECT_EQ(FinalAssistantResponse({msg("user", "hi")}), "");
}

// The tracker and the final answer from a real agent run: one tool call that succeeds, one
// that fails, then the report.
TEST(Evidence, RealAgentRunAgainstTheLoopbackProvider) {
  using testsupport::Finish;
  using testsupport::kDoneFrame;
  using testsupport::kUsage;
  testsupport::HttpTestServer server;
  // The answers are queued in the order of the turns: the good call, the failing call, then the
  // final text.
  server.Enqueue("POST", "/v1/chat/completions",
                 testsupport::SseChunks({testsupport::ToolCallChunk("call_good", "probe", {}),
                                         Finish("tool_calls"), kUsage, kDoneFrame}));
  server.Enqueue("POST", "/v1/chat/completions",
                 testsupport::SseChunks({testsupport::ToolCallChunk("call_bad", "broken", {}),
                                         Finish("tool_calls"), kUsage, kDoneFrame}));
  const std::string report = R"({"status":"continue","summary":"probed"})";
  server.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("Report: " + report));

  auto probe = std::make_shared<testing::ScriptTool>("probe", [](const tools::ToolArgs&) {
    tools::ToolResult ok;
    ok.Text = "fine";
    return Result<tools::ToolResult>(ok);
  });
  auto broken = std::make_shared<testing::ScriptTool>(
      "broken",
      [](const tools::ToolArgs&) -> Result<tools::ToolResult> { return Fail("no such file"); });
  testing::LoopbackRun run = testing::RunAgainstLoopback(server, {probe, broken}, "work on it");

  EvidenceTracker tracker;
  for (const sdk::Event& ev : run.events) tracker.Observe(ev);
  EXPECT_EQ(tracker.ToolCalls, 2);
  // Each call reaches the tracker as two counted events, hence 2 per name against 2 calls in
  // total.
  EXPECT_EQ(tracker.ToolNames, (std::map<std::string, int>{{"broken", 2}, {"probe", 2}}));
  EXPECT_EQ(tracker.ToolError, (std::map<std::string, bool>{{"call_bad", true}}));
  EXPECT_EQ(FinalAssistantResponse(run.messages), "Report: " + report);
  // The words before the brace are skipped by extractJSONObject, so the whole final answer can be
  // passed on.
  EXPECT_EQ(ParseWorkerReport(FinalAssistantResponse(run.messages))->Summary, "probed");
}

}  // namespace
}  // namespace quarn::esm
