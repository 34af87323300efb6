// What the rest of the program uses of a provider and a model: the effective provider entry
// (the user's entry laid over the catalogue row), its API key, its extra headers, one model's
// effective description and a complete preset for any model id.
//
// Every operation returns new values (deep copies) and reports no error: what cannot be found
// or resolved gives an empty text, nothing, or the fallback described. They only read the
// catalogue, the given settings and the process environment, take no lock and may run on any
// thread, as long as the settings are not changed meanwhile.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/config/settings.hpp"

namespace quarn::config {

/// Where a configuration value that may name a secret came from; decides which value forms
/// it may use.
enum class ValueSource {
  /// The user's global settings, the catalogue, or a value built in memory by the program:
  /// "${NAME}", a bare variable name, and "!command" (under LOOMCRAFTS_ALLOW_SHELL_CONFIG=1).
  kGlobal,
  /// The project's settings file, which comes with the work tree: "${NAME}" only. A bare word
  /// and "!command" stay as written.
  kProject,
  /// A value supplied by a client over the network or a protocol: used as written.
  kLiteral,
};

/// How long a "!command" value may run; a command still running then counts as failed.
inline constexpr std::chrono::seconds kValueCommandTimeout{10};

/// The effective text of one configuration value (an API key, a header value, a token):
/// - "!command": when `source` is kGlobal and LOOMCRAFTS_ALLOW_SHELL_CONFIG is exactly "1", the
///   trimmed standard output of `sh -c command` (empty when it fails, exits non-zero or runs
///   past kValueCommandTimeout); otherwise the value unchanged.
/// - "${NAME}": the variable's value when it is set and not empty.
/// - a bare word without spaces (kGlobal only): the variable of that name when set and not
///   empty.
/// - anything else, or a variable that is not set: the value unchanged.
/// Blocks for as long as a command runs.
std::string ResolveValue(std::string_view value, ValueSource source = ValueSource::kGlobal);

/// The environment variable of a provider's own key: "-" replaced by "_", upper case,
/// "_API_KEY" appended ("deepseek-openai" gives "DEEPSEEK_OPENAI_API_KEY").
std::string providerToEnvVar(std::string_view provider_id);

/// The API key of `provider_id`; empty when none is found. In this order: the settings' own
/// entry (when its value resolves to text that is not an unresolved "${...}" or "!..." form),
/// then the catalogue row's key reference, then the variable of providerToEnvVar. The last two
/// apply only while the provider's effective base URL is on the catalogue row's own host, so
/// a vendor's key never goes to a host the user (or a project file) substituted.
std::string ResolveKey(const Settings& settings, std::string_view provider_id);

/// The effective extra headers of `provider_id`: names trimmed (empty ones dropped), values
/// resolved as by ResolveValue. Nothing when the effective entry has no headers.
std::optional<std::map<std::string, std::string, std::less<>>> ResolveProviderHeaders(
    const Settings& settings, std::string_view provider_id);

/// The effective entry of `provider_id`: a copy of the catalogue row (or an empty entry with
/// `api` "openai-chat" for an id the catalogue lacks) with the settings' entry merged over it.
/// `settings` may be null.
ProviderConfig ResolveProviderConfig(std::string_view provider_id, const Settings* settings);

/// The catalogue model and the settings' model of that id merged, or either alone, or nothing.
std::optional<ModelConfig> ResolveModelConfig(std::string_view provider_id,
                                              std::string_view model_id, const Settings* settings);

/// A complete description of model `model_id` (trimmed): the provider's model when the
/// provider id is given and knows it, else the first catalogue model of that id (exact match
/// first, then ignoring letter case), completed with a name, a 256000-token context window
/// when it has none and "text" input when it has none; for an unknown id, a reasoning text
/// model with a 256000-token window.
ModelConfig PresetModelConfig(std::string_view provider_id, std::string_view model_id,
                              const Settings* settings);

/// The image-generation settings with every gap filled from the provider entry and the
/// defaults, and the token resolved. Without settings, a record of empty members.
ImageGenerationSettings EffectiveImageGeneration(const Settings* settings);
/// The `token` of EffectiveImageGeneration; empty without settings.
std::string ResolveImageGenerationToken(const Settings* settings);

// The merge steps, exposed for the factory and the settings dialogs.
ProviderConfig mergeProviderConfig(const ProviderConfig& base, const ProviderConfig& user);
std::vector<ModelConfig> mergeModelConfigs(const std::vector<ModelConfig>& base,
                                           const std::vector<ModelConfig>& user);
ModelConfig mergeModelConfig(const ModelConfig& base, const ModelConfig& user);
bool responsesConfigHasValues(const ResponsesConfig& config);
std::optional<ModelConfig> defaultModelConfigByID(std::string_view model_id);

}  // namespace quarn::config
