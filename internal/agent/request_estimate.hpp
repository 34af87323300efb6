// Token estimates of whole requests, and the usage recorded for an answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/context/tokenizer.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/tool_definition.hpp"
#include "internal/provider/usage.hpp"

namespace quarn::agent {

/// The text count of the JSON of the whole definition list; 0 for an empty list.
int64_t estimateToolDefinitionTokens(const std::vector<provider::ToolDefinition>& defs);
/// System prompt, tool definitions and every message (`estimator` generic when null).
int64_t estimateChatRequestTokens(const std::string& system_prompt,
                                  const std::vector<provider::Message>& messages,
                                  const std::vector<provider::ToolDefinition>& defs,
                                  const context::TokenEstimator* estimator);
/// The same, with tool results counted at no less than a quarter of their bytes.
int64_t estimateGuardRequestTokens(const std::string& system_prompt,
                                   const std::vector<provider::Message>& messages,
                                   const std::vector<provider::ToolDefinition>& defs,
                                   const context::TokenEstimator* estimator);
/// An upper bound of both request estimates from byte sizes alone, so that a request far from
/// any limit needs no tokenizer; the maximum value when a message holds an image.
int64_t requestEstimateBound(const std::string& system_prompt,
                             const std::vector<provider::Message>& messages,
                             const std::vector<provider::ToolDefinition>& defs);
/// Input: the request estimate; output: the assistant message; total: their sum.
provider::Usage estimateProviderUsage(const std::string& system_prompt,
                                      const std::vector<provider::Message>& request,
                                      const std::vector<provider::ToolDefinition>& defs,
                                      const provider::Message& assistant,
                                      const context::TokenEstimator* estimator);
/// The reported usage with missing counts filled in from the estimate, or the estimate
/// when nothing was reported.
provider::Usage completeProviderUsage(std::optional<provider::Usage> reported,
                                      const std::string& system_prompt,
                                      const std::vector<provider::Message>& request,
                                      const std::vector<provider::ToolDefinition>& defs,
                                      const provider::Message& assistant,
                                      const context::TokenEstimator* estimator);

}  // namespace quarn::agent
