// How full the context window is.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/context/tokenizer.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/json.hpp"

namespace quarn::context {

/// The context usage of a conversation, in tokens.
struct ContextUsage {
  int64_t Tokens = 0;
  int64_t TotalTokens = 0;
  int64_t Input = 0;
  int64_t CacheRead = 0;
  int64_t CacheWrite = 0;
  int64_t ContextWindow = 0;
  /// TotalTokens / ContextWindow * 100, set only by a caller that knows the window.
  std::optional<double> Percent{};
  friend bool operator==(const ContextUsage&, const ContextUsage&) = default;
};

/// Keys "tokens", "total_tokens", "input", "cache_read", "cache_write", "context_window",
/// and "percent" only when set.
void to_json(ordered_json& j, const ContextUsage& usage);

/// The prompt tokens of a usage record: total minus output when the total is positive, the
/// output not negative and the difference positive; otherwise input plus cache read plus
/// cache write.
int64_t CalculateContextTokens(const provider::Usage& usage);

/// The provider-reported prompt size of the last assistant message with usage, plus the
/// estimates (with `estimator`, generic when null) of every message after it; without such a
/// message, the estimate of the whole list. ContextWindow is 0 and Percent unset.
ContextUsage ContextUsageFromMessages(const std::vector<provider::Message>& messages,
                                      const TokenEstimator* estimator);

}  // namespace quarn::context
