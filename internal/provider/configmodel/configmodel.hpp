// Models and compatibility flags as the settings declare them, in the provider layer's types.
// The adapters and the factory share this one conversion.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/model.hpp"

namespace quarn::provider::configmodel {

/// What a provider keeps of the configured records. Adapters that speak neither the Responses
/// API nor its tool switches leave those out, and some keep no prices.
struct Keep {
  std::vector<std::string> default_input = {"text"};  // when a model lists no input kinds
  bool prices = true;
  bool responses_switches = true;  // Responses, tool-choice and hosted-tool switches, includes
};

/// The configured compatibility flags; absent stays absent.
std::optional<ModelCompat> ConvertCompat(const std::optional<config::ModelCompat>& compat,
                                         bool responses_switches = true);

/// One configured model of `provider_id`.
ModelPtr ConvertModel(std::string_view provider_id, const config::ModelConfig& mc,
                      const Keep& keep);

/// ConvertModel over a list, in order.
std::vector<ModelPtr> ConvertModels(std::string_view provider_id,
                                    const std::vector<config::ModelConfig>& models,
                                    const Keep& keep);

}  // namespace quarn::provider::configmodel
