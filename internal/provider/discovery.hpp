// Model discovery: ask a provider's models endpoint which models it serves, and fill the
// gaps of each answer from the model presets.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/transport.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider {

struct DiscoverModelsOptions {
  /// API kind of the provider ("openai-chat", "anthropic-messages", "google-gemini", ...).
  std::string API{};
  std::string BaseURL{};
  /// The key, or a braced reference to an environment variable ("${NAME}").
  std::string APIKey{};
  std::string HTTPProxy{};
  bool ForceHTTP11 = false;
  std::map<std::string, std::string> Headers{};
  /// Overall time limit; 0 or less means 30 seconds.
  std::chrono::milliseconds Timeout{0};
};

struct DiscoveredModel {
  std::string ID{};
  std::string Name{};
  int64_t ContextWindow = 0;
  int64_t MaxTokens = 0;
  std::vector<std::string> Input{};
  bool Reasoning = false;
  friend bool operator==(const DiscoveredModel&, const DiscoveredModel&) = default;
};

void to_json(ordered_json& j, const DiscoveredModel& v);

/// What the presets know of a model id, used where an answer is silent.
struct ModelPreset {
  std::string Name{};
  std::vector<std::string> Input{};
  int64_t ContextWindow = 0;
  int64_t MaxTokens = 0;
  bool Reasoning = false;
};

/// Looks a model id up in the presets. Must always give a preset.
using ModelPresetLookup = std::function<ModelPreset(std::string_view model_id)>;

/// Installs the preset lookup (the settings layer installs the catalogue's at start-up).
/// Without one, every id gets the preset of an unknown model: its id as name, reasoning,
/// a 256000-token window, no output limit and "text" input. Safe from any thread.
void SetModelPresetLookup(ModelPresetLookup lookup);
/// The preset of `model_id` through the installed lookup.
ModelPreset LookupModelPreset(std::string_view model_id);

/// Fetches and parses the provider's model list. Errors: those of ModelsEndpoint, "configure
/// HTTP client: ...", and those of FetchDiscoveredModels. Blocks; `ctx` bounds it too.
Result<std::vector<DiscoveredModel>> DiscoverModels(const Context& ctx,
                                                    const DiscoverModelsOptions& options);

/// The models URL of a base URL: trailing "/" removed, "/models" appended unless the path
/// ends with it; query and fragment kept. "baseUrl must be an absolute http(s) URL" unless
/// the URL has the scheme http or https and a host.
Result<std::string> ModelsEndpoint(std::string_view base_url);

/// "${NAME}" gives the variable's value (empty when unset); any other text itself, trimmed.
std::string ResolveSecretRef(std::string_view text);

/// The key header of the API kind (x-api-key and anthropic-version for Anthropic kinds,
/// x-goog-api-key for Google kinds with an ordinary key, else a bearer token), "Accept:
/// application/json", then the configured headers.
void ApplyDiscoveryAuthHeaders(HttpRequest& req, std::string_view api, std::string_view key,
                               const std::map<std::string, std::string>& headers);

/// GET `url` and parse the answer (at most 8 MiB are read). Errors: "fetch models: ...",
/// "read models response: ...", "parse models response: ...", "models endpoint returned
/// HTTP <status>".
Result<std::vector<DiscoveredModel>> FetchDiscoveredModels(
    const Context& ctx, const Transport& client, const std::string& url, std::string_view api,
    std::string_view key, const std::map<std::string, std::string>& headers);

/// Reads {"data": [...], "models": [...]} or a bare list. Items that do not read are skipped,
/// as are empty and repeated ids (the first wins).
Result<std::vector<DiscoveredModel>> ParseDiscoveredModels(std::string_view body);

/// Trimmed; what follows the last "/models/", else without a leading "models/".
std::string normalizeDiscoveredModelID(std::string_view id);

}  // namespace quarn::provider
