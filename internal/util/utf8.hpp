// Small UTF-8 helpers: validity, decoding one rune, encoding, cutting text safely.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarn {

/// The replacement character that stands in for invalid UTF-8.
inline constexpr char32_t kRuneError = U'\uFFFD';
/// The largest Unicode code point.
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

/// One decoded rune and the bytes it took.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};

/// Decodes the first rune of `text`. An invalid or truncated sequence (overlong forms,
/// surrogates and values past U+10FFFF included) gives {kRuneError, 1}, so a caller that
/// advances by `size` treats each bad byte on its own; empty text gives {kRuneError, 0}.
DecodedRune DecodeRune(std::string_view text);

/// True when `text` is entirely well-formed UTF-8.
bool IsValidUTF8(std::string_view text);
/// The position of the first byte at or after `from` that is not ASCII; `text.size()` when
/// there is none.
std::size_t NextNonASCII(std::string_view text, std::size_t from);

/// True for a Unicode scalar value (not a surrogate, at most U+10FFFF).
bool IsValidRune(char32_t rune);

/// Appends the UTF-8 form of `rune`; a value that is not a scalar value appends U+FFFD.
void AppendRune(std::string& out, char32_t rune);

/// `text` with every invalid byte replaced by U+FFFD (one replacement per bad byte).
std::string ToValidUTF8(std::string_view text);

/// The runes of `text`; each invalid byte becomes one U+FFFD.
std::u32string ToRunes(std::string_view text);

/// The UTF-8 text of `runes`.
std::string FromRunes(std::u32string_view runes);

/// The number of runes in `text`, each invalid byte counting as one.
std::size_t RuneCount(std::string_view text);

/// The longest prefix of `text` of at most `max_bytes` bytes that does not end inside a
/// well-formed multi-byte character.
std::string_view TruncateUTF8(std::string_view text, std::size_t max_bytes);

/// True for runes shown as themselves when quoting: letters, marks, numbers, punctuation,
/// symbols and the ASCII space. Other spaces, controls, format characters, private-use and
/// unassigned code points are not printable.
bool IsPrintRune(char32_t rune);

}  // namespace quarn
