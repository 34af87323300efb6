// Model records of a provider: prices, limits and the per-model wire switches.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn::provider {

/// Prices per million tokens.
struct ModelPricing {
  double Input = 0;
  double Output = 0;
  double CacheRead = 0;
  double CacheWrite = 0;

  friend bool operator==(const ModelPricing&, const ModelPricing&) = default;
};

/// Per-model wire switches. An optional bool is absent (the adapter's default), true or
/// false; what each does on the wire is the adapters' business.
struct ModelCompat {
  std::string ThinkingFormat{};
  bool RequiresReasoningContentOnAssistant = false;
  bool ForceAdaptiveThinking = false;
  bool ParseReasoningInContent = false;
  std::optional<bool> SupportsDeveloperRole{};
  std::optional<bool> SupportsStore{};
  std::optional<bool> SupportsResponses{};
  std::optional<bool> SupportsPreviousResponseID{};
  std::optional<bool> SupportsConversation{};
  std::optional<bool> SupportsBackground{};
  std::optional<bool> SupportsStructuredOutput{};
  std::optional<bool> SupportsServiceTier{};
  std::optional<bool> SupportsParallelToolCalls{};
  std::optional<bool> SupportsToolChoice{};
  std::map<std::string, bool, std::less<>> SupportsHostedTools{};
  /// Absent and empty differ in memory (JSON writes neither).
  std::optional<std::vector<std::string>> SupportedInclude{};
  std::optional<bool> SupportsReasoningEffort{};
  std::optional<bool> SupportsStrictMode{};
  std::string MaxTokensField{};
  std::optional<bool> DisableSamplingParams{};
  std::optional<bool> SupportsCacheControlOnTools{};
  std::optional<bool> SupportsLongCacheRetention{};
  std::optional<bool> SupportsPromptCacheKey{};
  std::optional<bool> SupportsReasoningSummary{};
  bool SendSessionAffinityHeaders = false;
  std::optional<bool> SupportsEagerToolInputStreaming{};

  friend bool operator==(const ModelCompat&, const ModelCompat&) = default;
};

/// A model of a provider.
struct Model {
  std::string ID{};
  std::string Name{};
  std::string Provider{};
  bool Reasoning = false;
  /// Accepted input kinds: "text", "image", "audio", "video", "file".
  std::vector<std::string> Input{};
  ModelPricing Cost{};
  int64_t ContextWindow = 0;
  int64_t MaxTokens = 0;
  /// MaxTokens was set explicitly by configuration (not serialised).
  bool MaxTokensSet = false;
  std::optional<double> Temperature{};
  std::optional<double> TopP{};
  std::optional<ModelCompat> Compat{};

  /// True when some entry of Input, trimmed, equals `kind` (trimmed) ignoring case; an
  /// empty kind is false.
  bool SupportsInput(std::string_view kind) const;

  friend bool operator==(const Model&, const Model&) = default;
};

/// Models are shared between a provider and its callers; the factory fills them before a
/// provider is handed out, and from then on they are only read.
using ModelPtr = std::shared_ptr<Model>;

/// SupportsInput for a model that may be absent (false then).
bool SupportsInput(const Model* model, std::string_view kind);

/// A model built into a vendor's adapter: `provider`'s model `id` named `name`, taking text
/// and images, with its context window, output limit and prices.
ModelPtr BuiltInModel(std::string provider, std::string id, std::string name, bool reasoning,
                      int64_t context_window, int64_t max_tokens, ModelPricing cost = {});

/// The first model of `models` whose id equals `id` exactly, or null.
ModelPtr FindModelByID(const std::vector<ModelPtr>& models, std::string_view id);

void to_json(ordered_json& j, const ModelPricing& pricing);
Status ReadOver(const ordered_json& j, ModelPricing& pricing);
void to_json(ordered_json& j, const ModelCompat& compat);
Status ReadOver(const ordered_json& j, ModelCompat& compat);
void to_json(ordered_json& j, const Model& model);
Status ReadOver(const ordered_json& j, Model& model);

}  // namespace quarn::provider
