// The image family of a model, which decides how its images are counted.
#pragma once

#include <string>
#include <string_view>

namespace quarn::context {

/// The image family of a model from its provider id and model id ("openai", "gemini",
/// "anthropic", ...; "generic" when nothing is recognised).
std::string ImageFamilyOfModel(std::string_view provider_id, std::string_view model_id);

}  // namespace quarn::context
