// How every wire adapter built from settings meets a provider that cannot serve it: a missing
// key, client errors that no retry heals, server errors that one may, and a status-200 answer
// that is not an event stream. Each over a loopback server.
#include <gtest/gtest.h>

#include "internal/config/catalogue.hpp"
#include "internal/provider/factory/factory.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::factory {
namespace {

using testsupport::HttpTestServer;
using testsupport::ScopedEnv;

// The settings' own providers of each wire kind, all pointing at `base`.
config::Settings WireSettings(const std::string& base) {
  // Starting from the defaults keeps the catalogue's providers in place; the key test also needs
  // "deepseek-openai" and "deepseek-anthropic".
  config::Settings s = config::DefaultSettings();
  auto add = [&](std::string id, std::string api, std::string path) {
    config::ProviderConfig p;
    p.api = std::move(api);
    p.baseUrl = base + path;
    // A literal key lets the tests that are not about keys get as far as the server.
    p.apiKey = "sk-own";
    config::ModelConfig m;
    m.id = "first-model";
    p.models = {m};
    s.providers[id] = std::move(p);
  };
  add("my-chat", "openai-chat", "/v1");
  add("my-responses", "responses", "/v1");
  add("my-claude", "anthropic-messages", "");
  add("my-gemini", "google-gemini", "/v1beta/models");
  // Two retries are allowed, so a request that keeps failing is sent three times in all.
  s.retry = config::RetrySettings{true, 2, 1};
  return s;
}

// These ids must match the ones added in WireSettings: indexing the provider map with an unknown
// id would insert an empty provider instead of failing.
const char* const kWireKinds[] = {"my-chat", "my-responses", "my-claude", "my-gemini"};

// Creates the provider, sends one user message and gathers the events of the answer. The provider
// is held by the local result until the events are collected, so it outlives the stream.
std::vector<StreamEvent> Chat(const config::Settings& s, std::string_view id) {
  auto made = Create(s, id, "");
  EXPECT_TRUE(made) << id << ": " << (made ? "" : made.error().message());
  if (!made) return {};
  ChatParams p;
  p.Messages = {Message{.Role = "user", .Content = "hi"}};
  return testsupport::CollectAll(made->provider->Chat(Context::Background(), p));
}

// Looks at the final event alone, so an error that is followed by anything else does not count as
// the end of the chat.
std::string LastErrorText(const std::vector<StreamEvent>& events) {
  if (events.empty() || !events.back().Error) return "<none>";
  return events.back().Error->message();
}

TEST(WireFailures, AVendorKeyNeverGoesToAnotherHost) {
  HttpTestServer server;
  // The vendors' usual variables are set on purpose: if one were used for a custom provider, the
  // chat would reach the server instead of ending with the expected message.
  ScopedEnv openai("OPENAI_API_KEY", "sk-users-openai-key");
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-users-anthropic-key");
  ScopedEnv google("GOOGLE_API_KEY", "users-google-key");
  // Both DeepSeek cases expect a missing key, so a variable from the developer's own environment
  // must not show through.
  ScopedEnv deepseek("DEEPSEEK_API_KEY", nullptr);
  config::Settings s = WireSettings(server.url());
  for (const char* id : kWireKinds) s.providers[id].apiKey.clear();
  // The catalogue's default provider, on its own host and moved to another one.
  s.providers["deepseek-anthropic"].baseUrl = server.url();
  struct Case {
    std::string id, want;
  };
  // A custom provider's variable is derived from its id, "my-chat" giving MY_CHAT_API_KEY, while
  // the two catalogue entries share DEEPSEEK_API_KEY.
  const Case cases[] = {
      {"my-chat",
       "provider my-chat has no API key: set MY_CHAT_API_KEY or providers.my-chat.apiKey"},
      {"my-responses",
       "provider my-responses has no API key: set MY_RESPONSES_API_KEY or "
       "providers.my-responses.apiKey"},
      {"my-claude",
       "provider my-claude has no API key: set MY_CLAUDE_API_KEY or providers.my-claude.apiKey"},
      {"my-gemini",
       "provider my-gemini has no API key: set MY_GEMINI_API_KEY or providers.my-gemini.apiKey"},
      {"deepseek-openai",
       "provider deepseek-openai has no API key: set DEEPSEEK_API_KEY or "
       "providers.deepseek-openai.apiKey"},
      {"deepseek-anthropic",
       "provider deepseek-anthropic has no API key: set DEEPSEEK_API_KEY or "
       "providers.deepseek-anthropic.apiKey"},
  };
  for (const auto& c : cases) {
    auto events = Chat(s, c.id);
    EXPECT_EQ(LastErrorText(events), c.want) << c.id;
  }
  // The missing key has to be noticed before anything is sent; the right error text after a
  // request would not be enough.
  EXPECT_EQ(server.request_count(), 0u);

  // The user's own key for that provider is sent, to the host the settings name.
  ScopedEnv own("MY_CHAT_API_KEY", "sk-mine");
  // One queued answer is enough because a 401 is not retried.
  server.Enqueue(testsupport::Json(401, R"({"error":{"message":"checked"}})"));
  Chat(s, "my-chat");
  // Must be an ASSERT, since the next line reads the first request.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].Header("Authorization"), "Bearer sk-mine");
}

TEST(WireFailures, ClientErrorsEndAtOnceAndServerErrorsAreRetried) {
  HttpTestServer server;
  config::Settings s = WireSettings(server.url());
  struct Case {
    int status;
    size_t requests;  // with two retries allowed
  };
  // Among the 4xx codes 408, 409, 425 and 429 count as temporary and are retried like the 5xx
  // ones; the other four end the chat after one request.
  const Case cases[] = {{400, 1}, {401, 1}, {403, 1}, {404, 1}, {408, 3}, {409, 3},
                        {425, 3}, {429, 3}, {500, 3}, {503, 3}, {529, 3}};
  const std::string body = R"({"error":{"message":"nope"}})";
  for (const char* id : kWireKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(id) + " status " + std::to_string(c.status));
      // One server serves all combinations, so each is measured by the difference in the count.
      size_t before = server.request_count();
      // Queues exactly as many answers as requests are expected, leaving none behind for the next
      // combination.
      for (size_t i = 0; i < c.requests; ++i) server.Enqueue(testsupport::Json(c.status, body));
      auto events = Chat(s, id);
      EXPECT_EQ(server.request_count() - before, c.requests);
      // The error carries the raw body, not just the "nope" inside it.
      EXPECT_EQ(LastErrorText(events), "API error " + std::to_string(c.status) + ": " + body);
      size_t retries = 0;
      for (const auto& ev : events) {
        if (ev.Type != StreamEventType::kRetry) continue;
        ++retries;
        ASSERT_TRUE(ev.RetryCause);
        EXPECT_EQ(ev.RetryCause->message(), "API error " + std::to_string(c.status) + ": " + body);
      }
      // The first request is no retry: three requests give two retry events, one request gives
      // none.
      EXPECT_EQ(retries, c.requests - 1);
    }
  }
}

TEST(WireFailures, AnAnswerThatIsNoEventStreamIsNamed) {
  HttpTestServer server;
  config::Settings s = WireSettings(server.url());
  const std::string page =
      "<!DOCTYPE html>\n<html><head><title>Sign in to the guest network</title></head><body>"
      "Welcome</body></html>";
  struct Case {
    testsupport::Handler answer;
    std::string want;
  };
  // The expected texts fix the form of the excerpt: the charset parameter is dropped, the line
  // break becomes a space and the page is cut after 80 characters, in the middle of "<body>". The
  // JSON answer is 42 characters long and appears whole.
  const Case cases[] = {
      {testsupport::Text(200, page, "text/html; charset=utf-8"),
       "expected text/event-stream, got text/html: <!DOCTYPE html> <html><head><title>Sign in "
       "to the guest network</title></head><b"},
      {testsupport::Json(200, R"({"choices":[{"message":{"content":"hi"}}]})"),
       R"(expected text/event-stream, got application/json: {"choices":[{"message":{"content":"hi"}}]})"},
  };
  for (const char* id : kWireKinds) {
    for (const auto& c : cases) {
      SCOPED_TRACE(id);
      size_t before = server.request_count();
      server.Enqueue(c.answer);
      auto events = Chat(s, id);
      EXPECT_EQ(LastErrorText(events), c.want);
      EXPECT_EQ(server.request_count() - before, 1u);  // not retried
    }
  }
}

}  // namespace
}  // namespace quarn::provider::factory
