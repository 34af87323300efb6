// Reading settings documents over the record built so far, and writing records back.
//
// Reading: a key present replaces the member, an absent key keeps it, unknown keys are ignored
// (and reported, see SettingsReadOptions), keys match without regard to letter case. Records
// are read key by key; maps gain or replace the entries a document names; a list in a document
// replaces the held list whole (each element read afresh); null makes an optional value, a list
// or a map absent and leaves other members alone. Every provider and model entry a document
// touches records the keys it held in its `fieldSet`. A failed read leaves the record as it was.
//
// Writing: keys in record order, "when set" keys left out when empty, map entries sorted,
// `fieldSet` never written. Two special rules: a settings record whose `toolExecution` is
// empty is written without that key and with its top-level keys sorted; a model whose
// `maxTokens` was given explicitly as 0 is written with `maxTokens` 0 and its keys sorted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::config {

struct SettingsReadOptions {
  /// The document is the project's settings file: values that may name a secret are marked
  /// as coming from it (see ProjectValues and ImageGenerationSettings::tokenFromProject).
  bool from_project = false;
  /// When given, receives the dotted path of every key the records do not know
  /// ("sandbox.levle", "providers.openai.models[0].nmae").
  std::vector<std::string>* unknown_keys = nullptr;
};

/// How deep lists and objects may nest in a settings document.
inline constexpr int kMaxSettingsDepth = 64;

/// Parses a settings document as the settings files hold it (numbers keep their text).
/// A document nested deeper than kMaxSettingsDepth is refused ("settings file <path> nests
/// values deeper than 64 levels"; `path` names the file, when there is one).
Result<ordered_json> ParseSettingsJSON(std::string_view data, std::string_view path = {});

/// Reads the document `data` over `settings`. Errors: the parser's, or a wrong type naming
/// the key (`field "sandbox": field "level": expected a string, got number`).
Status UnmarshalSettings(std::string_view data, Settings& settings,
                         const SettingsReadOptions& options = {});
/// The same for a document already parsed; it must be an object.
Status ReadSettingsOver(const ordered_json& document, Settings& settings,
                        const SettingsReadOptions& options = {});

/// Reads one provider entry or one model entry over the given record, adding the object's keys
/// to its `fieldSet`.
Status UnmarshalProviderConfig(std::string_view data, ProviderConfig& config);
Status UnmarshalModelConfig(std::string_view data, ModelConfig& model);

/// The documents of the records, ready for WriteJSON.
ordered_json SettingsToJSON(const Settings& settings);
ordered_json ProviderConfigToJSON(const ProviderConfig& config);
ordered_json ModelConfigToJSON(const ModelConfig& model);

/// The settings document as the settings files hold it: two-space indentation, "<", ">", "&",
/// U+2028 and U+2029 as \u escapes, no line break at the end.
std::string MarshalSettings(const Settings& settings);

}  // namespace quarn::config
