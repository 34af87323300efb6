// Lenient readers of the service's JSON: absent or null keys read as empty, a value of the
// wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::messaging::wechat::wire {

Result<std::string> String(const ordered_json& object, std::string_view key);
Result<int64_t> Int(const ordered_json& object, std::string_view key);
/// The object under `key`, or null when absent; an error when it is not an object.
Result<const ordered_json*> Object(const ordered_json& object, std::string_view key);
/// The list under `key`, or null when absent; an error when it is not an array.
Result<const ordered_json*> Array(const ordered_json& object, std::string_view key);

}  // namespace quarn::messaging::wechat::wire
