/*
 * Runs Gemini and Vertex providers against a local HTTP server and checks both ends of a chat: the
 * events the caller receives and the request the server recorded. Event sequences are compared as
 * digit strings with one digit per event: here 0 is the start, 1 text, 5 usage, 6 the normal end,
 * 7 an error and 9 a retry notice. The Gemini chat tests share a fixture whose provider starts
 * without retry settings. The other tests build their own providers and mostly read the outcome of
 * construction through Snapshot(), with environment variables pinned for the length of a scope so
 * that the machine's own keys cannot leak in.
 */
#include "internal/provider/google/provider.hpp"

#include <gtest/gtest.h>

#include "internal/provider/google/test_helpers.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::google {
namespace {

using namespace std::chrono_literals;
using testsupport::CollectAll;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;
using testsupport::ScopedEnv;
using testsupport::SseChunks;
using testsupport::TypeDigits;

// Carries no finishReason, so it yields one text event and leaves the answer open.
const std::string kHello =
    Chunk(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"}]},"index":0}]})");
// One chunk that yields three events: the text "!", the usage (4 + 2 = 6 tokens) and the end. A
// stream of this chunk alone therefore reads "0156", with the start event in front.
const std::string kStop = Chunk(
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"!"}]},"finishReason":"STOP","index":0}],"usageMetadata":{"promptTokenCount":4,"candidatesTokenCount":2,"totalTokenCount":6}})");
// An error delivered inside an opened stream, as opposed to a refused HTTP status. The two take
// different paths through the retry logic.
const std::string kExhausted = Chunk(
    R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})");

// Returns a marker instead of failing when the last event has no error, so it can also be streamed
// into the failure message of an assertion that expected success.
std::string LastError(const std::vector<StreamEvent>& events) {
  if (events.empty() || !events.back().Error) return "<none>";
  return events.back().Error->message();
}

// Thinking is "off" because the model could otherwise add a thinkingConfig, and the exact body
// comparison below expects an empty generationConfig.
ChatParams Params(std::string model = "gemini-2.5-pro") {
  ChatParams p;
  p.ModelID = std::move(model);
  Message m;
  m.Role = "user";
  m.Content = "hi";
  p.Messages = {m};
  p.ThinkingLevel = "off";
  return p;
}

// The server is declared before the provider, so on destruction the fixture drops its provider
// reference first and the server is still there while that happens.
class GeminiChatTest : public ::testing::Test {
 protected:
  // The base URL ends in "/" on purpose: requests must still arrive at path_, which has a single
  // slash before the model id.
  void SetUp() override {
    provider_ = NewGeminiProviderWithModels("AIza-test", server_.url("/v1beta/models/"),
                                            DefaultModels("google-gemini"));
  }
  // Replaces the whole retry configuration, so a test can call it midway to change the rules for
  // the chats that follow.
  void Retries(int64_t max, int64_t base_ms) {
    provider_->SetRetryConfig(std::make_shared<RetryConfig>(RetryConfig{true, max, base_ms}));
  }
  std::vector<StreamEvent> Run(ChatParams p = Params()) {
    return CollectAll(provider_->Chat(Context::Background(), p));
  }
  const std::string path_ = "/v1beta/models/gemini-2.5-pro:streamGenerateContent";

  HttpTestServer server_;
  std::shared_ptr<Provider> provider_;
};

// "01156" is the start, "Hello", "!", the usage and the end, which is why the usage sits at index
// 3 and the stop reason at index 4.
TEST_F(GeminiChatTest, StreamsOverTheWire) {
  server_.On("POST", path_, SseChunks({kHello, kStop}, 2ms));
  provider_->SetHeaders({{"x-extra", "1"}});
  auto events = Run();
  ASSERT_EQ(TypeDigits(events), "01156");
  EXPECT_EQ(events[1].TextDelta, "Hello");
  EXPECT_EQ(events[3].Usage->TotalTokens, 6);
  EXPECT_EQ(events[4].StopReason, "stop");

  RecordedRequest req = server_.requests().at(0);
  EXPECT_EQ(req.query, "alt=sse");
  EXPECT_EQ(req.Header("x-goog-api-key"), "AIza-test");
  // The Gemini flavour sends its key in x-goog-api-key alone; a bearer header here would mean the
  // Vertex token path was taken.
  EXPECT_FALSE(req.HasHeader("Authorization"));
  EXPECT_EQ(req.Header("Accept"), "text/event-stream");
  EXPECT_EQ(req.Header("X-Extra"), "1");
  // Compared as text, so this pins the key order as well as the content. generationConfig is
  // present but empty because no token limit, sampling value, image or thinking applies.
  EXPECT_EQ(req.body,
            R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"generationConfig":{}})");
}

// Three replies are queued for two allowed retries: a 429 status, a stream that fails before any
// text, and a good stream. The digits split as 9, then 0 9, then 0 1 1 5 6, so the second notice
// is at index 2.
TEST_F(GeminiChatTest, RetriesAndTheirLimits) {
  Retries(2, 1);
  server_.Enqueue("POST", path_, testsupport::Json(429, R"({"error":{"code":429}})"));
  server_.Enqueue("POST", path_, SseChunks({kExhausted}));
  server_.Enqueue("POST", path_, SseChunks({kHello, kStop}));
  auto events = Run();
  // A refused status opens no stream; the failed stream sent its start event.
  ASSERT_EQ(TypeDigits(events), "90901156");
  EXPECT_EQ(events[0].RetryAttempt, 1);
  EXPECT_EQ(events[0].RetryMax, 2);
  EXPECT_EQ(events[0].RetryDetail, "rate limited (HTTP 429)");
  EXPECT_EQ(events[2].RetryAttempt, 2);
  EXPECT_EQ(events[2].RetryDetail, "error: RESOURCE_EXHAUSTED: Resource has been exhausted");
  EXPECT_EQ(server_.request_count(), 3u);

  // After output a stream error is final.
  server_.Enqueue("POST", path_, SseChunks({kHello, kExhausted}));
  // This is a new chat with the same limit of two retries, so the missing 9 comes from the text
  // already delivered and not from a used-up budget. Repeating the request would send "Hello" to
  // the caller twice.
  auto after = Run();
  EXPECT_EQ(TypeDigits(after), "017");
  EXPECT_EQ(LastError(after), "stream read error: RESOURCE_EXHAUSTED: Resource has been exhausted");
  EXPECT_EQ(after.back().StopReason, "error");
}

TEST_F(GeminiChatTest, RefusalsWithoutRetries) {
  // No retry settings: one attempt.
  server_.On("POST", path_, testsupport::Json(429, "slow down"));
  auto once = Run();
  EXPECT_EQ(TypeDigits(once), "7");
  EXPECT_EQ(LastError(once), "API error 429: slow down");
  EXPECT_EQ(server_.request_count(), 1u);

  // Only 200 opens a stream; a content rejection is never retried.
  Retries(3, 1);
  // Retries are on now, yet the result is a lone "7" with no notice before it: an unexpected
  // success status is final too.
  server_.On("POST", path_, testsupport::Json(201, "{}"));
  auto created = Run();
  EXPECT_EQ(TypeDigits(created), "7");
  EXPECT_EQ(LastError(created), "API error 201: {}");
  server_.On(
      "POST", path_,
      testsupport::Json(400, R"({"error":{"message":"The prompt has prohibited content"}})"));
  // The server counts requests over the whole test, so the check compares against the count just
  // before this chat.
  size_t before = server_.request_count();
  auto rejected = Run();
  EXPECT_EQ(TypeDigits(rejected), "7");
  EXPECT_EQ(server_.request_count(), before + 1);
}

TEST_F(GeminiChatTest, CancellingDuringARetryWaitEndsAtOnce) {
  // The 20 second wait is far longer than the 5 second receive limits below, so the test can pass
  // only if cancelling interrupts the wait.
  Retries(3, 20000);
  server_.On("POST", path_, testsupport::Json(503, "unavailable"));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = provider_->Chat(ctx, Params());
  auto notice = ch->RecvFor(5s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Type, StreamEventType::kRetry);
  EXPECT_EQ(notice->RetryAfterMS, 20000);
  cancel();
  auto rest = CollectAll(ch, 5s);
  ASSERT_EQ(TypeDigits(rest), "7");
  EXPECT_EQ(rest[0].StopReason, "aborted");
  EXPECT_EQ(LastError(rest), "context canceled");
  // Still one request: the retry that had been announced was never sent.
  EXPECT_EQ(server_.request_count(), 1u);
}

// Covers both Vertex credentials. A "ya29." token keeps the project path of its base URL and goes
// out as a bearer header; any other key uses the publisher path and x-goog-api-key.
TEST(VertexChat, TokensUseBearerAndKeepTheirProjectPath) {
  HttpTestServer server;
  const std::string base = server.url("/v1/projects/p1/locations/us/publishers/google/models");
  server.On("POST",
            "/v1/projects/p1/locations/us/publishers/google/models/"
            "gemini-2.5-flash:streamGenerateContent",
            SseChunks({kStop}));
  auto token = NewVertexProvider("ya29.a0-token", base);
  auto events = CollectAll(token->Chat(Context::Background(), Params("gemini-2.5-flash")));
  ASSERT_EQ(TypeDigits(events), "0156") << LastError(events);
  RecordedRequest req = server.requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer ya29.a0-token");
  EXPECT_FALSE(req.HasHeader("x-goog-api-key"));
  EXPECT_EQ(token->API(), "google-vertex");
  EXPECT_EQ(token->Name(), "google-vertex");

  // A key of only white space counts as present.
  auto blank = NewVertexProvider("  ", server.url("/v1/publishers/google"));
  // The base ends in "/publishers/google", so the endpoint code must add "/models" before the
  // model id "m" for this route to match.
  server.On("POST", "/v1/publishers/google/models/m:streamGenerateContent", SseChunks({kStop}));
  auto blank_events = CollectAll(blank->Chat(Context::Background(), Params("m")));
  EXPECT_EQ(TypeDigits(blank_events), "0156") << LastError(blank_events);
  // The blank key is not an OAuth token, so it travels in x-goog-api-key, and the server reads the
  // header value as empty.
  EXPECT_EQ(server.requests().at(1).Header("x-goog-api-key"), "");
}

// The cloud key is set but empty at first, which must count as missing so that the access token is
// used. Once it has a value in the inner scope, it wins over the token.
TEST(GoogleProvider, KeysFromTheEnvironment) {
  ScopedEnv gemini("GOOGLE_API_KEY", "g-env");
  ScopedEnv cloud("GOOGLE_CLOUD_API_KEY", "");
  ScopedEnv token("GOOGLE_VERTEX_ACCESS_TOKEN", "ya29.env");
  EXPECT_EQ(NewGeminiProvider("", "")->Snapshot()->apiKey, "g-env");
  EXPECT_EQ(NewVertexProvider("", "")->Snapshot()->apiKey, "ya29.env");
  {
    ScopedEnv cloud_set("GOOGLE_CLOUD_API_KEY", "v-key");
    EXPECT_EQ(NewVertexProvider("", "")->Snapshot()->apiKey, "v-key");
    // A regional host of the service still qualifies for the environment key, although it differs
    // from the default host.
    EXPECT_EQ(NewVertexProvider("", "https://europe-west4-aiplatform.googleapis.com/v1")
                  ->Snapshot()
                  ->apiKey,
              "v-key");
  }
  // Google's keys never go to a host the configuration substituted.
  EXPECT_EQ(NewGeminiProvider("", "https://proxy.example/v1beta/models")->Snapshot()->apiKey, "");
  // The host merely begins with the real service name, so a prefix comparison would wrongly accept
  // it.
  EXPECT_EQ(
      NewVertexProvider("", "https://aiplatform.googleapis.com.evil.example")->Snapshot()->apiKey,
      "");

  // The access token is still set in the environment here, so this error also shows that it was
  // not used for a substituted host.
  auto keyless = NewVertexProvider("", "http://127.0.0.1:9");
  auto events = CollectAll(keyless->Chat(Context::Background(), Params()));
  EXPECT_EQ(LastError(events),
            "provider google-vertex has no API key: set GOOGLE_CLOUD_API_KEY or "
            "providers.google-vertex.apiKey");
}

TEST(GoogleProvider, ConstructionDefaults) {
  auto g = NewGeminiProvider("k", "");
  EXPECT_EQ(g->Snapshot()->baseURL, "https://generativelanguage.googleapis.com/v1beta/models");
  EXPECT_EQ(g->API(), "google-gemini");
  ASSERT_EQ(g->Models().size(), 2u);
  EXPECT_EQ(g->GetModel("gemini-2.5-flash")->ContextWindow, 1000000);
  EXPECT_EQ(g->GetModel("gemini-2.5-flash")->Provider, "google-gemini");
  EXPECT_FALSE(g->GetModel("gemini-2.5-pro")->MaxTokensSet);
  EXPECT_EQ(NewVertexProvider("k", "")->Snapshot()->baseURL,
            "https://aiplatform.googleapis.com/v1/publishers/google/models");
  EXPECT_EQ(NewVertexProvider("k", "")->GetModel("gemini-2.5-pro")->Provider, "google-vertex");
  g->SetCachedContent("  cachedContents/abc \n");
  EXPECT_EQ(g->Snapshot()->cachedContent, "cachedContents/abc");

  // "proxyhost:8080" has no scheme, so construction reports an error instead of returning a
  // provider that ignores the proxy.
  auto bad = NewGeminiProviderWithModelsAndProxy("k", "", "proxyhost:8080", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "configure http proxy: proxy URL must include scheme and host");
  // Callers hold the base type and look up these optional abilities through As, so the lookup is
  // tested through a base reference.
  provider::Provider& base = *g;
  EXPECT_NE(As<retryConfigurable>(base), nullptr);
  EXPECT_NE(As<headersConfigurable>(base), nullptr);
}

// Each case stores a key, the value of the shell switch (null for unset) and whether the key came
// from the project's file. A command that may not run comes back as its own text, while one that
// runs and fails gives an empty key.
TEST(GoogleProvider, RegistryKeyResolution) {
  ScopedEnv var("QUARN_TEST_GOOGLE_KEY", "from-env");
  ScopedEnv unset("QUARN_TEST_UNSET_KEY", nullptr);
  struct Case {
    std::string stored;
    const char* shell;
    bool from_project;
    std::string want;
  };
  const Case cases[] = {
      {"plain", nullptr, false, "plain"},
      {"${QUARN_TEST_GOOGLE_KEY}", nullptr, false, "from-env"},
      {"${QUARN_TEST_UNSET_KEY}", nullptr, false, ""},
      {"${}", nullptr, false, ""},
      {"QUARN_TEST_GOOGLE_KEY", nullptr, false, "QUARN_TEST_GOOGLE_KEY"},  // no bare words
      {"!echo secret", nullptr, false, "!echo secret"},
      {"!echo secret", "0", false, "!echo secret"},
      {"!echo '  secret  '", "1", false, "secret"},
      {"!exit 3", "1", false, ""},
      {"!echo secret", "1", true, "!echo secret"},  // never from the work tree's file
  };
  for (const auto& c : cases) {
    ScopedEnv shell("LOOMCRAFTS_ALLOW_SHELL_CONFIG", c.shell);
    config::ProviderConfig cfg;
    cfg.apiKey = c.stored;
    cfg.fromProject.apiKey = c.from_project;
    EXPECT_EQ(resolveAPIKey(&cfg), c.want) << c.stored;
  }
  EXPECT_EQ(resolveAPIKey(nullptr), "");

  config::ProviderConfig cfg;
  cfg.apiKey = "${QUARN_TEST_GOOGLE_KEY}";
  config::ModelConfig mc;
  mc.id = "gemini-x";
  mc.cost = config::CostConfig{1, 2, 3, 4};
  cfg.models = {mc};
  auto built = NewVertexFromProviderConfig(&cfg);
  ASSERT_TRUE(built);
  // The registry function returns the base provider type, so the cast also checks which class was
  // built.
  auto* p = dynamic_cast<Provider*>(built->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Snapshot()->apiKey, "from-env");
  ASSERT_EQ(p->Models().size(), 1u);
  EXPECT_EQ(p->Models()[0]->Provider, "google-vertex");
  EXPECT_EQ(p->Models()[0]->Input, (std::vector<std::string>{"text", "image"}));
  // The configuration above does set a cost of 1, 2, 3, 4; this path leaves it out of the model.
  EXPECT_EQ(p->Models()[0]->Cost, ModelPricing{});  // no prices here
  auto plain = NewGeminiFromProviderConfig(nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->Models().size(), 2u);
}

}  // namespace
}  // namespace quarn::provider::google
