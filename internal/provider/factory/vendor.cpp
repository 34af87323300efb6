/*
 * Fills in what a provider configuration leaves open, using knowledge about its vendor.
 * ResolveAdapterConfig copies the configured values, then lets one adapter supply defaults: the
 * one named by the vendor field or, when that is blank, the first whose pattern occurs in the base
 * URL. If the API kind is still empty, it is guessed from the URL. Adapters live in one
 * process-wide registry that starts with the built-in table and accepts additions from any thread.
 */
#include "internal/provider/factory/vendor.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "internal/config/catalogue.hpp"
#include "internal/provider/provider.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::factory {
namespace {

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A table-driven adapter: patterns are plain substrings of the lower-cased base URL.
class simpleVendorAdapter final : public VendorAdapter {
 public:
  simpleVendorAdapter(std::string name, std::vector<std::string> domains,
                      std::string thinking_format, std::optional<bool> cache_control,
                      std::string default_api)
      : name_(std::move(name)),
        domains_(std::move(domains)),
        thinkingFormat_(std::move(thinking_format)),
        cacheControl_(cache_control),
        defaultAPI_(std::move(default_api)) {}

  // Fills gaps only, so a configured value always wins. The "deepseek" entry, for instance, sets
  // the thinking format but has no default API, which leaves that choice to protocolFromBaseURL.
  void Apply(AdapterConfig& config) const override {
    if (config.API.empty() && !defaultAPI_.empty()) config.API = defaultAPI_;
    if (config.ThinkingFormat.empty() && !thinkingFormat_.empty()) {
      config.ThinkingFormat = thinkingFormat_;
    }
    // Tests whether a value is present, not whether it is true, so a configured false is kept.
    if (!config.CacheControl && cacheControl_) config.CacheControl = cacheControl_;
  }

  bool MatchBaseURL(std::string_view base_url) const override {
    // Both sides are lowered, so neither the spelling of the URL nor that of the pattern matters.
    // The pattern may occur anywhere, including the path.
    std::string url = ToLowerASCII(base_url);
    for (const auto& domain : domains_) {
      if (Contains(url, ToLowerASCII(domain))) return true;
    }
    return false;
  }

  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string> domains_;
  std::string thinkingFormat_;
  std::optional<bool> cacheControl_;
  std::string defaultAPI_;
};

// The plan endpoints of a few vendors: reached only by name; the API kind follows a path
// fragment of the base URL.
class PlanAdapter final : public VendorAdapter {
 public:
  PlanAdapter(std::string name, std::string fragment, std::string when_present,
              std::string when_absent)
      : name_(std::move(name)),
        fragment_(std::move(fragment)),
        present_(std::move(when_present)),
        absent_(std::move(when_absent)) {}

  void Apply(AdapterConfig& config) const override {
    if (!config.API.empty()) return;
    // The fragment is compared as given against a lowered URL, so it has to be written in lower
    // case. For "tencent-hy-plan", a URL containing "/plan/anthropic" selects Messages and others
    // select chat; for the two volcengine plans, the fragment selects chat and its absence
    // Messages.
    config.API = Contains(ToLowerASCII(config.BaseURL), fragment_) ? present_ : absent_;
  }
  bool MatchBaseURL(std::string_view) const override { return false; }
  std::string Name() const override { return name_; }

 private:
  std::string name_, fragment_, present_, absent_;
};

std::shared_ptr<const VendorAdapter> tencentHYPlanAdapter() {
  return std::make_shared<PlanAdapter>("tencent-hy-plan", "/plan/anthropic",
                                       std::string(kAPIAnthropicMessages),
                                       std::string(kAPIOpenAIChat));
}
std::shared_ptr<const VendorAdapter> volcagentplanAdapter() {
  return std::make_shared<PlanAdapter>("volcengine-agentplan", "/api/plan/v3",
                                       std::string(kAPIOpenAIChat),
                                       std::string(kAPIAnthropicMessages));
}
std::shared_ptr<const VendorAdapter> volccodingplanAdapter() {
  return std::make_shared<PlanAdapter>("volcengine-codingplan", "/api/coding/v3",
                                       std::string(kAPIOpenAIChat),
                                       std::string(kAPIAnthropicMessages));
}

// The host of a catalogue service ("api.anthropic.com"), so that patterns and catalogue rows
// name the same hosts.
std::string Host(std::string_view service) {
  std::string_view origin = config::ServiceOrigin(service);
  // Skips the scheme and its three separator characters; an origin without a scheme is kept whole.
  if (auto at = origin.find("://"); at != std::string_view::npos) origin.remove_prefix(at + 3);
  return std::string(origin);
}

std::shared_ptr<const VendorAdapter> Simple(std::string name, std::vector<std::string> domains,
                                            std::string_view default_api = {},
                                            std::string thinking_format = {}) {
  // Cache control is passed as unset, so adapters made here leave that setting as they find it.
  return std::make_shared<simpleVendorAdapter>(std::move(name), std::move(domains),
                                               std::move(thinking_format), std::nullopt,
                                               std::string(default_api));
}

// The built-in registrations, in match order.
std::vector<std::shared_ptr<const VendorAdapter>> BuiltinAdapters() {
  const std::string_view chat = kAPIOpenAIChat, responses = kAPIOpenAIResponses,
                         messages = kAPIAnthropicMessages;
  // The order is part of the behaviour: when a URL contains patterns of two rows, the earlier row
  // wins, so a more specific pattern belongs before a broader one. Rows without an API kind serve
  // vendors whose protocol is read from the URL. A row with no patterns, such as "claude", can be
  // reached by vendor name alone.
  return {
      Simple("agnes", {Host("agnes"), Host("agnes-cn")}),
      Simple("amazon-bedrock", {"bedrock-runtime", "bedrock-api"}, chat),
      Simple("amd-radeon", {Host("amd-radeon")}),
      Simple("ant-ling", {Host("ant-ling")}),
      Simple("anthropic", {Host("anthropic")}, messages),
      Simple("claude", {}, messages),
      Simple("bai", {Host("bai")}),
      Simple("bailian",
             {Host("alibaba-standard"), Host("alibaba-token-plan"), Host("alibaba-coding-plan")}),
      Simple("cerebras", {Host("cerebras")}),
      Simple("cloudflare-ai-gateway", {Host("cloudflare-ai-gateway")}, chat),
      Simple("cloudflare-workers-ai", {Host("cloudflare-workers-ai")}, chat),
      Simple("codeok", {Host("codeok")}, responses),
      Simple("ctyun-plan", {Host("ctyun-plan")}),
      Simple("deepseek", {Host("deepseek")}, {}, "deepseek"),
      Simple("fireworks", {Host("fireworks")}),
      Simple("korbe", {Host("korbe"), Host("drovel")}),
      Simple("github-copilot", {"api.individual.githubcopilot.com", Host("github-copilot")}, chat),
      Simple("google-gemini", {Host("google-gemini")}, kAPIGoogleGemini),
      Simple("google-vertex", {Host("google-vertex")}, kAPIGoogleVertex),
      Simple("groq", {Host("groq")}),
      Simple("huawei", {Host("huawei")}),
      Simple("huawei-plan", {Host("huawei") + "/plan/"}),
      Simple("huggingface", {Host("huggingface")}),
      Simple("jd-plan", {Host("jd-plan")}),
      Simple("kimi", {Host("moonshotai-cn"), Host("kimi-coding")}),
      Simple("longcat", {Host("longcat")}),
      Simple("minimax", {Host("minimax")}),
      Simple("mistral", {Host("mistral")}, chat),
      Simple("moonshotai", {Host("moonshotai")}),
      Simple("mthreads-plan", {Host("mthreads-plan")}),
      Simple("nvidia", {Host("nvidia")}),
      Simple("openai", {Host("openai")}, responses),
      Simple("opencode", {Host("opencode")}),
      Simple("openrouter", {Host("openrouter")}),
      Simple("qianfan", {Host("qianfan"), "aip.baidubce.com"}, chat),
      tencentHYPlanAdapter(),
      Simple("together", {Host("together")}),
      Simple("vercel-ai-gateway", {Host("vercel-ai-gateway")}),
      Simple("volcengine", {Host("volcengine")}, chat),
      volcagentplanAdapter(),
      volccodingplanAdapter(),
      Simple("xai", {Host("xai")}),
      Simple("xiaomi-token-plan-ams", {Host("xiaomi-token-plan-ams")}, {}, "xiaomi"),
      Simple("xiaomi-token-plan-cn", {Host("xiaomi-token-plan-cn")}, {}, "xiaomi"),
      Simple("xiaomi-token-plan-sgp", {Host("xiaomi-token-plan-sgp")}, {}, "xiaomi"),
      Simple("xiaomi", {Host("xiaomi"), "api.mimo.xiaomi.invalid"}, {}, "xiaomi"),
      Simple("yescode", {Host("yescode")}, responses),
      Simple("zai", {Host("zai"), Host("zai-coding-cn")}, {}, "zai"),
  };
}

class Registry {
 public:
  Registry() {
    for (auto& adapter : BuiltinAdapters()) Register(std::move(adapter));
  }

  // Null and unnamed adapters are ignored. Registering a known name again swaps the adapter but
  // keeps its place in the match order; a new name goes to the end, behind the built-in ones.
  void Register(std::shared_ptr<const VendorAdapter> adapter) {
    if (!adapter) return;
    std::string name = adapter->Name();
    if (name.empty()) return;
    std::string key = normalizeVendorName(name);
    std::unique_lock lock(mu_);
    // Has to come before the assignment below, which creates the key: checked afterwards, no name
    // would ever enter order_ and URL matching would find nothing.
    if (!adapters_.contains(key)) order_.push_back(key);
    adapters_[key] = std::move(adapter);
  }

  std::shared_ptr<const VendorAdapter> Get(std::string_view name) const {
    std::shared_lock lock(mu_);
    auto it = adapters_.find(normalizeVendorName(name));
    // The shared pointer keeps the adapter alive for the caller even if it is replaced meanwhile.
    return it == adapters_.end() ? nullptr : it->second;
  }

  // The first adapter in match order whose patterns occur in `config.BaseURL` applies.
  void MatchAndApply(AdapterConfig& config) const {
    // Held while the adapter's own methods run, so an adapter must not register another from
    // MatchBaseURL or Apply: that needs the same mutex exclusively.
    std::shared_lock lock(mu_);
    for (const auto& name : order_) {
      // The lookup cannot miss, since Register updates both containers under one lock and nothing
      // removes entries.
      const auto& adapter = adapters_.at(name);
      if (!adapter->MatchBaseURL(config.BaseURL)) continue;
      // Records the normalised key, so a vendor found by URL looks the same as one that was
      // configured by name.
      config.Vendor = name;
      adapter->Apply(config);
      return;
    }
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const VendorAdapter>, std::less<>> adapters_;  // mu_
  std::vector<std::string> order_;                                                     // mu_
};

Registry& TheRegistry() {
  // Built on first use, with the built-in adapters already in place before an outside registration
  // is added.
  static Registry registry;
  return registry;
}

}  // namespace

// Used both when storing and when looking up, so " ZAI " and "zai" are the same vendor.
std::string normalizeVendorName(std::string_view name) { return ToLowerASCII(TrimSpace(name)); }

std::string protocolFromBaseURL(std::string_view base_url) {
  // The word may be in the host or the path, so a gateway address ending in "/anthropic" selects
  // Messages; anything else is taken as OpenAI-compatible chat.
  return std::string(Contains(ToLowerASCII(base_url), "anthropic") ? kAPIAnthropicMessages
                                                                   : kAPIOpenAIChat);
}

void RegisterVendorAdapter(std::shared_ptr<const VendorAdapter> adapter) {
  TheRegistry().Register(std::move(adapter));
}

std::shared_ptr<const VendorAdapter> GetVendorAdapter(std::string_view name) {
  return TheRegistry().Get(name);
}

// Without a configuration the result is plain chat with the other fields at their defaults.
AdapterConfig ResolveAdapterConfig(const config::ProviderConfig* config) {
  AdapterConfig out;
  if (!config) {
    out.API = std::string(kAPIOpenAIChat);
    return out;
  }
  out.Vendor = normalizeVendorName(config->vendor);
  // Copied before an adapter runs, because adapters recognise a configured value by its field
  // being filled.
  out.API = config->api;
  out.BaseURL = config->baseUrl;
  out.ThinkingFormat = config->thinkingFormat;
  out.CacheControl = config->cacheControl;
  if (!out.Vendor.empty()) {
    // A vendor name without an adapter is not an error, and the URL patterns are not tried in its
    // place: the name stays in the result, and just the API kind may still be filled in below.
    if (auto adapter = GetVendorAdapter(out.Vendor)) adapter->Apply(out);
  } else {
    TheRegistry().MatchAndApply(out);
  }
  if (out.API.empty()) out.API = protocolFromBaseURL(config->baseUrl);
  return out;
}

}  // namespace quarn::provider::factory
