/*
 * Resolves a provider's effective settings, builds the matching wire adapter and picks the model
 * to use with it. CreateWithOptions drives this: it checks the id, resolves configuration, key and
 * models, and lets the API kind choose one of three builders. The builder constructs the adapter
 * and sets what is particular to its protocol, plus the retry settings; headers and the key's
 * owner follow through optional interfaces that an adapter may or may not implement. Model
 * selection comes last, because it asks the finished provider. The remaining functions order
 * provider ids, parse and resolve model names, and derive the name of a key variable.
 */
#include "internal/provider/factory/factory.hpp"

#include <algorithm>
#include <cctype>

#include "internal/config/catalogue.hpp"
#include "internal/config/resolve.hpp"
#include "internal/provider/anthropic/provider.hpp"
#include "internal/provider/configmodel/configmodel.hpp"
#include "internal/provider/factory/vendor.hpp"
#include "internal/provider/google/provider.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::factory {
namespace {

// Either source is enough: a built-in provider needs no settings entry, and a settings entry may
// introduce an id that is not built in.
bool KnownProvider(const config::Settings& settings, std::string_view id) {
  return settings.GetProviderConfig(id) != nullptr || config::BuiltinProviders().contains(id);
}

using Built = Result<std::shared_ptr<provider::Provider>>;

// Takes key and models by value and moves them into the adapter. A constructor error is passed on
// unchanged, while a refused Responses configuration gets a prefix.
Built BuildOpenAI(const config::ProviderConfig& cfg, const AdapterConfig& ac, std::string key,
                  std::vector<ModelPtr> models, const config::Settings& settings) {
  auto p = openai::NewProviderWithModelsAndOptions(std::move(key), ac.BaseURL, std::move(models),
                                                   cfg.httpProxy, cfg.forceHTTP11);
  if (!p) return Fail(p.error());
  openai::Provider& op = **p;
  op.SetMaxImagesPerRequest(cfg.maxImagesPerRequest);
  // An empty format means that none was resolved, so the setter is skipped and the adapter keeps
  // the value it was constructed with.
  if (!ac.ThinkingFormat.empty()) op.SetThinkingFormat(ac.ThinkingFormat);
  // These two spellings must also be accepted by the dispatch in CreateWithOptions. For the chat
  // kinds cfg.responses is not read, so a bad value there causes no error.
  if (ac.API == kAPIOpenAIResponses || ac.API == "responses") {
    op.SetUseResponsesAPI(true);
    if (auto st = op.SetResponsesConfig(cfg.responses); !st) {
      return Fail(Errorf("invalid Responses API configuration: %w", st.error()));
    }
  }
  ConfigureRetry(op, settings);
  return std::shared_ptr<provider::Provider>(std::move(*p));
}

Built BuildAnthropic(const config::ProviderConfig& cfg, const AdapterConfig& ac, std::string key,
                     std::vector<ModelPtr> models, const config::Settings& settings,
                     std::optional<bool> default_cache_control) {
  auto p = anthropic::NewProviderWithModelsAndOptions(std::move(key), ac.BaseURL, std::move(models),
                                                      cfg.httpProxy, cfg.forceHTTP11);
  if (!p) return Fail(p.error());
  anthropic::Provider& ap = **p;
  if (!ac.ThinkingFormat.empty()) ap.SetThinkingFormat(ac.ThinkingFormat);
  // The provider's own setting wins, even when it is an explicit false, since the test is for
  // presence and not for the value. The caller's default comes second; with neither, the adapter
  // is left as constructed.
  if (ac.CacheControl) {
    ap.SetCacheControlEnabled(ac.CacheControl);
  } else if (default_cache_control) {
    ap.SetCacheControlEnabled(default_cache_control);
  }
  ConfigureRetry(ap, settings);
  return std::shared_ptr<provider::Provider>(std::move(*p));
}

Built BuildGoogle(const config::ProviderConfig& cfg, const AdapterConfig& ac, std::string key,
                  std::vector<ModelPtr> models, const config::Settings& settings, bool vertex) {
  // Only one arm of the conditional runs, so key and models are moved once although both arms name
  // them. The arms differ in name, kind and default base URL.
  auto p = vertex ? google::newProvider("google-vertex", std::string(google::kKindVertex),
                                        std::move(key), ac.BaseURL, google::DefaultVertexBaseURL(),
                                        std::move(models), cfg.httpProxy, cfg.forceHTTP11)
                  : google::newProvider("google-gemini", std::string(google::kKindGemini),
                                        std::move(key), ac.BaseURL, google::DefaultGeminiBaseURL(),
                                        std::move(models), cfg.httpProxy, cfg.forceHTTP11);
  if (!p) return Fail(p.error());
  ConfigureRetry(**p, settings);
  return std::shared_ptr<provider::Provider>(std::move(*p));
}

// A copy the caller owns: its lists and compatibility record are its own too.
Model CopyModel(const Model& model, const config::Settings& settings) {
  Model out = model;
  // A positive setting replaces the window rather than capping it: with 200000 set, a 32768-token
  // model also reports 200000. Zero or less keeps the model's own value.
  if (settings.maxContextTokens > 0) out.ContextWindow = settings.maxContextTokens;
  return out;
}

}  // namespace

Result<Created> Create(const config::Settings& settings, std::string_view provider_id,
                       std::string_view model_id) {
  return CreateWithOptions(settings, provider_id, model_id, std::nullopt, false);
}

Result<Created> CreateWithOptions(const config::Settings& settings, std::string_view provider_id,
                                  std::string_view model_id,
                                  std::optional<bool> defaultCacheControl, bool strictModel) {
  std::string id(provider_id), model(model_id);
  // The default model belongs to the default provider, so it is used only when both ids are empty.
  // A named provider with an empty model id falls through to that provider's first model instead.
  if (id.empty()) {
    id = settings.defaultProvider;
    if (model.empty()) model = settings.defaultModel;
  }
  // This check runs before anything is resolved, so an unknown id gets this message and not a
  // later one about its API kind.
  if (!KnownProvider(settings, id)) {
    return Fail(Errorf("unknown provider: %s (add it to settings.json providers section)", id));
  }
  config::ProviderConfig cfg = config::ResolveProviderConfig(id, &settings);
  std::string key = config::ResolveKey(settings, id);
  // The builders consume `key`, so a copy is kept for the SetAPIKey call further down.
  const std::string key_for_adapter = key;
  std::vector<ModelPtr> models = ConvertModelConfigs(id, cfg.models);
  AdapterConfig ac = ResolveAdapterConfig(&cfg);

  // A placeholder: each branch below either overwrites it or returns, so the empty message does
  // not reach a caller.
  Built built = Fail("");
  // Kinds are compared exactly, without trimming or folding case. The literals "openai" and
  // "responses" are accepted next to the named constants.
  if (ac.API == "openai" || ac.API == kAPIOpenAIChat || ac.API == kAPIOpenAIResponses ||
      ac.API == "responses") {
    built = BuildOpenAI(cfg, ac, std::move(key), std::move(models), settings);
  } else if (ac.API == kAPIAnthropicMessages) {
    built =
        BuildAnthropic(cfg, ac, std::move(key), std::move(models), settings, defaultCacheControl);
  } else if (ac.API == kAPIGoogleGemini || ac.API == kAPIGoogleVertex) {
    built = BuildGoogle(cfg, ac, std::move(key), std::move(models), settings,
                        ac.API == kAPIGoogleVertex);
  } else {
    return Fail(Errorf(
        "unsupported API type: %s (use 'openai-chat', 'openai-responses', 'anthropic-messages', "
        "'google-gemini', or 'google-vertex')",
        ac.API));
  }
  if (!built) return Fail(built.error());
  std::shared_ptr<provider::Provider> p = std::move(*built);
  ConfigureHeaders(*p, settings, id);
  // The resolved key, and the variable a missing key is asked for by.
  if (auto* keyed = As<keyConfigurable>(*p)) {
    keyed->SetAPIKey(key_for_adapter, KeyOwner{id, APIKeyVariable(id, &cfg)});
  }

  ModelPtr found;
  if (!model.empty()) {
    // A named model that is not found leaves `found` null and does not fall back to the first
    // model; the cases below decide what happens.
    found = p->GetModel(model);
  } else if (auto list = p->Models(); !list.empty()) {
    found = list.front();
  }
  // The limit from the settings is applied to a copy, so the provider's own record keeps its
  // configured window.
  if (found) return Created{std::move(p), CopyModel(*found, settings)};
  if (model.empty()) return Fail(Errorf("no models available for provider %s", id));
  if (strictModel) {
    return Fail(Errorf("model %q is not available for provider %s", model, id));
  }
  // An unlisted id is allowed here: the record is filled from the preset and handed to the caller.
  // Nothing in this function adds it to the provider's list.
  config::ModelConfig preset = config::PresetModelConfig(id, model, &settings);
  Model m;
  m.ID = model;
  m.Name = preset.name;
  m.Provider = id;
  m.Reasoning = preset.reasoning;
  m.Input = preset.input;
  m.ContextWindow = preset.contextWindow;
  m.MaxTokens = preset.maxTokens;
  return Created{std::move(p), CopyModel(m, settings)};
}

std::vector<ModelPtr> ResolvedModels(const config::Settings* settings,
                                     std::string_view provider_id) {
  // The id is trimmed here, unlike in CreateWithOptions, so " x " finds the models of "x".
  std::string_view id = TrimSpace(provider_id);
  if (!settings || id.empty()) return {};
  return ConvertModelConfigs(id, config::ResolveProviderConfig(id, settings).models);
}

// Keywords match anywhere in the id and the first matching line wins, so the order of the tests
// matters as much as the numbers: "vertex-claude" gives 60, not 70. An id without a keyword gives
// 100 and sorts last.
int ProviderSortPriority(std::string_view provider_id) {
  std::string id = ToLowerASCII(provider_id);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](std::string_view w) { return id.find(w) != std::string::npos; });
  };
  if (has({"drovel"})) return 10;
  if (has({"deepseek"})) return 20;
  if (has({"xiaomi", "mimo"})) return 30;
  if (has({"doubao", "volc", "ark"})) return 40;
  if (has({"openai"})) return 50;
  if (has({"anthropic", "claude"})) return 60;
  if (has({"google", "gemini", "vertex"})) return 70;
  return 100;
}

// For example, "zeta", "openai", "alpha", "deepseek" becomes "deepseek" (20), "openai" (50),
// "alpha", "zeta" (both 100, so ordered by name). Names compare by byte, which puts capitals
// before small letters.
void SortProviderIDs(std::vector<std::string>& provider_ids) {
  std::stable_sort(provider_ids.begin(), provider_ids.end(),
                   [](const std::string& a, const std::string& b) {
                     int pa = ProviderSortPriority(a), pb = ProviderSortPriority(b);
                     if (pa != pb) return pa < pb;
                     return a < b;
                   });
}

Result<QualifiedModel> ParseQualifiedModel(std::string_view text) {
  std::string_view trimmed = TrimSpace(text);
  if (trimmed.empty()) return Fail("requested model is empty");
  // Only the first "/" separates, so "p/org/m" gives provider "p" and model "org/m". A blank half,
  // as in "p/" or "/m", falls through to the format error.
  auto slash = trimmed.find('/');
  if (slash != std::string_view::npos) {
    std::string_view provider = TrimSpace(trimmed.substr(0, slash));
    std::string_view model = TrimSpace(trimmed.substr(slash + 1));
    if (!provider.empty() && !model.empty()) {
      return QualifiedModel{std::string(provider), std::string(model)};
    }
  }
  return Fail(Errorf("requested model %q must use provider/model format", trimmed));
}

Result<ModelPtr> ResolveModel(const provider::Provider* provider, std::string_view provider_id,
                              std::string_view requested) {
  if (!provider) return Fail("provider is required");
  std::string_view text = TrimSpace(requested);
  if (text.empty()) return Fail("model is required");
  std::string id(provider_id);
  std::string model(text);
  // Any "/" makes the text a qualified name, so a model id that itself contains one must be given
  // with the provider in front: "p/org/m" looks up "org/m".
  if (text.find('/') != std::string_view::npos) {
    QualifiedModel q = QUARN_TRY(ParseQualifiedModel(text));
    // An empty id falls back to the provider's Name, which also keeps the error messages below
    // from showing a blank provider.
    if (id.empty()) id = provider->Name();
    // Either the id or the Name may match, without regard to ASCII case. The model half is looked
    // up as written.
    if (ToLowerASCII(q.provider) != ToLowerASCII(id) &&
        ToLowerASCII(q.provider) != ToLowerASCII(provider->Name())) {
      return Fail(
          Errorf("model %q belongs to provider %q, current provider is %q", text, q.provider, id));
    }
    model = q.model;
  }
  if (ModelPtr m = provider->GetModel(model)) return m;
  return Fail(Errorf("model %q is not available for provider %q", model, id));
}

std::string APIKeyVariable(std::string_view provider_id, const config::ProviderConfig* config) {
  // Accepts letters, digits and "_", with no digit in front. A reference holding anything else is
  // ignored and the name is derived from the provider id.
  auto valid_name = [](std::string_view name) {
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    });
  };
  if (config != nullptr) {
    std::string_view key = TrimSpace(config->apiKey);
    // The size test rejects "${}", which is three characters long. For "${AB}", five long, the
    // name is the two characters from index 2.
    if (key.starts_with("${") && key.ends_with("}") && key.size() > 3) {
      std::string_view name = key.substr(2, key.size() - 3);
      if (valid_name(name)) return std::string(name);
    }
  }
  std::string out;
  for (char c : provider_id) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, which a plain char above 127 can be.
    char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ? u : '_');
  }
  size_t first = out.find_first_not_of('_');
  // Covers an empty id and one without letters or digits, where there is nothing to trim to.
  // Otherwise "-x.ai-" becomes "_X_AI_", is cut to "X_AI" and gives "X_AI_API_KEY".
  if (first == std::string::npos) return "_API_KEY";
  return out.substr(first, out.find_last_not_of('_') - first + 1) + "_API_KEY";
}

void ConfigureRetry(provider::Provider& provider, const config::Settings& settings) {
  auto* target = As<retryConfigurable>(provider);
  if (!target) return;
  // The values are copied into a new record, so a later change of the settings does not reach this
  // provider until the function is called again.
  target->SetRetryConfig(std::make_shared<RetryConfig>(
      RetryConfig{settings.retry.enabled, settings.retry.maxRetries, settings.retry.baseDelayMs}));
}

void ConfigureHeaders(provider::Provider& provider, const config::Settings& settings,
                      std::string_view provider_id) {
  auto* target = As<headersConfigurable>(provider);
  if (!target) return;
  std::map<std::string, std::string> headers;
  if (auto resolved = config::ResolveProviderHeaders(settings, provider_id)) {
    headers.insert(resolved->begin(), resolved->end());
  }
  // Called even with an empty map, so a provider without resolved headers is told so explicitly.
  target->SetHeaders(headers);
}

std::vector<ModelPtr> ConvertModelConfigs(std::string_view provider_id,
                                          const std::vector<config::ModelConfig>& models) {
  return configmodel::ConvertModels(provider_id, models, {});
}

}  // namespace quarn::provider::factory
