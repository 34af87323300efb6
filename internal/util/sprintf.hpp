// printf-style templates ("load settings: %w", "API error %d: %s", "%q") and errors built
// from them, plus the %q quoting on its own.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn {

/// One argument of a template. Holds a view of strings, errors and lists, so it must not
/// outlive the call it is built for (Sprintf and Errorf build them for you).
class FormatArg {
 public:
  FormatArg(std::string_view v) : value_(v) {}                             // NOLINT: implicit
  FormatArg(const std::string& v) : value_(std::string_view(v)) {}         // NOLINT
  FormatArg(const char* v) : value_(std::string_view(v ? v : "<nil>")) {}  // NOLINT
  FormatArg(bool v) : value_(v) {}                                         // NOLINT
  /// A character: %c, %s and %v show it as text, %d as its code, %q as a quoted rune.
  FormatArg(char v) : value_(static_cast<char32_t>(static_cast<unsigned char>(v))) {}  // NOLINT
  FormatArg(char32_t v) : value_(v) {}                                                 // NOLINT
  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FormatArg(T v)
      : value_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char32_t> &&
           !std::same_as<T, char16_t> && !std::same_as<T, char8_t>) FormatArg(T v)
      : value_(static_cast<std::uint64_t>(v)) {}          // NOLINT
  FormatArg(double v) : value_(v) {}                      // NOLINT
  FormatArg(float v) : value_(static_cast<double>(v)) {}  // NOLINT
  /// %v, %s and %w give the error's text; %w in Errorf also keeps it as a cause.
  FormatArg(const Error& v) : value_(&v) {}  // NOLINT
  /// %v and %s give the duration's text ("1m30s"), %d its nanoseconds.
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> v)  // NOLINT
      : value_(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  /// %v gives "[a b c]", %q `["a" "b" "c"]`.
  FormatArg(const std::vector<std::string>& v) : value_(&v) {}  // NOLINT

  using Value =
      std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, char32_t,
                   const Error*, std::chrono::nanoseconds, const std::vector<std::string>*>;
  const Value& value() const { return value_; }

 private:
  Value value_;
};

/// Fills `format` as printf does, with these verbs: %s and %v (text of any argument: strings,
/// numbers, "true"/"false", an error's text, a duration's text), %d, %x/%X/%o/%b (integers;
/// %x of a string is the lower-case hex of its bytes), %c, %U, %q (Quote; of an integer a
/// quoted rune), %f/%e/%g (%g and %v of a float use the shortest text that reads back), %t,
/// %w (an error's text) and %%. Flags "-", "+", " ", "0", "#", a width and a precision work
/// as in printf, widths counting characters. Misuse shows in the text rather than failing:
/// "%!d(string=x)" for a verb that does not fit, "%!d(MISSING)", "%!(EXTRA int=3)".
/// `wrapped`, when given, receives the indexes of the errors bound to %w.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       std::vector<std::size_t>* wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return FormatArgs(format, list);
}

/// An error whose text is Sprintf(format, args...) and whose causes are every argument bound
/// to %w, so IsError and Error::As see through it: Errorf("load settings: %w", err).
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return ErrorfArgs(format, list);
}

/// `text` in double quotes with backslash escapes: \" \\ \a \b \f \n \r \t \v, other control
/// bytes and invalid UTF-8 bytes as \xHH, other non-printable characters as \uHHHH or
/// \UHHHHHHHH; printable non-ASCII characters are kept as they are.
std::string Quote(std::string_view text);
/// Like Quote, but every non-ASCII character is escaped too.
std::string QuoteToASCII(std::string_view text);
/// `rune` in single quotes with the same escapes ('a', '\n', '\''); a value that is not a
/// Unicode character (a surrogate, past U+10FFFF) is quoted as U+FFFD.
std::string QuoteRune(char32_t rune);

}  // namespace quarn
