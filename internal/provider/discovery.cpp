/*
 * Asks a provider which models it serves and turns the answer into one uniform list.
 * DiscoverModels checks the base URL, makes the client and resolves the key, then
 * FetchDiscoveredModels sends the request with the headers its API kind needs and passes the body
 * to ParseDiscoveredModels. There the items are cleaned, deduplicated by id and completed from a
 * model preset. The preset lookup is process-wide state behind one mutex; it has to be installed
 * with SetModelPresetLookup before a parse for its presets to be used.
 */
#include "internal/provider/discovery.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider {
namespace {

constexpr size_t kMaxModelsBody = 8 << 20;
constexpr std::string_view kGoogleOAuthPrefix = "ya29.";

// Stands in while no lookup is installed; the trimmed id becomes the name, so a model without a
// name of its own still gets one.
ModelPreset UnknownModelPreset(std::string_view id) {
  return ModelPreset{std::string(TrimASCIISpace(id)), {"text"}, 256000, 0, true};
}

std::mutex& PresetMutex() {
  static std::mutex mu;
  return mu;
}
ModelPresetLookup& PresetLookup() {
  static ModelPresetLookup lookup;
  return lookup;
}

// One item of a models answer, as vendors spell it.
struct ModelItem {
  std::string id, name, displayName;
  int64_t contextWindow = 0, context_length = 0;
  int64_t maxTokens = 0, max_output_tokens = 0, max_tokens = 0;
  std::vector<std::string> input, input_modalities;
  std::optional<bool> reasoning;
};

// The first field that cannot be read ends this with an error, and ParseDiscoveredModels then
// skips the whole item.
Status ReadOver(const ordered_json& j, ModelItem& m) {
  QUARN_TRY(ReadField(j, "id", m.id));
  QUARN_TRY(ReadField(j, "name", m.name));
  QUARN_TRY(ReadField(j, "displayName", m.displayName));
  QUARN_TRY(ReadField(j, "contextWindow", m.contextWindow));
  QUARN_TRY(ReadField(j, "context_length", m.context_length));
  QUARN_TRY(ReadField(j, "maxTokens", m.maxTokens));
  QUARN_TRY(ReadField(j, "max_output_tokens", m.max_output_tokens));
  QUARN_TRY(ReadField(j, "max_tokens", m.max_tokens));
  QUARN_TRY(ReadField(j, "input", m.input));
  QUARN_TRY(ReadField(j, "input_modalities", m.input_modalities));
  QUARN_TRY(ReadField(j, "reasoning", m.reasoning));
  return Ok();
}

// The two lists of the object form; an error when the document is not that object.
Result<std::pair<ordered_json, ordered_json>> ReadListsObject(const ordered_json& doc) {
  if (!doc.is_object()) return Fail(Sprintf("expected an object, got %s", JSONTypeName(doc)));
  ordered_json data = ordered_json::array(), models = ordered_json::array();
  for (auto [key, out] :
       {std::pair<std::string_view, ordered_json*>{"data", &data}, {"models", &models}}) {
    const ordered_json* list = FindKeyFold(doc, key);
    // A missing or null list stays an empty array, so an object with neither key reads as no
    // models rather than an error.
    if (list == nullptr || list->is_null()) continue;
    if (!list->is_array()) {
      return Fail(Sprintf("field %q: expected an array, got %s", key, JSONTypeName(*list)));
    }
    *out = *list;
  }
  return std::pair{std::move(data), std::move(models)};
}

int64_t FirstNonZero(std::initializer_list<int64_t> values) {
  for (int64_t v : values) {
    if (v != 0) return v;
  }
  return 0;
}

}  // namespace

void to_json(ordered_json& j, const DiscoveredModel& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  SetUnlessEmpty(j, "name", v.Name);
  SetUnlessEmpty(j, "contextWindow", v.ContextWindow);
  SetUnlessEmpty(j, "maxTokens", v.MaxTokens);
  if (!v.Input.empty()) j["input"] = v.Input;
  SetUnlessEmpty(j, "reasoning", v.Reasoning);
}

void SetModelPresetLookup(ModelPresetLookup lookup) {
  std::lock_guard lock(PresetMutex());
  PresetLookup() = std::move(lookup);
}

ModelPreset LookupModelPreset(std::string_view model_id) {
  ModelPresetLookup lookup;
  {
    // Only the copy is made under the lock. The lookup itself runs after release, so a slow one
    // does not block other threads and one that calls SetModelPresetLookup does not deadlock.
    std::lock_guard lock(PresetMutex());
    lookup = PresetLookup();
  }
  return lookup ? lookup(model_id) : UnknownModelPreset(model_id);
}

std::string normalizeDiscoveredModelID(std::string_view id) {
  id = TrimASCIISpace(id);
  // The last "/models/" counts: "a/models/b/models/c" gives "c", and "models/c" gives "c" as well.
  if (size_t pos = id.rfind("/models/"); pos != std::string_view::npos) {
    id = id.substr(pos + 8);
  } else if (id.starts_with("models/")) {
    id.remove_prefix(7);
  }
  return std::string(TrimASCIISpace(id));
}

Result<std::string> ModelsEndpoint(std::string_view base_url) {
  auto url = ParseURL(TrimASCIISpace(base_url));
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Host.empty()) {
    return Fail("baseUrl must be an absolute http(s) URL");
  }
  while (url->Path.ends_with('/')) url->Path.pop_back();
  // Trailing slashes are gone by now, so "/v1/" and "/v1/models/" both end up as "/v1/models".
  if (!url->Path.ends_with("/models")) url->Path += "/models";
  return url->String();
}

std::string ResolveSecretRef(std::string_view text) {
  text = TrimASCIISpace(text);
  // The shortest reference is "${}", whose empty name gives an empty key. "${KEY}" has six
  // characters, so substr(2, 3) cuts out KEY. An unset variable also gives an empty string; other
  // text is the key itself.
  if (text.size() >= 3 && text.starts_with("${") && text.ends_with("}")) {
    std::string name(text.substr(2, text.size() - 3));
    if (name.empty()) return "";
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
  }
  return std::string(text);
}

void ApplyDiscoveryAuthHeaders(HttpRequest& req, std::string_view api, std::string_view key,
                               const std::map<std::string, std::string>& headers) {
  std::string kind = ToLowerASCII(TrimASCIISpace(api));
  auto oauth_token = [&] {
    if (key.starts_with(kGoogleOAuthPrefix)) return true;
    char first = key.empty() ? '\0' : key.front();
    bool letter = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
    // One letter before the prefix is accepted too. An empty key has no letter, which keeps
    // substr(1) from being called past its end and throwing.
    return letter && key.substr(1).starts_with(kGoogleOAuthPrefix);
  };
  if (kind.starts_with("anthropic")) {
    req.headers.Set("X-Api-Key", std::string(key), true);
    req.headers.Set("Anthropic-Version", "2023-06-01");
  } else if (kind.starts_with("google") && !oauth_token()) {
    req.headers.Set("X-Goog-Api-Key", std::string(key), true);
  } else {
    req.headers.Set("Authorization", "Bearer " + std::string(key), true);
  }
  req.headers.Set("Accept", "application/json");
  ApplyHeaders(req, headers);
}

Result<std::vector<DiscoveredModel>> FetchDiscoveredModels(
    const Context& ctx, const Transport& client, const std::string& url, std::string_view api,
    std::string_view key, const std::map<std::string, std::string>& headers) {
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  ApplyDiscoveryAuthHeaders(req, api, key, headers);
  auto stream = client.Stream(ctx, req);
  if (!stream) return Fail(Errorf("fetch models: %v", stream.error()));
  auto body = (*stream)->ReadAll(kMaxModelsBody);
  // Body and status are both taken before Close; the status is judged only after the read, so a
  // read error is reported ahead of an HTTP one.
  int status = (*stream)->status();
  (*stream)->Close();
  if (!body) return Fail(Errorf("read models response: %v", body.error()));
  if (status < 200 || status > 299)
    return Fail(Sprintf("models endpoint returned HTTP %d", status));
  auto models = ParseDiscoveredModels(*body);
  if (!models) return Fail(Errorf("parse models response: %v", models.error()));
  return models;
}

Result<std::vector<DiscoveredModel>> DiscoverModels(const Context& ctx,
                                                    const DiscoverModelsOptions& options) {
  std::string url = QUARN_TRY(ModelsEndpoint(options.BaseURL));
  // A zero or negative timeout counts as unset and becomes 30 seconds.
  auto timeout = options.Timeout > std::chrono::milliseconds::zero() ? options.Timeout
                                                                     : std::chrono::seconds(30);
  auto client = NewHTTPClientWithOptions(timeout, options.HTTPProxy, options.ForceHTTP11);
  if (!client) return Fail(Errorf("configure HTTP client: %v", client.error()));
  return FetchDiscoveredModels(ctx, **client, url, options.API, ResolveSecretRef(options.APIKey),
                               options.Headers);
}

Result<std::vector<DiscoveredModel>> ParseDiscoveredModels(std::string_view body) {
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  ordered_json items;
  if (auto lists = ReadListsObject(*doc)) {
    // The answer may use "data" or "models"; "data" wins unless it is empty.
    items = !lists->first.empty() ? lists->first : lists->second;
  } else if (doc->is_array()) {
    items = *doc;
  } else {
    return Fail(Sprintf("expected an array, got %s", JSONTypeName(*doc)));
  }

  std::vector<DiscoveredModel> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& raw : items) {
    ModelItem item;
    if (!raw.is_object() || !ReadJSONValue(raw, item)) continue;
    std::string id = normalizeDiscoveredModelID(item.id);
    if (id.empty()) id = normalizeDiscoveredModelID(item.name);
    // Compared after the prefix is cut, so "models/x" and "x" are one model and the first item
    // wins.
    if (id.empty() || seen.contains(id)) continue;
    seen.insert(id);
    ModelPreset preset = LookupModelPreset(id);

    DiscoveredModel m;
    m.ID = id;
    std::string name(TrimASCIISpace(item.name));
    std::string display(TrimASCIISpace(item.displayName));
    if (!name.empty()) {
      // A name that only repeats the id is no label: for id "x", name "models/x" and display name
      // "X One", the result is "X One". With no display name the preset's name follows below.
      m.Name = normalizeDiscoveredModelID(name) == id ? display : name;
    } else {
      m.Name = display;
    }
    if (m.Name.empty()) m.Name = preset.Name;
    m.Input = !item.input.empty()              ? item.input
              : !item.input_modalities.empty() ? item.input_modalities
                                               : preset.Input;
    // Zero means not given: contextWindow 0 with context_length 8192 gives 8192, and the preset
    // counts only when both are 0.
    m.ContextWindow = FirstNonZero({item.contextWindow, item.context_length, preset.ContextWindow});
    m.MaxTokens =
        FirstNonZero({item.maxTokens, item.max_output_tokens, item.max_tokens, preset.MaxTokens});
    // An explicit false outranks a preset of true, which is why the field is an optional.
    m.Reasoning = item.reasoning.value_or(preset.Reasoning);
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace quarn::provider
