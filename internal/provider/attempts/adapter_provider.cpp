#include "internal/provider/attempts/adapter_provider.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::provider::attempts {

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
