// The provider for Google's model APIs in two flavours, the Gemini API and Vertex AI, which
// speak the same streamGenerateContent protocol.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/attempts/adapter_provider.hpp"
#include "internal/provider/google/adapter.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::google {

/// The two built-in models of a flavour (provider `name`; a new list on every call).
std::vector<ModelPtr> DefaultModels(std::string_view name);

/// Whether a missing key may be taken from the environment for `base_url`: only for the
/// flavour's own service (or no base URL), so Google's keys never go to another host.
bool vendorKeyFallbackAllowed(const APIKind& kind, std::string_view base_url);

/// One Gemini or Vertex provider (see attempts::AdapterProvider for what it shares with the
/// others).
class Provider final : public attempts::AdapterProvider<Adapter> {
 public:
  /// newProviderWithHTTPClient: an empty key is taken from GOOGLE_API_KEY (Gemini) or
  /// GOOGLE_CLOUD_API_KEY, then GOOGLE_VERTEX_ACCESS_TOKEN (Vertex), for the flavour's own
  /// service only; an empty base URL becomes `default_base_url`; trailing "/" are removed.
  /// A missing key is not an error here: each chat then ends with MissingKeyError.
  Provider(std::string name, APIKind kind, std::string api_key, std::string base_url,
           std::shared_ptr<Transport> client, std::string default_base_url,
           std::vector<ModelPtr> models);

  // provider::Provider
  /// "google-vertex" for the Vertex flavour, else "google-gemini".
  std::string API() const override;
  /// Returns at once; the stream thread sends the request with retries and decodes the
  /// answer (see stream.hpp), then closes the channel.
  StreamChannel Chat(const Context& ctx, const ChatParams& params) override;
  std::string Name() const override;

  /// Names a server-side cached-content resource for every request (trimmed; empty: none).
  void SetCachedContent(std::string_view name);
};

/// The general constructor: "configure http proxy: <cause>" when the proxy URL is refused.
Result<std::shared_ptr<Provider>> newProvider(std::string name, APIKind kind, std::string api_key,
                                              std::string base_url, std::string default_base_url,
                                              std::vector<ModelPtr> models, std::string_view proxy,
                                              bool force_http11);

std::shared_ptr<Provider> NewGeminiProvider(std::string api_key, std::string base_url);
/// Never fails: without a usable client it uses one with no proxy.
std::shared_ptr<Provider> NewGeminiProviderWithModels(std::string api_key, std::string base_url,
                                                      std::vector<ModelPtr> models);
Result<std::shared_ptr<Provider>> NewGeminiProviderWithModelsAndProxy(std::string api_key,
                                                                      std::string base_url,
                                                                      std::string_view proxy,
                                                                      std::vector<ModelPtr> models);
std::shared_ptr<Provider> NewVertexProvider(std::string api_key, std::string base_url);
std::shared_ptr<Provider> NewVertexProviderWithModels(std::string api_key, std::string base_url,
                                                      std::vector<ModelPtr> models);
Result<std::shared_ptr<Provider>> NewVertexProviderWithModelsAndProxy(std::string api_key,
                                                                      std::string base_url,
                                                                      std::string_view proxy,
                                                                      std::vector<ModelPtr> models);

/// The configured models as provider models of `name` (input "text" and "image" when none
/// is given), or the two built-in ones when there are none.
std::vector<ModelPtr> convertModels(std::string_view name,
                                    const std::vector<config::ModelConfig>& models);
/// The stored key of a configuration: "!command" runs (only under
/// LOOMCRAFTS_ALLOW_SHELL_CONFIG=1, and never for a key from the project's file), "${NAME}"
/// reads the variable (empty when unset), anything else as stored.
std::string resolveAPIKey(const config::ProviderConfig* config);
/// The trimmed output of `sh -c command`; empty when it is empty, fails, runs too long or
/// commands are not allowed (LOOMCRAFTS_ALLOW_SHELL_CONFIG is not "1").
std::string resolveProviderShellCommand(std::string_view command);
/// The providers of a configuration alone (the provider registry's functions); no vendor
/// defaults, retries or headers. Without a configuration, the plain constructor.
Result<std::shared_ptr<provider::Provider>> NewGeminiFromProviderConfig(
    const config::ProviderConfig* config);
Result<std::shared_ptr<provider::Provider>> NewVertexFromProviderConfig(
    const config::ProviderConfig* config);

}  // namespace quarn::provider::google
