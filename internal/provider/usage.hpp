// Token usage of one model turn and its cost.
#pragma once

#include <cstdint>
#include <string>

#include "internal/util/json.hpp"

namespace quarn::provider {

struct Model;

/// Cost of one turn per part, in the unit of the model's prices.
struct Cost {
  double Input = 0;
  double Output = 0;
  double CacheRead = 0;
  double CacheWrite = 0;
  double Total = 0;

  friend bool operator==(const Cost&, const Cost&) = default;
};

/// Token counts of one model turn, as the provider reported them, and their cost.
struct Usage {
  int64_t Input = 0;
  int64_t Output = 0;
  int64_t Reasoning = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t TotalTokens = 0;
  provider::Cost Cost{};

  /// The prompt size: TotalTokens - Output when both are set and that is positive, else Input.
  int64_t PromptTokens() const;
  /// Like PromptTokens, but falls back to Input + CacheRead + CacheWrite.
  int64_t TotalInputTokens() const;
  /// Input tokens not served from the cache, whether or not the provider counted cached
  /// tokens into Input; never negative.
  int64_t UncachedInputTokens() const;
  /// Replaces every part of Cost from the model's prices per million tokens; nothing
  /// changes without a model. Reasoning tokens are not priced on their own.
  void CalculateCost(const Model* model);
  /// The cache line shown to the user: "Cache: 33%", "CacheWrite: 10", "Cache: 0%" or "".
  std::string CacheInfo() const;

  friend bool operator==(const Usage&, const Usage&) = default;
};

/// The same operations for a record that may be absent (0 and "" then).
int64_t PromptTokens(const Usage* usage);
int64_t TotalInputTokens(const Usage* usage);
std::string CacheInfo(const Usage* usage);

/// "{input:%d output:%d total:%d}", or "nil" for an absent record.
std::string FormatUsage(const Usage* usage);

void to_json(ordered_json& j, const Cost& cost);
Status ReadOver(const ordered_json& j, Cost& cost);
void to_json(ordered_json& j, const Usage& usage);
Status ReadOver(const ordered_json& j, Usage& usage);

}  // namespace quarn::provider
