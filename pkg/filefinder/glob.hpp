// Shell-style globs translated to regular expressions (RE2 syntax), with "**", classes and
// brace alternation.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::filefinder {

/// The expression for `glob`, matching the whole search string. With `literal_separator`,
/// "*" and "?" never match "/". Never fails: malformed classes and braces are literal.
Result<std::string> ToRegex(std::string_view glob, bool literal_separator, bool case_insensitive);

/// Appends `c` to a regular expression so that it matches itself.
void AppendEscaped(std::string& out, std::string_view character);

}  // namespace quarn::filefinder
