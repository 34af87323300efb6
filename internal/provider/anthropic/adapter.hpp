// The settings one Messages provider sends with. Provider holds one and hands each chat a
// copy, so a stream thread never reaches back into the provider.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::anthropic {

/// Used when a provider has no base URL.
inline constexpr std::string_view kDefaultBaseURL = "https://api.anthropic.com";
/// The model of a request that names none, when the provider lists no models either.
inline constexpr std::string_view kFallbackModelID = "claude-sonnet-4-20250514";

/// Everything a chat of the provider reads.
struct Adapter {
  std::vector<ModelPtr> models{};
  /// Sent in "x-api-key".
  std::string apiKey{};
  /// Named by the error of a chat without a key.
  KeyOwner keyOwner{"anthropic", "ANTHROPIC_API_KEY"};
  /// Service root without trailing "/".
  std::string baseURL{};
  std::shared_ptr<Transport> client{};
  /// Extra request headers; absent when none.
  std::optional<std::map<std::string, std::string>> headers{};
  /// Thinking dialect for every model; empty: decided per model.
  std::string thinkingFormat{};
  /// Prompt-cache markers; absent means off.
  std::optional<bool> cacheControlEnabled{};
  /// Absent: no retries.
  std::optional<RetryConfig> retry{};
  /// A streamed answer that sends nothing for this long fails (tests shorten it).
  std::chrono::nanoseconds streamIdleTimeout{kStreamIdleTimeout};

  /// The first model whose id equals `id` exactly, or null.
  ModelPtr FindModel(std::string_view id) const;
  bool CacheControlOn() const { return cacheControlEnabled.value_or(false); }
};

}  // namespace quarn::provider::anthropic
