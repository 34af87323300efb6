/*
 * Turns provider and model settings into the values a request needs, by layering the user's
 * settings over the built-in catalogue and then expanding references to environment variables or
 * shell commands. Merging comes first and leaves keys and header values as written. ResolveValue
 * expands them last, under a source that says whether they came from the project or the global
 * settings. The merge steps therefore carry the fromProject marks along with the values they
 * describe. ResolveKey adds a rule of its own: the catalogue's key fallbacks apply only while the
 * provider's effective address keeps the catalogue's origin.
 */
#include "internal/config/resolve.hpp"

#include <cstdlib>
#include <set>
#include <vector>

#include "internal/config/catalogue.hpp"
#include "internal/config/text.hpp"
#include "internal/util/context.hpp"
#include "internal/util/process.hpp"

namespace quarn::config {

namespace {

// An unset variable and one set to the empty string look the same to callers; ResolveValue relies
// on this to leave a reference unexpanded in both cases.
std::string Getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// Gives the command's trimmed standard output, or an empty string when it cannot be run, exits
// non-zero, times out or is ended by a signal. Nothing here keeps the output, so each resolution
// runs the command again.
std::string RunValueCommand(std::string_view command) {
  if (command.empty()) return {};
  ProcessOptions options;
  // The whole text is one argument to the shell, so pipes and quoting inside the configured
  // command work.
  options.argv = {"sh", "-c", std::string(command)};
  options.timeout = kValueCommandTimeout;
  options.max_stdout = 1 << 20;
  options.max_stderr = 0;
  auto result = RunProcess(Context::Background(), options);
  if (!result || result->exit_code != 0 || result->timed_out || result->signaled) return {};
  return std::string(TrimSpace(result->stdout_data));
}

// "https://Host:443/path" -> "https://host:443": what decides where a request goes.
std::string Origin(std::string_view url) {
  std::string_view rest = url;
  std::string origin;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
    origin.append(rest.substr(0, scheme + 3));
    rest.remove_prefix(scheme + 3);
  }
  // With no path, query or fragment, end is npos and substr takes all that is left.
  auto end = rest.find_first_of("/?#");
  origin.append(rest.substr(0, end));
  for (char& c : origin) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return origin;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A resolved key that is still a reference (its variable was unset, or a command form that
// may not run) is no key.
bool UsableKey(std::string_view key) {
  return !key.empty() && !StartsWith(key, "${") && !StartsWith(key, "!");
}

// The variables that hold a catalogue vendor's key: those the rows reference and those named
// after the rows' ids.
const std::set<std::string, std::less<>>& VendorKeyVariables() {
  // Built once, on the first call, and shared afterwards; initialising a function-local static is
  // thread-safe.
  static const std::set<std::string, std::less<>> variables = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& [id, row] : BuiltinProviders()) {
      out.insert(providerToEnvVar(id));
      std::string_view ref = row.apiKey;
      // Strips the two leading characters and the closing brace: "${FOO_KEY}" has 10 characters,
      // so substr(2, 7) gives "FOO_KEY". A row key in another form adds no name here.
      if (StartsWith(ref, "${") && ref.size() >= 3 && ref.back() == '}') {
        out.insert(std::string(ref.substr(2, ref.size() - 3)));
      }
    }
    return out;
  }();
  return variables;
}

// Works on a copy, so the catalogue or settings entry stays as it was. The id becomes the spelling
// the caller asked for, which can differ in case from the entry's when defaultModelConfigByID
// matched without regard to case.
ModelConfig completeModelPreset(std::string_view requested_id, const ModelConfig& model) {
  ModelConfig preset = model;
  preset.id = std::string(requested_id);
  if (TrimSpace(preset.name).empty()) preset.name = std::string(requested_id);
  if (preset.contextWindow <= 0) preset.contextWindow = 256000;
  if (preset.input.empty()) preset.input = {"text"};
  return preset;
}

}  // namespace

// Expands one configured value according to its source. A literal comes back untouched, a "!"
// command runs only for a global value with the opt-in variable set to "1", and "${NAME}" is
// looked up for project and global values alike. What cannot be expanded is returned as written,
// which is why ResolveKey passes the result through UsableKey.
std::string ResolveValue(std::string_view value, ValueSource source) {
  if (source == ValueSource::kLiteral) return std::string(value);
  if (StartsWith(value, "!")) {
    if (source != ValueSource::kGlobal || Getenv("LOOMCRAFTS_ALLOW_SHELL_CONFIG") != "1") {
      return std::string(value);
    }
    return RunValueCommand(value.substr(1));
  }
  // A global value may also name a variable without braces: "FOO_KEY" yields that variable's
  // content if it is set and non-empty, otherwise the text "FOO_KEY" itself. A project value
  // without braces is taken as it stands.
  std::string_view name = value;
  bool braced = value.size() >= 2 && StartsWith(value, "${") && value.back() == '}';
  if (braced) {
    name = value.size() >= 3 ? value.substr(2, value.size() - 3) : std::string_view();
  } else if (source != ValueSource::kGlobal) {
    return std::string(value);
  }
  // Text with a space is treated as plain text, not a name. A NUL would end the C string early and
  // look up a shorter name than the one written.
  if (!name.empty() && name.find(' ') == std::string_view::npos &&
      name.find('\0') == std::string_view::npos) {
    if (std::string found = Getenv(std::string(name)); !found.empty()) return found;
  }
  return std::string(value);
}

// Maps "my-vendor" to "MY_VENDOR_API_KEY". Different ids can share a variable, since "My_Vendor"
// gives the same name; ResolveKey therefore compares variable names, not ids, for providers
// outside the catalogue.
std::string providerToEnvVar(std::string_view provider_id) {
  std::string name(provider_id);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return ToUpperASCII(name) + "_API_KEY";
}

// Tries the configured key first, then the catalogue row's reference, then the variable named
// after the id. An empty result means that no key was found or that the fallbacks are barred for
// this provider.
std::string ResolveKey(const Settings& settings, std::string_view provider_id) {
  const ProviderConfig* entry = settings.GetProviderConfig(provider_id);
  const auto& rows = BuiltinProviders();
  auto row_it = rows.find(provider_id);
  const ProviderConfig* row = row_it == rows.end() ? nullptr : &row_it->second;

  // The fallbacks name a vendor's key: use them only where the vendor's own host gets it.
  bool fallback_allowed;
  // The address compared is the merged one, so a user's baseUrl on another scheme, host or port
  // turns the fallbacks off, while a changed path on the same origin keeps them.
  if (row != nullptr) {
    fallback_allowed =
        Origin(ResolveProviderConfig(provider_id, &settings).baseUrl) == Origin(row->baseUrl);
  } else {
    // A provider without a row may use the variable derived from its id unless that name belongs
    // to a catalogue vendor; otherwise an id such as "foo_bar" could pick up the key of a row
    // "foo-bar".
    fallback_allowed = !VendorKeyVariables().contains(providerToEnvVar(provider_id));
  }

  if (entry != nullptr && !entry->apiKey.empty()) {
    // After a full load a catalogue provider's entry carries the row's reference; that is the
    // catalogue's fallback, not a key the user chose.
    bool inherited = row != nullptr && entry->apiKey == row->apiKey &&
                     !(entry->fieldSet && entry->fieldSet->contains("apiKey"));
    // A key the user chose is used whatever the address; only an inherited reference depends on
    // the origin check.
    if (!inherited || fallback_allowed) {
      std::string key = ResolveValue(
          entry->apiKey, entry->fromProject.apiKey ? ValueSource::kProject : ValueSource::kGlobal);
      // An unusable key does not end the search: the fallbacks below are still tried if they are
      // allowed.
      if (UsableKey(key)) return key;
    }
  }
  if (!fallback_allowed) return {};
  if (row != nullptr && !row->apiKey.empty()) {
    std::string key = ResolveValue(row->apiKey);
    if (UsableKey(key)) return key;
  }
  return Getenv(providerToEnvVar(provider_id));
}

// Returns nullopt when the merged provider has no headers, but an empty map when it has some and
// all their names are blank. If two names become equal after trimming, the one visited later wins.
std::optional<std::map<std::string, std::string, std::less<>>> ResolveProviderHeaders(
    const Settings& settings, std::string_view provider_id) {
  ProviderConfig effective = ResolveProviderConfig(provider_id, &settings);
  if (effective.headers.empty()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (const auto& [name, value] : effective.headers) {
    std::string_view trimmed = TrimSpace(name);
    if (trimmed.empty()) continue;
    // The project mark is looked up under the name as written, before trimming, because that is
    // the key the headers map itself uses.
    ValueSource source =
        effective.fromProject.headers.contains(name) ? ValueSource::kProject : ValueSource::kGlobal;
    out[std::string(trimmed)] = ResolveValue(value, source);
  }
  return out;
}

// Tells mergeProviderConfig whether a responses block holds anything when no record of given keys
// settles it. A new field of ResponsesConfig must be added here too, or a block that sets only
// that field may be ignored in the merge. Optional flags count once they are present, even when
// false.
bool responsesConfigHasValues(const ResponsesConfig& c) {
  // A null value or an empty object does not count as a configured tool.
  auto any_object = [](const AnyMap& m) { return m.is_object() && !m.empty(); };
  return !c.reasoningSummary.empty() || !c.reasoningContext.empty() || !c.reasoningMode.empty() ||
         !c.promptCacheKey.empty() || !c.promptCacheRetention.empty() ||
         !c.promptCacheMode.empty() || !c.promptCacheTTL.empty() || !c.safetyIdentifier.empty() ||
         !c.stateMode.empty() || !c.conversation.empty() || !c.truncation.empty() ||
         !c.serviceTier.empty() || !c.structuredOutput.name.empty() ||
         !c.structuredOutput.description.empty() || !c.toolControl.choice.empty() ||
         c.promptCacheEnabled.has_value() || c.store.has_value() || c.background.has_value() ||
         c.structuredOutput.strict.has_value() || c.toolControl.parallel.has_value() ||
         !c.metadata.empty() || !c.include.empty() || !c.structuredOutput.schema.empty() ||
         c.toolControl.maxCalls != 0 || any_object(c.hostedTools.webSearch) ||
         any_object(c.hostedTools.fileSearch) || any_object(c.hostedTools.codeInterpreter) ||
         any_object(c.hostedTools.computerUse) || any_object(c.hostedTools.imageGeneration) ||
         !c.hostedTools.remoteMCP.empty();
}

// User models come first, in their own order, followed by the base models whose ids the user did
// not list: base [a, b] with user [b, c] gives [b, c, a], where b is wholly the user's. Models
// without an id are dropped. Repeated ids within the user's list are kept, those within the base
// are not.
std::vector<ModelConfig> mergeModelConfigs(const std::vector<ModelConfig>& base,
                                           const std::vector<ModelConfig>& user) {
  std::vector<ModelConfig> out;
  out.reserve(base.size() + user.size());
  // The views point into the two input vectors, which outlive this set, and not into out.
  std::set<std::string_view> seen;
  for (const auto& model : user) {
    if (model.id.empty()) continue;
    out.push_back(model);
    seen.insert(model.id);
  }
  for (const auto& model : base) {
    if (model.id.empty() || seen.contains(model.id)) continue;
    out.push_back(model);
    seen.insert(model.id);
  }
  return out;
}

// Lays the user's entry over the base field by field. The result keeps the base's own fieldSet, as
// the user's record only steers the merge.
ProviderConfig mergeProviderConfig(const ProviderConfig& base, const ProviderConfig& user) {
  ProviderConfig out = base;
  // With a record of the keys given, exactly those are taken (an explicit empty value clears
  // the base's); without one, only values that are set.
  auto take = [&](std::string_view key, bool set) {
    return user.fieldSet ? user.fieldSet->contains(key) : set;
  };
  if (take("apiKey", !user.apiKey.empty())) {
    out.apiKey = user.apiKey;
    // The mark must move with the key, because ResolveKey picks the expansion rules from it.
    out.fromProject.apiKey = user.fromProject.apiKey;
  }
  if (take("baseUrl", !user.baseUrl.empty())) out.baseUrl = user.baseUrl;
  if (take("api", !user.api.empty())) out.api = user.api;
  if (take("vendor", !user.vendor.empty())) out.vendor = user.vendor;
  if (take("httpProxy", !user.httpProxy.empty())) out.httpProxy = user.httpProxy;
  // Without a record of given keys, false cannot be told from not set, so it leaves a true in the
  // base alone.
  if (take("forceHTTP11", user.forceHTTP11)) out.forceHTTP11 = user.forceHTTP11;
  if (take("thinkingFormat", !user.thinkingFormat.empty())) {
    out.thinkingFormat = user.thinkingFormat;
  }
  if (take("cacheControl", user.cacheControl.has_value())) out.cacheControl = user.cacheControl;
  if (take("maxImagesPerRequest", user.maxImagesPerRequest != 0)) {
    out.maxImagesPerRequest = user.maxImagesPerRequest;
  }
  // The map is replaced as a whole, not joined by name: base headers A and B with a user header C
  // leave only C.
  if (take("headers", !user.headers.empty())) {
    out.headers = user.headers;
    out.fromProject.headers = user.fromProject.headers;
  }
  // Unlike the other fields, a block with values is taken even if the record does not list it. It
  // replaces the base's block entirely.
  if ((user.fieldSet && user.fieldSet->contains("responses")) ||
      responsesConfigHasValues(user.responses)) {
    out.responses = user.responses;
  }
  // An explicitly empty list does not clear the base here, since mergeModelConfigs adds back the
  // base models the user did not name.
  if (take("models", !user.models.empty()))
    out.models = mergeModelConfigs(base.models, user.models);
  return out;
}

// Merges one model field by field under the same record rule as mergeProviderConfig, so a user
// entry that gives only a cost keeps the catalogue's name, context window and inputs.
ModelConfig mergeModelConfig(const ModelConfig& base, const ModelConfig& user) {
  ModelConfig out = base;
  auto take = [&](std::string_view key, bool set) {
    return user.fieldSet ? user.fieldSet->contains(key) : set;
  };
  if (take("id", !user.id.empty())) out.id = user.id;
  if (take("name", !user.name.empty())) out.name = user.name;
  if (take("contextWindow", user.contextWindow > 0)) out.contextWindow = user.contextWindow;
  if (take("maxTokens", user.maxTokens > 0)) out.SetMaxTokens(user.maxTokens);
  if (take("reasoning", user.reasoning)) out.reasoning = user.reasoning;
  if (take("input", !user.input.empty())) out.input = user.input;
  if (take("temperature", user.temperature.has_value())) out.temperature = user.temperature;
  if (take("top_p", user.top_p.has_value())) out.top_p = user.top_p;
  if (take("cost", user.cost.has_value())) out.cost = user.cost;
  if (take("compat", user.compat.has_value())) out.compat = user.compat;
  return out;
}

// Gives the merged configuration without expanding anything: apiKey and headers may still hold
// references. An id with no catalogue row starts from an empty configuration with the
// "openai-chat" api, and null settings yield the base alone.
ProviderConfig ResolveProviderConfig(std::string_view provider_id, const Settings* settings) {
  ProviderConfig base;
  if (auto row = DefaultProviderConfig(provider_id)) {
    base = std::move(*row);
  } else {
    base.api = "openai-chat";
  }
  if (settings == nullptr) return base;
  const ProviderConfig* user = settings->GetProviderConfig(provider_id);
  if (user == nullptr) return base;
  return mergeProviderConfig(base, *user);
}

// Reads the user's model from the settings entry rather than from the merged provider, whose list
// holds the user's version in place of the catalogue's. That allows a field-by-field merge here.
// Ids must match exactly, and the first match in the user's list is used.
std::optional<ModelConfig> ResolveModelConfig(std::string_view provider_id,
                                              std::string_view model_id, const Settings* settings) {
  std::optional<ModelConfig> catalogue = DefaultModelConfig(provider_id, model_id);
  const ModelConfig* user = nullptr;
  if (settings != nullptr) {
    if (const ProviderConfig* entry = settings->GetProviderConfig(provider_id)) {
      for (const auto& model : entry->models) {
        if (model.id == model_id) {
          user = &model;
          break;
        }
      }
    }
  }
  if (catalogue && user) return mergeModelConfig(*catalogue, *user);
  if (user) return *user;
  return catalogue;
}

// Looks for an exact id across all rows before trying again without regard to case, so an exact
// match in a later row beats a case-insensitive one in an earlier row. Among equal matches the
// lowest row id wins.
std::optional<ModelConfig> defaultModelConfigByID(std::string_view model_id) {
  const auto& rows = BuiltinProviders();  // ascending byte order of ids
  for (const auto& [id, row] : rows) {
    for (const auto& model : row.models) {
      if (model.id == model_id) return model;
    }
  }
  for (const auto& [id, row] : rows) {
    for (const auto& model : row.models) {
      if (EqualFold(model.id, model_id)) return model;
    }
  }
  return std::nullopt;
}

// Always yields a model: first the one resolved for the provider, then one with the same id from
// any catalogue row, and finally a generic preset. An empty provider id skips the first step, and
// a blank model id goes straight to the preset, with id and name empty.
ModelConfig PresetModelConfig(std::string_view provider_id, std::string_view model_id,
                              const Settings* settings) {
  std::string_view id = TrimSpace(model_id);
  if (!id.empty()) {
    if (!provider_id.empty()) {
      if (auto model = ResolveModelConfig(provider_id, id, settings)) {
        return completeModelPreset(id, *model);
      }
    }
    if (auto model = defaultModelConfigByID(id)) return completeModelPreset(id, *model);
  }
  ModelConfig fallback;
  fallback.id = std::string(id);
  fallback.name = std::string(id);
  fallback.reasoning = true;
  fallback.contextWindow = 256000;
  fallback.input = {"text"};
  return fallback;
}

// Fills the gaps in the image settings from the chosen provider first and from fixed defaults
// after that; swapping the two would hide the provider's values. Null settings give a
// default-constructed result with none of these defaults applied.
ImageGenerationSettings EffectiveImageGeneration(const Settings* settings) {
  if (settings == nullptr) return {};
  ImageGenerationSettings out = settings->imageGeneration;
  if (out.provider.empty()) out.provider = "openai";
  ProviderConfig provider = ResolveProviderConfig(out.provider, settings);
  bool token_from_project = out.tokenFromProject;
  if (out.baseUrl.empty()) out.baseUrl = provider.baseUrl;
  if (out.apiType.empty()) out.apiType = provider.api;
  if (out.token.empty()) {
    out.token = provider.apiKey;
    // The borrowed token brings its own source with it, so a project's provider key is expanded
    // under the project rules even if the image settings are global.
    token_from_project = provider.fromProject.apiKey;
  }
  if (out.apiType.empty()) out.apiType = "openai-images";
  if (out.baseUrl.empty()) out.baseUrl = std::string(kDefaultImageBaseURL);
  if (out.model.empty()) out.model = "gpt-image-1";
  // Expansion waits until the token and its source are both settled.
  out.token =
      ResolveValue(out.token, token_from_project ? ValueSource::kProject : ValueSource::kGlobal);
  return out;
}

std::string ResolveImageGenerationToken(const Settings* settings) {
  if (settings == nullptr) return {};
  return EffectiveImageGeneration(settings).token;
}

}  // namespace quarn::config
