// Small readers of what a management request carries beyond its JSON body: query values and
// path segments that arrive percent-encoded once more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::manage {

/// `text` with every "%XX" decoded; none for a malformed escape. With `plus_is_space` a "+"
/// becomes a space (the form encoding of query values).
std::optional<std::string> percentDecode(std::string_view text, bool plus_is_space = false);
/// The first value of `key` in the request's query, decoded; none when the key is absent.
std::optional<std::string> queryValue(const httpserver::Request& r, std::string_view key);
/// The first value of `key`, or empty.
std::string queryValueOr(const httpserver::Request& r, std::string_view key);

}  // namespace quarn::serve::manage
