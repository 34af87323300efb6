/*
 * Gathers what an agent's config knows about its provider and model and hands it to the tool
 * registry in one SetImageHint call. Provider, Model and Settings may each be null; a null one
 * leaves its strings empty, and the later fallbacks then fill what they can.
 */
#include "internal/agent/image_hint.hpp"

#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agent {

void configureRegistryImageHint(tools::Registry& registry, const Config& config) {
  std::string provider_name = config.Provider ? config.Provider->Name() : std::string();
  std::string api = config.Provider ? config.Provider->API() : std::string();
  std::string model_id = config.Model ? config.Model->ID : std::string();
  std::string provider_id(TrimSpace(config.Vendor));
  if (provider_id.empty()) provider_id = provider_name;
  if (provider_id.empty() && config.Model) provider_id = config.Model->Provider;
  std::string vendor;
  std::string base_url;
  if (config.Settings) {
    // The default id serves only the lookup: the hint still carries an empty provider id when the
    // default entry supplies the vendor and URL.
    const std::string lookup = provider_id.empty() ? config.Settings->defaultProvider : provider_id;
    if (const config::ProviderConfig* entry = config.Settings->GetProviderConfig(lookup)) {
      vendor = entry->vendor;
      base_url = entry->baseUrl;
      if (api.empty()) api = entry->api;
    }
  }
  registry.SetImageHint(std::move(provider_id), std::move(provider_name), std::move(vendor),
                        std::move(api), std::move(base_url), std::move(model_id));
}

}  // namespace quarn::agent
