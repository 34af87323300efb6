/*
 * Runs whole agents against scripted providers and loopback HTTP servers to check when compaction
 * starts, what the summary request holds and what is left afterwards. The fixture builds an agent
 * from a list of scripts, and each provider call uses up the next one, so a compaction in the
 * middle of a run needs its own script at the right place. The tests load a history, compact it,
 * and then compare the recorded requests, the events, the history with its entry ids, and the
 * session log. Events are compared by their numeric type, so a change to the order of EventType
 * shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "internal/agent/agent.hpp"
#include "internal/agent/agent_test_support.hpp"
#include "internal/context/compaction.hpp"
#include "internal/provider/anthropic/provider.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::agent {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using provider::Message;

// Kept apart from the agent's own check, so that the tests do not rely on the code they judge. It
// serves both the strict provider and the assertions on recorded requests.
bool HoldsToolBlocks(const std::vector<Message>& messages) {
  for (const auto& m : messages) {
    if (m.Role == "toolResult") return true;
    for (const auto& b : m.Contents) {
      if (b.ToolCall) return true;
    }
  }
  return false;
}

// Answers like a messages API that refuses tool blocks in a request without tool
// definitions; records every request it is sent.
class StrictToolBlocksProvider : public ScriptedProvider {
 public:
  using ScriptedProvider::ScriptedProvider;
  // A refused request goes to rejected_ and never reaches the base class, so it uses up no script.
  // The tests can therefore check refusals and answered calls separately.
  provider::StreamChannel Chat(const Context& ctx, const provider::ChatParams& params) override {
    if (!params.Tools.empty() || !HoldsToolBlocks(params.Messages)) {
      return ScriptedProvider::Chat(ctx, params);
    }
    {
      std::lock_guard lock(mu_);
      rejected_.push_back(params);
    }
    auto ch = MakeChannel<StreamEvent>(provider::kStreamChannelCapacity);
    StreamEvent err{.Type = StreamEventType::kError};
    err.Error = Error(
        "HTTP 400: invalid_request_error: Requests which include `tool_use` or `tool_result` "
        "blocks must define tools.");
    // Sent before the caller has the channel and can receive, so the channel must have room for
    // this event. Closing it afterwards ends the reader's loop.
    ch->Send(err);
    ch->Close();
    return ch;
  }
  size_t rejected() const {
    std::lock_guard lock(mu_);
    return rejected_.size();
  }

 private:
  // Mutable so that the const accessor can lock it; Chat may run on another thread than the test
  // that reads the count.
  mutable std::mutex mu_;
  std::vector<provider::ChatParams> rejected_;
};

// An assistant message whose only content is a call of read. The id has to equal the one in the
// tool result that follows, as c1 does in History.
Message CallMessage(std::string id) {
  Message m = provider::NewAssistantMessage({});
  provider::ContentBlock b{.Type = "toolCall"};
  b.ToolCall = provider::ToolCallBlock{.ID = std::move(id), .Name = "read", .Arguments = "{}"};
  m.Contents.push_back(std::move(b));
  return m;
}

// The text of a message, also after a cache marker moved it into a block.
std::string TextOf(const Message& m) {
  if (!m.Content.empty() || m.Contents.empty()) return m.Content;
  return m.Contents.front().Text;
}

// A text of at least `tokens` estimated tokens.
std::string TextOfTokens(int64_t tokens) {
  std::string sentence = "The quick brown fox jumps over the lazy dog near the river bank. ";
  std::string text;
  // Adds 50 sentences between measurements, since each estimate goes over the whole text again.
  // The result can therefore exceed the request by up to one step, which is 3250 characters.
  while (context::EstimateTextTokens(text) < tokens) {
    for (int i = 0; i < 50; ++i) text += sentence;
  }
  return text;
}

// Holds what the tests share: a work directory, a registry with the single tool read, and the
// provider of the agent built last.
class CompactionAgentTest : public ::testing::Test {
 protected:
  CompactionAgentTest()
      : registry_(tools::NewRegistry(dir_.path().string(), sandbox::NewNoneSandbox())) {
    // The tool reads tool_output_ when it is called, not when it is registered, so a test can
    // still set it after the fixture is constructed.
    registry_->Register(std::make_shared<FuncTool>(
        "read", [this](const Context&, const tools::ToolArgs&) { return TextResult(tool_output_); }));
  }

  // P chooses the provider class. Each call replaces provider_, so its recorded calls belong to
  // the newest agent only. A model given in cfg wins, and window is then ignored.
  template <class P = ScriptedProvider>
  std::shared_ptr<Agent> Build(std::vector<Script> scripts, AgentLoopConfig cfg = {},
                               int64_t window = 128000, bool with_tools = true) {
    auto p = std::make_shared<P>(std::move(scripts));
    provider_ = p;
    cfg.Provider = p;
    cfg.Mode = "yolo";
    cfg.ToolExecutionMode = "sequential";
    if (!cfg.Model) {
      cfg.Model = std::make_shared<provider::Model>();
      cfg.Model->ID = "m-1";
      cfg.Model->Name = "Model";
      cfg.Model->ContextWindow = window;
    }
    // Overrides whatever cfg says; a test that wants compaction off has to build its agent another
    // way.
    cfg.CompactionSettings.enabled = true;
    // A null registry gives an agent without tool definitions, the case in which tool blocks must
    // be sent as text.
    return Agent::NewWithLoopConfig(with_tools ? registry_ : nullptr, std::move(cfg));
  }

  // Old turns to summarise, then a turn that is kept.
  std::vector<Message> History() {
    // With keepRecentTokens at 1 the cut falls before "now run the tests": the first four messages
    // are summarised and the last two kept. Most counts and ids expected below follow from this.
    return {provider::NewUserMessage("rename foo to bar"), CallMessage("c1"),
            provider::NewToolResultMessage("c1", "read", "int foo();", false),
            AssistantText("renamed in src/a.h"), provider::NewUserMessage("now run the tests"),
            AssistantText("12 passed")};
  }

  // Must stay declared before registry_, whose initialiser uses its path.
  testsupport::TempDir dir_;
  std::shared_ptr<tools::Registry> registry_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::string tool_output_ = "ok";
};

// Three provider calls are expected in this order: the tool call, the summary, and the final
// answer. The scripts below are listed to match.
TEST_F(CompactionAgentTest, AutomaticCompactionWhenTheRequestNearsTheWindow) {
  // The tool's output fills the window; the provider reports matching usage. The next
  // attempt compacts before it builds its request.
  tool_output_ = TextOfTokens(4000);
  // The window holds the system prompt beside the output, so the kept turn fits after.
  const int64_t prompt_tokens = context::EstimateTextTokens(Build({})->FrozenSystemPrompt());
  // Makes output and prompt together 80% of the window. If they were 5000 tokens, the window would
  // be 6250, and the rest of the request then pushes it past the threshold.
  const int64_t window = (context::EstimateTextTokens(tool_output_) + prompt_tokens) * 5 / 4;
  auto session = std::make_shared<MemorySessionLog>();
  AgentLoopConfig cfg;
  cfg.Session = session;
  cfg.MaxTokens = 16;
  cfg.CompactionSettings.keepRecentTokens = 50;
  // The reported usage is 90% of the window, above the threshold as well.
  auto agent = Build({Answer({Call("c9", "read", "{}"), UsageEvent(window * 9 / 10, 10),
                              Done("tool_calls")}),
                      Answer({Text("## Goal\n"), Text("rename foo to bar")}),
                      Answer({Text("finished"), Done()})},
                     cfg, window);
  // These two messages are what the compaction can summarise; the turn that Run starts is kept.
  agent->LoadHistoryState({provider::NewUserMessage("earlier question"), AssistantText("earlier answer")},
                          {"old-1", "old-2"});
  // In the expected types 25 and 26 are the start and end of the compaction. They stand side by
  // side: the summariser's own text does not reach the parent's channel.
  auto events = Drain(agent->Run(Context::Background(), "read the big file"));

  // Reported usage gives the pressure notice; the estimate triggers the compaction.
  EXPECT_THAT(Types(events), ElementsAre(0, 2, 10, 23, 11, 13, 14, 3, 27, 2, 25, 26, 7, 23, 3,
                                         29, 21, 1));
  const Event& end = *Find(events, EventType::kCompactionEnd);
  EXPECT_THAT(end.StatusMessage, StartsWith("Context compacted: "));
  EXPECT_FALSE(end.Error);

  auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The summary request: the summariser's own session context, the summarised turns, the
  // instructions; the parent's system prompt and tool definitions.
  const provider::ChatParams& summary = calls[1];
  ASSERT_EQ(summary.Messages.size(), 4u);
  EXPECT_THAT(summary.Messages[0].Content, HasSubstr("[session context]"));
  EXPECT_EQ(TextOf(summary.Messages[1]), "earlier question");
  EXPECT_THAT(summary.Messages[3].Content, StartsWith("Please create a structured context"));
  EXPECT_EQ(summary.SystemPrompt, agent->FrozenSystemPrompt());
  EXPECT_EQ(summary.Tools, agent->FrozenToolDefinitions());
  // The summary has its own token limit: the 16 set in cfg.MaxTokens does not apply to it.
  EXPECT_EQ(summary.MaxTokens, 4096);

  // The next request starts from the summary and keeps the current turn whole.
  const auto& next = calls[2].Messages;
  ASSERT_GE(next.size(), 5u);
  // The summary is at index 1 because the session context message comes first in a request.
  EXPECT_TRUE(next[1].SystemInjected);
  EXPECT_EQ(next[1].Content, "## Goal\nrename foo to bar");
  EXPECT_EQ(TextOf(next[2]), "read the big file");
  EXPECT_EQ(next[3].Role, "assistant");
  EXPECT_EQ(next[4].Role, "toolResult");

  auto [history, ids] = agent->GetHistoryState();
  // Summary, user message, tool call, tool result and final answer. The session context is part of
  // requests only and is not stored.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(ids[0], "");
  EXPECT_EQ(ids[1], "entry-1") << "the kept user message keeps its entry id";
  // This is the assistant message with the tool call, the one for which the script reported usage.
  EXPECT_FALSE(history[2].Usage) << "usage from before the compaction is dropped";
  ASSERT_EQ(session->compactions.size(), 1u);
  EXPECT_EQ(session->compactions[0].summary, "## Goal\nrename foo to bar");
  EXPECT_EQ(session->compactions[0].firstKeptEntryId, "entry-1");
  // Four fifths of the window is the size of output and prompt; the 1000 tokens are slack for the
  // estimate.
  EXPECT_GT(session->compactions[0].tokensBefore, window * 4 / 5 - 1000);
}

// Tool blocks in the history: the summary request carries the tool definitions (or, for
// an agent without tools, the blocks as text), so strict wire APIs accept it.
TEST_F(CompactionAgentTest, SummaryRequestIsAcceptedWithToolBlocks) {
  for (bool with_tools : {true, false}) {
    AgentLoopConfig cfg;
    cfg.CompactionSettings.keepRecentTokens = 1;
    // One script is enough, since CompactForced makes a single request. keepRecentTokens at 1 puts
    // the tool call and its result into the summarised part.
    auto agent = Build<StrictToolBlocksProvider>({Answer({Text("## Goal\nrename")})}, cfg, 128000,
                                                 with_tools);
    agent->LoadHistoryMessages(History());
    auto st = agent->CompactForced(Context::Background(), nullptr);
    ASSERT_TRUE(st) << "with tools " << with_tools << ": " << st.error().message();
    // Holds because Build was just called with this class; provider_ keeps only the base type.
    auto* strict = static_cast<StrictToolBlocksProvider*>(provider_.get());
    EXPECT_EQ(strict->rejected(), 0u);
    auto calls = provider_->calls();
    ASSERT_EQ(calls.size(), 1u);
    if (with_tools) {
      ASSERT_EQ(calls[0].Tools.size(), 1u);
      EXPECT_EQ(calls[0].Tools[0].Name, "read");
      EXPECT_TRUE(HoldsToolBlocks(calls[0].Messages));
    } else {
      EXPECT_TRUE(calls[0].Tools.empty());
      EXPECT_FALSE(HoldsToolBlocks(calls[0].Messages));
      // Index 0 is the session context and 1 the first user message, so the call is at 2 and its
      // result at 3.
      EXPECT_EQ(calls[0].Messages[2].Contents.at(0).Text, "[Tool call read, call c1] {}");
      EXPECT_THAT(TextOf(calls[0].Messages[3]), StartsWith("[Tool result of read, call c1]"));
    }
    auto history = agent->GetMessages();
    // The summary and the two messages after the cut; the flattening changes only the request and
    // not what is kept.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].Content, "## Goal\nrename");
    EXPECT_EQ(history[1].Content, "now run the tests");
  }
}

// Tool calls or tool results in a request body of either wire API.
bool BodyHoldsToolBlocks(const nlohmann::json& body) {
  for (const auto& m : body["messages"]) {
    // Chat completions show tools by the role "tool" or a tool_calls member of the message; the
    // messages API puts them into typed blocks, checked further down.
    if (m.value("role", "") == "tool" || m.contains("tool_calls")) return true;
    // Content can be missing, null or a plain string, none of which holds typed blocks, so only
    // arrays are walked.
    if (!m.contains("content") || !m["content"].is_array()) continue;
    for (const auto& block : m["content"]) {
      std::string type = block.value("type", "");
      if (type == "tool_use" || type == "tool_result") return true;
    }
  }
  return false;
}

// The same over real HTTP: servers on loopback for two wire APIs that refuse tool calls and
// tool results in a request without tool definitions, as some services do.
TEST_F(CompactionAgentTest, StrictServersOnLoopbackAcceptTheSummaryRequest) {
  using testsupport::RecordedRequest;
  using testsupport::ResponseWriter;
  using testsupport::SseFrame;
  auto strict = [](std::vector<std::string> answer) {
    // Captures the answer by value, since the server calls this handler long after strict has
    // returned.
    return [answer](const RecordedRequest& r, ResponseWriter& w) {
      auto body = nlohmann::json::parse(r.body);
      // A missing tools member and an empty list are refused alike, so leaving out the definitions
      // in either form makes the test fail.
      if (BodyHoldsToolBlocks(body) && (!body.contains("tools") || body["tools"].empty())) {
        w.Respond(400,
                  R"({"type":"error","error":{"type":"invalid_request_error","message":"tool blocks need tool definitions"}})",
                  {{"Content-Type", "application/json"}});
        return;
      }
      w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
      for (const auto& chunk : answer) w.Write(chunk);
    };
  };
  testsupport::HttpTestServer server;
  // The chat provider gets the base /v1 and adds the rest of the path.
  server.On("POST", "/v1/chat/completions",
            strict({SseFrame(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m-1","choices":[{"index":0,"delta":{"content":"## Goal\nrename"},"finish_reason":null}]})"),
                    SseFrame(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"),
                    "data: [DONE]\n\n"}));
  // The base /msg keeps this API apart from the other one on the same server; its provider adds
  // /v1/messages.
  server.On("POST", "/msg/v1/messages",
            strict({SseFrame(R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"output_tokens":1}}})", "message_start"),
                    SseFrame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", "content_block_start"),
                    SseFrame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"## Goal\nrename"}})", "content_block_delta"),
                    SseFrame(R"({"type":"content_block_stop","index":0})", "content_block_stop"),
                    SseFrame(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":6}})", "message_delta"),
                    SseFrame(R"({"type":"message_stop"})", "message_stop")}));

  auto model = std::make_shared<provider::Model>();
  model->ID = "m-1";
  model->ContextWindow = 128000;
  // One row for each wire API. They differ in where a tool's name stands: under "function" for
  // chat completions, directly in the definition for messages.
  struct Wire {
    const char* name;
    std::shared_ptr<provider::Provider> provider;
    // The name of the first tool definition of a request body.
    std::function<std::string(const nlohmann::json&)> tool_name;
  };
  auto chat = provider::openai::NewProviderWithModels("k", server.url("/v1"), {model});
  auto messages = provider::anthropic::NewProviderWithModels("k", server.url("/msg"), {model});
  // A refusal fails at once.
  chat->SetRetryConfig(std::make_shared<provider::RetryConfig>());
  messages->SetRetryConfig(std::make_shared<provider::RetryConfig>());
  const std::vector<Wire> wires = {
      {"chat completions", chat,
       [](const nlohmann::json& b) { return b["tools"][0]["function"].value("name", ""); }},
      {"messages", messages, [](const nlohmann::json& b) { return b["tools"][0].value("name", ""); }},
  };

  for (const auto& wire : wires) {
    for (bool with_tools : {true, false}) {
      SCOPED_TRACE(std::string(wire.name) + (with_tools ? ", with tools" : ", without tools"));
      AgentLoopConfig cfg;
      cfg.Provider = wire.provider;
      cfg.Model = model;
      cfg.Mode = "yolo";
      cfg.CompactionSettings.keepRecentTokens = 1;
      auto agent = Agent::NewWithLoopConfig(with_tools ? registry_ : nullptr, std::move(cfg));
      agent->LoadHistoryMessages(History());
      // The server is shared by all four rounds and keeps the requests of earlier ones, so the
      // round is judged by the increase and by the last request.
      const size_t before = server.request_count();
      auto st = agent->CompactForced(Context::Background(), nullptr);
      ASSERT_TRUE(st) << st.error().message();
      auto requests = server.requests();
      // Exactly one more request: a second one would mean that the first was refused and tried
      // again.
      ASSERT_EQ(requests.size(), before + 1);
      auto body = nlohmann::json::parse(requests.back().body);
      if (with_tools) {
        ASSERT_TRUE(body.contains("tools"));
        ASSERT_EQ(body["tools"].size(), 1u);
        EXPECT_EQ(wire.tool_name(body), "read");
        EXPECT_TRUE(BodyHoldsToolBlocks(body)) << "the tool blocks go as they are";
      } else {
        EXPECT_FALSE(BodyHoldsToolBlocks(body)) << "the tool blocks go as text";
      }
      EXPECT_EQ(agent->GetMessages().at(0).Content, "## Goal\nrename");
    }
  }
}

// Runs one forced compaction for each row and checks returned status, events, history and session
// log together, since each outcome has to agree in all four.
TEST_F(CompactionAgentTest, OutcomesAndTheirEvents) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;
    bool fail_persist;
    std::string error;  // empty: success
    // 25 is the start, 26 the end and 20 a status message, which appears only when the record
    // fails.
    std::vector<int> types;
    std::string end_status;
  };
  const std::vector<Case> cases = {
      {"installed and recorded", {Answer({Text("## Goal\nx")})}, false, "", {25, 26},
       "Context compacted: "},
      {"record fails: history stays compacted", {Answer({Text("## Goal\nx")})}, true, "",
       {25, 20, 26}, "Context compacted: "},
      {"summary fails",
       {[](const Context&, Channel<StreamEvent>& out) {
         // This text comes back with two prefixes: "generate summary: " is already in the error
         // that compact receives, and compact puts "compaction failed: " before it.
         StreamEvent err{.Type = StreamEventType::kError};
         err.Error = Error("invalid request: unknown parameter");
         out.Send(err);
       }},
       false, "compaction failed: generate summary: invalid request: unknown parameter", {25, 26},
       ""},
      {"empty summary", {Answer({Text("  ")})}, false,
       "compaction failed: generate summary: summarization returned empty result", {25, 26}, ""},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<MemorySessionLog>();
    // Makes the session log refuse the record, which must not turn the compaction itself into a
    // failure.
    session->fail_compactions = c.fail_persist;
    AgentLoopConfig cfg;
    cfg.Session = session;
    cfg.CompactionSettings.keepRecentTokens = 1;
    auto agent = Build(c.scripts, cfg);
    agent->LoadHistoryState(History(), {"e1", "e2", "e3", "e4", "e5", "e6"});
    auto ch = MakeChannel<Event>(kEventChannelCapacity);
    auto st = agent->CompactForced(Context::Background(), ch);
    // compact only sends to the channel and leaves it open, so the test has to close it; otherwise
    // the receive loop below would wait forever after the last event.
    ch->Close();
    std::vector<Event> events;
    while (auto ev = ch->Recv()) events.push_back(*ev);
    EXPECT_EQ(Types(events), c.types) << c.name;
    auto [history, ids] = agent->GetHistoryState();
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_THAT(events.back().StatusMessage, StartsWith(c.end_status)) << c.name;
      // The summary has no id, and the kept messages bring theirs along from places 4 and 5 of the
      // loaded list.
      EXPECT_THAT(ids, ElementsAre("", "e5", "e6")) << c.name;
      EXPECT_TRUE(history[0].SystemInjected);
      EXPECT_EQ(history[0].Role, "user");
      if (c.fail_persist) {
        // The status message comes between start and end, at index 1, because the record is tried
        // before the end event is sent.
        EXPECT_EQ(events[1].StatusMessage, "Failed to persist compaction: database is locked");
        EXPECT_TRUE(session->compactions.empty());
      } else {
        ASSERT_EQ(session->compactions.size(), 1u) << c.name;
        EXPECT_EQ(session->compactions[0].firstKeptEntryId, "e5");
      }
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.error) << c.name;
      // The event carries the inner error, while the returned Status has the "compaction failed: "
      // prefix, so the prefix is cut off before the comparison.
      EXPECT_EQ(events.back().Error->message(), c.error.substr(strlen("compaction failed: ")))
          << c.name;
      // A failed summary must leave all six messages and ids in place and write nothing to the
      // log.
      ASSERT_EQ(history.size(), 6u) << c.name;
      EXPECT_EQ(history[0].Content, "rename foo to bar") << c.name;
      EXPECT_EQ(ids.size(), 6u) << c.name;
      EXPECT_TRUE(session->compactions.empty()) << c.name;
    }
  }
}

// A caller that compacts while the history grows loses nothing: what arrived after the
// snapshot follows the installed summary and kept messages, with its entry id.
TEST_F(CompactionAgentTest, MessagesAppendedDuringTheSummaryAreKept) {
  // Declared before it is built because the script refers to it. The script runs only inside
  // CompactForced, when the assignment is done.
  std::shared_ptr<Agent> agent;
  AgentLoopConfig cfg;
  cfg.CompactionSettings.keepRecentTokens = 1;
  agent = Build({[&](const Context&, Channel<StreamEvent>& out) {
                  // Adds a seventh message while the summary is being made. This works because
                  // compact does not hold the agent's lock during the request; if it did, the call
                  // could not finish.
                  agent->LoadHistoryState({provider::NewUserMessage("typed meanwhile")}, {"e7"});
                  out.Send(Text("## Goal\nx"));
                  out.Send(Done());
                }},
                cfg);
  agent->LoadHistoryState(History(), {"e1", "e2", "e3", "e4", "e5", "e6"});
  ASSERT_TRUE(agent->CompactForced(Context::Background(), nullptr));
  auto [history, ids] = agent->GetHistoryState();
  // The summary, two kept messages and the late one, which comes last although it was never part
  // of the snapshot.
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[0].Content, "## Goal\nx");
  EXPECT_EQ(history[1].Content, "now run the tests");
  EXPECT_EQ(history[3].Content, "typed meanwhile");
  EXPECT_THAT(ids, ElementsAre("", "e5", "e6", "e7"));
  // The context's message list has to be replaced together with the history, or the two would
  // disagree from here on.
  EXPECT_EQ(agent->GetContext()->Messages, history);
}

TEST_F(CompactionAgentTest, AbortDuringTheSummaryLeavesTheHistory) {
  std::promise<void> started;
  auto agent = Build({[&](const Context& ctx, Channel<StreamEvent>& out) {
    // Tells the aborter that the summary request is running, so that the abort hits it in the
    // middle and not before it begins.
    started.set_value();
    // Blocks until the abort arrives through the chain of contexts, from the agent's own down to
    // the nested run. If a link were missing, the test would hang here.
    ctx.Wait();
    StreamEvent err{.Type = StreamEventType::kError};
    // Passes on the context's own error, which lets compact recognise the cancel and not report a
    // fault.
    err.Error = ContextError(ctx);
    err.StopReason = "aborted";
    out.Send(err);
  }});
  agent->LoadHistoryMessages(History());
  // The jthread joins when it goes out of scope, before the promise and the agent it refers to are
  // destroyed.
  std::jthread aborter([&] {
    started.get_future().wait();
    agent->Abort();
  });
  auto ch = MakeChannel<Event>(kEventChannelCapacity);
  auto st = agent->CompactForced(Context::Background(), ch);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsError(st.error(), kCanceled)) << st.error().message();
  ch->Close();
  std::vector<Event> events;
  while (auto ev = ch->Recv()) events.push_back(*ev);
  // A canceled compaction still sends its end event, so a receiver that saw the start is not left
  // waiting.
  ASSERT_EQ(Types(events), (std::vector<int>{25, 26}));
  EXPECT_EQ(events[1].StatusMessage, "Context compaction canceled");
  EXPECT_EQ(events[1].StopReason, "canceled");
  EXPECT_EQ(agent->GetMessages().size(), History().size());
}

TEST_F(CompactionAgentTest, PreviousSummaryAndForcedWithNothingBeforeTheCut) {
  // The latest compaction of the session log is the previous summary, whatever its
  // template; the leading summary message is not summarised again.
  auto session = std::make_shared<MemorySessionLog>();
  // The heading is not "## Goal", so the scan of the history would miss this summary; only the log
  // can supply it.
  session->compactions.push_back({"compaction-1", "## Objective\nplan the trip", "", 10});
  AgentLoopConfig cfg;
  cfg.Session = session;
  cfg.CompactionSettings.template_ = "conversation";
  // Far more than the history holds, so everything counts as recent and the cut lies at the very
  // start.
  cfg.CompactionSettings.keepRecentTokens = 1000000;
  auto agent = Build({Answer({Text("## Objective\nplan the trip, booked")})}, cfg);
  agent->LoadHistoryState({provider::NewSystemInjectedUserMessage("## Objective\nplan the trip"),
                           provider::NewUserMessage("book the train")},
                          {"", "e7"});
  EXPECT_FALSE(agent->CanCompact()) << "nothing lies before the cut";
  ASSERT_TRUE(agent->CompactForced(Context::Background(), nullptr));
  auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 1u);
  // Session context, the one user message and the instructions. The old summary is not among the
  // turns; it appears only inside the instructions.
  ASSERT_EQ(calls[0].Messages.size(), 3u);
  EXPECT_EQ(TextOf(calls[0].Messages[1]), "book the train");
  EXPECT_THAT(calls[0].Messages[2].Content,
              HasSubstr("<existing-summary>\n## Objective\nplan the trip\n</existing-summary>"));
  auto [history, ids] = agent->GetHistoryState();
  ASSERT_EQ(history.size(), 1u) << "nothing is kept";
  EXPECT_EQ(history[0].Content, "## Objective\nplan the trip, booked");
  EXPECT_THAT(ids, ElementsAre(""));
  // The entry put in at the start and the new one. With nothing kept there is no first kept entry,
  // so the new record has an empty id.
  ASSERT_EQ(session->compactions.size(), 2u);
  EXPECT_EQ(session->compactions[1].firstKeptEntryId, "");

  // Without a session log, only a "## Goal" summary is recognised in the history.
  auto plain = Build({Answer({Text("## Goal\nb")})});
  plain->LoadHistoryMessages({provider::NewSystemInjectedUserMessage("## Goal\na"),
                              provider::NewUserMessage("next"), AssistantText("answer"),
                              provider::NewUserMessage("last")});
  ASSERT_TRUE(plain->CompactForced(Context::Background(), nullptr));
  EXPECT_THAT(provider_->calls().at(0).Messages.back().Content,
              HasSubstr("<existing-summary>\n## Goal\na\n</existing-summary>"));
}

// Goes through the trigger rules from the bare ratio to the force flag, mostly without scripts,
// because asking whether to compact sends no request.
TEST_F(CompactionAgentTest, TriggersAndContextUsage) {
  struct Percent {
    int64_t tokens, window;
    bool want;
  };
  // Covers both sides of the inclusive bound and the two kinds of window that have no threshold,
  // zero and negative.
  for (const auto& p : std::vector<Percent>{{800, 1000, true}, {799, 1000, false}, {5, 0, false}, {1, -1, false}}) {
    EXPECT_EQ(ShouldCompactPercent(p.tokens, p.window), p.want) << p.tokens << "/" << p.window;
  }

  // No context window: no automatic compaction and no usage.
  auto no_window = Build({}, {}, 0);
  no_window->LoadHistoryMessages({provider::NewUserMessage(TextOfTokens(2000)), AssistantText("a"),
                                  provider::NewUserMessage("b")});
  EXPECT_FALSE(no_window->ShouldCompact());
  EXPECT_FALSE(no_window->GetContextUsage());

  // Over the threshold, but nothing before the cut: one huge user message.
  auto huge = Build({}, {}, 1000);
  // A single message of twice the window cannot be split, so compacting it would achieve nothing,
  // and the automatic rule has to decline.
  huge->LoadHistoryMessages({provider::NewUserMessage(TextOfTokens(2000))});
  EXPECT_FALSE(huge->ShouldCompact());
  auto usage = huge->GetContextUsage();
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->ContextWindow, 1000);
  // Tokens divided by 1000 and times 100 is tokens divided by 10. The value is not capped: 2000
  // tokens give 200 percent.
  EXPECT_DOUBLE_EQ(*usage->Percent, double(usage->TotalTokens) / 10);
  EXPECT_GE(usage->TotalTokens, 2000) << "no assistant usage: the pure estimate";

  // Compactable and over the threshold, unless compaction is disabled.
  for (bool enabled : {true, false}) {
    AgentLoopConfig cfg;
    cfg.CompactionSettings.keepRecentTokens = 10;
    auto agent = Build({}, cfg, 1000);
    if (!enabled) {
      // Build switches compaction on; rebuild with it off.
      AgentLoopConfig off = agent->LoopConfig();
      off.CompactionSettings.enabled = false;
      agent = Agent::NewWithLoopConfig(registry_, off);
    }
    // The long message alone exceeds the 800 tokens that are the threshold here, and the first two
    // messages give the cut something to summarise.
    agent->LoadHistoryMessages({provider::NewUserMessage("q"), AssistantText("a"),
                                provider::NewUserMessage(TextOfTokens(1000)), AssistantText("ok")});
    EXPECT_EQ(agent->ShouldCompact(), enabled);
    // Holds in both rounds: disabling stops only the automatic trigger, while a compaction asked
    // for by hand stays possible.
    EXPECT_TRUE(agent->CanCompact());
  }

  // A force request is taken once, also when it finds nothing to do.
  auto empty = Build({}, {}, 1000);
  // Set while the history is empty: the next check refuses the request but still clears it, so the
  // message loaded afterwards is judged by size alone.
  empty->SetForceCompact();
  EXPECT_FALSE(empty->ShouldCompact());
  empty->LoadHistoryMessages({provider::NewUserMessage("a")});
  EXPECT_FALSE(empty->ShouldCompact()) << "the automatic rule again";
  empty->SetForceCompact();
  // The same single small message is now enough, because a forced check ignores the threshold. The
  // second call finds the flag cleared.
  EXPECT_TRUE(empty->ShouldCompact());
  EXPECT_FALSE(empty->ShouldCompact());

  // Without a model there is nothing to compact with.
  AgentLoopConfig no_model_cfg;
  // Set up without Build, which would fill in a default model.
  no_model_cfg.Model = nullptr;
  auto no_model = Agent::NewWithLoopConfig(registry_, no_model_cfg);
  no_model->LoadHistoryMessages(History());
  auto st = no_model->CompactForced(Context::Background(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no model set for compaction");
}

}  // namespace
}  // namespace quarn::agent
