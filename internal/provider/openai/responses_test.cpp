/*
 * Checks the Responses API from both sides: how a chat turn is encoded as a request body, and how
 * the server's event stream is turned back into stream events and an archive. The first tests call
 * the request builder directly and compare the resulting JSON. The others send a chat through the
 * provider to a loopback server that plays prepared frames, collect the events, and compare their
 * kinds as a string of digits before looking at single fields. Archives arrive through a callback
 * that the fixture puts into the params, on the stream's own thread, so they are read after the
 * events have been collected.
 */
#include "internal/provider/openai/responses.hpp"

#include <gtest/gtest.h>

#include "internal/provider/openai/provider.hpp"
#include "internal/provider/openai/test_helpers.hpp"
#include "internal/util/json.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::openai {
namespace {

using namespace std::chrono_literals;
using testsupport::CollectAll;
using testsupport::HttpTestServer;
using testsupport::SseFrame;
using testsupport::TypeDigits;

// ---------------------------------------------------------------------------------------
// Request building

Message Msg(std::string role, std::string text) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

// The data is expected to be base64 already; the request test finds "AAAA" unchanged in the data
// URL.
ContentBlock ImageBlock(std::string data) {
  ContentBlock b;
  b.Type = "image";
  b.Image = ImageContent{};
  b.Image->MimeType = "image/png";
  b.Image->Data = std::move(data);
  return b;
}

// Encodes and parses again, so the tests see what would go over the wire rather than the request
// struct. An encoding error is reported here and gives a null value, on which the member
// comparisons of the caller then fail.
ordered_json BodyOf(const responsesRequest& request) {
  auto body = encodeResponsesRequest(request);
  EXPECT_TRUE(body) << (body ? "" : body.error().message());
  return body ? *ParseJSON(*body) : ordered_json();
}

// Five messages become eight input items: the assistant turn splits into a message and two calls,
// and the first tool result gives up its image to a separate user message.
TEST(BuildResponsesRequest, ConversationBecomesInputItems) {
  Adapter adapter;
  ChatParams params;
  params.SystemPrompt = "be brief";
  // The text is empty, yet the turn still produces a message item with an empty content list ahead
  // of its calls.
  Message assistant = Msg("assistant", "");
  ContentBlock call;
  call.Type = "toolCall";
  call.ToolCall = ToolCallBlock{.ID = "call_1", .Name = "read", .Arguments = R"({"path":"a"})"};
  ContentBlock custom = call;
  // A custom call carries free text in Input instead of JSON in Arguments, and is encoded as
  // custom_tool_call with an input member.
  custom.ToolCall = ToolCallBlock{.ID = "call_2", .Name = "patch", .Kind = "custom", .Input = "*** x", .Arguments = {}};
  assistant.Contents = {call, custom};
  Message result = Msg("toolResult", "file body");
  result.ToolCallID = "call_1";
  // A function output holds just the text here. The image follows as a user message, and it is
  // placed after both tool outputs rather than between them, so the outputs stay together behind
  // their calls.
  result.Contents = {ContentBlock{.Type = "text", .Text = "file body"}, ImageBlock("AAAA")};
  Message custom_result = Msg("toolResult", "patched");
  custom_result.ToolCallID = "call_2";
  // The kind on the result selects custom_tool_call_output; it has to match the kind of the call
  // it answers.
  custom_result.ToolKind = "custom";
  params.Messages = {Msg("user", "read a"), assistant, result, custom_result, Msg("user", "thanks")};

  // The two flags are stream and background, in that order; the null pointer means that no model
  // description is given.
  auto request = buildResponsesRequest(adapter, "m1", nullptr, true, false, params);
  ASSERT_TRUE(request) << request.error().message();
  ordered_json body = BodyOf(*request);
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["instructions"], "be brief");
  EXPECT_EQ(body["stream"], true);
  const ordered_json expected = ParseJSON(R"([
    {"type":"message","role":"user","content":[{"type":"input_text","text":"read a"}]},
    {"type":"message","role":"assistant","content":[]},
    {"type":"function_call","call_id":"call_1","name":"read","arguments":"{\"path\":\"a\"}"},
    {"type":"custom_tool_call","call_id":"call_2","name":"patch","input":"*** x"},
    {"type":"function_call_output","call_id":"call_1","output":"file body"},
    {"type":"custom_tool_call_output","call_id":"call_2","output":"patched"},
    {"type":"message","role":"user","content":[{"type":"input_image","image_url":"data:image/png;base64,AAAA"}]},
    {"type":"message","role":"user","content":[{"type":"input_text","text":"thanks"}]}
  ])").value();
  EXPECT_EQ(body["input"], expected) << body["input"].dump(1);
}

// One params object is changed step by step through this test, so each block builds on the options
// that the earlier ones left behind.
TEST(BuildResponsesRequest, StateFieldsAndHostedTools) {
  config::ResponsesConfig cfg;
  cfg.stateMode = "conversation";
  cfg.conversation = "conv_1";
  cfg.store = true;
  // Configured without a type; the builder adds "web_search" itself, as the comparison of the
  // second tool shows.
  cfg.hostedTools.webSearch = ordered_json{{"search_context_size", "low"}};
  Adapter adapter;
  adapter.responses = std::make_shared<const responsesConfig>(prepareResponsesConfig(cfg));

  ChatParams params;
  params.Messages = {Msg("user", "hi")};
  params.Tools = {ToolDefinition{.Name = "read", .Description = "reads",
                                 .Parameters = R"({"type":"object"})"}};
  auto conv = buildResponsesRequest(adapter, "m1", nullptr, true, false, params);
  ASSERT_TRUE(conv);
  ordered_json body = BodyOf(*conv);
  EXPECT_EQ(body["conversation"], "conv_1");
  EXPECT_EQ(body["store"], true);
  // The caller's function tools come first and the hosted tools follow.
  ASSERT_EQ(body["tools"].size(), 2u);
  EXPECT_EQ(body["tools"][0]["type"], "function");
  EXPECT_EQ(body["tools"][1], (ordered_json{{"search_context_size", "low"}, {"type", "web_search"}}));

  // A previous response id wins over the conversation; replay items replace the input.
  params.ResponseOptions.emplace();
  // Surrounding spaces are trimmed: "  resp_7 " is sent as "resp_7".
  params.ResponseOptions->PreviousResponseID = "  resp_7 ";
  params.ResponseOptions->ReplayItems = {R"({"type":"message","role":"user","content":[]})"};
  auto chained = buildResponsesRequest(adapter, "m1", nullptr, false, true, params);
  ASSERT_TRUE(chained);
  body = BodyOf(*chained);
  EXPECT_EQ(body["previous_response_id"], "resp_7");
  EXPECT_FALSE(body.contains("conversation"));
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["background"], true);
  // The "hi" message is still in the params but does not appear, because the stored item takes the
  // place of the whole converted input.
  EXPECT_EQ(body["input"], ParseJSON(R"([{"type":"message","role":"user","content":[]}])").value());

  // The server-side conversation can be suppressed for one request.
  params.ResponseOptions->PreviousResponseID.clear();
  // The previous response id had to be cleared first, since it alone already removes the
  // conversation and would hide whether this switch works.
  params.ResponseOptions->SuppressConversation = true;
  body = BodyOf(*buildResponsesRequest(adapter, "m1", nullptr, true, false, params));
  EXPECT_FALSE(body.contains("conversation"));

  // Stored items are checked before anything is sent.
  const std::string at_limit = "\"" + std::string(131070, 'x') + "\"";
  struct Case {
    std::vector<std::string> items;
    std::string error;
  };
  // at_limit is 131070 letters plus two quotes, exactly 131072 bytes, and passes. One space more
  // makes 131073 bytes of still valid JSON, so it is the size check that rejects it. The index in
  // the messages counts from zero, and a plain JSON string is accepted as an item just like an
  // object.
  for (const Case& c : std::vector<Case>{
           {{at_limit}, ""},
           {{"{}", at_limit + " "}, "Responses replay item 1 exceeds 131072 bytes"},
           {{"{}", "not json"}, "Responses replay item 1 is not valid JSON"},
           {{""}, "Responses replay item 0 is not valid JSON"},
       }) {
    params.ResponseOptions->ReplayItems = c.items;
    auto built = buildResponsesRequest(adapter, "m1", nullptr, true, false, params);
    EXPECT_EQ(built ? "" : built.error().message(), c.error);
  }
}

TEST(BuildResponsesRequest, ReasoningSamplingAndPromptCache) {
  struct Case {
    std::string name;
    std::string level;
    bool reasoning_model;
    // Three-valued on purpose: unset is not the same as false, and with it unset the temperature
    // is left out.
    std::optional<bool> disable_sampling;
    std::string expect_reasoning;  // the "reasoning" member as JSON, "" when absent
    bool expect_temperature;
    std::string diagnostic;
  };
  // The temperature is 0.3 in every row, so its absence is the builder's decision: it is dropped
  // when a reasoning member is sent, and also when sampling is not explicitly enabled. A level
  // that cannot be sent as given is reported as "reasoning_incompatible", whether it is lowered,
  // as "xhigh" to "high", or loses its effort, as "turbo" does. A plain model ignores the level
  // without a diagnostic.
  const Case cases[] = {
      {"xhigh is sent as high", "xhigh", true, false, R"({"effort":"high","summary":"auto"})", false,
       "reasoning_incompatible"},
      {"off sends no reasoning", "off", true, false, "", true, ""},
      {"no reasoning for a plain model", "high", false, false, "", true, ""},
      {"sampling needs an explicit false", "off", false, std::nullopt, "", false, "model_compat"},
      {"an unknown level sends no effort", "turbo", true, false, R"({"summary":"auto"})", false,
       "reasoning_incompatible"},
  };
  for (const Case& c : cases) {
    Adapter adapter;
    adapter.baseURL = "https://api.example.com/v1";
    Model model;
    model.ID = "m1";
    model.Reasoning = c.reasoning_model;
    model.Compat = ModelCompat{};
    model.Compat->DisableSamplingParams = c.disable_sampling;
    ChatParams params;
    params.ThinkingLevel = c.level;
    params.Temperature = 0.3;
    params.Messages = {Msg("user", "hi")};
    auto request = buildResponsesRequest(adapter, "m1", &model, true, false, params);
    ASSERT_TRUE(request) << c.name;
    ordered_json body = BodyOf(*request);
    EXPECT_EQ(body.contains("reasoning") ? body["reasoning"].dump() : "", c.expect_reasoning) << c.name;
    EXPECT_EQ(body.contains("temperature"), c.expect_temperature) << c.name;
    // Takes both the params and the built request, so it can report what was asked for but not
    // sent.
    auto diagnostics = responsesRequestDiagnostics(params, *request);
    EXPECT_EQ(diagnostics.empty() ? "" : diagnostics[0].reason, c.diagnostic) << c.name;
    // The key joins a fixed prefix, the base URL without its scheme, and the model id, so it does
    // not depend on the thinking level and is the same for all rows.
    EXPECT_EQ(body["prompt_cache_key"], "loomcrafts:api.example.com/v1:m1") << c.name;
  }

  config::ResponsesConfig cfg;
  cfg.promptCacheEnabled = false;
  // Set although the cache is off, to show that the retention is dropped along with the key.
  cfg.promptCacheRetention = "24h";
  Adapter off;
  off.responses = std::make_shared<const responsesConfig>(prepareResponsesConfig(cfg));
  ChatParams params;
  params.Messages = {Msg("user", "hi")};
  ordered_json body = BodyOf(*buildResponsesRequest(off, "m1", nullptr, true, false, params));
  EXPECT_FALSE(body.contains("prompt_cache_key"));
  EXPECT_FALSE(body.contains("prompt_cache_retention"));
}

// ---------------------------------------------------------------------------------------
// Streams over loopback HTTP

std::string Ev(std::string_view type, std::string_view rest = "") {
  // The type goes both into the JSON and into the frame's event name. The rest is a list of
  // members without braces: an empty one gives an object with nothing but its type, and otherwise
  // the comma is added here.
  std::string json = R"({"type":")" + std::string(type) + "\"";
  if (!rest.empty()) json += "," + std::string(rest);
  return SseFrame(json + "}", type);
}

const std::string kCreated = Ev("response.created", R"("response":{"id":"resp_1","status":"in_progress"})");
std::string Completed(std::string_view output = "[]") {
  // The output is pasted in as raw JSON and defaults to an empty list. The usage adds up, 11 input
  // and 4 output tokens making 15, with 3 of the input tokens cached.
  return Ev("response.completed",
            R"("response":{"id":"resp_1","status":"completed","output":)" + std::string(output) +
                R"(,"usage":{"input_tokens":11,"output_tokens":4,"total_tokens":15,)"
                R"("input_tokens_details":{"cached_tokens":3}}})");
}

class ResponsesStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = std::make_shared<Model>();
    m->ID = "m1";
    provider_ = NewProviderWithModels("sk-test", server_.url("/v1"), {m});
    provider_->SetUseResponsesAPI(true);
  }
  void Retries(int64_t max) {
    // Replaces the provider's retry settings; the maximum counts repeats, not attempts.
    provider_->SetRetryConfig(std::make_shared<RetryConfig>(RetryConfig{true, max, 1}));
  }
  ChatParams Params() {
    ChatParams p;
    p.ModelID = "m1";
    p.Messages = {Msg("user", "hi")};
    p.ResponseOptions.emplace();
    // The callback captures the fixture, so the stream must not outlive the test; the archive is
    // copied because it arrives by reference.
    p.ResponseOptions->ResponseArchive = [this](const ResponseArchive& a) {
      archives_.push_back(a);
    };
    return p;
  }
  std::vector<StreamEvent> Run(ChatParams p) {
    return CollectAll(provider_->Chat(Context::Background(), p));
  }
  void Serve(std::vector<std::string> frames) {
    // Queues the body of one whole response. A request takes the next one in the queue, so a test
    // with a retry calls this once per attempt.
    server_.Enqueue("POST", "/v1/responses", testsupport::SseChunks(std::move(frames)));
  }

  HttpTestServer server_;
  std::shared_ptr<Provider> provider_;
  std::vector<ResponseArchive> archives_;  // written on the stream thread, read after it closed
};

TEST_F(ResponsesStreamTest, TextAndFunctionCallThenCompleted) {
  // Sent twice, in the item's done event and again in the final output list, yet it has to yield
  // one tool call event and one archived item.
  const std::string call_item =
      R"({"id":"fc_1","type":"function_call","status":"completed","call_id":"call_9","name":"read","arguments":"{\"path\":\"a.txt\"}"})";
  // The argument deltas are fragments that are not valid JSON on their own; joined, they give
  // {"path":"a.txt"}. The message item gets no done event of its own, so its finished form comes
  // from the output list of the last frame.
  Serve({kCreated,
         Ev("response.output_item.added",
            R"("output_index":0,"item":{"id":"msg_1","type":"message","status":"in_progress"})"),
         Ev("response.output_text.delta", R"("item_id":"msg_1","output_index":0,"delta":"Hel")"),
         Ev("response.output_text.delta", R"("item_id":"msg_1","output_index":0,"delta":"lo")"),
         Ev("response.output_text.done", R"("item_id":"msg_1","output_index":0,"text":"Hello")"),
         Ev("response.output_item.added",
            R"("output_index":1,"item":{"id":"fc_1","type":"function_call","call_id":"call_9","name":"read","arguments":""})"),
         Ev("response.function_call_arguments.delta",
            R"("item_id":"fc_1","output_index":1,"delta":"{\"path\":")"),
         Ev("response.function_call_arguments.delta",
            R"("item_id":"fc_1","output_index":1,"delta":"\"a.txt\"}")"),
         Ev("response.output_item.done", R"("output_index":1,"item":)" + call_item),
         Completed(
             R"([{"id":"msg_1","type":"message","status":"completed","content":[{"type":"output_text","text":"Hello"}]},)" +
             call_item + "]")});
  auto events = Run(Params());
  // start, two deltas (the done event repeats them), the call, usage, done
  ASSERT_EQ(TypeDigits(events), "011456");
  EXPECT_EQ(events[1].TextDelta, "Hel");
  EXPECT_EQ(events[1].ItemID, "msg_1");
  // The tool call is known by its call_id, which the later tool result must quote, and not by the
  // item id "fc_1".
  EXPECT_EQ(events[3].ToolCall->ID, "call_9");
  EXPECT_EQ(events[3].ToolCall->Name, "read");
  EXPECT_EQ(events[3].ToolCall->Arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(events[4].Usage->Input, 11);
  EXPECT_EQ(events[4].Usage->CacheRead, 3);
  // The reason is "stop" even though the turn contains a tool call, so a consumer has to look for
  // call events to know that tools are wanted.
  EXPECT_EQ(events[5].StopReason, "stop");
  EXPECT_EQ(events[5].Metadata.at("responseId"), "resp_1");

  auto req = server_.requests().at(0);
  EXPECT_EQ(req.path, "/v1/responses");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  ordered_json body = *ParseJSON(req.body);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["input"][0]["content"][0]["text"], "hi");

  ASSERT_EQ(archives_.size(), 1u);
  const ResponseArchive& a = archives_[0];
  EXPECT_EQ(a.ResponseID, "resp_1");
  EXPECT_EQ(a.Status, "completed");
  // No state mode is configured for this provider, which makes "replay" the default.
  EXPECT_EQ(a.StateMode, "replay");
  ASSERT_EQ(a.Items.size(), 2u);
  EXPECT_EQ(a.Items[1].Type, "function_call");
  EXPECT_EQ(a.Items[1].OutputIndex, 1);
  // Canonical: members sorted, compact.
  EXPECT_EQ(a.Items[1].Canonical,
            R"({"arguments":"{\"path\":\"a.txt\"}","call_id":"call_9","id":"fc_1","name":"read","status":"completed","type":"function_call"})");
  EXPECT_EQ(a.Usage->TotalTokens, 15);
}

TEST_F(ResponsesStreamTest, HostedWebSearchItemAndCitation) {
  // The citation range 4 to 8 covers "docs" in "See docs.", with the end exclusive.
  const std::string message =
      R"({"id":"msg_2","type":"message","status":"completed","content":[{"type":"output_text","text":"See docs.","annotations":[{"type":"url_citation","url":"https://docs.example.com/a","title":"Docs","start_index":4,"end_index":8}]}]})";
  // The final frame has an empty output list here, so the archived items can come from nothing but
  // the item events before it.
  Serve({kCreated,
         Ev("response.output_item.added",
            R"("output_index":0,"item":{"id":"ws_1","type":"web_search_call","status":"in_progress"})"),
         Ev("response.output_item.done",
            R"("output_index":0,"item":{"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"docs"}})"),
         Ev("response.output_item.added", R"("output_index":1,"item":{"id":"msg_2","type":"message"})"),
         Ev("response.output_text.delta", R"("item_id":"msg_2","output_index":1,"delta":"See docs.")"),
         Ev("response.output_item.done", R"("output_index":1,"item":)" + message),
         Completed()});
  auto events = Run(Params());
  // The search item gives two hosted events, one when added and one when done, while the message
  // item shows up through its text alone.
  ASSERT_EQ(TypeDigits(events), "088156");
  ASSERT_TRUE(events[1].HostedItem);
  EXPECT_EQ(events[1].ProviderEventType, "response.output_item.added");
  EXPECT_EQ(events[1].HostedItem->Type, "web_search_call");
  EXPECT_EQ(events[1].HostedItem->Status, "in_progress");
  EXPECT_EQ(events[2].HostedItem->Status, "completed");
  const StreamEvent& done = events.back();
  // The citation does not get an event of its own; it is delivered with the last one, linked to
  // its message by the item id in the metadata.
  ASSERT_EQ(done.Attachments.size(), 1u);
  EXPECT_EQ(done.Attachments[0].Kind, "citation");
  EXPECT_EQ(done.Attachments[0].URL, "https://docs.example.com/a");
  EXPECT_EQ(done.Attachments[0].Name, "Docs");
  EXPECT_EQ(done.Attachments[0].Metadata.at("annotationType"), "url_citation");
  EXPECT_EQ(done.Attachments[0].Metadata.at("responseItemId"), "msg_2");
  ASSERT_EQ(archives_.size(), 1u);
  EXPECT_EQ(archives_[0].Items[0].Type, "web_search_call");
}

TEST_F(ResponsesStreamTest, CutBeforeCompletedIsAStreamErrorWithoutToolCalls) {
  // The body ends in the middle of the arguments and without a terminal event. A call built from
  // this fragment would run a different command than the model meant, so no tool call may come out
  // of it.
  Serve({kCreated,
         Ev("response.output_item.added",
            R"("output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"c1","name":"bash","arguments":""})"),
         Ev("response.function_call_arguments.delta",
            R"("item_id":"fc_1","output_index":0,"delta":"{\"command\":\"rm -rf bu")")});
  auto events = Run(Params());
  EXPECT_EQ(TypeDigits(events), "07");  // no tool call, no usage, no done
  EXPECT_EQ(LastError(events),
            "stream read error: responses stream ended before a terminal event: unexpected EOF");
  EXPECT_EQ(events.back().StopReason, "error");
  // What was read is still archived.
  ASSERT_EQ(archives_.size(), 1u);
  // The id was learned from the created event, the one frame here that carries it.
  EXPECT_EQ(archives_[0].ResponseID, "resp_1");
}

TEST_F(ResponsesStreamTest, FailuresAndRetries) {
  // A failure before any output is retried; the second attempt starts afresh.
  Retries(2);
  // Nothing but the start has reached the consumer when this fails, which is what makes a second
  // attempt possible.
  Serve({kCreated, Ev("response.failed", R"("response":{"id":"resp_1","status":"failed"})")});
  Serve({Ev("response.output_text.delta", R"("item_id":"m","delta":"ok")"), Completed()});
  auto retried = Run(Params());
  // The 9 is the retry notice between the two starts; the usage and the end come from the second
  // response.
  EXPECT_EQ(TypeDigits(retried), "090156");
  EXPECT_EQ(server_.request_count(), 2u);

  // After text it ends the stream with the event's own message.
  Serve({Ev("response.output_text.delta", R"("item_id":"m","delta":"par")"),
         Ev("error", R"("error":{"message":"overloaded","code":"server_error"})")});
  // Two retries are still allowed, but "par" has already been delivered and a new attempt would
  // repeat text, so the error ends the stream.
  auto after_text = Run(Params());
  EXPECT_EQ(TypeDigits(after_text), "017");
  EXPECT_EQ(LastError(after_text), "stream read error: responses error: overloaded");

  // An incomplete response gives "length"; a status-less one "incomplete".
  Serve({Ev("response.output_text.delta", R"("item_id":"m","delta":"long")"),
         Ev("response.incomplete",
            R"("response":{"id":"resp_3","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})")});
  auto cut = Run(Params());
  // There is no usage digit because the incomplete frame carries no usage.
  EXPECT_EQ(TypeDigits(cut), "016");
  EXPECT_EQ(cut.back().StopReason, "length");
  EXPECT_EQ(cut.back().Metadata.at("incompleteReason"), "max_output_tokens");

  // This last event has no response object at all, so there is neither a status nor a reason to
  // translate.
  Serve({Ev("response.output_text.delta", R"("item_id":"m","delta":"x")"), Ev("response.incomplete")});
  EXPECT_EQ(Run(Params()).back().StopReason, "incomplete");
}

TEST_F(ResponsesStreamTest, RejectedPreviousResponseIsClassifiedForFallback) {
  const std::string rejected =
      R"({"error":{"message":"Previous response with id 'resp_old' not found.","type":"invalid_request_error","param":"previous_response_id","code":"previous_response_not_found"}})";
  server_.Enqueue("POST", "/v1/responses", testsupport::Json(400, rejected));
  ChatParams p = Params();
  p.ResponseOptions->PreviousResponseID = "resp_old";
  auto events = Run(p);
  // The error stands alone without a start, since a rejected request never opens a stream.
  ASSERT_EQ(TypeDigits(events), "7");
  EXPECT_EQ(LastError(events), "API error 400: " + rejected);
  EXPECT_EQ(ParseJSON(server_.requests().at(0).body).value()["previous_response_id"], "resp_old");
  // The whole response body is kept in the error message, and the class is worked out from the
  // error afterwards.
  EXPECT_EQ(provider_->ResponseStateFailureClass(events.back().Error), "expired");
  EXPECT_TRUE(provider_->ResponseStateFallbackError(events.back().Error));
  EXPECT_TRUE(archives_.empty());  // no body was read

  struct Case {
    std::string error;
    std::string cls;
  };
  // These errors are built from text alone, so the status code has to be read out of the message.
  // A 403 or a 410 allows falling back to a request without the stored state; a 500 does not,
  // because it says nothing about that state.
  for (const Case& c : std::vector<Case>{
           {"API error 403: forbidden", "permission"},
           {"API error 410: gone", "expired"},
           {"API error 500: internal error", "request_failed"},
       }) {
    EXPECT_EQ(provider_->ResponseStateFailureClass(Error(c.error)), c.cls) << c.error;
    EXPECT_EQ(provider_->ResponseStateFallbackError(Error(c.error)), c.cls != "request_failed");
  }
}

TEST_F(ResponsesStreamTest, ComputerUseItemStopsTheStream) {
  // A valid terminal frame follows the unsupported item on purpose: the stream must end at the
  // item and not go on to report usage and a normal finish.
  Serve({kCreated,
         Ev("response.output_item.added",
            R"("output_index":0,"item":{"id":"cu_1","type":"computer_call","status":"in_progress"})"),
         Completed()});
  auto events = Run(Params());
  EXPECT_EQ(TypeDigits(events), "07");
  // Unlike the failures above, this message has no "stream read error" prefix.
  EXPECT_EQ(LastError(events),
            "Responses computer use is not supported by this version: item type \"computer_call\"");
  EXPECT_EQ(events.back().StopReason, "error");
}

}  // namespace
}  // namespace quarn::provider::openai
