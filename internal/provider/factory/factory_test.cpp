/*
 * Exercises provider construction from settings down to the bytes sent: which adapter an API name
 * selects, which model is returned, the wording of refusals, and how retries, headers and
 * credentials reach a local HTTP server. The factory tests take a fresh Settings(), edit their own
 * copy and build again after each edit they want to see. Later tests cover the helpers for sorting
 * ids, parsing provider/model text and converting model records, and the registry that builds from
 * a bare configuration. Adapter internals are read by casting to the concrete provider and taking
 * its Snapshot().
 */
#include "internal/provider/factory/factory.hpp"

#include <gtest/gtest.h>

#include "internal/config/catalogue.hpp"
#include "internal/provider/configmodel/configmodel.hpp"
#include "internal/config/resolve.hpp"
#include "internal/provider/anthropic/provider.hpp"
#include "internal/provider/factory/registry.hpp"
#include "internal/provider/google/provider.hpp"
#include "internal/provider/openai/provider.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::factory {
namespace {

using testsupport::HttpTestServer;
using testsupport::TypeDigits;

// Leaves the other fields at their defaults, so a test states only the fields it is about.
config::ModelConfig ModelCfg(std::string id, std::string name = "") {
  config::ModelConfig m;
  m.id = std::move(id);
  m.name = std::move(name);
  return m;
}

// The order of the two models matters: a request without a model is answered with the first one,
// so tests can tell a fallback (first-model) from an explicit choice (second-model).
config::ProviderConfig Custom(std::string api, std::string base) {
  config::ProviderConfig p;
  p.api = std::move(api);
  p.baseUrl = std::move(base);
  p.apiKey = "sk-custom";
  p.models = {ModelCfg("first-model", "First"), ModelCfg("second-model", "Second")};
  return p;
}

// Custom entries are laid over the default settings, so built-in ids such as "anthropic" can be
// created from the same object. The loopback addresses are placeholders; tests that send requests
// replace baseUrl with that of their own server.
config::Settings Settings() {
  config::Settings s = config::DefaultSettings();
  s.providers["my-chat"] = Custom("openai-chat", "http://127.0.0.1:9/v1");
  s.providers["my-responses"] = Custom("responses", "http://127.0.0.1:9/v1");
  s.providers["my-claude"] = Custom("anthropic-messages", "http://127.0.0.1:9");
  s.providers["my-gemini"] = Custom("google-gemini", "http://127.0.0.1:9/v1beta/models");
  s.providers["my-vertex"] = Custom("google-vertex", "http://127.0.0.1:9/v1");
  s.providers["no-models"] = Custom("openai-chat", "http://127.0.0.1:9/v1");
  // The entry is otherwise complete, so the missing models are the one reason a creation can fail.
  s.providers["no-models"].models.clear();
  // Differs from a supported API name in letter case alone, to show that the kind is matched
  // exactly.
  s.providers["shouting"] = Custom("Anthropic-Messages", "http://127.0.0.1:9");
  return s;
}

TEST(CreateWithOptions, EveryKindOfProvider) {
  config::Settings s = Settings();
  struct Case {
    // Here model is what the caller asks for and model_out the id that must come back; api and
    // name are what the built provider reports. The configured "responses", for example, is
    // reported as "openai-responses".
    std::string id, model, api, name, model_out;
  };
  // Expected ids of built-in providers are looked up rather than spelled out, so a change to the
  // built-in model lists does not break the table.
  const std::string gemini_first =
      config::ResolveProviderConfig("google-gemini", &s).models.at(0).id;
  // The name column belongs to the adapter and not to the settings key: "my-chat" and
  // "deepseek-openai" both report "openai".
  const Case cases[] = {
      {"my-chat", "second-model", "openai-chat", "openai", "second-model"},
      {"my-responses", "", "openai-responses", "openai", "first-model"},
      {"my-claude", "", "anthropic-messages", "anthropic", "first-model"},
      {"my-gemini", "", "google-gemini", "google-gemini", "first-model"},
      {"my-vertex", "second-model", "google-vertex", "google-vertex", "second-model"},
      {"anthropic", "", "anthropic-messages", "anthropic",
       config::ResolveProviderConfig("anthropic", &s).models.at(0).id},
      {"google-gemini", "", "google-gemini", "google-gemini", gemini_first},
      {"openai", "", "openai-responses", "openai",
       config::ResolveProviderConfig("openai", &s).models.at(0).id},
      {"deepseek-openai", "", "openai-chat", "openai",
       config::ResolveProviderConfig("deepseek-openai", &s).models.at(0).id},
  };
  for (const auto& c : cases) {
    // Strict mode is on, yet each row must succeed, because a requested model is listed and an
    // empty request falls back to the first listed one.
    auto made = CreateWithOptions(s, c.id, c.model, std::nullopt, true);
    ASSERT_TRUE(made) << c.id << ": " << made.error().message();
    EXPECT_EQ(made->provider->API(), c.api) << c.id;
    EXPECT_EQ(made->provider->Name(), c.name) << c.id;
    EXPECT_EQ(made->model.ID, c.model_out) << c.id;
    // The model carries the settings key, such as "my-chat", and not the adapter's own name.
    EXPECT_EQ(made->model.Provider, c.id) << c.id;
  }
}

TEST(CreateWithOptions, RefusalsCarryTheirTexts) {
  config::Settings s = Settings();
  struct Case {
    std::string id, model;
    // When true, a model missing from the provider's list is refused; when false, ModelSelection
    // shows that it gets a preset.
    bool strict;
    std::string error;
  };
  const Case cases[] = {
      {"nowhere", "", false,
       "unknown provider: nowhere (add it to settings.json providers section)"},
      {"shouting", "", false,
       "unsupported API type: Anthropic-Messages (use 'openai-chat', 'openai-responses', "
       "'anthropic-messages', 'google-gemini', or 'google-vertex')"},
      {"my-claude", "unlisted", true,
       R"(model "unlisted" is not available for provider my-claude)"},
      {"no-models", "", false, "no models available for provider no-models"},
  };
  for (const auto& c : cases) {
    auto made = CreateWithOptions(s, c.id, c.model, std::nullopt, c.strict);
    ASSERT_FALSE(made) << c.id;
    // Whole messages are compared, so rewording one in the factory means changing it here too.
    EXPECT_EQ(made.error().message(), c.error) << c.id;
  }

  // The value is rejected while the provider is being built, before a request exists. The factory
  // puts its own prefix before the text; the registry test at the end expects the same kind of
  // error without it.
  s.providers["my-responses"].responses.truncation = "sometimes";
  auto bad_responses = Create(s, "my-responses", "");
  ASSERT_FALSE(bad_responses);
  EXPECT_EQ(
      bad_responses.error().message(),
      R"(invalid Responses API configuration: responses.truncation "sometimes" is invalid; use auto or disabled)");

  // "proxyhost:8080" has no scheme, which is enough for construction to fail. The earlier edit
  // touched another provider and does not affect this one.
  s.providers["my-claude"].httpProxy = "proxyhost:8080";
  auto bad_proxy = Create(s, "my-claude", "");
  ASSERT_FALSE(bad_proxy);
  EXPECT_EQ(bad_proxy.error().message(),
            "configure http proxy: proxy URL must include scheme and host");
}

TEST(CreateWithOptions, ModelSelection) {
  config::Settings s = Settings();
  // The default model is deliberately the second in the list; with the first, the default could
  // not be told from the ordinary fallback.
  s.defaultProvider = "my-claude";
  s.defaultModel = "second-model";

  auto defaults = Create(s, "", "");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->provider->API(), "anthropic-messages");
  EXPECT_EQ(defaults->model.ID, "second-model");
  // A provider that is named never takes the default model.
  auto named = Create(s, "my-claude", "");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->model.ID, "first-model");

  // An unlisted model gets a preset and stays out of the provider's list.
  auto preset = Create(s, "my-claude", "brand-new-model");
  ASSERT_TRUE(preset) << preset.error().message();
  EXPECT_EQ(preset->model.ID, "brand-new-model");
  EXPECT_EQ(preset->model.Provider, "my-claude");
  EXPECT_TRUE(preset->model.Reasoning);
  EXPECT_EQ(preset->model.ContextWindow, 256000);
  EXPECT_EQ(preset->model.Input, std::vector<std::string>{"text"});
  EXPECT_FALSE(preset->model.Compat.has_value());
  EXPECT_EQ(preset->provider->GetModel("brand-new-model"), nullptr);

  // The returned model is the caller's own copy; a positive maxContextTokens replaces its
  // window.
  s.providers["my-claude"].models[0].contextWindow = 100000;
  // An engaged, empty compat gives the test something to write to below; writing through a
  // disengaged optional would be undefined.
  s.providers["my-claude"].models[0].compat = config::ModelCompat{};
  s.maxContextTokens = 64000;
  auto copy = Create(s, "my-claude", "first-model");
  ASSERT_TRUE(copy);
  // The limit of 64000 replaces the configured 100000 in the returned model, while the provider's
  // own record keeps 100000, as checked below.
  EXPECT_EQ(copy->model.ContextWindow, 64000);
  copy->model.Name = "changed";
  copy->model.Compat->ThinkingFormat = "changed";
  copy->model.Input.push_back("video");
  // Fetched after the copy was edited, so a string, compat block or input list shared between the
  // two would show up as a changed value here.
  ModelPtr held = copy->provider->GetModel("first-model");
  EXPECT_EQ(held->Name, "First");
  EXPECT_EQ(held->ContextWindow, 100000);
  EXPECT_EQ(held->Compat->ThinkingFormat, "");
  EXPECT_EQ(held->Input, std::vector<std::string>{"text"});
  // A negative limit counts as no limit, so the configured window of 100000 comes through.
  s.maxContextTokens = -1;
  EXPECT_EQ(Create(s, "my-claude", "first-model")->model.ContextWindow, 100000);
}

TEST(CreateWithOptions, VendorDefaultsReachTheAdapters) {
  config::Settings s = Settings();
  auto deepseek = Create(s, "deepseek-anthropic", "");
  ASSERT_TRUE(deepseek) << deepseek.error().message();
  // The pointer form of the cast yields null for another adapter type, which the next assertion
  // reports; the reference form used further down throws instead.
  auto* ds = dynamic_cast<anthropic::Provider*>(deepseek->provider.get());
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->Snapshot()->thinkingFormat, "deepseek");

  // Cache control: the provider's own switch, else the caller's default.
  auto with_default = CreateWithOptions(s, "my-claude", "", true, false);
  ASSERT_TRUE(with_default);
  EXPECT_TRUE(dynamic_cast<anthropic::Provider&>(*with_default->provider).IsCacheControlEnabled());
  // An explicit false differs from an unset switch: it must win over the caller's true.
  s.providers["my-claude"].cacheControl = false;
  auto own_off = CreateWithOptions(s, "my-claude", "", true, false);
  EXPECT_FALSE(dynamic_cast<anthropic::Provider&>(*own_off->provider).IsCacheControlEnabled());
  // With neither a switch in the settings nor a default from the caller, cache control ends up
  // off.
  EXPECT_FALSE(dynamic_cast<anthropic::Provider&>(*Create(s, "anthropic", "")->provider)
                   .IsCacheControlEnabled());

  s.providers["my-chat"].maxImagesPerRequest = 3;
  // The vendor is given by name, because the loopback address says nothing about it. The adapter
  // of that name supplies the thinking format, which the entry leaves unset.
  s.providers["my-chat"].vendor = "zai";
  auto chat = Create(s, "my-chat", "");
  auto snap = dynamic_cast<openai::Provider&>(*chat->provider).Snapshot();
  EXPECT_EQ(snap->maxImagesPerRequest, 3);
  EXPECT_EQ(snap->thinkingFormat, "zai");

  auto vertex = Create(s, "google-vertex", "");
  ASSERT_TRUE(vertex);
  EXPECT_EQ(dynamic_cast<google::Provider&>(*vertex->provider).Snapshot()->baseURL,
            "https://aiplatform.googleapis.com/v1/publishers/google/models");
}

TEST(CreateWithOptions, RetryAndHeadersReachTheWire) {
  HttpTestServer server;
  // A minimal stream: the stop reason followed by the closing message_stop event, with no text in
  // between.
  std::string end =
      testsupport::SseFrame(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})",
                            "message_delta") +
      testsupport::SseFrame(R"({"type":"message_stop"})", "message_stop");
  // The queued replies are used up in order, so the first attempt gets the 503 and the retry gets
  // the stream.
  server.Enqueue("POST", "/v1/messages", testsupport::Json(503, "busy"));
  server.Enqueue("POST", "/v1/messages", testsupport::SseChunks({end}));

  config::Settings s = Settings();
  // The adapter appends "/v1/messages" itself, so the base URL stays without "/v1"; the Responses
  // test below has to include it.
  s.providers["my-claude"].baseUrl = server.url();
  // One header is new and the other is one the Messages protocol already uses, which shows that a
  // configured value takes precedence.
  s.providers["my-claude"].headers = {{"X-Team", "core"}, {"anthropic-version", "2099-01-01"}};
  s.retry = config::RetrySettings{true, 1, 1};
  auto made = Create(s, "my-claude", "");
  ASSERT_TRUE(made);
  ChatParams p;
  p.Messages = {Message{.Role = "user", .Content = "hi"}};
  auto events = testsupport::CollectAll(made->provider->Chat(Context::Background(), p));
  EXPECT_EQ(TypeDigits(events), "906");
  auto reqs = server.requests();
  // Two requests prove that the 503 was retried once. This must be an assertion, since the lines
  // below index the second request.
  ASSERT_EQ(reqs.size(), 2u);
  // The checks look at the second request, so the headers and the key must survive a retry.
  EXPECT_EQ(reqs[1].Header("X-Team"), "core");
  EXPECT_EQ(reqs[1].Header("anthropic-version"), "2099-01-01");
  EXPECT_EQ(reqs[1].Header("x-api-key"), "sk-custom");

  // Retries off: a single attempt.
  s.retry.enabled = false;
  server.Enqueue("POST", "/v1/messages", testsupport::Json(503, "busy"));
  // A new provider is built so that the changed retry settings are in force.
  auto once = Create(s, "my-claude", "");
  auto failed = testsupport::CollectAll(once->provider->Chat(Context::Background(), p));
  // With the only queued reply being a 503 and no second attempt, the stream consists of one
  // event.
  EXPECT_EQ(TypeDigits(failed), "7");
}

TEST(CreateWithOptions, HostedFilesThroughTheOpenAIProvider) {
  HttpTestServer server;
  // The path contains both ids set on the attachment below: the container from its metadata and
  // the file from ProviderRef. A resolver that lost either would miss this route.
  server.On("GET", "/v1/containers/cntr_1/files/cfile_9/content",
            testsupport::Text(200, "x,y\n", "text/csv"));
  config::Settings s = Settings();
  s.providers["my-responses"].baseUrl = server.url("/v1");
  auto made = Create(s, "my-responses", "");
  ASSERT_TRUE(made);
  // Asks the provider for an optional capability; the null check is needed because not every
  // adapter has to offer it.
  auto* resolver = As<AttachmentMetadataResolver>(*made->provider);
  ASSERT_NE(resolver, nullptr);
  Attachment a;
  a.ProviderRef = "cfile_9";
  a.Metadata["containerId"] = "cntr_1";
  auto got = resolver->ResolveAttachmentWithMetadata(Context::Background(), a);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Data, "x,y\n");
  EXPECT_EQ(got->MediaType, "text/csv");
  // The download needs the same credentials as a chat request, sent as a bearer token.
  EXPECT_EQ(server.requests().at(0).Header("Authorization"), "Bearer sk-custom");
}

TEST(ResolvedModels, OnlyConfiguredModels) {
  config::Settings s = Settings();
  // The padded id shows that surrounding spaces are trimmed before the lookup.
  auto models = ResolvedModels(&s, " my-claude ");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]->Provider, "my-claude");
  // Absent settings, a blank id, an unknown id and a provider without models all give an empty
  // list; this function has no error to return.
  EXPECT_TRUE(ResolvedModels(nullptr, "my-claude").empty());
  EXPECT_TRUE(ResolvedModels(&s, "  ").empty());
  EXPECT_TRUE(ResolvedModels(&s, "nowhere").empty());
  EXPECT_TRUE(ResolvedModels(&s, "no-models").empty());
}

TEST(SortProviderIDs, PriorityThenBytes) {
  // The input is shuffled and mixes cases on purpose. "my-Claude" must land before "google"
  // although g sorts before m, so its rank comes from the name inside it, whatever the case.
  // Within one rank bytes decide: "Custom" precedes "custom" because capitals have lower byte
  // values.
  std::vector<std::string> ids = {"zai",    "deepseek", "custom",         "openai", "my-Claude",
                                  "vertex", "ark-x",    "drovel",         "mimo-1", "Custom",
                                  "google", "xiaomi",   "deepseek-openai"};
  SortProviderIDs(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"drovel", "deepseek", "deepseek-openai", "mimo-1",
                                           "xiaomi", "ark-x", "openai", "my-Claude", "google",
                                           "vertex", "Custom", "custom", "zai"}));
  // "OpenRouter" starts like "openai" but must not share its rank.
  EXPECT_EQ(ProviderSortPriority("OpenRouter"), 100);
  EXPECT_EQ(ProviderSortPriority("Volcengine"), 40);
}

TEST(ParseQualifiedModel, Cases) {
  struct Case {
    std::string text;
    std::string provider, model, error;
  };
  // The split is at the first slash, so "openrouter/anthropic/claude-x" keeps "anthropic/claude-x"
  // as the model. Both halves are trimmed and neither may be empty. Errors quote the trimmed text,
  // which is why "zai/" followed by spaces appears as "zai/".
  const Case cases[] = {
      {"openrouter/anthropic/claude-x", "openrouter", "anthropic/claude-x", ""},
      {"  zai / glm-5  ", "zai", "glm-5", ""},
      {"   ", "", "", "requested model is empty"},
      {"glm-5", "", "", R"(requested model "glm-5" must use provider/model format)"},
      {" /glm-5", "", "", R"(requested model "/glm-5" must use provider/model format)"},
      {"zai/  ", "", "", R"(requested model "zai/" must use provider/model format)"},
  };
  for (const auto& c : cases) {
    auto got = ParseQualifiedModel(c.text);
    // An empty error column marks a row that must parse.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, (QualifiedModel{c.provider, c.model})) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.error) << c.text;
    }
  }
}

TEST(ResolveModel, Cases) {
  config::Settings s = Settings();
  auto made = Create(s, "my-claude", "");
  ASSERT_TRUE(made);
  // A borrowed pointer: made owns the provider and has to outlive the loop.
  const provider::Provider* p = made->provider.get();
  struct Case {
    std::string provider_id, requested, model, error;
  };
  // A prefix may be the given provider id or the provider's own Name, in any letter case. Another
  // prefix is refused even when the model exists, as "zai/first-model" shows. Without a provider
  // id, messages fall back to the Name, here "anthropic".
  const Case cases[] = {
      {"my-claude", " first-model ", "first-model", ""},
      {"my-claude", "My-Claude/second-model", "second-model", ""},
      {"my-claude", "anthropic/second-model", "second-model", ""},  // the provider's Name
      {"", "ANTHROPIC/first-model", "first-model", ""},
      {"my-claude", "", "", "model is required"},
      {"my-claude", "zai/first-model", "",
       R"(model "zai/first-model" belongs to provider "zai", current provider is "my-claude")"},
      {"my-claude", "gone", "", R"(model "gone" is not available for provider "my-claude")"},
      {"", "anthropic/gone", "", R"(model "gone" is not available for provider "anthropic")"},
      {"my-claude", "my-claude/", "",
       R"(requested model "my-claude/" must use provider/model format)"},
  };
  for (const auto& c : cases) {
    auto got = ResolveModel(p, c.provider_id, c.requested);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.requested << ": " << got.error().message();
      // Compares pointers and not contents, so returning an equal copy would fail.
      EXPECT_EQ(*got, p->GetModel(c.model)) << c.requested;  // the provider's own record
    } else {
      ASSERT_FALSE(got) << c.requested;
      EXPECT_EQ(got.error().message(), c.error) << c.requested;
    }
  }
  auto none = ResolveModel(nullptr, "x", "y");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "provider is required");
}

TEST(ConvertModelConfigs, FieldsAndSwitches) {
  config::ModelConfig m = ModelCfg("m", "M");
  m.reasoning = true;
  m.contextWindow = 1000;
  // The setter also records that a limit was given, so an explicit 0 can be told from no limit;
  // assigning the field directly, as done for bare below, records nothing.
  m.SetMaxTokens(0);
  m.temperature = 0.0;
  m.top_p = 0.5;
  m.cost = config::CostConfig{1, 2, 3, 4};
  config::ModelCompat compat;
  compat.requiresReasoningContentOnAssistantMessages = true;
  // False rather than unset: the converted field is optional, and the test needs to see that false
  // survives.
  compat.supportsToolChoice = false;
  compat.supportsResponses = true;
  compat.supportedInclude = {"reasoning.encrypted_content"};
  compat.maxTokensField = "max_completion_tokens";
  m.compat = compat;
  config::ModelConfig bare = ModelCfg("b");
  bare.input = {};
  bare.maxTokens = 99;  // not spelled out in a document

  auto out = ConvertModelConfigs("p", {m, bare});
  ASSERT_EQ(out.size(), 2u);
  const Model& a = *out[0];
  EXPECT_EQ(a.Provider, "p");
  EXPECT_EQ(a.Input, std::vector<std::string>{"text"});
  EXPECT_EQ(a.Cost, (ModelPricing{1, 2, 3, 4}));
  EXPECT_TRUE(a.MaxTokensSet);
  EXPECT_EQ(a.Temperature, 0.0);  // an explicit 0 is kept
  EXPECT_EQ(a.TopP, 0.5);
  ASSERT_TRUE(a.Compat);
  EXPECT_TRUE(a.Compat->RequiresReasoningContentOnAssistant);
  EXPECT_EQ(a.Compat->SupportsToolChoice, false);
  EXPECT_EQ(a.Compat->SupportsResponses, true);
  EXPECT_EQ(a.Compat->SupportedInclude, std::vector<std::string>{"reasoning.encrypted_content"});
  EXPECT_EQ(a.Compat->MaxTokensField, "max_completion_tokens");
  EXPECT_TRUE(a.Compat->SupportsHostedTools.empty());
  const Model& b = *out[1];
  // Unset sampling values must stay unset; turning them into 0 would make them look like the
  // explicit 0 of the first model.
  EXPECT_FALSE(b.Temperature.has_value());
  EXPECT_FALSE(b.MaxTokensSet);
  EXPECT_EQ(b.MaxTokens, 99);
  EXPECT_FALSE(b.Compat.has_value());
  EXPECT_EQ(b.Cost, ModelPricing{});

  config::ModelCompat empty_lists;
  // An empty list converts to an unset optional, so "nothing stated" is not mistaken for "nothing
  // supported".
  EXPECT_FALSE(configmodel::ConvertCompat(empty_lists)->SupportedInclude.has_value());
  EXPECT_FALSE(configmodel::ConvertCompat(std::nullopt).has_value());
}

TEST(ProviderRegistry, BuiltinFunctions) {
  ProviderRegistry& registry = DefaultProviderRegistry();
  EXPECT_EQ(
      registry.Names(),
      (std::vector<std::string>{"anthropic", "anthropic-messages", "google-gemini", "google-vertex",
                                "openai", "openai-chat", "openai-responses", "responses"}));
  // Lookup is case-sensitive, and a miss gives an empty function, which tests as false and must
  // not be called.
  EXPECT_FALSE(registry.Get("Anthropic"));

  config::ProviderConfig responses = Custom("responses", "http://127.0.0.1:9/v1");
  responses.maxImagesPerRequest = -1;
  // With no input kinds configured, the OpenAI function fills in text and image, unlike
  // ConvertModelConfigs above, where the model came out with text alone.
  responses.models[0].input = {};
  auto built = registry.Get("responses")(&responses);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ((*built)->API(), "openai-responses");
  auto snap = dynamic_cast<openai::Provider&>(**built).Snapshot();
  EXPECT_EQ(snap->maxImagesPerRequest, -1);
  // The constructor receives no settings key, so models are labelled with the fixed name "openai".
  EXPECT_EQ(snap->models[0]->Provider, "openai");
  EXPECT_EQ(snap->models[0]->Input, (std::vector<std::string>{"text", "image"}));

  responses.responses.truncation = "never";
  // The function is fetched under another name, but the configuration still says "responses", and
  // that field is what switches the Responses checks on.
  auto refused = registry.Get("openai-responses")(&responses);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            R"(responses.truncation "never" is invalid; use auto or disabled)");

  struct Case {
    std::string api, want_api;
    size_t default_models;
  };
  // The counts are the sizes of the adapters' built-in model lists, so they change together with
  // those lists.
  const Case cases[] = {{"anthropic", "anthropic-messages", 4},
                        {"google-gemini", "google-gemini", 2},
                        {"google-vertex", "google-vertex", 2},
                        {"openai-chat", "openai-chat", 4}};
  for (const auto& c : cases) {
    // A null configuration is allowed and yields a provider with the built-in models.
    auto p = registry.Get(c.api)(nullptr);
    ASSERT_TRUE(p) << c.api;
    EXPECT_EQ((*p)->API(), c.want_api) << c.api;
    EXPECT_EQ((*p)->Models().size(), c.default_models) << c.api;
  }
}

}  // namespace
}  // namespace quarn::provider::factory
