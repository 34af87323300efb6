// Small text helpers shared by the settings files.
#pragma once

#include <string>
#include <string_view>

namespace quarn::config {

/// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimSpace(std::string_view text);
/// `text` without leading spaces, tabs, carriage returns and line feeds.
std::string_view TrimLeadingBlanks(std::string_view text);
/// Equal without regard to letter case (Unicode simple case folding for ASCII and the
/// common Latin letters; other runes compare exactly).
bool EqualFold(std::string_view a, std::string_view b);
/// ASCII upper case.
std::string ToUpperASCII(std::string_view text);

}  // namespace quarn::config
