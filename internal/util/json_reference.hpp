#pragma once

#include <string_view>

#include "internal/util/json.hpp"

namespace quarn::json_detail {

/// The parser that reads every document ParseJSON's direct reader gives up on, errors
/// included; tests compare the two.
Result<ordered_json> ParseJSONReference(std::string_view text, const JSONParseOptions& options);

}  // namespace quarn::json_detail
