/*
 * Drives the provider against a local HTTP server that plays scripted answers, and checks both the
 * events a caller receives and the requests the server saw. The fixture builds a provider with one
 * model, m1; Run starts a chat and collects its events, which TypeDigits condenses to one digit
 * each. In the strings below 0 opens an attempt's stream, 1 is text, 2 thinking, 4 a tool call, 5
 * usage, 6 done, 7 an error and 9 a retry notice. The tests at the end need no server: they cover
 * construction, failure classes and the Responses settings.
 */
#include "internal/provider/openai/provider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/provider/openai/test_helpers.hpp"
#include "internal/provider/retry.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::openai {
namespace {

using namespace std::chrono_literals;
using testsupport::CollectAll;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;
using testsupport::TypeDigits;

// One server-sent event: the blank line made by the second newline is what ends it.
std::string Chunk(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
// The text is pasted into the JSON unescaped, so it must not contain quotes, backslashes or line
// breaks.
std::string TextChunk(std::string_view text) {
  return Chunk(
      R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m1","choices":[{"index":0,"delta":{"content":")" +
      std::string(text) + R"("},"finish_reason":null}]})");
}
const std::string kStop = Chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
// Usage arrives in a chunk of its own with no choices; the total is 12 + 3 = 15.
const std::string kUsage =
    Chunk(R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})");
const std::string kDone = "data: [DONE]\n\n";

class ChatCompletionsTest : public ::testing::Test {
 protected:
  // The base URL ends in "/" on purpose: the tests register "/v1/chat/completions", which is
  // reached only if the provider strips that slash.
  void SetUp() override {
    auto m = std::make_shared<Model>();
    m->ID = "m1";
    m->Reasoning = false;
    provider_ = NewProviderWithModels("sk-test", server_.url("/v1/"), {m});
  }
  // The fixture starts without retry settings, so a test that expects retries must call this
  // first. base_ms is the first wait; the second is twice as long.
  void Retries(int64_t max, int64_t base_ms) {
    provider_->SetRetryConfig(std::make_shared<RetryConfig>(RetryConfig{true, max, base_ms}));
  }
  ChatParams Params() {
    ChatParams p;
    p.ModelID = "m1";
    p.Messages = {NewUserMessageForTest("hi")};
    return p;
  }
  static Message NewUserMessageForTest(std::string text) {
    Message m;
    m.Role = "user";
    m.Content = std::move(text);
    return m;
  }
  // Blocks until the stream is over, so it suits only answers that end by themselves or through a
  // timeout. Tests that interfere midway call Chat directly.
  std::vector<StreamEvent> Run(ChatParams p) {
    return CollectAll(provider_->Chat(Context::Background(), p));
  }

  // Members are destroyed in reverse order, so the provider goes first and ends its streams while
  // the server still exists.
  HttpTestServer server_;
  std::shared_ptr<Provider> provider_;
};

// The finish chunk is sent before the usage chunk, yet done comes last: "01156" is the opening,
// two text pieces, usage, done.
TEST_F(ChatCompletionsTest, TextDeltasUsageAndDoneOverTheWire) {
  server_.On(
      "POST", "/v1/chat/completions",
      testsupport::SseChunks({TextChunk("Hel"), TextChunk("lo"), kStop, kUsage, kDone}, 5ms));
  // The lower-case "user-agent" must replace the default header, since header names ignore case.
  provider_->SetHeaders({{"X-Extra", "1"}, {"user-agent", "custom/9"}});
  auto events = Run(Params());
  EXPECT_EQ(TypeDigits(events), "01156");
  EXPECT_EQ(events[1].TextDelta, "Hel");
  EXPECT_EQ(events[2].TextDelta, "lo");
  EXPECT_EQ(events[3].Usage->TotalTokens, 15);
  EXPECT_EQ(events[4].StopReason, "stop");

  auto req = server_.requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "custom/9");
  EXPECT_EQ(req.Header("X-Extra"), "1");
  // Compared as a whole string, so key order counts, and so does the absence of optional fields
  // the chat did not set, such as max_tokens.
  EXPECT_EQ(req.body, R"({"model":"m1","messages":[{"role":"user","content":"hi"}],"stream":true,)"
                      R"("stream_options":{"include_usage":true}})");
}

// Only the first fragment of each call carries its id and name; later ones are matched by index.
// Index 0 joins an empty string, {"path": and "a.go"} while index 1 joins {"pat and ":"x"}. Both
// calls are delivered whole, in index order, ahead of usage.
TEST_F(ChatCompletionsTest, ToolCallsSplitAndInterleavedByIndex) {
  server_.On(
      "POST", "/v1/chat/completions",
      testsupport::SseChunks(
          {Chunk(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read","arguments":""}}]}}]})"),
           Chunk(
               R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"grep","arguments":"{\"pat"}}]}}]})"),
           Chunk(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})"),
           Chunk(
               R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"\":\"x\"}"}}]}}]})"),
           Chunk(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a.go\"}"}}]},"finish_reason":"tool_calls"}]})"),
           kUsage, kDone}));
  auto events = Run(Params());
  ASSERT_EQ(TypeDigits(events), "04456");
  EXPECT_EQ(events[1].ToolCall->ID, "call_a");
  EXPECT_EQ(events[1].ToolCall->Name, "read");
  EXPECT_EQ(events[1].ToolCall->Arguments, R"({"path":"a.go"})");
  EXPECT_EQ(events[2].ToolCall->ID, "call_b");
  EXPECT_EQ(events[2].ToolCall->Arguments, R"({"pat":"x"})");
  EXPECT_EQ(events[4].StopReason, "tool_calls");
}

// The first answer has status 200 and fails inside the stream, so the opening event is already
// out: "09016" is opening, retry notice, second opening, text, done.
TEST_F(ChatCompletionsTest, StreamErrorObjectIsRetriedOnlyBeforeOutput) {
  Retries(2, 1);
  server_.Enqueue(
      "POST", "/v1/chat/completions",
      testsupport::SseChunks({Chunk(R"({"error":{"message":"busy","type":"server_error"}})")}));
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::SseChunks({TextChunk("ok"), kStop, kDone}));
  auto retried = Run(Params());
  EXPECT_EQ(TypeDigits(retried), "09016");
  EXPECT_EQ(retried[1].RetryDetail, "error: server_error: busy");
  EXPECT_EQ(server_.request_count(), 2u);

  // Retries are still configured here, but text has already reached the caller and a new attempt
  // would repeat it, so the error is final.
  server_.Enqueue(
      "POST", "/v1/chat/completions",
      testsupport::SseChunks(
          {TextChunk("partial"), Chunk(R"({"error":{"message":"boom","type":"server_error"}})")}));
  auto after_output = Run(Params());
  EXPECT_EQ(TypeDigits(after_output), "017");
  EXPECT_EQ(LastError(after_output), "stream read error: server_error: boom");
  EXPECT_EQ(after_output.back().StopReason, "error");
}

// No retry settings are made, which shows that the resend with the other field does not depend on
// them.
TEST_F(ChatCompletionsTest, MaxTokensRefusalIsSentAgainOnceWithTheOtherField) {
  const std::string refusal =
      R"({"error":{"message":"Unsupported parameter: 'max_tokens' is not supported with this model. Use 'max_completion_tokens' instead."}})";
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Json(400, refusal));
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::SseChunks({TextChunk("fine"), kStop, kDone}));
  ChatParams p = Params();
  p.MaxTokens = 4096;
  auto events = Run(p);
  EXPECT_EQ(TypeDigits(events), "016");  // no retry notice
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].body.find(R"("max_tokens":4096)"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("max_completion_tokens":4096)"), std::string::npos);
  // The old key must be gone from the second body, not merely joined by the new one.
  EXPECT_EQ(reqs[1].body.find("\"max_tokens\""), std::string::npos);

  // A second refusal is an ordinary error status.
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Json(400, refusal));
  // Each chat sends at most two requests, so the second chat uses up both refusals and the total
  // becomes 2 + 2 = 4.
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Json(400, refusal));
  auto twice = Run(p);
  EXPECT_EQ(TypeDigits(twice), "7");
  EXPECT_EQ(LastError(twice), "API error 400: " + refusal);
  EXPECT_EQ(server_.request_count(), 4u);
}

// An error status precedes any stream, so no opening event comes before the two notices: "99016",
// unlike the "09016" of a failure inside a stream.
TEST_F(ChatCompletionsTest, RateLimitThenSuccessWaitsTheRetryDelays) {
  Retries(5, 20);
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::Json(429, R"({"error":{"message":"slow down"}})"));
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Json(503, "unavailable"));
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::SseChunks({TextChunk("ok"), kStop, kDone}));
  auto started = std::chrono::steady_clock::now();
  auto events = Run(Params());
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(TypeDigits(events), "99016");
  EXPECT_EQ(events[0].RetryAttempt, 1);
  EXPECT_EQ(events[0].RetryMax, 5);
  EXPECT_EQ(events[0].RetryMaxAttempts, 5);
  EXPECT_EQ(events[0].RetryAfterMS, 20);
  EXPECT_EQ(events[0].RetryDetail, "slow down");
  // A retry notice carries its readable text in Error although the chat goes on; the type, not the
  // presence of Error, tells whether a chat failed.
  EXPECT_EQ(events[0].Error->message(), "Retrying (1/5): slow down \u2014 waiting 20ms...");
  EXPECT_EQ(events[1].RetryAttempt, 2);
  // The wait doubles from 20 to 40 ms, which gives the lower bound of 60 ms checked below.
  EXPECT_EQ(events[1].RetryAfterMS, 40);
  // The 503 body is not JSON, so the detail is a general phrase with the status instead of a
  // message from the service.
  EXPECT_EQ(events[1].RetryDetail, "service unavailable (HTTP 503)");
  EXPECT_GE(elapsed, 60ms);  // both waits happened
  EXPECT_EQ(server_.request_count(), 3u);
}

// An error status ends the chat with an empty StopReason, whereas a failure while reading the
// stream reports "error".
TEST_F(ChatCompletionsTest, WithoutRetrySettingsAnErrorStatusEndsAtOnce) {
  server_.On("POST", "/v1/chat/completions", testsupport::Json(429, R"({"error":"rate"})"));
  auto events = Run(Params());
  EXPECT_EQ(TypeDigits(events), "7");
  EXPECT_EQ(LastError(events), R"(API error 429: {"error":"rate"})");
  EXPECT_EQ(events.back().StopReason, "");

  // Success for a stream does not extend to other 2xx codes: 201 is reported as an error with its
  // body.
  server_.On("POST", "/v1/chat/completions", testsupport::Json(201, R"({"created":true})"));
  EXPECT_EQ(LastError(Run(Params())), R"(API error 201: {"created":true})");

  Retries(3, 1);  // a content rejection is never retried
  server_.On("POST", "/v1/chat/completions",
             testsupport::Json(400, R"({"error":{"code":"content_filter"}})"));
  // Earlier chats in this test were counted too, so only the difference shows that one request was
  // sent.
  size_t before = server_.request_count();
  EXPECT_EQ(TypeDigits(Run(Params())), "7");
  EXPECT_EQ(server_.request_count(), before + 1);
}

// The handler stalls after one chunk, so nothing but the cancel can end the stream within the
// test.
TEST_F(ChatCompletionsTest, CancellingTheContextMidStreamEndsItAborted) {
  server_.On("POST", "/v1/chat/completions", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(TextChunk("first"));
    w.StallForever();
  });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = provider_->Chat(ctx, Params());
  // Taking the opening and the first text here proves the stream is running before the cancel, and
  // leaves only the closing error for CollectAll.
  auto start = ch->RecvFor(5s);
  auto first = ch->RecvFor(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TextDelta, "first");
  cancel();
  auto events = CollectAll(ch);
  ASSERT_EQ(TypeDigits(events), "7");
  EXPECT_EQ(LastError(events), "context canceled");
  EXPECT_EQ(events.back().StopReason, "aborted");
}

// Abort and context cancel share the StopReason "aborted" and differ in the message: "aborted"
// here, "context canceled" there.
TEST_F(ChatCompletionsTest, AbortEndsAStreamAndIsWatchedBeforeTheFirstAttempt) {
  server_.On("POST", "/v1/chat/completions", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(TextChunk("first"));
    w.StallForever();
  });
  ChatParams p = Params();
  p.Abort = AbortSignal::Make();
  auto ch = provider_->Chat(Context::Background(), p);
  ASSERT_TRUE(ch->RecvFor(5s));
  ASSERT_TRUE(ch->RecvFor(5s));
  p.Abort.Close();
  auto events = CollectAll(ch);
  ASSERT_EQ(TypeDigits(events), "7");
  EXPECT_EQ(LastError(events), "aborted");
  EXPECT_EQ(events.back().StopReason, "aborted");

  // With the signal closed before the chat starts, the error is the sole event and the server sees
  // no request.
  size_t before = server_.request_count();
  ChatParams closed = Params();
  closed.Abort = AbortSignal::Make();
  closed.Abort.Close();
  auto none = Run(closed);
  EXPECT_EQ(TypeDigits(none), "7");
  EXPECT_EQ(LastError(none), "aborted");
  EXPECT_EQ(server_.request_count(), before);
}

// Both ways of stopping are tried in the same wait of 3000 ms. Finishing in under 2 s is possible
// only if the wait was cut, and the request count shows that no further attempt followed.
TEST_F(ChatCompletionsTest, CancelAndAbortCutARetryWaitShort) {
  Retries(5, 3000);
  server_.On("POST", "/v1/chat/completions", testsupport::Json(429, "later"));
  for (bool use_abort : {false, true}) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    ChatParams p = Params();
    p.Abort = AbortSignal::Make();
    size_t before = server_.request_count();
    auto ch = provider_->Chat(ctx, p);
    // For a 429 the notice is the first event, so receiving it means the wait has begun or is
    // about to.
    auto notice = ch->RecvFor(5s);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->Type, StreamEventType::kRetry);
    EXPECT_EQ(notice->RetryAfterMS, 3000);
    auto started = std::chrono::steady_clock::now();
    if (use_abort) {
      p.Abort.Close();
    } else {
      cancel();
    }
    auto events = CollectAll(ch);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_EQ(TypeDigits(events), "7");
    EXPECT_EQ(LastError(events), use_abort ? "aborted" : "context canceled");
    EXPECT_EQ(events.back().StopReason, "aborted");
    EXPECT_EQ(server_.request_count(), before + 1);
  }
}

// With the limit lowered to 300 ms, the silence after "started" becomes a read error. Its
// StopReason is "error", not "aborted", because the caller did not ask for the end.
TEST_F(ChatCompletionsTest, AStalledBodyHitsTheIdleTimeout) {
  provider_->SetStreamIdleTimeout(300ms);
  server_.On("POST", "/v1/chat/completions", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(TextChunk("started"));
    w.StallForever();
  });
  auto events = Run(Params());
  ASSERT_EQ(TypeDigits(events), "017");
  EXPECT_EQ(LastError(events), "stream read error: context deadline exceeded");
  EXPECT_EQ(events.back().StopReason, "error");
  EXPECT_TRUE(IsStreamTimeoutError(events.back().Error));

  // Stalled before any output: a retry is allowed.
  Retries(1, 1);
  // Queued answers are used ahead of the handler registered with On above, which stays in place.
  // This one sends its headers and no data, so the opening event is out but no text is.
  server_.Enqueue("POST", "/v1/chat/completions", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.StallForever();
  });
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::SseChunks({TextChunk("ok"), kStop, kDone}));
  EXPECT_EQ(TypeDigits(Run(Params())), "09016");
}

// Two kinds of early end are told apart: a connection cut after text is final, while a clean end
// without any finish mark before text may be retried.
TEST_F(ChatCompletionsTest, ATruncatedBodyIsAReadError) {
  // Cut in the middle of the chunked body.
  server_.Enqueue("POST", "/v1/chat/completions", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(TextChunk("half"));
    w.Cut();
  });
  auto cut = Run(Params());
  ASSERT_EQ(TypeDigits(cut), "017");
  EXPECT_EQ(cut.back().StopReason, "error");
  EXPECT_TRUE(LastError(cut).starts_with("stream read error: ")) << LastError(cut);

  // Ended cleanly but without "[DONE]" or a finish reason, before any output: retried.
  Retries(1, 1);
  // Usage alone does not count as output, and since "09016" has no 5, the usage of the failed
  // attempt is not passed on.
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::SseChunks({kUsage}));
  // The second answer has a finish reason but no "[DONE]", and that is enough to complete the
  // chat.
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::SseChunks({TextChunk("whole"), kStop}));
  auto retried = Run(Params());
  EXPECT_EQ(TypeDigits(retried), "09016");
  EXPECT_EQ(retried[1].RetryDetail, "connection closed unexpectedly");
}

// Each case fails before an answer exists, and the caller learns of it through an error event, not
// through Chat itself. A maximum of -1 leaves no room for even the first attempt, so nothing is
// sent.
TEST_F(ChatCompletionsTest, RequestsThatCannotStart) {
  Retries(-1, 1);
  auto exhausted = Run(Params());
  EXPECT_EQ(LastError(exhausted), "all -1 retry attempts exhausted");
  EXPECT_EQ(server_.request_count(), 0u);

  unsetenv("OPENAI_API_KEY");
  // Building a provider without a key succeeds; the missing key is reported only once a chat
  // starts.
  auto keyless = NewProviderWithModels("", server_.url("/v1"), {});
  EXPECT_EQ(LastError(CollectAll(keyless->Chat(Context::Background(), Params()))),
            "provider openai has no API key: set OPENAI_API_KEY or providers.openai.apiKey");

  // The empty id matters here: it asks the provider to choose a model, and the list has none to
  // offer.
  auto modelless = NewProviderWithModels("k", server_.url("/v1"), {});
  ChatParams p = Params();
  p.ModelID.clear();
  EXPECT_EQ(LastError(CollectAll(modelless->Chat(Context::Background(), p))),
            "no models available from provider \"openai\"");

  // The id m1 is not in this provider's empty list, yet the chat gets as far as connecting, so an
  // unknown id is no error by itself.
  auto refused = NewProviderWithModels("k", "http://127.0.0.1:1/v1", {});
  auto events = CollectAll(refused->Chat(Context::Background(), Params()));
  EXPECT_TRUE(LastError(events).starts_with("send request: ")) << LastError(events);
}

// Both tags are cut across chunks: "<thi" + "nk>plan</th" + "ink>answer". The splitter must hold
// back a partial tag until the next chunk settles it, which gives one thinking piece and one text
// piece with no tag remains.
TEST_F(ChatCompletionsTest, ThinkSplitterAndReasoningContentEndToEnd) {
  auto m = std::make_shared<Model>();
  m->ID = "r1";
  m->Compat = ModelCompat{};
  m->Compat->ParseReasoningInContent = true;
  auto p = NewProviderWithModels("k", server_.url("/v1"), {m});
  server_.On("POST", "/v1/chat/completions",
             testsupport::SseChunks({TextChunk("<thi"), TextChunk("nk>plan</th"),
                                     TextChunk("ink>answer"), kStop, kDone}));
  ChatParams params = Params();
  params.ModelID = "r1";
  auto events = CollectAll(p->Chat(Context::Background(), params));
  ASSERT_EQ(TypeDigits(events), "0216");
  EXPECT_EQ(events[1].ThinkDelta, "plan");
  EXPECT_EQ(events[2].TextDelta, "answer");
}

// The channel outlives the provider: after reset the closing error can still be read from it.
TEST_F(ChatCompletionsTest, DestroyingTheProviderEndsRunningStreams) {
  server_.On("POST", "/v1/chat/completions", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(TextChunk("x"));
    w.StallForever();
  });
  auto ch = provider_->Chat(Context::Background(), Params());
  ASSERT_TRUE(ch->RecvFor(5s));
  ASSERT_TRUE(ch->RecvFor(5s));
  auto started = std::chrono::steady_clock::now();
  // Destruction must stop the stream thread, although the server stays silent; the default idle
  // timeout is not shortened here.
  provider_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto events = CollectAll(ch);
  ASSERT_EQ(TypeDigits(events), "7");
  EXPECT_EQ(events.back().StopReason, "aborted");
}

// The environment is shared by the whole process, so the variables are set before each
// construction that should see them and removed once those checks are done.
TEST(OpenAIProvider, ConstructionAndSettings) {
  setenv("OPENAI_API_KEY", "env-key", 1);
  setenv("OPENAI_DISABLE_REASONING", "TRUE", 1);
  auto p = NewProvider("", "https://gateway.example/v1///");
  // OpenAI's key stays with OpenAI's own host.
  EXPECT_EQ(p->Snapshot()->apiKey, "");
  // All the trailing slashes are removed, not just one.
  EXPECT_EQ(p->Snapshot()->baseURL, "https://gateway.example/v1");
  EXPECT_EQ(NewProvider("", "")->Snapshot()->apiKey, "env-key");
  EXPECT_EQ(NewProvider("", "https://API.openai.com/v1")->Snapshot()->apiKey, "env-key");
  // A different scheme or a host that merely begins with the right name is another origin, so the
  // key from the environment is not used.
  EXPECT_EQ(NewProvider("", "http://api.openai.com/v1")->Snapshot()->apiKey, "");
  EXPECT_EQ(NewProvider("", "https://api.openai.com.evil.example/v1")->Snapshot()->apiKey, "");
  // The variable was "TRUE" when p was built, and only "1" or "true" in exactly that spelling
  // counts.
  EXPECT_FALSE(p->IsReasoningDisabled());
  setenv("OPENAI_DISABLE_REASONING", "true", 1);
  EXPECT_TRUE(NewProvider("k", "")->IsReasoningDisabled());
  EXPECT_EQ(NewProvider("k", "")->Snapshot()->baseURL, "https://api.openai.com/v1");
  unsetenv("OPENAI_DISABLE_REASONING");
  unsetenv("OPENAI_API_KEY");

  EXPECT_EQ(p->Name(), "openai");
  EXPECT_EQ(p->API(), "openai-chat");
  ASSERT_EQ(p->Models().size(), 4u);
  EXPECT_EQ(p->GetModel("o1")->ContextWindow, 200000);
  // The cache-write price equals the input price of this model.
  EXPECT_EQ(p->GetModel("gpt-4o-mini")->Cost.CacheWrite, 0.15);
  // Lookup is by id with exact case; "GPT-4o" is the display name.
  EXPECT_EQ(p->GetModel("GPT-4o"), nullptr);
  // Pointers are compared here, not the contents of the records.
  EXPECT_NE(DefaultModels()[0], DefaultModels()[0]);  // new records each time

  auto bad = NewProviderWithModelsAndOptions("k", "", {}, "proxyhost:8080", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "configure http proxy: proxy URL must include scheme and host");

  // Callers hold the base type, so each capability must be reachable from it.
  provider::Provider& base = *p;
  EXPECT_NE(As<retryConfigurable>(base), nullptr);
  EXPECT_NE(As<headersConfigurable>(base), nullptr);
  EXPECT_NE(As<ResponseStateModeProvider>(base), nullptr);
  EXPECT_NE(As<AttachmentResolver>(base), nullptr);
  EXPECT_NE(As<AttachmentMetadataResolver>(base), nullptr);

  // An empty map is stored as absent, not as an empty set of headers.
  p->SetHeaders({});
  EXPECT_FALSE(p->Snapshot()->headers.has_value());
}

// The table covers the matching by status and by words, including the capital in "Unauthorized".
// Falling back is expected for the permission and expired classes, but not for a plain failed
// request or an absent error.
TEST(OpenAIProvider, ResponseStateFailureClasses) {
  auto p = NewProvider("k", "");
  struct Case {
    std::optional<Error> err;
    std::string cls;
  };
  const Case cases[] = {
      {Error("API error 403: forbidden"), "permission"},
      {Error("Unauthorized"), "permission"},
      {Error("previous_response_id resp_1 not found"), "expired"},
      {Error("API error 410: gone"), "expired"},
      {Error("API error 500"), "request_failed"},
      {std::nullopt, "request_failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p->ResponseStateFailureClass(c.err), c.cls);
    EXPECT_EQ(p->ResponseStateFallbackError(c.err), c.cls != "request_failed");
  }
  EXPECT_EQ(p->ResponseStateMode(), "replay");
}

// The bad configuration is applied twice: first over the defaults, then over accepted settings, to
// show that a refusal changes neither.
TEST(OpenAIProvider, ResponsesSettingsAndPath) {
  auto p = NewProvider("k", "");
  config::ResponsesConfig bad;
  bad.truncation = "sometimes";
  auto st = p->SetResponsesConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            R"(responses.truncation "sometimes" is invalid; use auto or disabled)");
  EXPECT_TRUE(p->Snapshot()->responses->promptCacheEnabled);

  config::ResponsesConfig good;
  good.stateMode = "previous_response_id";
  good.background = true;
  // The "quarn" object inside the tool settings holds the limits; its timeoutSecs of 90 comes back
  // below as a hosted timeout of 90 s.
  good.hostedTools.codeInterpreter = {{"container", "auto"}, {"quarn", {{"timeoutSecs", 90}}}};
  ASSERT_TRUE(p->SetResponsesConfig(good));
  EXPECT_EQ(p->ResponseStateMode(), "previous_response_id");
  EXPECT_TRUE(p->ResponsesBackgroundEnabled());
  EXPECT_EQ(p->ResponsesHostedTimeout(), 90s);
  ASSERT_FALSE(p->SetResponsesConfig(bad));
  EXPECT_EQ(p->ResponseStateMode(), "previous_response_id");  // the earlier settings stay

  p->SetUseResponsesAPI(true);
  EXPECT_EQ(p->API(), "openai-responses");
}

}  // namespace
}  // namespace quarn::provider::openai
