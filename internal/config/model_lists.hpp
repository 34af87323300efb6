// The built-in model lists of the catalogue rows (internal to the catalogue).
#pragma once

#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"

namespace quarn::config {

/// A new list of the models of catalogue row `provider_id`, in catalogue order, each with its
/// own cost record and input list; empty for an id that has no list.
std::vector<ModelConfig> BuiltinModelList(std::string_view provider_id);

}  // namespace quarn::config
