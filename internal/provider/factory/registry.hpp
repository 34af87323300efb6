// The provider registry: construction functions that build a provider from a provider
// configuration alone, under the API names of each wire adapter. The factory chooses its
// constructors itself; the registry serves callers that hold only a configuration.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/provider.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider::factory {

/// Builds a provider from an optional configuration: the stored key as written (Google
/// resolves "${NAME}" and commands), the base URL, the models and the proxy; no vendor
/// defaults, thinking format, retry settings or headers.
using ProviderFactory =
    std::function<Result<std::shared_ptr<provider::Provider>>(const config::ProviderConfig*)>;

/// A table of construction functions by API name; safe from any thread.
class ProviderRegistry {
 public:
  /// Stores `factory` under `api`, replacing an earlier one.
  void Register(std::string api, ProviderFactory factory);
  /// The function under `api` (exact), or an empty one.
  ProviderFactory Get(std::string_view api) const;
  /// The registered names in byte order.
  std::vector<std::string> Names() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ProviderFactory, std::less<>> factories_;  // guarded by mu_
};

/// The process-wide registry, holding the built-in adapters' functions from its first use.
ProviderRegistry& DefaultProviderRegistry();
/// Registers the wire adapters' functions: Messages under "anthropic" and
/// "anthropic-messages", Gemini under "google-gemini", Vertex under "google-vertex", the
/// OpenAI-compatible one under "openai", "openai-chat", "openai-responses" and "responses".
void RegisterBuiltinProviderFactories(ProviderRegistry& registry);

/// The OpenAI-compatible function: the configured models (provider "openai") or the
/// built-in ones, the image limit, and the Responses path when the configuration's own API
/// kind asks for it (the Responses settings' error returned unchanged).
Result<std::shared_ptr<provider::Provider>> newOpenAIFromProviderConfig(
    const config::ProviderConfig* config);
std::vector<ModelPtr> resolveOpenAIModels(const config::ProviderConfig* config);

}  // namespace quarn::provider::factory
