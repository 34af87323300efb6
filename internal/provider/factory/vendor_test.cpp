/*
 * Checks how a provider configuration is resolved to vendor defaults. The resolution tests feed
 * tables of vendor names, base URLs and API kinds to ResolveAdapterConfig and compare the fields
 * of the returned value; a further test holds the catalogue rows against the same registry. The
 * registration test adds its own adapters to that process-wide table and nothing removes them
 * again, so their pattern "shared-test" has to stay out of the URLs the other tests use.
 */
#include "internal/provider/factory/vendor.hpp"

#include <gtest/gtest.h>

#include "internal/config/catalogue.hpp"

namespace quarn::provider::factory {
namespace {

// Only these three fields are set; a thinking format in a table result therefore comes from the
// vendor's adapter, not from the configuration.
config::ProviderConfig Cfg(std::string vendor, std::string base, std::string api = "") {
  config::ProviderConfig c;
  c.vendor = std::move(vendor);
  c.baseUrl = std::move(base);
  c.api = std::move(api);
  return c;
}

// Every case leaves the vendor name empty, which is what makes resolution look at the base URL at
// all.
TEST(ResolveAdapterConfig, ByBaseURL) {
  struct Case {
    std::string base, vendor, api, thinking;
  };
  // The two DeepSeek rows show fields coming from different places: the host selects the vendor
  // and its thinking format, but that adapter leaves the API kind open. The URL then decides it,
  // so the path "/anthropic" gives "anthropic-messages" and the bare host gives "openai-chat".
  const Case cases[] = {
      {"", "", "openai-chat", ""},
      {"https://API.OPENAI.COM/v1", "openai", "openai-responses", ""},
      {"https://api.anthropic.com", "anthropic", "anthropic-messages", ""},
      {"https://api.deepseek.com/anthropic", "deepseek", "anthropic-messages", "deepseek"},
      {"https://api.deepseek.com", "deepseek", "openai-chat", "deepseek"},
      // Matching comes first: this vendor's default wins over the "anthropic" in the path.
      {"https://gateway.ai.cloudflare.com/v1/acc/gw/anthropic", "cloudflare-ai-gateway",
       "openai-chat", ""},
      {"https://llm.example.com/anthropic/v1", "", "anthropic-messages", ""},
      {"https://llm.example.com/v1", "", "openai-chat", ""},
      // "huawei" is registered before "huawei-plan", whose host it shares.
      {"https://api.modelarts-maas.com/plan/v2", "huawei", "openai-chat", ""},
      {"https://api.moonshot.cn/v1", "kimi", "openai-chat", ""},
      {"https://api.moonshot.ai/v1", "moonshotai", "openai-chat", ""},
      {"https://generativelanguage.googleapis.com/v1beta/models", "google-gemini", "google-gemini",
       ""},
      {"https://us-central1-aiplatform.googleapis.com/v1/projects/p", "google-vertex",
       "google-vertex", ""},
      {"https://token-plan-cn.xiaomimimo.invalid/v1", "xiaomi-token-plan-cn", "openai-chat",
       "xiaomi"},
      {"https://api.xiaomimimo.com/v1", "xiaomi", "openai-chat", "xiaomi"},
      {"https://bedrock-runtime.us-west-2.amazonaws.com/openai/v1", "amazon-bedrock", "openai-chat",
       ""},
      {"https://api.z.ai/api/coding/paas/v4", "zai", "openai-chat", "zai"},
      {"https://coding.dashscope.aliyuncs.com/v1", "bailian", "openai-chat", ""},
      {"https://api.minimaxi.com/anthropic", "minimax", "anthropic-messages", ""},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg("", c.base);
    AdapterConfig got = ResolveAdapterConfig(&cfg);
    EXPECT_EQ(got.Vendor, c.vendor) << c.base;
    EXPECT_EQ(got.API, c.api) << c.base;
    EXPECT_EQ(got.ThinkingFormat, c.thinking) << c.base;
    // The upper-case OpenAI row matters here: matching ignores case, but the URL handed back must
    // keep the spelling it was configured with.
    EXPECT_EQ(got.BaseURL, c.base) << c.base;
    // None of these vendors decides the cache-control switch, so it must come back absent rather
    // than false.
    EXPECT_FALSE(got.CacheControl.has_value()) << c.base;
  }
}

TEST(ResolveAdapterConfig, ByVendorName) {
  struct Case {
    std::string vendor, base, api_in, vendor_out, api, thinking;
  };
  // Neither "api/coding" row contains "anthropic", so the base-URL rule alone would give
  // "openai-chat" for both. The row without "/v3" expects "anthropic-messages", which only the
  // vendor's adapter can supply. The three "tencent-hy-plan" rows show the precedence: a
  // configured kind beats what the path "/plan/anthropic" would select.
  const Case cases[] = {
      {" DeepSeek ", "https://proxy.example/v1", "", "deepseek", "openai-chat", "deepseek"},
      {" DeepSeek ", "https://proxy.example/anthropic", "", "deepseek", "anthropic-messages",
       "deepseek"},
      {"openai", "", "openai-chat", "openai", "openai-chat", ""},
      // An unknown vendor gets no defaults and no base-URL matching.
      {"Acme", "https://api.openai.com/v1", "", "acme", "openai-chat", ""},
      {"acme", "https://x.example/ANTHROPIC", "", "acme", "anthropic-messages", ""},
      {"claude", "https://x.example", "", "claude", "anthropic-messages", ""},
      {"tencent-hy-plan", "https://h.example/plan/anthropic", "", "tencent-hy-plan",
       "anthropic-messages", ""},
      {"tencent-hy-plan", "https://h.example/plan/v3", "", "tencent-hy-plan", "openai-chat", ""},
      {"tencent-hy-plan", "https://h.example/plan/anthropic", "openai-chat", "tencent-hy-plan",
       "openai-chat", ""},
      {"volcengine-codingplan", "https://ark.example/api/coding/v3", "", "volcengine-codingplan",
       "openai-chat", ""},
      {"volcengine-codingplan", "https://ark.example/api/coding", "", "volcengine-codingplan",
       "anthropic-messages", ""},
      {"volcengine-agentplan", "https://ark.example/API/PLAN/V3", "", "volcengine-agentplan",
       "openai-chat", ""},
      {"xiaomi-token-plan-sgp", "", "", "xiaomi-token-plan-sgp", "openai-chat", "xiaomi"},
      {"huawei-plan", "https://api.modelarts-maas.com/plan/v2", "", "huawei-plan", "openai-chat",
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = Cfg(c.vendor, c.base, c.api_in);
    AdapterConfig got = ResolveAdapterConfig(&cfg);
    EXPECT_EQ(got.Vendor, c.vendor_out) << c.vendor << " " << c.base;
    EXPECT_EQ(got.API, c.api) << c.vendor << " " << c.base;
    EXPECT_EQ(got.ThinkingFormat, c.thinking) << c.vendor << " " << c.base;
  }

  // Configured values are never replaced; none are trimmed or case-folded.
  auto cfg = Cfg("zai", "https://api.z.ai", "Openai-Chat");
  // The zai adapter would fill in "zai" here; a value that is already set has to survive it.
  cfg.thinkingFormat = "custom";
  cfg.cacheControl = false;
  AdapterConfig kept = ResolveAdapterConfig(&cfg);
  EXPECT_EQ(kept.API, "Openai-Chat");
  EXPECT_EQ(kept.ThinkingFormat, "custom");
  // An absent optional does not compare equal to false, so this checks both that the switch is set
  // and that it is off.
  EXPECT_EQ(kept.CacheControl, false);

  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // further macro arguments.
  EXPECT_EQ(ResolveAdapterConfig(nullptr), (AdapterConfig{"", "openai-chat", "", "", {}}));
}

TEST(ResolveAdapterConfig, CatalogueRowsKeepTheirKinds) {
  // A catalogue row's own API kind always stands; its vendor name resolves when it has one.
  for (const auto& [id, row] : config::BuiltinProviders()) {
    AdapterConfig got = ResolveAdapterConfig(&row);
    // Resolution never leaves the kind empty, so this also fails for a row that forgets to state
    // one.
    EXPECT_EQ(got.API, row.api) << id;
    if (!row.vendor.empty()) {
      EXPECT_NE(GetVendorAdapter(row.vendor), nullptr) << id << " names " << row.vendor;
    }
  }
  // These names are looked up directly, so losing one of them fails even if no catalogue row
  // refers to it.
  for (std::string name : {"anthropic", "claude", "tencent-hy-plan", "volcengine-agentplan",
                           "volcengine-codingplan", "zai", "yescode"}) {
    EXPECT_NE(GetVendorAdapter(name), nullptr) << name;
  }
  EXPECT_EQ(GetVendorAdapter(" ZAI ")->Name(), "zai");
  EXPECT_EQ(GetVendorAdapter("nobody"), nullptr);
}

// A minimal adapter that supplies nothing but an API kind. Name() returns the text exactly as
// given, which leaves the normalising to the registry and lets the test register one name in
// several spellings.
class FixedAdapter final : public VendorAdapter {
 public:
  FixedAdapter(std::string name, std::string pattern, std::string api)
      : name_(std::move(name)), pattern_(std::move(pattern)), api_(std::move(api)) {}
  void Apply(AdapterConfig& c) const override {
    // Keeps the rule that an adapter fills only empty fields; without the check it would overwrite
    // a configured kind.
    if (c.API.empty()) c.API = api_;
  }
  bool MatchBaseURL(std::string_view url) const override {
    // The search is case-sensitive, which suffices because the test's pattern and URL are both
    // lower case. An empty pattern would match every URL.
    return url.find(pattern_) != std::string_view::npos;
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_, pattern_, api_;
};

TEST(RegisterVendorAdapter, ReplacingKeepsTheMatchOrder) {
  const std::string url = "https://models.shared-test.invalid/v1";
  // A null adapter and one with an empty name are both to be ignored, so the URL still resolves to
  // no vendor afterwards.
  RegisterVendorAdapter(nullptr);
  RegisterVendorAdapter(std::make_shared<FixedAdapter>("", "shared-test", "openai-responses"));
  auto cfg = Cfg("", url);
  EXPECT_EQ(ResolveAdapterConfig(&cfg).Vendor, "");

  // Both adapters match the same URL and differ in their API kind, so the kind in the result tells
  // which one was found first.
  RegisterVendorAdapter(
      std::make_shared<FixedAdapter>("Quarn-Test-A", "shared-test", "openai-chat"));
  RegisterVendorAdapter(
      std::make_shared<FixedAdapter>("quarn-test-b", "shared-test", "google-gemini"));
  EXPECT_EQ(ResolveAdapterConfig(&cfg),
            (AdapterConfig{"quarn-test-a", "openai-chat", url, "", {}}));
  // The same name in another case replaces the adapter in its first place.
  RegisterVendorAdapter(
      std::make_shared<FixedAdapter>(" QUARN-TEST-A ", "shared-test", "openai-responses"));
  // Had the replacement been moved to the end, "quarn-test-b" would now match first and this would
  // read "google-gemini".
  EXPECT_EQ(ResolveAdapterConfig(&cfg).API, "openai-responses");
  EXPECT_EQ(ResolveAdapterConfig(&cfg).Vendor, "quarn-test-a");
}

TEST(ProtocolFromBaseURL, Cases) {
  // The word stands in the query string here: the whole URL is searched, not just host and path.
  EXPECT_EQ(protocolFromBaseURL("https://x.example/v1?via=Anthropic"), "anthropic-messages");
  EXPECT_EQ(protocolFromBaseURL("https://x.example/v1"), "openai-chat");
  EXPECT_EQ(protocolFromBaseURL(""), "openai-chat");
  EXPECT_EQ(normalizeVendorName("\t DeepSeek \n"), "deepseek");
}

}  // namespace
}  // namespace quarn::provider::factory
