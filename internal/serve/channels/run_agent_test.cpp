/*
 * Checks what a chat user sees of an agent run and how the run is recorded when it ends. The first
 * test calls the line formatters directly; the others deliver messages through a fake chat
 * platform to a real dispatcher, with a scripted model standing in for the provider. Scripted
 * answers are used up in order, one per model call, across all deliveries of a test, so adding or
 * moving a delivery shifts the answers of those after it. After a delivery the tests compare the
 * reply, the progress lines and, for failed runs, the stored run record, its events and the
 * session's cleared run fields.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/serve/channels/channel_test_fixture.hpp"
#include "internal/serve/channels/run_progress.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/json.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::serve::channels {
namespace {

namespace at = agent::testing;
using channeltest::ChannelRunFixture;
using channeltest::ScriptGate;

// The event leaves ToolCall unset, so the formatter can take the name from ToolName alone. Setting
// ToolError is what turns the closing ✅ into ❌; the text "boom" must not show up in the line.
agent::Event toolEnd(std::string name, bool failed = false) {
  agent::Event ev{.Type = agent::EventType::kToolExecutionEnd};
  ev.ToolName = std::move(name);
  if (failed) ev.ToolError = Error("boom");
  return ev;
}

// Zeros are meaningful here: attempt 0 with max 5 drops the "(n/m)" part, giving "↻ Retrying;
// waiting 750ms...". With cont set, the line is the continuation text and carries no numbers.
agent::Event retry(int64_t attempt, int64_t max, int64_t after_ms, bool cont) {
  agent::Event ev{.Type = agent::EventType::kRetry};
  ev.RetryAttempt = attempt;
  ev.RetryMaxAttempts = max;
  ev.RetryAfterMS = after_ms;
  ev.RetryContinue = cont;
  return ev;
}

TEST(ChannelProgressLines, LinesOfToolsRetriesAndCuts) {
  // One byte more than the 60 the bash line keeps of a command, so the smallest possible overrun
  // already has to show "...".
  const std::string bash61(61, 'x');
  // "é" is two bytes: placed across byte 500 it must not be split.
  const std::string thinking = std::string(499, 'a') + "é" + std::string(100, 'b');
  const std::string thinking600(600, 't');
  ordered_json bash_args = {{"command", bash61}};
  ordered_json path_args = {{"path", "src/a.txt"}};
  ordered_json pattern_args = {{"pattern", "TODO"}};
  // A path that is not a string must be left out of the line, not printed as 7 and not treated as
  // an error.
  ordered_json number_path = {{"path", 7}};
  // ToolName stays empty on this event, so "webfetch" can only come from the attached tool call.
  agent::Event from_call{.Type = agent::EventType::kToolExecutionEnd};
  from_call.ToolCall = provider::ToolCallBlock{.ID = "c", .Name = "webfetch", .Arguments = "{}"};

  struct Row {
    const char* name;
    std::string got;
    std::string want;
  };
  // Waits below a second stay in milliseconds, while 1500 becomes 1.5s and 2000 becomes 2s. For
  // the "é" row, 499 bytes plus 2 make 501, over the limit of 500, so the cut falls back to 499
  // bytes before "..." is added. A text of exactly 500 bytes gets no dots, and the dots themselves
  // do not count towards the limit.
  std::vector<Row> table = {
      {"bash of 61 bytes", formatToolProgress(&bash_args, toolEnd("bash")),
       "[bash]: " + std::string(60, 'x') + "... ✅"},
      {"failed read", formatToolProgress(&path_args, toolEnd("read", true)), "[read]: src/a.txt ❌"},
      {"ls", formatToolProgress(&path_args, toolEnd("ls")), "[ls]: src/a.txt ✅"},
      {"grep", formatToolProgress(&pattern_args, toolEnd("grep")), "[grep]: TODO ✅"},
      {"argument not a string", formatToolProgress(&number_path, toolEnd("write")), "[write] ✅"},
      {"no remembered arguments", formatToolProgress(nullptr, toolEnd("edit")), "[edit] ✅"},
      {"other tool", formatToolProgress(&path_args, toolEnd("memory")), "[memory] ✅"},
      {"name from the tool call", formatToolProgress(nullptr, from_call), "[webfetch] ✅"},
      {"no name", formatToolProgress(nullptr, toolEnd("")), ""},
      {"retry 2/5 after 2000 ms", formatRetryProgress(retry(2, 5, 2000, false)),
       "↻ Retrying (2/5); waiting 2s..."},
      {"retry after 750 ms", formatRetryProgress(retry(0, 5, 750, false)),
       "↻ Retrying; waiting 750ms..."},
      {"retry after 1.5 s", formatRetryProgress(retry(1, 3, 1500, false)),
       "↻ Retrying (1/3); waiting 1.5s..."},
      {"continuation", formatRetryProgress(retry(0, 0, 0, true)), "↻ Continuing response..."},
      {"thinking of 600 bytes", cutProgressText(thinking600, 500), std::string(500, 't') + "..."},
      {"character across byte 500", cutProgressText(thinking, 500), std::string(499, 'a') + "..."},
      {"exactly the limit", cutProgressText(std::string(500, 'z'), 500), std::string(500, 'z')},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The UTF-8 check is
  // separate from the comparison because a wrong cut could leave half a character behind.
  for (const auto& row : table) {
    EXPECT_EQ(row.got, row.want) << row.name;
    EXPECT_TRUE(IsValidUTF8(row.got)) << row.name;
  }
}

class ChannelRunTest : public ChannelRunFixture {};

TEST_F(ChannelRunTest, ThinkingIsShownBeforeTheTextAndToolsOnlyReplyCountsThem) {
  provider::StreamEvent think{.Type = provider::StreamEventType::kThinkDelta};
  think.ThinkDelta = std::string(600, 't');
  // This thinking arrives after the tool calls of the second message. The exact batch comparison
  // at the end fails if it leaks into the progress lines.
  provider::StreamEvent late{.Type = provider::StreamEventType::kThinkDelta};
  late.ThinkDelta = "never shown";
  // Three answers serve two messages: the first takes one, the second takes the tool calls and
  // then the follow-up. That follow-up has thinking but no text, which is why the reply falls back
  // to counting tools.
  make({at::Answer({think, at::Text("answer"), at::Done()}),
        at::Answer({at::Call("c1", "bash", R"({"command":"true"})"),
                    at::Call("c2", "bash", R"({"command":"true"})"), at::Done("tool_use")}),
        at::Answer({late, at::Done()})});
  auto first = platform_.deliver(message("think", "m-1"));
  ASSERT_TRUE(first.response) << first.response.error().message();
  EXPECT_EQ(first.response->Text, "answer");
  ASSERT_EQ(first.batches.size(), 1u);
  // The 600 bytes of thinking are cut to 500; the emoji prefix comes on top of that limit.
  EXPECT_EQ(first.batches[0], "💭 " + std::string(500, 't') + "...");

  auto second = platform_.deliver(message("tools", "m-2"));
  ASSERT_TRUE(second.response) << second.response.error().message();
  EXPECT_EQ(second.response->Text, "✅ Done (2 tool calls completed)");
  ASSERT_EQ(second.batches.size(), 1u);
  // Both tool lines are expected in one batch, joined by a newline, not as two separate messages.
  EXPECT_EQ(second.batches[0], "[bash]: true ✅\n[bash]: true ✅");
}

// Lines of events only a real agent emits: the provider's hosted items, the context pressure
// of a large usage, a stream time-out's warning and retry, the warning of a delegated
// sub-agent that fails (the parent's run goes on), and compactions, forced or after an
// overflow. Status messages without either prefix ("Context too large ...") stay unshown.
TEST_F(ChannelRunTest, AgentEventsBecomeTheirProgressLines) {
  provider::StreamEvent hosted{.Type = provider::StreamEventType::kHostedItem};
  // The spaces around the type are deliberate: the expected line has "web_search" without them.
  hosted.HostedItem = provider::HostedItem{.ID = "h1", .Type = " web_search ", .Status = "done "};
  Config cfg = DefaultConfig();
  cfg.MultiAgent = true;
  // Thirteen answers are shared out over the six rows below: hosted takes 1, pressure 2, timeout 2
  // (the failure, then the retry), delegate 3 (parent, failing child, parent again), compact 2
  // (summary, then reply) and overflow 3 (overflow, failing summarizer, reply). A row that made
  // one model call more or less would put all later rows out of step.
  make({at::Answer({hosted, at::Text("found"), at::Done()}),
        at::Answer({at::Call("c1", "bash", R"({"command":"true"})"), at::UsageEvent(40000, 100),
                    at::Done("tool_use")}),
        at::Answer({at::Text("big"), at::Done()}),
        at::Answer({provider::ErrorEvent(Error("upstream timed out"))}),
        at::Answer({at::Text("back"), at::Done()}),
        at::Answer({at::Call("d1", "delegate_subagent", R"({"task":"look around"})"),
                    at::Done("tool_use")}),
        at::Answer({provider::ErrorEvent(Error("child exploded: 400 bad request"))}),
        at::Answer({at::Text("parent goes on"), at::Done()}),
        at::Answer({at::Text("summary of the talk"), at::Done()}),
        at::Answer({at::Text("compacted"), at::Done()}),
        at::Answer({provider::ErrorEvent(Error("400 context_length_exceeded"))}),
        at::Answer({provider::ErrorEvent(Error("summarizer exploded: 400 bad request"))}),
        at::Answer({at::Text("trimmed"), at::Done()})},
       cfg, [](quarn::config::Settings& settings) { settings.compaction.enabled = true; });
  struct Row {
    const char* text;
    std::string reply;
    std::vector<std::string> lines;  // each line must start with one of these, in order
  };
  // Only prefixes are listed because the tails hold values the test does not fix, such as the
  // retry's maximum and wait after "(1/". The Chinese warning says that the provider's response
  // timed out and that automatic retry number 1 is under way.
  std::vector<Row> table = {
      {"hosted", "found", {"Hosted tool web_search: done"}},
      {"pressure", "big", {"[bash]: true ✅", "\n[Context Pressure] "}},
      {"timeout",
       "back",
       {"⚠️ 供应商响应超时（长时间未收到数据），正在自动重试第 1",
        "↻ Retrying (1/"}},
      {"delegate", "parent goes on", {"⚠️ Sub-agent ", "[delegate_subagent] "}},
      {"compact", "compacted", {"🗜️ Compacting context...", "🗜️ Context compacted: "}},
      // An overflow whose compaction fails: the oldest messages are dropped instead.
      {"overflow",
       "trimmed",
       {"🗜️ Compacting context...",
        "⚠️ Context compaction failed: ", "🗜️ Context recovery: dropped "}},
  };
  // Counts up so that each delivery has its own message id, "m-1" to "m-6".
  int n = 0;
  for (const auto& row : table) {
    SCOPED_TRACE(row.text);
    // Set right before the delivery, since it has to apply to this row's run and not to an earlier
    // one. The run then spends "summary of the talk" on the compaction before it answers
    // "compacted".
    if (std::string(row.text) == "compact") {
      d_->GetSession(SessionKey("wechat", "wx-a"))->ForceCompact = true;
    }
    std::vector<std::string> lines;
    auto got = platform_.deliver(message(row.text, "m-" + std::to_string(++n)),
                                 [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(got.response) << got.response.error().message();
    EXPECT_EQ(got.response->Text, row.reply);
    // Has to be an ASSERT: the loop below indexes row.lines by the position in lines, so unequal
    // sizes could read past the end.
    ASSERT_EQ(lines.size(), row.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(row.lines[i])) << lines[i];
      EXPECT_TRUE(IsValidUTF8(lines[i])) << lines[i];
    }
  }
}

// How each way a run can end is recorded and what the user is told.
TEST_F(ChannelRunTest, FailedRunsAreFinishedDurablyWithTheirOutcome) {
  // Shared between the script, which runs on the delivery's side, and the test body, which waits
  // on it; the shared pointer keeps it alive for both.
  auto gate = std::make_shared<ScriptGate>();
  Config cfg = DefaultConfig();
  // With one turn the tool call uses up wx-a's whole budget and no second model call follows. A
  // higher limit would make wx-a take the blocking script meant for wx-b, and the test would hang.
  cfg.Agent.MaxTurns = 1;
  make(
      {// wx-a: the turn limit ends the run incomplete after its first tool call.
       at::Answer({at::Call("c1", "bash", R"({"command":"true"})"), at::Done("tool_use")}),
       // wx-b: waits until it is stopped.
       [gate](const Context& ctx, Channel<provider::StreamEvent>& out) {
         gate->entered();
         gate->wait(ctx);
         (void)out;
       },
       // wx-c: the provider fails the stream.
       at::Answer({provider::ErrorEvent(Error("upstream exploded: 400 bad request"))})},
      cfg);

  // The run record and the run event spell the same outcome differently, "cancelled" against
  // "canceled", so the two columns must not be merged.
  struct Row {
    const char* chat;
    std::string run_status;
    std::string finish_event;
  };
  // Returns the type of the last event stored for this run, skipping other runs of the session. If
  // the events cannot be listed it returns an empty string, which then fails the comparison with
  // the expected finish event.
  auto finishOf = [&](const std::string& chat, const std::string& run_id) {
    auto events = session::ListSessionRunEventsContext(Context::Background(), sessionDir(),
                                                       sessionIDOf(chat));
    std::string last;
    if (events) {
      for (const auto& ev : *events) {
        if (ev.RunID == run_id) last = ev.EventType;
      }
    }
    return last;
  };

  auto incomplete = platform_.deliver(message("loop", "m-1", "wx-a"));
  ASSERT_FALSE(incomplete.response);
  EXPECT_EQ(incomplete.response.error().message(), "agent run incomplete");
  EXPECT_TRUE(incomplete.sent.empty());

  // The thread writes this through a reference, so it is declared before the thread and read only
  // after the join.
  channeltest::FakeChatPlatform::Delivery stopped;
  std::thread run([&] { stopped = platform_.deliver(message("wait", "m-2", "wx-b")); });
  // The stop may only be sent once the model call is running; sent earlier, it could find no run
  // to stop.
  ASSERT_TRUE(gate->waitEntered());
  auto [reply, err] = d_->handleCommand("wechat", "wx-b", "wx-b", "", "", "/stop");
  EXPECT_EQ(reply, "🛑 Stop requested.");
  run.join();
  ASSERT_FALSE(stopped.response);
  EXPECT_FALSE(stopped.response.error().message().empty());

  auto failed = platform_.deliver(message("fail", "m-3", "wx-c"));
  ASSERT_FALSE(failed.response);
  EXPECT_TRUE(failed.sent.empty());

  std::vector<Row> table = {{"wx-a", "incomplete", "incomplete"},
                            {"wx-b", "cancelled", "canceled"},
                            {"wx-c", "failed", "failed"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.chat);
    auto runs = runsOf(row.chat);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, row.run_status);
    EXPECT_EQ(finishOf(row.chat, runs[0].ID), row.finish_event);
    if (std::string(row.chat) == "wx-c") {
      // The user reads the classified message the run was finished with.
      EXPECT_FALSE(runs[0].Error.empty());
      EXPECT_EQ(failed.response.error().message(), runs[0].Error);
    }
    auto s = d_->GetSession(SessionKey("wechat", row.chat));
    ASSERT_TRUE(s);
    // runID is shared with the code that runs the agent, so it is read under its mutex.
    std::lock_guard lock(s->runStateMu);
    EXPECT_TRUE(s->runID.empty()) << "the run fields are cleared";
  }
}

// The two ends no real agent reaches here: an event stream that closes without a run-finished
// event (the agent's real events, its terminal dropped) and an agent that cannot be built.
TEST_F(ChannelRunTest, StreamWithoutTerminalAndFailedBuildFinishTheRunAsFailed) {
  // The builder looks at this string each time an agent is built, so the test can switch between
  // the cases without setting up the fixture again.
  auto behaviour = std::make_shared<std::string>("normal");
  agentBuilder_ = [behaviour](Dispatcher& d, const Context& ctx,
                              const std::shared_ptr<ChannelSession>& session,
                              agent::ApprovalHandlerFunc approval) {
    // Stands for a build that failed: with no agent in the result, the dispatcher has to finish
    // the run itself.
    if (*behaviour == "no agent") return Dispatcher::ChannelAgent{nullptr, nullptr, nullptr};
    auto built = d.buildAgent(ctx, session, std::move(approval));
    if (*behaviour == "no terminal" && built.agent) {
      // Runs the real agent to its end, then replays its events without the final one. The tool
      // line and the partial text are therefore genuine, and only the terminal is missing when the
      // channel closes.
      built.start = [a = built.agent](const Context& run_ctx, provider::Message message) {
        std::vector<agent::Event> kept;
        auto real = a->RunWithUserMessage(run_ctx, std::move(message));
        while (auto ev = real->Recv()) {
          if (ev->Type != agent::EventType::kRunFinished) kept.push_back(std::move(*ev));
        }
        // The buffer must hold all the kept events, because nobody reads the channel until this
        // function has returned it; a smaller one would block in Send.
        auto out = MakeChannel<agent::Event>(kept.size() + 1);
        for (auto& ev : kept) out->Send(std::move(ev));
        out->Close();
        return out;
      };
    }
    return built;
  };
  // The "no terminal" run uses the first two answers and the "no agent" run uses none, which
  // leaves "fine again" for the closing delivery.
  make({at::Answer({at::Call("c1", "bash", R"({"command":"true"})"), at::Done("tool_use")}),
        at::Answer({at::Text("half an answer"), at::Done()}),
        at::Answer({at::Text("fine again"), at::Done()})});

  struct Row {
    const char* behaviour;
    const char* chat;
    std::string user_text;  // what the adapter answers after "⚠️ Error: "
    std::string stored_text;  // the run record's error message, with the cause's detail
    std::vector<std::string> batches;
    std::string run_error;  // the classified message the run is finished with
    std::string code;
    std::string phase;
  };
  std::vector<Row> table = {
      {"no terminal",
       "wx-a",
       "The run stopped before it could finish.",
       "The run stopped before it could finish: event stream closed without terminal result",
       {"[bash]: true ✅"},
       "The run stopped before it could finish.",
       "event_stream_interrupted",
       "transport"},
      {"no agent",
       "wx-b",
       "build channel agent failed",
       "build channel agent failed",
       {},
       "build channel agent failed",
       "run_failed",
       "model"},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.behaviour);
    *behaviour = row.behaviour;
    // Taken per row, because the provider's call list keeps growing across deliveries.
    const size_t calls_before = provider_->calls().size();
    auto got = platform_.deliver(message("go", std::string("m-") + row.chat, row.chat));
    ASSERT_FALSE(got.response);
    EXPECT_EQ(got.response.error().message(), row.user_text);
    // Holds for "no terminal" too, although the model had already produced "half an answer".
    EXPECT_TRUE(got.sent.empty()) << "nothing is delivered";
    EXPECT_EQ(got.batches, row.batches) << "progress already sent stays";
    if (std::string(row.behaviour) == "no agent") {
      EXPECT_EQ(provider_->calls().size(), calls_before) << "no model call without an agent";
    }

    auto runs = runsOf(row.chat);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, "failed");
    EXPECT_EQ(runs[0].Error, row.run_error);
    auto events = session::ListSessionRunEventsContext(Context::Background(), sessionDir(),
                                                       sessionIDOf(row.chat));
    ASSERT_TRUE(events) << events.error().message();
    std::vector<std::string> types;
    std::string data;
    for (const auto& ev : *events) {
      // Dropping the "started" event leaves just the finishing ones, so the comparison below also
      // catches a run that was finished twice. The data kept is that of the last such event.
      if (ev.RunID != runs[0].ID || ev.EventType == "started") continue;
      types.push_back(ev.EventType);
      data = ev.Data;
    }
    EXPECT_EQ(types, std::vector<std::string>{"failed"});
    auto parsed = ParseJSON(data);
    ASSERT_TRUE(parsed && parsed->is_object()) << data;
    const auto& info = (*parsed)["errorInfo"];
    EXPECT_EQ(info.value("code", ""), row.code) << data;
    EXPECT_EQ(info.value("phase", ""), row.phase) << data;
    EXPECT_EQ(info.value("message", ""), row.run_error) << data;
    // Only the stored text carries the cause: for "no terminal" it adds ": event stream closed
    // without terminal result" to the sentence the user reads.
    EXPECT_EQ(parsed->value("errorMessage", ""), row.stored_text) << data;
    auto s = d_->GetSession(SessionKey("wechat", row.chat));
    ASSERT_TRUE(s);
    {
      std::lock_guard lock(s->runStateMu);
      EXPECT_TRUE(s->runID.empty()) << "the run fields are cleared";
    }
  }

  // Neither failure keeps the chat's leases: its next message runs and is answered.
  *behaviour = "normal";
  // Uses wx-b, the chat whose agent could not be built, so a lease left behind by that failure
  // would show up here.
  auto next = platform_.deliver(message("again", "m-next", "wx-b"));
  ASSERT_TRUE(next.response) << next.response.error().message();
  EXPECT_EQ(next.sent, std::vector<std::string>{"fine again"});
}

}  // namespace
}  // namespace quarn::serve::channels
