// The settings one Gemini or Vertex AI provider sends with. Provider holds one and hands
// each chat a copy, so a stream thread never reaches back into the provider.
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

namespace quarn::provider::google {

/// The flavour of the adapter: "gemini" or "vertex".
using APIKind = std::string;
inline constexpr std::string_view kKindGemini = "gemini";
inline constexpr std::string_view kKindVertex = "vertex";

/// The model of a request that names none, when the provider lists no models either.
inline constexpr std::string_view kFallbackModelID = "gemini-2.5-flash";

/// The default base URLs: the Gemini API's models path and Vertex AI's global publisher path.
std::string DefaultGeminiBaseURL();
std::string DefaultVertexBaseURL();

/// Everything a chat of the provider reads.
struct Adapter {
  /// The provider id ("google-gemini", "google-vertex").
  std::string name{};
  std::vector<ModelPtr> models{};
  /// An API key, or for Vertex an OAuth 2.0 access token; may be empty.
  std::string apiKey{};
  /// Named by the error of a chat without a key; the flavour's own variable unless set.
  KeyOwner keyOwner{};
  /// Without trailing "/".
  std::string baseURL{};
  APIKind apiKind{kKindGemini};
  std::shared_ptr<Transport> client{};
  /// Absent: no retries.
  std::optional<RetryConfig> retry{};
  /// A server-side cached-content resource; empty means none.
  std::string cachedContent{};
  /// Extra request headers; absent when none.
  std::optional<std::map<std::string, std::string>> headers{};
  /// A streamed answer that sends nothing for this long fails (tests shorten it).
  std::chrono::nanoseconds streamIdleTimeout{kStreamIdleTimeout};

  /// The first model whose id equals `id` exactly, or null.
  ModelPtr FindModel(std::string_view id) const;
  bool IsVertex() const { return apiKind == kKindVertex; }
};

}  // namespace quarn::provider::google
