// The built-in catalogue: the providers and models the program knows before any settings file
// is read. Built once, on first use, and only read afterwards: every accessor is safe from any
// thread and hands out copies (or const references), so no caller can change a row.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/config/settings.hpp"

namespace quarn::config {

/// Every catalogue row keyed by provider id (matched exactly, case-sensitively); the map's
/// order is ascending byte order of the ids. The first call builds it.
const ProviderMap& BuiltinProviders();

/// A deep copy of the row `provider_id`, or nothing when the catalogue has no such id (the id
/// is neither trimmed nor case-folded).
std::optional<ProviderConfig> DefaultProviderConfig(std::string_view provider_id);

/// The scheme and host ("https://api.example.com") under which a catalogue service is
/// reached: one entry per service name, the same table the catalogue rows are built from.
/// Services whose public host is not known to us use a host under the reserved ".invalid"
/// domain, so that requests fail clearly until the user sets `baseUrl`.
struct ServiceHost {
  std::string_view service;
  std::string_view origin;
};
std::span<const ServiceHost> ServiceHosts();
/// The origin of `service`, or empty when the table has none.
std::string_view ServiceOrigin(std::string_view service);

}  // namespace quarn::config
