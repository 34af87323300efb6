/*
 * Turns the models declared in the settings into the shared Model objects of the provider layer.
 * ConvertModels runs ConvertModel for each record, which in turn hands the record's flags to
 * ConvertCompat. The caller's Keep travels along and decides what is filled in or left at its
 * default: the input kinds, the prices and the Responses switches.
 */
#include "internal/provider/configmodel/configmodel.hpp"

#include <memory>

namespace quarn::provider::configmodel {

std::optional<ModelCompat> ConvertCompat(const std::optional<config::ModelCompat>& compat,
                                         bool responses_switches) {
  // No configured flags gives no value rather than a ModelCompat of defaults, so the two cases
  // stay distinct for the model's users.
  if (!compat) return std::nullopt;
  const config::ModelCompat& c = *compat;
  ModelCompat out;
  out.ThinkingFormat = c.thinkingFormat;
  // Two settings keys feed this one flag; either is enough to set it.
  out.RequiresReasoningContentOnAssistant =
      c.requiresReasoningContentOnAssistant || c.requiresReasoningContentOnAssistantMessages;
  out.ForceAdaptiveThinking = c.forceAdaptiveThinking;
  out.ParseReasoningInContent = c.parseReasoningInContent;
  out.SupportsDeveloperRole = c.supportsDeveloperRole;
  out.SupportsStore = c.supportsStore;
  // With the switches left out these fields keep ModelCompat's defaults, whatever the settings
  // say; the fields after the block are copied either way.
  if (responses_switches) {
    out.SupportsResponses = c.supportsResponses;
    out.SupportsPreviousResponseID = c.supportsPreviousResponseId;
    out.SupportsConversation = c.supportsConversation;
    out.SupportsBackground = c.supportsBackground;
    out.SupportsStructuredOutput = c.supportsStructuredOutput;
    out.SupportsServiceTier = c.supportsServiceTier;
    out.SupportsParallelToolCalls = c.supportsParallelToolCalls;
    out.SupportsToolChoice = c.supportsToolChoice;
    if (!c.supportsHostedTools.empty()) {
      out.SupportsHostedTools.insert(c.supportsHostedTools.begin(), c.supportsHostedTools.end());
    }
    if (!c.supportedInclude.empty()) out.SupportedInclude = c.supportedInclude;
  }
  out.SupportsReasoningEffort = c.supportsReasoningEffort;
  out.SupportsStrictMode = c.supportsStrictMode;
  out.MaxTokensField = c.maxTokensField;
  out.DisableSamplingParams = c.disableSamplingParams;
  out.SupportsCacheControlOnTools = c.supportsCacheControlOnTools;
  out.SupportsLongCacheRetention = c.supportsLongCacheRetention;
  out.SupportsPromptCacheKey = c.supportsPromptCacheKey;
  out.SupportsReasoningSummary = c.supportsReasoningSummary;
  out.SendSessionAffinityHeaders = c.sendSessionAffinityHeaders;
  out.SupportsEagerToolInputStreaming = c.supportsEagerToolInputStreaming;
  return out;
}

ModelPtr ConvertModel(std::string_view provider_id, const config::ModelConfig& mc,
                      const Keep& keep) {
  auto m = std::make_shared<Model>();
  m->ID = mc.id;
  m->Name = mc.name;
  m->Provider = std::string(provider_id);
  m->Reasoning = mc.reasoning;
  // An empty list counts as not given, so the adapter's default kinds apply.
  m->Input = mc.input.empty() ? keep.default_input : mc.input;
  // Filled by position: input, output, cache read, cache write. Without a configured cost, or with
  // prices off, Cost stays at its default.
  if (mc.cost && keep.prices) m->Cost = {mc.cost->input, mc.cost->output, mc.cost->cacheRead, mc.cost->cacheWrite};
  m->ContextWindow = mc.contextWindow;
  m->MaxTokens = mc.maxTokens;
  m->MaxTokensSet = mc.MaxTokensWasSet();
  // An explicit 0 is a real setting (a deterministic request), not a missing one.
  m->Temperature = mc.temperature;
  m->TopP = mc.top_p;
  m->Compat = ConvertCompat(mc.compat, keep.responses_switches);
  return m;
}

std::vector<ModelPtr> ConvertModels(std::string_view provider_id,
                                    const std::vector<config::ModelConfig>& models,
                                    const Keep& keep) {
  std::vector<ModelPtr> out;
  out.reserve(models.size());
  for (const auto& mc : models) out.push_back(ConvertModel(provider_id, mc, keep));
  return out;
}

}  // namespace quarn::provider::configmodel
