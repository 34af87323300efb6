/*
 * Maps API names to functions that build a provider from a configuration alone.
 * DefaultProviderRegistry() fills one shared table on first use; callers then fetch a function
 * with Get and call it themselves. The four OpenAI names share one function, which reads the
 * configuration's own api field to choose between chat and Responses.
 */
#include "internal/provider/factory/registry.hpp"

#include <mutex>

#include "internal/provider/anthropic/provider.hpp"
#include "internal/provider/configmodel/configmodel.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/provider/google/provider.hpp"
#include "internal/provider/openai/provider.hpp"

namespace quarn::provider::factory {

void ProviderRegistry::Register(std::string api, ProviderFactory factory) {
  std::unique_lock lock(mu_);
  factories_.insert_or_assign(std::move(api), std::move(factory));
}

ProviderFactory ProviderRegistry::Get(std::string_view api) const {
  std::shared_lock lock(mu_);
  auto it = factories_.find(api);
  // Returns a copy, so the caller runs the constructor after the lock is released and a later
  // Register cannot affect it.
  return it == factories_.end() ? ProviderFactory() : it->second;
}

std::vector<std::string> ProviderRegistry::Names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, fn] : factories_) out.push_back(name);
  return out;
}

ProviderRegistry& DefaultProviderRegistry() {
  static ProviderRegistry registry;
  static std::once_flag filled;
  // Initialising the static makes an empty table; call_once makes concurrent first callers wait
  // until it is filled.
  std::call_once(filled, [] { RegisterBuiltinProviderFactories(registry); });
  return registry;
}

void RegisterBuiltinProviderFactories(ProviderRegistry& registry) {
  for (const char* api : {"anthropic", "anthropic-messages"}) {
    registry.Register(api, anthropic::NewFromProviderConfig);
  }
  registry.Register("google-gemini", google::NewGeminiFromProviderConfig);
  registry.Register("google-vertex", google::NewVertexFromProviderConfig);
  for (const char* api : {"openai", "openai-chat", "openai-responses", "responses"}) {
    registry.Register(api, newOpenAIFromProviderConfig);
  }
}

std::vector<ModelPtr> resolveOpenAIModels(const config::ProviderConfig* config) {
  // A configuration that lists no models is treated like a missing one.
  if (!config || config->models.empty()) return openai::DefaultModels();
  return configmodel::ConvertModels("openai", config->models, {.default_input = {"text", "image"}});
}

Result<std::shared_ptr<provider::Provider>> newOpenAIFromProviderConfig(
    const config::ProviderConfig* config) {
  if (!config) return std::shared_ptr<provider::Provider>(openai::NewProvider("", ""));
  auto p = openai::NewProviderWithModelsAndOptions(
      config->apiKey, config->baseUrl, resolveOpenAIModels(config), config->httpProxy, false);
  if (!p) return Fail(p.error());
  (*p)->SetMaxImagesPerRequest(config->maxImagesPerRequest);
  // Decided by the configuration and not by the name looked up: with an empty api, even the
  // function under "openai-responses" builds a chat provider.
  if (config->api == kAPIOpenAIResponses || config->api == "responses") {
    (*p)->SetUseResponsesAPI(true);
    QUARN_TRY((*p)->SetResponsesConfig(config->responses));
  }
  return std::shared_ptr<provider::Provider>(std::move(*p));
}

}  // namespace quarn::provider::factory
