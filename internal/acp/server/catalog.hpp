// Construction of providers for the catalogue, with the settings fixed for the editor server.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "internal/acp/server/server.hpp"

namespace quarn::acp::server {

/// The factory with prompt caching on by default and strict model resolution; an empty
/// model takes the provider's first listed one.
Result<providerChoice> createProvider(const config::Settings& settings, std::string_view id,
                                      std::string_view model);
/// Validates through the diagnostics, then constructs; exactly one of the two is present.
std::pair<std::optional<providerChoice>, std::optional<startupError>> resolveDefaultProvider(
    const config::Settings& settings, std::string_view id, std::string_view model);

}  // namespace quarn::acp::server
