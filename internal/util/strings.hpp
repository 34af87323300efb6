// White-space trimming shared by the text handling of every area.
#pragma once

#include <string>
#include <string_view>

namespace quarn {

/// True for Unicode white space (ASCII blanks, U+0085, U+00A0 and the space separators).
bool IsSpaceRune(char32_t rune);

/// `text` without Unicode white space at either end.
std::string_view TrimSpace(std::string_view text);

/// `text` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimASCIISpace(std::string_view text);

/// `text` with the ASCII letters A-Z lowered; every other byte is kept.
std::string ToLowerASCII(std::string_view text);

}  // namespace quarn
