/*
 * Decides when an empty API key may be filled from an environment variable, and builds the stream
 * clients for provider constructors. Both builders call the same factory and differ in what a
 * refusal becomes: an error for the caller, or a plain client.
 */
#include "internal/provider/attempts/adapter_provider.hpp"

#include <cstdlib>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::attempts {

bool OnOwnOrigin(std::string_view base_url, std::string_view own_root) {
  if (base_url.empty()) return true;
  auto parsed = ParseURL(base_url);
  auto own = ParseURL(own_root);
  // Only the host of `base_url` is folded, so `own_root` is expected with a lower-case host. A URL
  // that does not parse counts as foreign.
  return parsed && own && parsed->Scheme == own->Scheme && ToLowerASCII(parsed->Host) == own->Host;
}

std::string KeyOrVendorVariable(std::string api_key, std::string_view base_url,
                                std::string_view own_root, const char* env_var) {
  if (!api_key.empty() || !OnOwnOrigin(base_url, own_root)) return api_key;
  const char* env = std::getenv(env_var);
  return env ? env : "";
}

Result<std::shared_ptr<Transport>> ProxiedStreamClient(std::string_view proxy, bool force_http11) {
  auto client = NewStreamHTTPClientWithOptions(proxy, force_http11);
  if (!client) return Fail(Errorf("configure http proxy: %w", client.error()));
  return std::move(*client);
}

std::shared_ptr<Transport> DefaultStreamClient() {
  auto client = NewStreamHTTPClientWithOptions("", false);
  return client ? std::move(*client) : std::make_shared<Transport>();
}

}  // namespace quarn::provider::attempts
