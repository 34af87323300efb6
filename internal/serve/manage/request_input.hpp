// Reading what a management request carries: JSON bodies as objects with members matched
// without regard to case, URL path segments that are percent-decoded once more, and query
// values. Pure functions, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::manage {

/// The body as a JSON object; `null` is an empty object, and so is an empty body when
/// `empty_ok`. Errors: the parser's text, "expected a JSON object".
[[nodiscard]] Result<ordered_json> decodeBodyObject(std::string_view body, bool empty_ok = false);

/// A string member: nothing when absent or null. Error: "<key>: expected string".
[[nodiscard]] Result<std::optional<std::string>> stringMember(const ordered_json& object,
                                                              std::string_view key);
/// A boolean member: nothing when absent or null. Error: "<key>: expected boolean".
[[nodiscard]] Result<std::optional<bool>> boolMember(const ordered_json& object,
                                                     std::string_view key);

/// One path segment with its "%XX" escapes decoded ("+" stays). Error: `invalid URL escape
/// "%zz"`.
[[nodiscard]] Result<std::string> unescapePathSegment(std::string_view segment);

/// The first value of `key` in a raw query string, decoded; empty when absent.
std::string firstQueryValue(std::string_view query, std::string_view key);

}  // namespace quarn::serve::manage
