// The settings one OpenAI-compatible provider sends with. Provider holds one and hands each
// chat a copy of it, so a stream thread never reaches back into the provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/transport.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::openai {

/// A tool of the Responses path. Hosted tools from the settings fill only Type and Extra
/// (their further wire fields, merged into the written object).
struct responsesTool {
  std::string Type{};
  std::string Name{};
  std::string Description{};
  std::string Parameters{};  // raw JSON schema
  std::string Format{};      // raw JSON
  JSONMap Extra{};
  friend bool operator==(const responsesTool&, const responsesTool&) = default;
};

/// Limits of one hosted tool type (only "code_interpreter" is ever filled).
struct responsesHostedPolicy {
  int64_t MaxCalls = 0;
  bool MaxCallsSet = false;
  std::chrono::seconds Timeout{0};
  bool Configured = false;
  friend bool operator==(const responsesHostedPolicy&, const responsesHostedPolicy&) = default;
};

/// The structured-output format of the Responses path.
struct responsesTextFormat {
  std::string Type{};  // "json_schema"
  std::string Name{};
  std::string Description{};
  std::optional<bool> Strict{};
  std::string Schema{};  // raw JSON
};

/// The prepared settings of the Responses path, which alone reads them.
struct responsesConfig {
  std::string reasoningSummary{};
  std::string reasoningContext{};
  std::string reasoningMode{};
  bool promptCacheEnabled = true;
  std::string promptCacheKey{};
  std::string promptCacheRetention{};
  std::string promptCacheMode{};
  std::string promptCacheTTL{};
  std::string safetyIdentifier{};
  std::map<std::string, std::string, std::less<>> metadata{};
  std::string stateMode{};
  std::optional<bool> store{};
  std::string conversation{};
  std::string truncation{};
  bool background = false;
  std::optional<std::vector<std::string>> include{};
  std::string serviceTier{};
  std::optional<responsesTextFormat> structuredOutput{};
  ordered_json toolChoice{};  // null: none
  std::optional<bool> parallelToolCalls{};
  int64_t maxToolCalls = 0;
  std::vector<responsesTool> hostedTools{};
  std::map<std::string, responsesHostedPolicy, std::less<>> hostedPolicies{};
};

/// Everything a chat of the provider reads.
struct Adapter {
  std::string name = "openai";
  std::vector<ModelPtr> models{};
  std::string apiKey{};
  /// Named by the error of a chat without a key.
  KeyOwner keyOwner{"openai", "OPENAI_API_KEY"};
  /// Service root without trailing "/".
  std::string baseURL{};
  std::shared_ptr<Transport> client{};
  /// Extra request headers; absent when none.
  std::optional<std::map<std::string, std::string>> headers{};
  std::string api{kAPIOpenAIChat};
  bool disableReasoning = false;
  /// Thinking dialect for every model; empty: decided per model.
  std::string thinkingFormat{};
  bool useResponsesAPI = false;
  std::shared_ptr<const responsesConfig> responses = std::make_shared<responsesConfig>();
  /// Image cap per request: 0 the default rule, negative no cap.
  int64_t maxImagesPerRequest = 0;
  /// Absent: no retries.
  std::optional<RetryConfig> retry{};
  /// A streamed answer that sends nothing for this long fails (tests shorten it).
  std::chrono::nanoseconds streamIdleTimeout{kStreamIdleTimeout};

  /// The first model whose id equals `id` exactly, or null.
  ModelPtr FindModel(std::string_view id) const;
};

}  // namespace quarn::provider::openai
