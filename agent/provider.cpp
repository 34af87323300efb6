/*
 * Writes ModelCompat as JSON and reads it back over an existing value. Both directions use the
 * same keys, so a key added or renamed in one must change in the other too, or a value would be
 * lost between writing and reading.
 */
#include "agent/provider.hpp"

namespace quarn::sdk {
namespace {

// Tests whether the flag is present, not whether it is true: an explicit false is written as
// false, and only an absent flag leaves its key out.
void SetFlag(ordered_json& j, const char* key, const std::optional<bool>& value) {
  if (value) j[key] = *value;
}

}  // namespace

void to_json(ordered_json& j, const ModelCompat& c) {
  // Starts from an empty object, so a value with nothing set becomes {} and not null.
  j = ordered_json::object();
  SetUnlessEmpty(j, "thinkingFormat", c.ThinkingFormat);
  SetUnlessEmpty(j, "requiresReasoningContentOnAssistant", c.RequiresReasoningContentOnAssistant);
  SetUnlessEmpty(j, "forceAdaptiveThinking", c.ForceAdaptiveThinking);
  SetFlag(j, "supportsDeveloperRole", c.SupportsDeveloperRole);
  SetFlag(j, "supportsStore", c.SupportsStore);
  SetFlag(j, "supportsReasoningEffort", c.SupportsReasoningEffort);
  SetFlag(j, "supportsStrictMode", c.SupportsStrictMode);
  SetUnlessEmpty(j, "maxTokensField", c.MaxTokensField);
  SetFlag(j, "disableSamplingParams", c.DisableSamplingParams);
  SetFlag(j, "supportsCacheControlOnTools", c.SupportsCacheControlOnTools);
  SetFlag(j, "supportsLongCacheRetention", c.SupportsLongCacheRetention);
  SetUnlessEmpty(j, "sendSessionAffinityHeaders", c.SendSessionAffinityHeaders);
  SetFlag(j, "supportsEagerToolInputStreaming", c.SupportsEagerToolInputStreaming);
}

// Reads straight into c with no rollback, so after an error the fields read before the failing key
// may already have changed.
Status ReadOver(const ordered_json& j, ModelCompat& c) {
  QUARN_TRY(ReadField(j, "thinkingFormat", c.ThinkingFormat));
  QUARN_TRY(
      ReadField(j, "requiresReasoningContentOnAssistant", c.RequiresReasoningContentOnAssistant));
  QUARN_TRY(ReadField(j, "forceAdaptiveThinking", c.ForceAdaptiveThinking));
  QUARN_TRY(ReadField(j, "supportsDeveloperRole", c.SupportsDeveloperRole));
  QUARN_TRY(ReadField(j, "supportsStore", c.SupportsStore));
  QUARN_TRY(ReadField(j, "supportsReasoningEffort", c.SupportsReasoningEffort));
  QUARN_TRY(ReadField(j, "supportsStrictMode", c.SupportsStrictMode));
  QUARN_TRY(ReadField(j, "maxTokensField", c.MaxTokensField));
  QUARN_TRY(ReadField(j, "disableSamplingParams", c.DisableSamplingParams));
  QUARN_TRY(ReadField(j, "supportsCacheControlOnTools", c.SupportsCacheControlOnTools));
  QUARN_TRY(ReadField(j, "supportsLongCacheRetention", c.SupportsLongCacheRetention));
  QUARN_TRY(ReadField(j, "sendSessionAffinityHeaders", c.SendSessionAffinityHeaders));
  QUARN_TRY(ReadField(j, "supportsEagerToolInputStreaming", c.SupportsEagerToolInputStreaming));
  return Ok();
}

}  // namespace quarn::sdk
