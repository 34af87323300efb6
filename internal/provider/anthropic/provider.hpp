// The provider for services that speak the Messages API (API kind "anthropic-messages"): the
// vendor itself and the compatible endpoints of other vendors.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/anthropic/adapter.hpp"
#include "internal/provider/attempts/adapter_provider.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::anthropic {

/// The four built-in models (a new list of new records on every call).
std::vector<ModelPtr> DefaultModels();

/// Whether a key may be taken from ANTHROPIC_API_KEY for `base_url`: only for the vendor's
/// own service (or no base URL), so the vendor's key never goes to another host.
bool vendorKeyFallbackAllowed(std::string_view base_url);

/// One Messages provider (see attempts::AdapterProvider for what it shares with the others).
class Provider final : public attempts::AdapterProvider<Adapter> {
 public:
  /// An empty key falls back to ANTHROPIC_API_KEY (for the vendor's own service only), an
  /// empty base URL to the vendor's API root; trailing "/" are removed. A missing key is not
  /// an error here: each chat then ends with MissingKeyError.
  Provider(std::string api_key, std::string base_url, std::vector<ModelPtr> models,
           std::shared_ptr<Transport> client);

  // provider::Provider
  std::string API() const override;
  /// Returns at once; the stream thread sends the request with retries and decodes the
  /// answer (see stream.hpp), then closes the channel.
  StreamChannel Chat(const Context& ctx, const ChatParams& params) override;
  /// Always "anthropic".
  std::string Name() const override;

  // Setters used by the factory before the provider is handed out.
  void SetThinkingFormat(std::string format);
  void SetCacheControlEnabled(std::optional<bool> enabled);
  bool IsCacheControlEnabled() const;
};

/// A provider with the built-in models.
inline constexpr attempts::NewWithDefaults<Provider, DefaultModels> NewProvider{};
/// Never fails: without a usable client from the options it uses one with no proxy.
inline constexpr attempts::NewWithModels<Provider> NewProviderWithModels{};
/// "configure http proxy: <cause>" when the proxy URL is refused.
inline constexpr attempts::NewWithModelsAndOptions<Provider> NewProviderWithModelsAndOptions{};

/// The configured models of `config` as provider models (provider "anthropic", input
/// "text" and "image" when none is given, sampling values as stored), or the built-in ones
/// when there are none.
std::vector<ModelPtr> resolveAnthropicModels(const config::ProviderConfig* config);
/// The provider of a configuration alone (the provider registry's function): the stored key
/// as written, the base URL, the models and the proxy; no vendor defaults, retries or
/// headers. Without a configuration, NewProvider with no key and no base URL.
Result<std::shared_ptr<provider::Provider>> NewFromProviderConfig(
    const config::ProviderConfig* config);

}  // namespace quarn::provider::anthropic
