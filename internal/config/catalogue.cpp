/*
 * Serves lookups over one lazily built provider map. Both Default functions go through
 * BuiltinProviders, so whichever is called first triggers the build, and later calls only search.
 */
#include "internal/config/catalogue.hpp"

namespace quarn::config {

ProviderMap BuildCatalogue();  // catalogue_providers.cpp

// The static local makes concurrent first calls wait for a single build, and the returned
// reference stays valid afterwards.
const ProviderMap& BuiltinProviders() {
  // Built on first use, not at start-up: most commands never look at a provider.
  static const ProviderMap catalogue = BuildCatalogue();
  return catalogue;
}

std::optional<ProviderConfig> DefaultProviderConfig(std::string_view provider_id) {
  const auto& rows = BuiltinProviders();
  auto it = rows.find(provider_id);
  if (it == rows.end()) return std::nullopt;
  return it->second;
}

std::optional<ModelConfig> DefaultModelConfig(std::string_view provider_id,
                                              std::string_view model_id) {
  const auto& rows = BuiltinProviders();
  auto it = rows.find(provider_id);
  if (it == rows.end()) return std::nullopt;
  for (const auto& model : it->second.models) {
    if (model.id == model_id) return model;
  }
  return std::nullopt;
}

}  // namespace quarn::config
