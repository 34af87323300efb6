/*
 * Drives the Messages provider against a local HTTP server and checks both the request on the wire
 * and the events a chat delivers. The fixture points a provider at the server; a test scripts the
 * answers with SSE frames, runs a chat to its end and compares the event types as a string of
 * digits. In those strings 0 is the start, 1 a text delta, 5 the usage, 6 the normal end, 7 an
 * error and 9 a retry notice. The tests at the end need no server and look at construction and
 * configuration.
 */
#include "internal/provider/anthropic/provider.hpp"

#include <gtest/gtest.h>

#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::anthropic {
namespace {

using namespace std::chrono_literals;
using testsupport::CollectAll;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;
using testsupport::SseChunks;
using testsupport::SseFrame;
using testsupport::TypeDigits;

// Takes the event name first, the reverse of SseFrame's argument order, so that scripts read like
// the stream itself.
std::string Ev(std::string_view event, std::string_view data) { return SseFrame(data, event); }
// Reports 1 output token; kEnd later reports 6, which lets a test tell which count reaches the
// usage event.
const std::string kStart = Ev(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"output_tokens":1}}})");
// `text` is pasted into the JSON without escaping, so it must not contain quotes, backslashes or
// control characters.
std::string TextBlockFrames(std::string_view text) {
  return Ev("content_block_start",
            R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         Ev("content_block_delta",
            R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
                std::string(text) + R"("}})") +
         Ev("content_block_stop", R"({"type":"content_block_stop","index":0})");
}
const std::string kEnd =
    Ev("message_delta",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":6}})") +
    Ev("message_stop", R"({"type":"message_stop"})");
// An error that arrives inside a stream whose HTTP status was already 200, unlike the 529 answers
// used below.
const std::string kOverloaded =
    Ev("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})");

std::string LastError(const std::vector<StreamEvent>& events) {
  if (events.empty() || !events.back().Error) return "<none>";
  return events.back().Error->message();
}

// Gives each test its own server and a provider with one model. No retry settings are made here,
// so a failure ends the chat at once unless the test calls Retries.
class MessagesChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = std::make_shared<Model>();
    m->ID = "claude-test";
    // The doubled trailing slash is deliberate: it has to be stripped for requests to arrive at
    // "/api/v1/messages", the path the tests register.
    provider_ = NewProviderWithModels("sk-ant", server_.url("/api//"), {m});
  }
  // `base_ms` is kept at 1 by the callers so that the waits between attempts do not slow the
  // tests.
  void Retries(int64_t max, int64_t base_ms) {
    provider_->SetRetryConfig(std::make_shared<RetryConfig>(RetryConfig{true, max, base_ms}));
  }
  static ChatParams Params() {
    ChatParams p;
    Message m;
    m.Role = "user";
    m.Content = "hi";
    p.Messages = {m};
    return p;
  }
  // Blocks until the chat closes its channel, so the server's request list can be read without a
  // race afterwards.
  std::vector<StreamEvent> Run(ChatParams p = Params()) {
    return CollectAll(provider_->Chat(Context::Background(), p));
  }

  HttpTestServer server_;
  std::shared_ptr<Provider> provider_;
};

// Compares the body as an exact string, which pins the member order as well as the values. It also
// shows that the default limit of 16384 is sent when the request sets none, and that temperature
// and top_p stay out.
TEST_F(MessagesChatTest, StreamsOverTheWireWithItsHeaders) {
  server_.On("POST", "/api/v1/messages", SseChunks({kStart, TextBlockFrames("Hello"), kEnd}, 2ms));
  // "user-agent" is written in lower case to show that it replaces the built-in header regardless
  // of case.
  provider_->SetHeaders({{"anthropic-beta", "x-1"}, {"user-agent", "custom/1"}});
  auto events = Run();
  ASSERT_EQ(TypeDigits(events), "0156");
  EXPECT_EQ(events[1].TextDelta, "Hello");
  EXPECT_EQ(events[2].Usage->Output, 6);
  EXPECT_EQ(events[3].StopReason, "end_turn");

  ASSERT_EQ(server_.request_count(), 1u);
  RecordedRequest req = server_.requests()[0];
  EXPECT_EQ(req.Header("x-api-key"), "sk-ant");
  EXPECT_EQ(req.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "custom/1");
  EXPECT_EQ(req.Header("Anthropic-Beta"), "x-1");
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.body, R"({"model":"claude-test","messages":[{"role":"user","content":"hi"}],)"
                      R"("max_tokens":16384,"stream":true})");
}

TEST_F(MessagesChatTest, RetriesBeforeOutputOnly) {
  Retries(3, 1);
  // An overloaded stream and a 529 are retried with notices counted from 1; the body is
  // sent unchanged each time.
  server_.Enqueue("POST", "/api/v1/messages", SseChunks({kStart, kOverloaded}));
  // The second failure comes as an HTTP status rather than a stream error; both must count against
  // the same attempt counter.
  server_.Enqueue(
      "POST", "/api/v1/messages",
      testsupport::Json(529, R"({"type":"error","error":{"type":"overloaded_error"}})"));
  server_.Enqueue("POST", "/api/v1/messages", SseChunks({kStart, TextBlockFrames("ok"), kEnd}));
  auto events = Run();
  // Three attempts give one 0: the first stream had already announced the start, and the third
  // one's message_start is not announced again. The two 9s are the notices between them.
  ASSERT_EQ(TypeDigits(events), "0990156");
  EXPECT_EQ(events[1].RetryAttempt, 1);
  EXPECT_EQ(events[1].RetryMax, 3);
  EXPECT_EQ(events[1].RetryDetail, "server overloaded");
  EXPECT_EQ(events[2].RetryAttempt, 2);
  // The second wait is 2 ms, twice the base of 1 ms.
  EXPECT_EQ(events[2].RetryAfterMS, 2);
  auto reqs = server_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, reqs[2].body);

  // Once text went out, a failure is final.
  server_.Enqueue("POST", "/api/v1/messages",
                  SseChunks({kStart, TextBlockFrames("par"), kOverloaded}));
  // Retries are still configured here, so the missing 9 in "017" comes from the text already
  // delivered, not from the settings.
  auto after = Run();
  EXPECT_EQ(TypeDigits(after), "017");
  EXPECT_EQ(LastError(after), "stream read error: overloaded_error: Overloaded");
  EXPECT_EQ(after.back().StopReason, "error");
}

TEST_F(MessagesChatTest, RefusedStatusesAndMissingKey) {
  server_.On("POST", "/api/v1/messages",
             testsupport::Json(529, R"({"error":{"type":"overloaded_error"}})"));
  // Without retry settings even a retryable 529 is sent once, and the error text carries the
  // status and the raw body.
  auto once = Run();
  EXPECT_EQ(TypeDigits(once), "7");
  EXPECT_EQ(LastError(once), R"(API error 529: {"error":{"type":"overloaded_error"}})");
  EXPECT_EQ(server_.request_count(), 1u);

  // A content rejection is never retried.
  Retries(3, 1);
  server_.On("POST", "/api/v1/messages",
             testsupport::Json(
                 400, R"({"error":{"message":"Output blocked by content filtering policy"}})"));
  auto rejected = Run();
  EXPECT_EQ(TypeDigits(rejected), "7");
  // The count runs over the whole test: one request for the 529 and one for the 400, although
  // three retries were allowed.
  EXPECT_EQ(server_.request_count(), 2u);

  testsupport::ScopedEnv no_key("ANTHROPIC_API_KEY", "sk-env");
  auto keyless = NewProviderWithModels("", server_.url("/api"), {});
  auto events = CollectAll(keyless->Chat(Context::Background(), Params()));
  EXPECT_EQ(TypeDigits(events), "7");
  // The vendor's variable is set but stays with the vendor's own host.
  EXPECT_EQ(LastError(events),
            "provider anthropic has no API key: set ANTHROPIC_API_KEY or "
            "providers.anthropic.apiKey");
  // Still 2, so the chat without a key failed before anything was sent.
  EXPECT_EQ(server_.request_count(), 2u);
}

// Ends a running stream in two ways. Both give the stop reason "aborted", but the error text
// differs: "aborted" for the signal and "context canceled" for the context.
TEST_F(MessagesChatTest, AbortAndCancellationEndTheStream) {
  server_.On("POST", "/api/v1/messages", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(kStart);
    // The pings keep the answer open and active, so neither the end of the body nor silence can
    // finish the chat. The loop stops when Write or Sleep returns false.
    while (w.Write(Ev("ping", R"({"type":"ping"})")) && w.Sleep(5ms)) {
    }
  });
  ChatParams p = Params();
  p.Abort = AbortSignal::Make();
  auto ch = provider_->Chat(Context::Background(), p);
  // Waiting for the first event makes sure that the abort hits a stream in progress and not a
  // request still to be sent.
  auto first = ch->RecvFor(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Type, StreamEventType::kStart);
  p.Abort.Close();
  auto rest = CollectAll(ch);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Type, StreamEventType::kError);
  EXPECT_EQ(rest.back().StopReason, "aborted");
  EXPECT_EQ(LastError(rest), "aborted");

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch2 = provider_->Chat(ctx, Params());
  ASSERT_TRUE(ch2->RecvFor(5s));
  cancel();
  auto rest2 = CollectAll(ch2);
  ASSERT_FALSE(rest2.empty());
  EXPECT_EQ(rest2.back().StopReason, "aborted");
  EXPECT_EQ(LastError(rest2), "context canceled");
}

// The server has a full answer ready, so a request count of 0 proves that the signal is checked
// before sending.
TEST_F(MessagesChatTest, AlreadyClosedAbortSendsNothing) {
  server_.On("POST", "/api/v1/messages", SseChunks({kStart, TextBlockFrames("x"), kEnd}));
  ChatParams p = Params();
  p.Abort = AbortSignal::Make();
  p.Abort.Close();
  auto events = Run(p);
  EXPECT_EQ(TypeDigits(events), "7");
  EXPECT_EQ(events.back().StopReason, "aborted");
  EXPECT_EQ(server_.request_count(), 0u);
}

// The start frame gets through and then nothing follows, so the limit applies to a silent body
// after a good status. The stop reason is "error", not "aborted", because the caller did not ask
// for the end.
TEST_F(MessagesChatTest, StalledBodyHitsTheIdleLimit) {
  provider_->SetStreamIdleTimeout(100ms);
  server_.On("POST", "/api/v1/messages", [](const RecordedRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.Write(kStart);
    w.StallForever();
  });
  auto events = Run();
  EXPECT_EQ(TypeDigits(events), "07");
  EXPECT_EQ(LastError(events), "stream read error: context deadline exceeded");
  EXPECT_EQ(events.back().StopReason, "error");
}

TEST(MessagesProvider, ConstructionDefaults) {
  {
    testsupport::ScopedEnv key("ANTHROPIC_API_KEY", "sk-env");
    EXPECT_EQ(NewProvider("", "")->Snapshot()->apiKey, "sk-env");
    // The trailing slash must not make the vendor's own address look like a foreign host.
    EXPECT_EQ(NewProvider("", "https://api.anthropic.com/")->Snapshot()->apiKey, "sk-env");
    // The vendor's key never goes to a host the configuration substituted.
    EXPECT_EQ(NewProvider("", "https://proxy.example/anthropic")->Snapshot()->apiKey, "");
    EXPECT_EQ(NewProvider("own", "https://proxy.example")->Snapshot()->apiKey, "own");
  }
  auto p = NewProvider("k", "");
  EXPECT_EQ(p->Snapshot()->baseURL, "https://api.anthropic.com");
  EXPECT_EQ(NewProvider("k", "http://h:1/x///")->Snapshot()->baseURL, "http://h:1/x");
  EXPECT_EQ(p->Name(), "anthropic");
  EXPECT_EQ(p->API(), "anthropic-messages");
  ASSERT_EQ(p->Models().size(), 4u);
  EXPECT_EQ(p->GetModel("claude-3-opus-20240229")->Cost.CacheWrite, 18.75);
  EXPECT_TRUE(p->GetModel("claude-sonnet-4-20250514")->Reasoning);
  EXPECT_EQ(p->GetModel("claude-3-5-haiku-20241022")->MaxTokens, 8192);
  // Compares the pointers, not the contents: two calls must not share model records.
  EXPECT_NE(DefaultModels()[0], DefaultModels()[0]);
  EXPECT_FALSE(p->IsCacheControlEnabled());
  p->SetCacheControlEnabled(true);
  EXPECT_TRUE(p->IsCacheControlEnabled());

  auto bad = NewProviderWithModelsAndOptions("k", "", {}, "proxyhost:8080", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "configure http proxy: proxy URL must include scheme and host");
  // The never-failing constructor falls back to a client without proxy.
  EXPECT_NE(NewProviderWithModels("k", "", {}), nullptr);

  provider::Provider& base = *p;
  EXPECT_NE(As<retryConfigurable>(base), nullptr);
  EXPECT_NE(As<headersConfigurable>(base), nullptr);
}

// Checks that the stored values arrive untouched: the key placeholder is not expanded, and a
// temperature of 0.0 is not mistaken for an unset one.
TEST(MessagesProvider, RegistryFunctionUsesTheConfigurationAlone) {
  config::ProviderConfig cfg;
  cfg.apiKey = "${NOT_RESOLVED_HERE}";
  cfg.baseUrl = "http://127.0.0.1:9/";
  config::ModelConfig mc;
  mc.id = "m1";
  mc.temperature = 0.0;
  mc.compat = config::ModelCompat{};
  mc.compat->supportsToolChoice = false;
  mc.compat->disableSamplingParams = false;
  cfg.models = {mc};
  auto built = NewFromProviderConfig(&cfg);
  ASSERT_TRUE(built);
  auto* p = dynamic_cast<Provider*>(built->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Snapshot()->apiKey, "${NOT_RESOLVED_HERE}");
  ModelPtr m = p->GetModel("m1");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Provider, "anthropic");
  EXPECT_EQ(m->Input, (std::vector<std::string>{"text", "image"}));
  EXPECT_EQ(m->Temperature, 0.0);  // carried as stored
  ASSERT_TRUE(m->Compat);
  EXPECT_FALSE(m->Compat->SupportsToolChoice.has_value());  // not kept by this adapter
  EXPECT_EQ(m->Compat->DisableSamplingParams, false);

  auto defaults = NewFromProviderConfig(nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_EQ((*defaults)->Models().size(), 4u);
  cfg.models.clear();
  // The proxy error must come back through the result instead of leading to a provider without a
  // proxy.
  cfg.httpProxy = "bad proxy";
  EXPECT_FALSE(NewFromProviderConfig(&cfg));
}

}  // namespace
}  // namespace quarn::provider::anthropic
