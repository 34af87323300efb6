// Vendor adapters: the per-vendor defaults (API kind, thinking format, cache-control switch)
// of providers that speak one of the common wire protocols, found by the configured vendor
// name or by the base URL.
//
// The registry is one process-wide table, filled with the built-in adapters on first use and
// afterwards only read; every function here is safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/settings.hpp"

namespace quarn::provider::factory {

/// The vendor defaults resolved for one provider configuration (a plain value).
struct AdapterConfig {
  /// The normalised vendor name: the configured one, or the adapter whose pattern matched.
  std::string Vendor{};
  /// The API kind; never empty after resolution. A configured kind passes as written.
  std::string API{};
  /// The configured base URL, unchanged.
  std::string BaseURL{};
  /// Empty: the wire adapter's default.
  std::string ThinkingFormat{};
  /// Absent: not decided here.
  std::optional<bool> CacheControl{};

  friend bool operator==(const AdapterConfig&, const AdapterConfig&) = default;
};

/// One vendor's defaults. Implementations are immutable after registration and fill only
/// fields that are still empty; they must not register adapters from inside these calls.
class VendorAdapter {
 public:
  virtual ~VendorAdapter() = default;
  /// Fills the still-empty fields of `config` with this vendor's defaults.
  virtual void Apply(AdapterConfig& config) const = 0;
  /// Whether `base_url` belongs to this vendor.
  virtual bool MatchBaseURL(std::string_view base_url) const = 0;
  virtual std::string Name() const = 0;
};

/// Adds `adapter`, or replaces the one of the same normalised name (which keeps its place in
/// the match order). An absent adapter or an empty name changes nothing.
void RegisterVendorAdapter(std::shared_ptr<const VendorAdapter> adapter);
/// The adapter registered under `name` (normalised), or null.
std::shared_ptr<const VendorAdapter> GetVendorAdapter(std::string_view name);
/// The vendor defaults of `config` (null: API "openai-chat" and nothing else): the named
/// vendor's, else those of the first adapter in registration order whose patterns occur in
/// the base URL; an API kind still open is taken from the base URL.
AdapterConfig ResolveAdapterConfig(const config::ProviderConfig* config);

/// Trimmed and lower-cased.
std::string normalizeVendorName(std::string_view name);
/// "anthropic-messages" when the base URL contains "anthropic" in any case, else
/// "openai-chat".
std::string protocolFromBaseURL(std::string_view base_url);

}  // namespace quarn::provider::factory
