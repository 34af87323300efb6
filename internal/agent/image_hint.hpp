// The registry's image hint of an agent: which provider and model the read tool prepares
// images for, so their limits apply from the agent's first request.
#pragma once

#include "internal/agent/config.hpp"

namespace quarn::tools {
class Registry;
}

namespace quarn::agent {

/// Provider id: the config's Vendor, else the provider's name, else the model's provider; the
/// settings' entry of that id (of the default provider for an empty id) adds the vendor, the
/// base URL and, when the provider gave none, the API kind. Missing parts stay empty.
void configureRegistryImageHint(tools::Registry& registry, const Config& config);

}  // namespace quarn::agent
