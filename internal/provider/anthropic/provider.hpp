// The provider for services that speak the Messages API (API kind "anthropic-messages"): the
// vendor itself and the compatible endpoints of other vendors.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/anthropic/adapter.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/stream_threads.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::anthropic {

/// The four built-in models (a new list of new records on every call).
std::vector<ModelPtr> DefaultModels();

/// Whether a key may be taken from ANTHROPIC_API_KEY for `base_url`: only for the vendor's
/// own service (or no base URL), so the vendor's key never goes to another host.
bool vendorKeyFallbackAllowed(std::string_view base_url);

/// One Messages provider. The factory builds it and calls the setters before handing it
/// out; from then on chats only read it (SetRetryConfig excepted, which may be called on a
/// live provider). Chat may be called from any thread; each chat runs on a stream thread of
/// its own, which the provider joins when it is destroyed (running chats then end with stop
/// reason "aborted").
class Provider final : public provider::Provider,
                       public retryConfigurable,
                       public headersConfigurable,
                       public keyConfigurable {
 public:
  /// An empty key falls back to ANTHROPIC_API_KEY (for the vendor's own service only), an
  /// empty base URL to the vendor's API root; trailing "/" are removed. A missing key is not
  /// an error here: each chat then ends with MissingKeyError.
  Provider(std::string api_key, std::string base_url, std::vector<ModelPtr> models,
           std::shared_ptr<Transport> client);
  ~Provider() override;

  // provider::Provider
  std::string API() const override;
  /// Returns at once; the stream thread sends the request with retries and decodes the
  /// answer (see stream.hpp), then closes the channel.
  StreamChannel Chat(const Context& ctx, const ChatParams& params) override;
  ModelPtr GetModel(std::string_view id) const override;
  std::vector<ModelPtr> Models() const override;
  /// Always "anthropic".
  std::string Name() const override;

  void SetRetryConfig(std::shared_ptr<RetryConfig> config) override;
  /// Stores a copy; an empty map stores none.
  void SetHeaders(const std::map<std::string, std::string>& headers) override;
  void SetAPIKey(std::string key, KeyOwner owner) override;

  // Setters used by the factory before the provider is handed out.
  void SetThinkingFormat(std::string format);
  void SetCacheControlEnabled(std::optional<bool> enabled);
  bool IsCacheControlEnabled() const;
  /// The idle limit of streamed answers; 30 minutes unless tests shorten it.
  void SetStreamIdleTimeout(std::chrono::nanoseconds idle);

  /// A copy of the settings a chat reads, taken now.
  std::shared_ptr<const Adapter> Snapshot() const;

 private:
  Adapter adapter_;  // written by the setters before use; retry under retry_mu_
  std::shared_ptr<RetryConfig> retry_config_;  // guarded by retry_mu_
  mutable std::mutex retry_mu_;
  std::unique_ptr<StreamThreads> threads_;  // destroyed first: joins running chats
};

/// A provider with the built-in models.
std::shared_ptr<Provider> NewProvider(std::string api_key, std::string base_url);
/// Never fails: without a usable client from the options it uses one with no proxy.
std::shared_ptr<Provider> NewProviderWithModels(std::string api_key, std::string base_url,
                                                std::vector<ModelPtr> models);
/// "configure http proxy: <cause>" when the proxy URL is refused.
Result<std::shared_ptr<Provider>> NewProviderWithModelsAndOptions(std::string api_key,
                                                                  std::string base_url,
                                                                  std::vector<ModelPtr> models,
                                                                  std::string_view proxy,
                                                                  bool force_http11);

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
