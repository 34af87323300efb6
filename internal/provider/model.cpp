/*
 * Builds and looks up model records and converts them to and from JSON. Writing and reading go in
 * pairs: a to_json puts the fields out in a fixed order, and the matching ReadOver reads the same
 * keys back into an existing record. Optional values are written by presence, not by value, so an
 * explicit false or 0 stays distinct from a setting that was never made. A new field has to be
 * added on both sides of its pair, or it is lost on the way through JSON.
 */
#include "internal/provider/model.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider {
namespace {

// Compares without regard to the case of ASCII letters. The length check comes first because the
// loop uses one index for both strings. Bytes outside A to Z must match exactly, so accented
// letters are not folded.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Presence decides, not the value: false is written as false, and an absent switch leaves no key,
// so a reader can tell "off" from "not stated".
void SetOptional(ordered_json& j, std::string_view key, const std::optional<bool>& v) {
  if (v) j[std::string(key)] = *v;
}

}  // namespace

// Both sides are trimmed, so an entry " image " answers to "Image". A blank kind is refused before
// the loop; otherwise it would match a blank entry in the list.
bool Model::SupportsInput(std::string_view kind) const {
  kind = TrimASCIISpace(kind);
  if (kind.empty()) return false;
  for (const auto& entry : Input) {
    if (EqualFoldASCII(TrimASCIISpace(entry), kind)) return true;
  }
  return false;
}

// Every model made here accepts text and images. Temperature, TopP and Compat are not set, so they
// stay absent and leave no key when the model is written; a model that needs them must be built
// another way.
ModelPtr BuiltInModel(std::string provider, std::string id, std::string name, bool reasoning,
                      int64_t context_window, int64_t max_tokens, ModelPricing cost) {
  auto m = std::make_shared<Model>();
  m->ID = std::move(id);
  m->Name = std::move(name);
  m->Provider = std::move(provider);
  m->Reasoning = reasoning;
  m->Input = {"text", "image"};
  m->Cost = cost;
  m->ContextWindow = context_window;
  m->MaxTokens = max_tokens;
  return m;
}

// Null entries are skipped. The id must match exactly, and when two models share it the earlier
// one in the list wins; no match gives null.
ModelPtr FindModelByID(const std::vector<ModelPtr>& models, std::string_view id) {
  for (const auto& m : models) {
    if (m && m->ID == id) return m;
  }
  return nullptr;
}

// Lets callers ask without checking the pointer first: a null model supports nothing.
bool SupportsInput(const Model* model, std::string_view kind) {
  return model != nullptr && model->SupportsInput(kind);
}

void to_json(ordered_json& j, const ModelPricing& p) {
  // Starting from a fresh object drops whatever j held before. Keys then appear in the order they
  // are assigned, because ordered_json keeps insertion order.
  j = ordered_json::object();
  j["input"] = p.Input;
  j["output"] = p.Output;
  j["cacheRead"] = p.CacheRead;
  j["cacheWrite"] = p.CacheWrite;
}

// Fields are read directly into p with no temporary record, so a failure at a later key does not
// undo the ones already read. A caller that needs all or nothing must read into a copy.
Status ReadOver(const ordered_json& j, ModelPricing& p) {
  QUARN_TRY(ReadField(j, "input", p.Input));
  QUARN_TRY(ReadField(j, "output", p.Output));
  QUARN_TRY(ReadField(j, "cacheRead", p.CacheRead));
  QUARN_TRY(ReadField(j, "cacheWrite", p.CacheWrite));
  return Ok();
}

// Three rules decide what appears: SetUnlessEmpty leaves out default values, SetOptional leaves
// out absent switches but keeps false, and the two collections are left out when empty. The order
// of the lines is the order of the keys, so moving one changes the text.
void to_json(ordered_json& j, const ModelCompat& c) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "thinkingFormat", c.ThinkingFormat);
  SetUnlessEmpty(j, "requiresReasoningContentOnAssistant", c.RequiresReasoningContentOnAssistant);
  SetUnlessEmpty(j, "forceAdaptiveThinking", c.ForceAdaptiveThinking);
  SetUnlessEmpty(j, "parseReasoningInContent", c.ParseReasoningInContent);
  SetOptional(j, "supportsDeveloperRole", c.SupportsDeveloperRole);
  SetOptional(j, "supportsStore", c.SupportsStore);
  SetOptional(j, "supportsResponses", c.SupportsResponses);
  SetOptional(j, "supportsPreviousResponseId", c.SupportsPreviousResponseID);
  SetOptional(j, "supportsConversation", c.SupportsConversation);
  SetOptional(j, "supportsBackground", c.SupportsBackground);
  SetOptional(j, "supportsStructuredOutput", c.SupportsStructuredOutput);
  SetOptional(j, "supportsServiceTier", c.SupportsServiceTier);
  SetOptional(j, "supportsParallelToolCalls", c.SupportsParallelToolCalls);
  SetOptional(j, "supportsToolChoice", c.SupportsToolChoice);
  // The map is tested for entries, not for true values, so {"web_search": false} is still written.
  if (!c.SupportsHostedTools.empty()) j["supportsHostedTools"] = c.SupportsHostedTools;
  // The list is optional and may also be empty, and both forms give no key. The text therefore
  // cannot tell an explicitly empty list from an absent one.
  if (c.SupportedInclude && !c.SupportedInclude->empty()) {
    j["supportedInclude"] = *c.SupportedInclude;
  }
  SetOptional(j, "supportsReasoningEffort", c.SupportsReasoningEffort);
  SetOptional(j, "supportsStrictMode", c.SupportsStrictMode);
  SetUnlessEmpty(j, "maxTokensField", c.MaxTokensField);
  SetOptional(j, "disableSamplingParams", c.DisableSamplingParams);
  SetOptional(j, "supportsCacheControlOnTools", c.SupportsCacheControlOnTools);
  SetOptional(j, "supportsLongCacheRetention", c.SupportsLongCacheRetention);
  SetOptional(j, "supportsPromptCacheKey", c.SupportsPromptCacheKey);
  SetOptional(j, "supportsReasoningSummary", c.SupportsReasoningSummary);
  SetUnlessEmpty(j, "sendSessionAffinityHeaders", c.SendSessionAffinityHeaders);
  SetOptional(j, "supportsEagerToolInputStreaming", c.SupportsEagerToolInputStreaming);
}

// The key strings must stay equal to those in the to_json above, as nothing else ties the two
// lists together. A switch missing here would be written but not restored.
Status ReadOver(const ordered_json& j, ModelCompat& c) {
  QUARN_TRY(ReadField(j, "thinkingFormat", c.ThinkingFormat));
  QUARN_TRY(
      ReadField(j, "requiresReasoningContentOnAssistant", c.RequiresReasoningContentOnAssistant));
  QUARN_TRY(ReadField(j, "forceAdaptiveThinking", c.ForceAdaptiveThinking));
  QUARN_TRY(ReadField(j, "parseReasoningInContent", c.ParseReasoningInContent));
  QUARN_TRY(ReadField(j, "supportsDeveloperRole", c.SupportsDeveloperRole));
  QUARN_TRY(ReadField(j, "supportsStore", c.SupportsStore));
  QUARN_TRY(ReadField(j, "supportsResponses", c.SupportsResponses));
  QUARN_TRY(ReadField(j, "supportsPreviousResponseId", c.SupportsPreviousResponseID));
  QUARN_TRY(ReadField(j, "supportsConversation", c.SupportsConversation));
  QUARN_TRY(ReadField(j, "supportsBackground", c.SupportsBackground));
  QUARN_TRY(ReadField(j, "supportsStructuredOutput", c.SupportsStructuredOutput));
  QUARN_TRY(ReadField(j, "supportsServiceTier", c.SupportsServiceTier));
  QUARN_TRY(ReadField(j, "supportsParallelToolCalls", c.SupportsParallelToolCalls));
  QUARN_TRY(ReadField(j, "supportsToolChoice", c.SupportsToolChoice));
  QUARN_TRY(ReadField(j, "supportsHostedTools", c.SupportsHostedTools));
  QUARN_TRY(ReadField(j, "supportedInclude", c.SupportedInclude));
  QUARN_TRY(ReadField(j, "supportsReasoningEffort", c.SupportsReasoningEffort));
  QUARN_TRY(ReadField(j, "supportsStrictMode", c.SupportsStrictMode));
  QUARN_TRY(ReadField(j, "maxTokensField", c.MaxTokensField));
  QUARN_TRY(ReadField(j, "disableSamplingParams", c.DisableSamplingParams));
  QUARN_TRY(ReadField(j, "supportsCacheControlOnTools", c.SupportsCacheControlOnTools));
  QUARN_TRY(ReadField(j, "supportsLongCacheRetention", c.SupportsLongCacheRetention));
  QUARN_TRY(ReadField(j, "supportsPromptCacheKey", c.SupportsPromptCacheKey));
  QUARN_TRY(ReadField(j, "supportsReasoningSummary", c.SupportsReasoningSummary));
  QUARN_TRY(ReadField(j, "sendSessionAffinityHeaders", c.SendSessionAffinityHeaders));
  QUARN_TRY(ReadField(j, "supportsEagerToolInputStreaming", c.SupportsEagerToolInputStreaming));
  return Ok();
}

// The keys from id to maxTokens are written even when empty or zero, so a reader can count on
// them; the last three depend on presence.
void to_json(ordered_json& j, const Model& m) {
  j = ordered_json::object();
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["provider"] = m.Provider;
  j["reasoning"] = m.Reasoning;
  j["input"] = m.Input;
  j["cost"] = m.Cost;
  j["contextWindow"] = m.ContextWindow;
  j["maxTokens"] = m.MaxTokens;
  // The test is on the optional, not on the number, so a temperature of 0 is written. Replacing it
  // with a check for a non-zero value would drop that setting.
  if (m.Temperature) j["temperature"] = *m.Temperature;
  if (m.TopP) j["topP"] = *m.TopP;
  if (m.Compat) j["compat"] = *m.Compat;
}

// As with pricing, fields go straight into m and Ok is returned only after the last key, so m may
// be partly updated when an error comes back.
Status ReadOver(const ordered_json& j, Model& m) {
  QUARN_TRY(ReadField(j, "id", m.ID));
  QUARN_TRY(ReadField(j, "name", m.Name));
  QUARN_TRY(ReadField(j, "provider", m.Provider));
  QUARN_TRY(ReadField(j, "reasoning", m.Reasoning));
  QUARN_TRY(ReadField(j, "input", m.Input));
  QUARN_TRY(ReadField(j, "cost", m.Cost));
  QUARN_TRY(ReadField(j, "contextWindow", m.ContextWindow));
  QUARN_TRY(ReadField(j, "maxTokens", m.MaxTokens));
  QUARN_TRY(ReadField(j, "temperature", m.Temperature));
  QUARN_TRY(ReadField(j, "topP", m.TopP));
  QUARN_TRY(ReadField(j, "compat", m.Compat));
  return Ok();
}

}  // namespace quarn::provider
