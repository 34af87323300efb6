// Local token estimates of messages: text through the embedded tokenizer, images by
// per-family formulas. Every token count of the agent is such an estimate, never a provider
// call.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"

namespace quarn::context {

/// The token count of `text` (0 when the tokenizer is unavailable). Safe from any thread.
int64_t EstimateTextTokens(std::string_view text);

/// Estimates the tokens of messages. Implementations hold no state beyond a model
/// reference and are safe from any thread.
class TokenEstimator {
 public:
  virtual ~TokenEstimator() = default;
  /// The sum of EstimateTokens over the list.
  virtual int64_t EstimateMessagesTokens(const std::vector<provider::Message>& messages) const;
  /// One message: its content blocks when it has any (text, thinking, tool name plus
  /// arguments, images), else its content text. Role, ids and tool names of the message
  /// itself are not counted.
  virtual int64_t EstimateTokens(const provider::Message& message) const = 0;
};

/// Counts images by the generic rule.
class GenericTokenEstimator final : public TokenEstimator {
 public:
  int64_t EstimateTokens(const provider::Message& message) const override;
};

/// Counts images by the rule of the model's family when one applies, else generically.
class ModelAwareTokenEstimator final : public TokenEstimator {
 public:
  explicit ModelAwareTokenEstimator(std::shared_ptr<const provider::Model> model)
      : Model(std::move(model)) {}
  int64_t EstimateTokens(const provider::Message& message) const override;

  std::shared_ptr<const provider::Model> Model;
};

/// The model-aware estimator for a model, the generic one when `model` is null.
std::shared_ptr<const TokenEstimator> ResolveTokenEstimator(
    std::shared_ptr<const provider::Model> model);

/// EstimateTokens with `estimator` (generic when null), except that a tool result counts at
/// least a quarter of its bytes: what the request guard uses, so that text the tokenizer
/// cannot see still weighs.
int64_t EstimateGuardTokens(const TokenEstimator* estimator, const provider::Message& message);

// The image rules, exposed for their callers' tests.

/// Generic: 1200 without content; 800 per 512-pixel tile with a size; else a quarter of the
/// data's length when it exceeds 4800 bytes, or 1200.
int64_t estimateImageTokens(const provider::ImageContent* image);
/// The family rule of `model` ("openai", "grok", "gemini", "qwen", "anthropic",
/// "anthropic-bedrock"); 0 when none applies or the image has no size.
int64_t estimateImageTokensForModel(const provider::ImageContent* image,
                                    const provider::Model* model);
int64_t estimateImageTokensForModelOrGeneric(const provider::ImageContent* image,
                                             const provider::Model* model);
/// 85 for detail "low" or "fast", else 170 per 512-pixel tile plus 85.
int64_t estimateOpenAIImageTokens(const provider::ImageContent& image);
/// The bytes charged for a message by the guard estimate.
int64_t estimateMessageChars(const provider::Message& message);

}  // namespace quarn::context
