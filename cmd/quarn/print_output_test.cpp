/*
 * Checks print output by feeding hand-made events to a printEventHandler and comparing the exact
 * text it writes. A captured object stands in for both streams, and ev builds an event to which
 * each test adds only the fields it needs. The first two tests call the encoder and format helpers
 * directly; the others go through Handle in plain or JSON mode and also look at the returned
 * Status, the run state or the terminal-line flag. Since whole strings are compared, a change to
 * key order, spacing or wording in the output shows up here.
 */
#include "cmd/quarn/print_output.hpp"

#include <gtest/gtest.h>

#include "internal/util/context.hpp"

namespace quarn::cli {
namespace {

using agent::Event;
using agent::EventType;

// The lambdas hold a pointer to this object, so it must outlive the handler and must not be moved
// after sinks() is called.
struct captured {
  std::string out;
  std::string err;
  printSinks sinks() {
    return {[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }};
  }
};

// Fields other than the type keep their defaults, which lets a test send an event whose payload is
// absent.
Event ev(EventType type) {
  Event e;
  e.Type = type;
  return e;
}

TEST(PrintJSONLine, EncodingOfOptionalMembersEscapesAndSortedArguments) {
  struct row {
    printJSONEvent in;
    std::string want;
  };
  // Keys go in out of order at both levels, so the expected a, b and c, z can only come from the
  // deep sort.
  ordered_json args = ordered_json::object();
  args["b"] = "x<y";
  args["a"] = ordered_json::object({{"z", 1}, {"c", "\u2028&"}});
  // The last row holds a byte that is not valid UTF-8: it is written as U+FFFD and the line
  // survives, instead of being dropped as one that cannot be encoded.
  const row rows[] = {
      {{.type = "text_delta"}, R"({"type":"text_delta"})"},
      {{.type = "tool_call", .id = "c1", .name = "read"}, R"({"type":"tool_call","id":"c1","name":"read"})"},
      {{.type = "tool_call", .id = "c1", .name = "read", .arguments = args},
       R"({"type":"tool_call","id":"c1","name":"read","arguments":{"a":{"c":"\u2028\u0026","z":1},"b":"x\u003cy"}})"},
      {{.type = "start", .provider = "p", .model = "m", .mode = "yolo"},
       R"({"type":"start","provider":"p","model":"m","mode":"yolo"})"},
      {{.type = "text_delta", .text = "bad \xff byte"}, "{\"type\":\"text_delta\",\"text\":\"bad \\ufffd byte\"}"},
  };
  for (const auto& r : rows) {
    auto line = encodePrintJSONEvent(r.in);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, r.want + "\n");
  }
}

TEST(PrintTextHelpers, TokenCountsLineRangesAndPlans) {
  // The values sit on both sides of each threshold, where the format changes between rounding and
  // truncating.
  const std::pair<int64_t, const char*> counts[] = {
      {999, "999"},     {1000, "1.0k"},     {9999, "10.0k"},    {10000, "10k"},
      {999999, "999k"}, {1000000, "1.0M"}, {9999999, "10.0M"}, {10000000, "10M"}};
  for (auto [n, want] : counts) EXPECT_EQ(formatTokenCount(n), want) << n;

  EXPECT_EQ(formatLineRanges({}), "none");
  // A descending pair shows that the input is neither sorted nor merged.
  EXPECT_EQ(formatLineRanges({3, 2}), "3,2");
  EXPECT_EQ(formatLineRanges({1, 2, 3, 7, 9, 10}), "1-3,7,9-10");

  // "pending" has no marker of its own and falls back to the dash.
  tools::TaskPlan plan{"Fix", {{"A", "done"}, {"B", "running"}, {"C", "pending"}}, "n"};
  EXPECT_EQ(formatTaskPlan(&plan), "Fix\nx A\n> B\n- C\nnote: n");
  EXPECT_EQ(formatTaskPlan(nullptr), "Plan updated.");
  tools::TaskPlan untitled{"", {{"A", "failed"}}, ""};
  EXPECT_EQ(formatTaskPlan(&untitled), "Plan\n! A");
}

TEST(PrintPlainText, AnswerOnStdoutProgressOnStderr) {
  captured c;
  printEventHandler h(c.sinks(), false, 0);  // width 0: raw text
  Event text = ev(EventType::kTextDelta);
  // The trailing space matters: the text is flushed at the tool call and the later "second" is
  // joined to it with nothing added between.
  text.TextDelta = "first ";
  ASSERT_TRUE(h.Handle(text));
  Event call = ev(EventType::kToolCall);
  call.ToolCall = provider::ToolCallBlock{.ID = "c1", .Name = "bash"};
  ASSERT_TRUE(h.Handle(call));
  Event start = ev(EventType::kToolExecutionStart);
  start.ToolName = "bash";
  ASSERT_TRUE(h.Handle(start));
  ASSERT_TRUE(h.Handle(ev(EventType::kToolExecutionEnd)));
  Event result = ev(EventType::kToolResult);
  result.ToolName = "bash";
  result.ToolResult = "hello";
  ASSERT_TRUE(h.Handle(result));
  Event change = ev(EventType::kToolResult);
  change.ToolName = "write";
  change.ToolDiff = tools::FileDiff{.Path = "a.txt", .Added = 4, .AddedLines = {1, 2, 3, 7}};
  ASSERT_TRUE(h.Handle(change));
  Event quiet = ev(EventType::kToolResult);
  quiet.ToolName = "read";
  // A result that is neither from bash nor has a diff must leave no trace on stderr.
  quiet.ToolResult = "not shown";
  ASSERT_TRUE(h.Handle(quiet));
  Event usage = ev(EventType::kUsage);
  // The total less the output, 1700 - 200, gives the 1500 expected on the input side.
  usage.Usage = provider::Usage{.Input = 1000, .Output = 200, .CacheRead = 500,
                                .TotalTokens = 1700, .Cost = {.Total = 0.0123}};
  ASSERT_TRUE(h.Handle(usage));
  Event ctx_only = ev(EventType::kUsage);
  // Without token usage only the context part is printed, and the done event below adds nothing
  // because it has no context usage.
  ctx_only.ContextUsage = context::ContextUsage{.TotalTokens = 10, .ContextWindow = 128000,
                                                .Percent = 12.5};
  ASSERT_TRUE(h.Handle(ctx_only));
  text.TextDelta = "second";
  ASSERT_TRUE(h.Handle(text));
  ASSERT_TRUE(h.Handle(ev(EventType::kDone)));

  EXPECT_EQ(c.out, "first second");
  // The order of these pieces is part of the check, as all progress lands in one string.
  EXPECT_EQ(c.err,
            "\n[tool: bash]\n[running: bash] done\n\nhello\n"
            "\n[change: a.txt] +4 -0 (-none +1-3,7)\n"
            "Tokens: 1500↓/200↑ $0.0123 | Cache: 33%\n"
            "Context: 12.5%/128k | ");
  EXPECT_EQ(h.runState(), "completed");
}

// No done event follows here, so the partial answer can only have been written by the error branch
// itself.
TEST(PrintPlainText, ErrorEventFlushesTheBufferedAnswer) {
  captured c;
  printEventHandler h(c.sinks(), false, 0);
  Event text = ev(EventType::kTextDelta);
  text.TextDelta = "partial";
  ASSERT_TRUE(h.Handle(text));
  Event error = ev(EventType::kError);
  error.Error = Error("boom");
  Status st = h.Handle(error);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  EXPECT_EQ(c.out, "partial");
}

// Each row is a sequence of events ending a run, checked for its last line, its run state and the
// error returned. An approval refusal leaves the state at "completed", since only a run-finished
// event changes it inside the handler.
TEST(PrintNDJSON, RunEndingsAndTheirStates) {
  struct row {
    const char* name;
    std::vector<Event> events;
    std::string want_last_line;
    std::string want_state;
    std::string want_error;  // empty: the handler never failed
  };
  auto finished = [](std::string status, std::optional<Error> err = std::nullopt) {
    Event e = ev(EventType::kRunFinished);
    e.Status = std::move(status);
    e.Error = std::move(err);
    return e;
  };
  Event approval = ev(EventType::kApprovalRequest);
  // No arguments are set, so the command is empty and the general refusal is expected.
  approval.ApprovalTool = "bash";
  Event error_event = ev(EventType::kError);
  error_event.Error = Error("stream broke");
  error_event.StopReason = "error";
  const std::string approval_text =
      "tool approval required in print mode for bash; rerun interactively, use --mode yolo, or "
      "whitelist the command";
  // No allow-list entry can approve a redirection, so the refusal does not suggest one.
  Event redirect = approval;
  redirect.ApprovalArgs = ordered_json{{"command", "echo hi > out.txt"}};
  const std::string redirect_text =
      "tool approval required in print mode for bash; the allow list cannot approve a command "
      "with a redirection; rerun interactively or use --mode yolo";
  // In the "error" row the second event is never handled, because the loop stops at the first
  // failure. The "incomplete" row does reach its error event, since that finish returns Ok, and
  // its state outlasts the error.
  const row rows[] = {
      {"success", {finished("success"), ev(EventType::kDone)}, R"({"type":"done"})",
       "completed", ""},
      {"error", {finished("error"), error_event},
       R"({"type":"finished","error":"run failed","status":"error"})", "failed", "run failed"},
      {"canceled", {finished("canceled")},
       R"({"type":"finished","error":"context canceled","status":"canceled"})", "cancelled",
       "context canceled"},
      {"incomplete", {finished("incomplete"), error_event},
       R"({"type":"error","error":"stream broke","stop_reason":"error"})", "incomplete",
       "stream broke"},
      {"approval", {approval}, R"({"type":"error","error":")" + approval_text + R"("})",
       "completed", approval_text},
      {"approval of a redirection", {redirect},
       R"({"type":"error","error":")" + redirect_text + R"("})", "completed", redirect_text},
  };
  for (const auto& r : rows) {
    captured c;
    printEventHandler h(c.sinks(), true, 80);
    std::string error;
    for (const auto& e : r.events) {
      Status st = h.Handle(e);
      if (!st) {
        error = st.error().message();
        break;
      }
    }
    EXPECT_EQ(error, r.want_error) << r.name;
    EXPECT_EQ(h.runState(), r.want_state) << r.name;
    // The final newline is cut off first; otherwise the search for the last newline would find
    // that one and leave an empty string. With a single line there is no newline left, and the
    // text is taken from 0.
    std::string last = c.out.substr(0, c.out.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    EXPECT_EQ(last, r.want_last_line) << r.name;
    // In these rows a terminal line is written exactly when Handle fails; the success row ends in
    // "done", which does not count as one.
    EXPECT_EQ(h.wroteTerminalLine(), !r.want_error.empty()) << r.name;
  }
}

TEST(PrintNDJSON, SubAgentTerminalEventsDoNotEndTheMainRun) {
  captured c;
  printEventHandler h(c.sinks(), true, 80);
  h.setMainAgentID("main");
  Event child_text = ev(EventType::kTextDelta);
  // Differs from the main id set above, which is what makes the event forwarded.
  child_text.AgentID = "child";
  child_text.TextDelta = "from child";
  Event child_finished = ev(EventType::kRunFinished);
  child_finished.AgentID = "child";
  // From the main agent this status would set the state to "failed" and return an error.
  child_finished.Status = "error";
  Event child_done = ev(EventType::kDone);
  child_done.AgentID = "child";
  Event child_error = ev(EventType::kError);
  child_error.AgentID = "child";
  child_error.Error = Error("child failed");
  for (const Event& e : {child_text, child_finished, child_error, child_done}) {
    ASSERT_TRUE(h.Handle(e));
  }
  // Only the child's ending events are held back; its answer text is written like the main
  // agent's.
  EXPECT_EQ(c.out, "{\"type\":\"text_delta\",\"text\":\"from child\"}\n");
  EXPECT_EQ(h.runState(), "completed");

  // The main agent's own events carry no agent id, or its own.
  Event own_error = ev(EventType::kError);
  own_error.AgentID = "main";
  own_error.Error = Error("main failed");
  EXPECT_FALSE(h.Handle(own_error));
}

TEST(PrintNDJSON, ErrorEventWithoutErrorGoesOnAndToolLines) {
  captured c;
  printEventHandler h(c.sinks(), true, 80);
  // Writes a bare error line, yet the run goes on and the line does not count as terminal.
  EXPECT_TRUE(h.Handle(ev(EventType::kError)));
  Event no_call = ev(EventType::kToolCall);
  // A tool call event without its call is skipped without writing anything.
  EXPECT_TRUE(h.Handle(no_call));
  Event result = ev(EventType::kToolResult);
  result.ToolCallID = "c1";
  result.ToolName = "edit";
  result.ToolResult = "ok";
  // A tool's error belongs to that tool's line and does not fail the run, even beside a result and
  // a diff.
  result.ToolError = Error("partly");
  // Deleted is 0 and still expected in the output, while the empty list of deleted lines is not.
  result.ToolDiff = tools::FileDiff{.Path = "f", .Added = 1, .Deleted = 0, .AddedLines = {2},
                                    .Truncated = true};
  EXPECT_TRUE(h.Handle(result));
  EXPECT_EQ(c.out,
            "{\"type\":\"error\"}\n"
            "{\"type\":\"tool_result\",\"id\":\"c1\",\"name\":\"edit\",\"result\":\"ok\","
            "\"error\":\"partly\",\"diff\":{\"path\":\"f\",\"added\":1,\"deleted\":0,"
            "\"addedLines\":[2],\"truncated\":true}}\n");
  EXPECT_FALSE(h.wroteTerminalLine());
}

TEST(PrintRetries, OneStderrLineOrOneRetryObjectPerRetry) {
  Event provider_retry = ev(EventType::kRetry);
  provider_retry.RetryReason = "provider";
  provider_retry.RetryAttempt = 2;
  provider_retry.RetryMaxAttempts = 5;
  provider_retry.RetryAfterMS = 6000;
  // The line breaks in the message must turn into spaces, so that a retry stays on one line.
  provider_retry.Error = Error("API error 503: <html>\n<body>busy</body>\n</html>");
  Event empty_answer = ev(EventType::kRetry);
  // With no failure and no delay set, the line falls back to this reason and has no "in" part.
  empty_answer.RetryReason = "empty_response";
  empty_answer.RetryAttempt = 1;
  empty_answer.RetryMaxAttempts = 2;
  Event long_failure = provider_retry;
  long_failure.RetryAfterMS = 1500;
  // The prefix takes 15 bytes, so a cut at 197 keeps 182 of the 300 x's before the three dots.
  long_failure.Error = Error("API error 502: " + std::string(300, 'x'));

  captured plain;
  printEventHandler text(plain.sinks(), false, 0);
  for (const Event& e : {provider_retry, empty_answer, long_failure}) ASSERT_TRUE(text.Handle(e));
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.err,
            "Retrying (2/5) in 6s: API error 503: <html> <body>busy</body> </html>\n"
            "Retrying (1/2): empty_response\n"
            "Retrying (2/5) in 1.5s: API error 502: " + std::string(182, 'x') + "...\n");

  captured json;
  printEventHandler lines(json.sinks(), true, 0);
  ASSERT_TRUE(lines.Handle(provider_retry));
  // The JSON form keeps the delay as raw milliseconds and escapes the angle brackets, where the
  // plain line shows "6s" and the brackets as they are.
  EXPECT_EQ(json.out,
            R"({"type":"retry","error":"API error 503: \u003chtml\u003e \u003cbody\u003ebusy\u003c/body\u003e \u003c/html\u003e","reason":"provider","attempt":2,"max_attempts":5,"delay_ms":6000})"
            "\n");
  EXPECT_EQ(json.err, "");
}

}  // namespace
}  // namespace quarn::cli
