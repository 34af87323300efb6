/*
 * Checks model discovery from the inside out: URL building, answer parsing, key headers and secret
 * references are called directly, then DiscoverModels runs the whole path against a local HTTP
 * server. Two pieces of process-wide state are shared between tests, the installed preset lookup
 * and the environment, so a test that changes one puts it back before it ends. Expected windows of
 * 256000 and reasoning set to true come from the unknown-model preset, not from the JSON.
 */
#include "internal/provider/discovery.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testsupport/http_server.hpp"

namespace quarn::provider {
namespace {

using testsupport::HttpTestServer;

TEST(ModelsEndpoint, AppendsModelsOnce) {
  struct Case {
    std::string base, want;
  };
  // The trailing "/" goes before the "/models" check, so "/v1/models/" gains no second suffix. In
  // the last case the suffix lands in the path, ahead of "?x=1#f", and the scheme comes back in
  // lower case.
  const Case cases[] = {
      {" https://api.example.com/v1/ ", "https://api.example.com/v1/models"},
      {"https://api.example.com/v1/models/", "https://api.example.com/v1/models"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/models"},
      {"HTTPS://h/v1?x=1#f", "https://h/v1/models?x=1#f"},
  };
  for (const auto& c : cases) {
    auto url = ModelsEndpoint(c.base);
    ASSERT_TRUE(url) << c.base;
    EXPECT_EQ(*url, c.want);
  }
  // In turn: no scheme, a scheme other than http(s), empty text, no host, and a port that is not a
  // number. They share one message.
  for (std::string bad : {"api.example.com/v1", "ftp://h/x", "", "https:///nohost", "http://h:x"}) {
    auto url = ModelsEndpoint(bad);
    ASSERT_FALSE(url) << bad;
    EXPECT_EQ(url.error().message(), "baseUrl must be an absolute http(s) URL");
  }
}

TEST(ParseDiscoveredModels, AcceptsTheVendorShapes) {
  // The expected gaps below are those of the unknown-model preset, so no lookup may be left
  // installed.
  SetModelPresetLookup(nullptr);
  // With "data" empty, the models come from "models". An item without "id" takes it from "name",
  // camel-case limits win over snake-case ones (100 over 5, 7 over 9), and keys match in any case.
  auto models = ParseDiscoveredModels(R"({"data":[],"models":[
      {"name":"models/gemini-x","displayName":"Gemini X","input_modalities":["text","image"]},
      {"id":"a/models/b","context_length":32768,"max_output_tokens":4096,"reasoning":false},
      {"id":"c","contextWindow":100,"context_length":5,"maxTokens":7,"max_tokens":9},
      {"id":"c","name":"second copy"},
      {"id":"  ","name":"  "},
      {"id":"frac","contextWindow":2.5},
      {"id":"whole","contextWindow":2.0},
      "not an object",
      {"ID":"Folded","NAME":"Shown"}
  ]})");
  ASSERT_TRUE(models) << models.error().message();
  // Five of nine items remain, in their input order. The second "c", the blank id, the bare string
  // and "frac" are dropped: 2.5 is no whole number, while 2.0 reads as 2.
  std::vector<DiscoveredModel> want = {
      {"gemini-x", "Gemini X", 256000, 0, {"text", "image"}, true},
      {"b", "b", 32768, 4096, {"text"}, false},
      {"c", "c", 100, 7, {"text"}, true},
      {"whole", "whole", 2, 0, {"text"}, true},
      {"Folded", "Shown", 256000, 0, {"text"}, true},
  };
  EXPECT_EQ(*models, want);

  auto bare = ParseDiscoveredModels(R"([{"id":"x"}])");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 1u);
  // Only the order is checked here: entries of "data" come before those of "models".
  auto data_first = ParseDiscoveredModels(R"({"data":[{"id":"d"}],"models":[{"id":"m"}]})");
  ASSERT_TRUE(data_first);
  EXPECT_EQ(data_first->at(0).ID, "d");
  EXPECT_FALSE(ParseDiscoveredModels("not json"));
  EXPECT_FALSE(ParseDiscoveredModels(R"("text")"));
  // An object with neither list is a valid, empty answer, unlike a JSON string, which is an error.
  EXPECT_TRUE(ParseDiscoveredModels(R"({"object":"list"})")->empty());
}

TEST(ParseDiscoveredModels, GapsComeFromTheInstalledPresets) {
  SetModelPresetLookup([](std::string_view id) {
    if (id == "known") return ModelPreset{"Known Model", {"text", "image"}, 128000, 8192, true};
    return ModelPreset{std::string(id), {"text"}, 256000, 0, true};
  });
  auto models =
      ParseDiscoveredModels(R"({"data":[{"id":"known","reasoning":false},{"id":"other"}]})");
  // Reset before the first ASSERT, which returns from the test on failure and would leave this
  // lookup installed for later tests.
  SetModelPresetLookup(nullptr);
  ASSERT_TRUE(models);
  // The explicit false in the answer beats the preset's true; the fields the answer leaves out
  // come from the preset.
  EXPECT_EQ(models->at(0),
            (DiscoveredModel{"known", "Known Model", 128000, 8192, {"text", "image"}, false}));
  EXPECT_EQ(models->at(1).ContextWindow, 256000);
}

TEST(ApplyDiscoveryAuthHeaders, KeyHeaderByAPIKind) {
  struct Case {
    std::string api, key, header, value;
  };
  // The API kind is trimmed and compared without case. For Google kinds the key's form decides the
  // header: "AIza1" goes in the key header, both "ya29." forms as bearer tokens. An empty key
  // still sends "Bearer " with its trailing space.
  const Case cases[] = {
      {" Anthropic-Messages ", "k", "X-Api-Key", "k"},
      {"google-gemini", "AIza1", "X-Goog-Api-Key", "AIza1"},
      {"google-vertex", "ya29.tok", "Authorization", "Bearer ya29.tok"},
      {"google-vertex", "xya29.tok", "Authorization", "Bearer xya29.tok"},
      {"openai-chat", "", "Authorization", "Bearer "},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    ApplyDiscoveryAuthHeaders(req, c.api, c.key, {});
    EXPECT_EQ(req.headers.Get(c.header), c.value) << c.api << " " << c.key;
    EXPECT_EQ(req.headers.Get("Accept"), "application/json");
  }
  HttpRequest req;
  // Configured headers are applied last, so this version replaces the built-in one.
  ApplyDiscoveryAuthHeaders(req, "anthropic-messages", "k", {{"anthropic-version", "2024-01-01"}});
  EXPECT_EQ(req.headers.Get("Anthropic-Version"), "2024-01-01");
  EXPECT_EQ(req.headers.Get("Authorization"), "");
}

TEST(ResolveSecretRef, BracedReferencesOnly) {
  setenv("QUARN_TEST_DISCOVERY_KEY", "secret", 1);
  EXPECT_EQ(ResolveSecretRef(" ${QUARN_TEST_DISCOVERY_KEY} "), "secret");
  EXPECT_EQ(ResolveSecretRef("${QUARN_TEST_UNSET_VARIABLE}"), "");
  EXPECT_EQ(ResolveSecretRef("${}"), "");
  // Without the braces the text is the key itself, even when a variable of that name is set.
  EXPECT_EQ(ResolveSecretRef("QUARN_TEST_DISCOVERY_KEY"), "QUARN_TEST_DISCOVERY_KEY");
  EXPECT_EQ(ResolveSecretRef(" plain "), "plain");
  unsetenv("QUARN_TEST_DISCOVERY_KEY");
}

TEST(DiscoverModels, FetchesOverHTTP) {
  HttpTestServer server;
  server.On("GET", "/v1/models", testsupport::Json(200, R"({"data":[{"id":"gpt-x"}]})"));
  setenv("QUARN_TEST_DISCOVERY_KEY", "sk-1", 1);
  DiscoverModelsOptions opts;
  opts.API = "openai-chat";
  // The base "/v1/" must become "/v1/models", the one route registered above.
  opts.BaseURL = server.url("/v1/");
  opts.APIKey = "${QUARN_TEST_DISCOVERY_KEY}";
  opts.Headers = {{"X-Team", "t"}};
  auto models = DiscoverModels(Context::Background(), opts);
  // The reference is resolved inside DiscoverModels, so the variable can go only after the call,
  // and goes before an ASSERT can end the test.
  unsetenv("QUARN_TEST_DISCOVERY_KEY");
  ASSERT_TRUE(models) << models.error().message();
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(models->at(0).ID, "gpt-x");
  auto req = server.requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.Header("X-Team"), "t");
  EXPECT_EQ(req.Header("Accept"), "application/json");
}

TEST(DiscoverModels, Failures) {
  HttpTestServer server;
  server.On("GET", "/denied/models", testsupport::Json(401, R"({"error":"bad key"})"));
  server.On("GET", "/junk/models", testsupport::Text(200, "<html>"));
  DiscoverModelsOptions opts;
  opts.BaseURL = server.url("/denied");
  auto denied = DiscoverModels(Context::Background(), opts);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "models endpoint returned HTTP 401");

  opts.BaseURL = server.url("/junk");
  auto junk = DiscoverModels(Context::Background(), opts);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().message().starts_with("parse models response: "))
      << junk.error().message();

  // The base URL still points at the junk route, so the changed error shows that a proxy without a
  // scheme is refused before a request is made.
  opts.HTTPProxy = "proxyhost:1";
  auto proxy = DiscoverModels(Context::Background(), opts);
  ASSERT_FALSE(proxy);
  EXPECT_EQ(proxy.error().message(),
            "configure HTTP client: proxy URL must include scheme and host");

  // Left in place, the bad proxy would fail first and the connection error would not be reached.
  opts.HTTPProxy.clear();
  opts.BaseURL = "http://127.0.0.1:1/v1";  // nothing listens on port 1
  auto refused = DiscoverModels(Context::Background(), opts);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("fetch models: ")) << refused.error().message();
}

}  // namespace
}  // namespace quarn::provider
