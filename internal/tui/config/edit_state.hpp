// The edit records of one provider entry and its models: what the provider dialog's editors
// change instead of the settings records. Conversions copy in both directions, so an edit
// record never shares a list or map with the entry it came from.
//
// Each record keeps the stored value it was made from, and converting back writes the edited
// members over a copy of it: settings keys that the dialog has no editor for survive a save.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"

namespace quarn::tui::configdlg {

namespace cfg = ::quarn::config;

struct responsesEditState {
  std::string ReasoningSummary;
  std::optional<bool> PromptCacheEnabled;
  std::string PromptCacheKey;
  std::string PromptCacheRetention;
  std::string StateMode;
  std::optional<bool> Store;
  std::string Conversation;
  std::string Truncation;
  std::optional<bool> Background;
  std::vector<std::string> Include;
  std::string ServiceTier;
  cfg::ResponsesStructuredOutputConfig StructuredOutput;
  cfg::ResponsesToolControlConfig ToolControl;
  cfg::ResponsesHostedToolsConfig HostedTools;
  /// The record this state was read from (empty for a new provider).
  cfg::ResponsesConfig stored;

  /// The stored record with the fourteen members above written over it.
  cfg::ResponsesConfig toConfig() const;
};

struct compatEditState {
  std::string ThinkingFormat;
  bool RequiresReasoningContentOnAssistant = false;
  bool RequiresReasoningContentOnAssistantMessages = false;
  bool ForceAdaptiveThinking = false;
  bool ParseReasoningInContent = false;
  std::optional<bool> SupportsDeveloperRole;
  std::optional<bool> SupportsStore;
  std::optional<bool> SupportsReasoningEffort;
  std::optional<bool> SupportsStrictMode;
  std::string MaxTokensField;
  std::optional<bool> DisableSamplingParams;
  std::optional<bool> SupportsCacheControlOnTools;
  std::optional<bool> SupportsLongCacheRetention;
  std::optional<bool> SupportsPromptCacheKey;
  std::optional<bool> SupportsReasoningSummary;
  bool SendSessionAffinityHeaders = false;
  std::optional<bool> SupportsEagerToolInputStreaming;
  std::optional<bool> SupportsToolChoice;
  std::optional<bool> SupportsParallelToolCalls;
  /// The model has a `compat` object.
  bool Active = false;
  /// The object this state was read from; empty after a reset.
  cfg::ModelCompat stored;

  /// None while not active; else the stored object with the nineteen switches written over.
  std::optional<cfg::ModelCompat> toConfig() const;
  /// The switches in use: 0 while not active; at most 19.
  int activeCount() const;
};

struct modelEditState {
  std::string ID;
  std::string Name;
  std::int64_t ContextWindow = 0;
  std::int64_t MaxTokens = 0;
  /// `maxTokens` is written: the file had it, or the user entered it.
  bool MaxTokensEdited = false;
  bool Reasoning = false;
  std::vector<std::string> Input;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  bool CostEnabled = false;
  double CostInput = 0;
  double CostOutput = 0;
  double CacheRead = 0;
  double CacheWrite = 0;
  compatEditState Compat;

  cfg::ModelConfig toConfig() const;
  std::string summaryShort() const;
};

struct providerEditState {
  std::string APIKey;
  std::string BaseURL;
  std::string API = "openai-chat";
  std::string Vendor;
  std::string HTTPProxy;
  bool ForceHTTP11 = false;
  /// Absent when the entry has no headers.
  std::optional<std::map<std::string, std::string, std::less<>>> Headers;
  std::string ThinkingFormat;
  std::optional<bool> CacheControl;
  std::int64_t MaxImagesPerRequest = 0;
  responsesEditState Responses;

  std::string summaryShort() const;
};

/// An empty entry gives the state of a new provider (API type "openai-chat").
providerEditState providerEditStateFrom(const cfg::ProviderConfig* entry);
responsesEditState responsesEditStateFrom(const cfg::ResponsesConfig* record);
compatEditState compatEditStateFrom(const cfg::ModelCompat* record);
/// None for none; the id stands in for an empty name, "text" for empty input kinds.
std::optional<modelEditState> modelEditStateFromMC(const cfg::ModelConfig* entry);

/// A URL for a summary: without "https://" or "http://", cut before the first "/" after the
/// first byte, and longer than 30 bytes cut to at most 27 (on a character boundary) + "...".
std::string shortURL(std::string_view url);

/// The shortest plain decimal that reads back to `value`, without exponent ("0.7", "3").
std::string f64s(double value);

}  // namespace quarn::tui::configdlg
