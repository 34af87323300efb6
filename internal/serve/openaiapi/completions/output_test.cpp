// The answer built from a run's events, with the events scripted in process.
#include "internal/serve/openaiapi/completions/output.hpp"

#include <gtest/gtest.h>

#include "internal/serve/openaiapi/completions/completions_test_env.hpp"

namespace quarn::serve::openaiapi::completions {
namespace {

using agent::Event;
using agent::EventType;
using testing::ChatEndpointTest;

// An empty agent_id stands for the main agent; the tests pass "sub-1" to speak as a sub-agent.
Event Text(std::string text, std::string agent_id = "") {
  Event e{.Type = EventType::kTextDelta};
  e.TextDelta = std::move(text);
  e.AgentID = std::move(agent_id);
  return e;
}
// Name and arguments are fixed, so the key shown for such a call is the bash command, "make".
Event ToolStart(std::string id, std::string agent_id = "") {
  Event e{.Type = EventType::kToolCall};
  e.ToolCallID = std::move(id);
  e.ToolName = "bash";
  e.ToolArgs = ordered_json{{"command", "make"}};
  e.AgentID = std::move(agent_id);
  return e;
}
// Carries no arguments: the "make" in the expected finished blocks can only come from the
// ToolStart with the same id. A failed end keeps its result text and sets ToolError beside it.
Event ToolEnd(std::string id, bool failed, std::string agent_id = "") {
  Event e{.Type = EventType::kToolExecutionEnd};
  e.ToolCallID = std::move(id);
  e.ToolName = "bash";
  e.ToolResult = "build output";
  if (failed) e.ToolError = Error("exit status 2");
  e.AgentID = std::move(agent_id);
  return e;
}
Event Finished(std::string status) {
  Event e{.Type = EventType::kRunFinished};
  e.Status = std::move(status);
  return e;
}

class ChatOutputTest : public ChatEndpointTest {
 protected:
  // Runs the scripted events through the executor and one of the two answers.
  httpserver::ResponseRecorder Answer(std::vector<Event> script, bool stream,
                                      OutputOutcome* outcome = nullptr) {
    auto session = defaultSession();
    // The whole script is sent before anything reads the channel, so its capacity must hold every
    // event or Send could block this thread.
    auto events = std::make_shared<Channel<Event>>(script.size() + 1);
    for (auto& e : script) events->Send(std::move(e));
    // Closing marks the end of the script, so a reader finds no more events after the queued ones.
    events->Close();
    RunExecutor exec;
    exec.broker = server().getEventBroker();
    exec.server = &server();
    // The run id here and in the request must be the same, as must the session, because both
    // describe one run.
    exec.run.ID = "run_scripted";
    exec.run.SessionID = session->ID;
    // The request only points at exec, which therefore has to outlive the handler call. No sse is
    // given, so the streaming handler makes its own writer.
    OutputRequest req{.server = &server(),
                      .session = session,
                      .runID = "run_scripted",
                      .modelID = "m1",
                      .executor = &exec,
                      .events = events};
    httpserver::ResponseRecorder rec;
    OutputOutcome out =
        stream ? handleStreamingViaBroker(rec, req) : handleNonStreamingViaBroker(rec, req);
    if (outcome) *outcome = out;
    return rec;
  }
};

// Only c1 leaves a block, placed where it ended: text "start ", then the block, then "end". The
// sub-agent's text and its tool c2 are both absent. With collapsed detail the failure shows as a
// cross on the header line, without the text "exit status 2".
TEST_F(ChatOutputTest, SingleAnswerHoldsMainTextAndContentModeToolBlocks) {
  server([](config::Config& c) {
    c.toolVisibility.mode = "content";
    c.toolVisibility.detail = "collapsed";
  });
  std::vector<Event> script = {Text("start "),
                               ToolStart("c1"),
                               Text("hidden", "sub-1"),
                               ToolStart("c2", "sub-1"),
                               ToolEnd("c2", false, "sub-1"),
                               ToolEnd("c1", true),
                               Text("end"),
                               Finished("incomplete")};
  OutputOutcome out;
  auto rec = Answer(script, false, &out);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = ParseJSON(rec.body());
  ASSERT_TRUE(doc);
  // A run that ends "incomplete" is still answered with 200; the client learns of it through the
  // finish reason "length".
  EXPECT_EQ((*doc)["choices"][0]["finish_reason"], "length");
  EXPECT_EQ((*doc)["choices"][0]["message"]["content"], "start 🔧 bash: make ❌\n\nend");
  EXPECT_EQ(out.Status, "incomplete");
}

// Each case has text before its end, so a canceled or failed run must give an error document even
// though partial text exists.
TEST_F(ChatOutputTest, SingleAnswerStatusTable) {
  struct Case {
    const char* status;
    int code;
    const char* type;
  };
  const Case cases[] = {
      {"canceled", 409, "request_canceled"}, {"error", 500, "server_error"}, {"success", 200, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    auto rec = Answer({Text("x"), Finished(c.status)}, false);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    // An empty type marks the successful row, which has no error type to look for.
    if (*c.type) {
      EXPECT_NE(rec.body().find(c.type), std::string::npos) << rec.body();
    }
  }
}

// Differs from the single document: here a sub-agent's tool shows up, first as a running line and
// then as a finished block, while its text stays out.
TEST_F(ChatOutputTest, StreamShowsSubAgentToolsButNotTheirText) {
  server([](config::Config& c) { c.toolVisibility.detail = "expanded"; });
  auto rec = Answer({Text("a"), Text("sub text", "sub-1"), ToolStart("c2", "sub-1"),
                     ToolEnd("c2", false, "sub-1"), Finished("canceled")},
                    true);
  const std::string& body = rec.body();
  EXPECT_EQ(body.find("sub text"), std::string::npos) << body;
  // The body is JSON, so a line break inside the content appears as a backslash and an n, hence
  // the doubled backslashes.
  EXPECT_NE(body.find("⏳ bash: make\\n\\n"), std::string::npos) << body;
  EXPECT_NE(body.find("🔧 bash: make\\n\\n```bash\\nbuild output\\n```\\n\\n"), std::string::npos)
      << body;
  // A cancelled run still ends the stream normally.
  EXPECT_NE(body.find(R"("finish_reason":"stop")"), std::string::npos) << body;
  // The end marker is 14 bytes long: "data: " and "[DONE]" are 6 each, plus two line breaks.
  EXPECT_EQ(body.substr(body.size() - 14), "data: [DONE]\n\n");
}

}  // namespace
}  // namespace quarn::serve::openaiapi::completions
