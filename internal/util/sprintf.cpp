/*
 * Formats typed arguments by a printf-style format, and builds quoted strings and errors on the
 * same helpers. FormatArgs scans the format once, reads each directive into a Spec and passes it
 * with the next argument to FormatOne, which chooses a formatter by the argument's type and the
 * verb. The formatters append to one output string and leave the width to Pad, apart from zero
 * filling that has to follow a sign. A directive that does not fit its argument leaves a "%!"
 * marker in the text instead of an error. ErrorfArgs runs the same scan and turns the errors named
 * by %w into causes.
 */
#include "internal/util/sprintf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>

#include "internal/util/duration.hpp"
#include "internal/util/utf8.hpp"

namespace quarn {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Writes exactly `digits` hex digits, highest first: 0x1F with 2 gives "1f", with 4 "001f".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Quote and backslash are tested first because they are printable and would otherwise be copied
  // bare.
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrintRune(r)) : IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a':
      out += "\\a";
      return;
    case U'\b':
      out += "\\b";
      return;
    case U'\f':
      out += "\\f";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\t':
      out += "\\t";
      return;
    case U'\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!IsValidRune(r)) {
    out += "\\ufffd";
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view text, char quote, bool ascii_only) {
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text.substr(i));
    // An error rune of size 1 marks a byte that does not decode, written by its value, such as
    // "\xff". A real U+FFFD in the text takes three bytes and is handled as an ordinary rune.
    if (r.rune == kRuneError && r.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else {
      AppendEscapedRune(out, r.rune, quote, ascii_only);
    }
    i += r.size;
  }
  out += quote;
  return out;
}

// A parsed directive: flags, width, precision and verb.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool space = false;
  bool zero = false;
  bool sharp = false;
  int width = -1;
  // -1 means not given, which differs from a precision of 0.
  int precision = -1;
  char32_t verb = 0;
};

// Appends `body` padded to the width with spaces (zeros only where the caller decided).
void Pad(std::string& out, std::string_view body, const Spec& spec, bool zeros = false) {
  // Width counts runes, not bytes: "é" has two bytes but gets two spaces at width 3.
  std::size_t len = RuneCount(body);
  if (spec.width < 0 || len >= static_cast<std::size_t>(spec.width)) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(spec.width) - len;
  // Left alignment ignores `zeros`, since zeros on the right would change the number.
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else {
    out.append(fill, zeros ? '0' : ' ');
    out += body;
  }
}

// Cuts on a rune boundary, so no character is split; a negative limit means no limit. The result
// points into `text`.
std::string_view TruncateRunes(std::string_view text, int max_runes) {
  if (max_runes < 0) return text;
  std::size_t i = 0;
  for (int n = 0; n < max_runes && i < text.size(); ++n) i += DecodeRune(text.substr(i)).size;
  return text.substr(0, i);
}

// Integers: precision gives a minimum digit count, "0" with a width pads after the sign,
// "#" adds the base prefix.
void FormatInteger(std::string& out, bool negative, std::uint64_t magnitude, char32_t verb,
                   const Spec& spec) {
  int base = 10;
  const char* digits_of = kLowerHex;
  switch (verb) {
    case U'x':
      base = 16;
      break;
    case U'X':
      base = 16;
      digits_of = kUpperHex;
      break;
    case U'o':
    case U'O':
      base = 8;
      break;
    case U'b':
      base = 2;
      break;
    default:
      break;
  }
  int min_digits = 0;
  if (spec.precision >= 0) {
    // An explicit precision of 0 prints the value 0 as no digits at all, only padding.
    if (spec.precision == 0 && magnitude == 0) {
      Pad(out, "", spec);
      return;
    }
    min_digits = spec.precision;
  } else if (spec.zero && !spec.minus && spec.width > 0) {
    // Zero filling becomes a minimum digit count, less one place for a sign: "%+05d" with 42 asks
    // for 4 digits and gives "+0042". A given precision takes priority and the "0" flag is then
    // ignored.
    min_digits = spec.width;
    if (negative || spec.plus || spec.space) --min_digits;
  }
  // Collected lowest digit first, and prefix and sign are appended backwards too, until the final
  // reverse: 255 with "%#x" grows as "ff", "ffx0", then "0xff".
  std::string digits;
  do {
    digits += digits_of[magnitude % static_cast<unsigned>(base)];
    magnitude /= static_cast<unsigned>(base);
  } while (magnitude > 0);
  while (static_cast<int>(digits.size()) < min_digits) digits += '0';
  if (spec.sharp) {
    if (base == 2) digits += "b0";
    if (base == 8 && digits.back() != '0') digits += '0';
    if (base == 16) digits += verb == U'X' ? "X0" : "x0";
  }
  if (verb == U'O') digits += "o0";
  if (negative) {
    digits += '-';
  } else if (spec.plus) {
    digits += '+';
  } else if (spec.space) {
    digits += ' ';
  }
  std::reverse(digits.begin(), digits.end());
  Pad(out, digits, spec);
}

// The shortest text that reads back to `v`, in %e form when the exponent is below -4 or
// at least 6 ("1e+06", "0.0001", "123456").
std::string ShortestG(double v, bool upper) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision to_chars writes the fewest digits that read back exactly: 1234.5 becomes
  // "1.2345e+03", taken apart below into the digits 12345 and the exponent 3.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus sign but not a plus.
  if (exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string sign;
  if (mantissa[0] == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exponent < -4 || exponent >= 6) {
    std::string out = sign;
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out +=
        fmt::format("{}{}{:02d}", upper ? 'E' : 'e', exponent < 0 ? '-' : '+', std::abs(exponent));
    return out;
  }
  // The number of digits before the decimal point, zero or negative for values below 1. 1234.5 has
  // point 4 and gives "1234.5"; 0.0012 has point -2 and gives "0.", "00", "12"; 1200 has digits
  // "12" and point 4, so two zeros follow.
  const int point = exponent + 1;
  const int n = static_cast<int>(digits.size());
  std::string out = sign;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

void FormatFloat(std::string& out, double v, char32_t verb, const Spec& spec) {
  std::string num;  // always starts with a sign
  if (std::isnan(v)) {
    num = "+NaN";
  } else if (std::isinf(v)) {
    num = v > 0 ? "+Inf" : "-Inf";
  } else {
    std::string body;
    const bool upper = verb == U'E' || verb == U'G' || verb == U'F';
    // Only the general verbs have a shortest form; %e and %f without a precision use 6 digits.
    if ((verb == U'v' || verb == U'g' || verb == U'G') && spec.precision < 0) {
      body = ShortestG(v, upper);
    } else {
      int precision = spec.precision < 0 ? 6 : spec.precision;
      char type = verb == U'v' ? 'g' : static_cast<char>(verb);
      if (type == 'F') type = 'f';
      // The inner {} takes the precision from the second argument. The pattern is known only at
      // run time, so fmt::runtime is needed to pass it.
      std::string pattern = spec.sharp ? "{:#.{}" : "{:.{}";
      pattern += type;
      pattern += '}';
      body = fmt::format(fmt::runtime(pattern), v, precision);
      if (upper && type != 'f') {
        for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
    }
    num = body[0] == '-' ? body : "+" + body;
  }
  if (spec.space && num[0] == '+' && !spec.plus) num[0] = ' ';
  // Infinity and NaN are padded with spaces even under the "0" flag. Infinity keeps its plus sign
  // without being asked, NaN drops it.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !spec.space && !spec.plus) num.erase(0, 1);
    Pad(out, num, spec);
    return;
  }
  const bool zero_pad = spec.zero && !spec.minus && spec.width > 0;
  if (spec.plus || num[0] != '+') {
    // Zeros go between sign and digits: -1.5 with "%06.1f" writes "-", two zeros, then "1.5".
    if (zero_pad && static_cast<std::size_t>(spec.width) > num.size()) {
      out += num[0];
      out.append(static_cast<std::size_t>(spec.width) - num.size(), '0');
      out.append(num, 1);
      return;
    }
    Pad(out, num, spec);
    return;
  }
  Pad(out, std::string_view(num).substr(1), spec, zero_pad);
}

void FormatHexBytes(std::string& out, std::string_view bytes, char32_t verb, const Spec& spec) {
  // Precision counts bytes here, not runes.
  if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < bytes.size()) {
    bytes = bytes.substr(0, static_cast<std::size_t>(spec.precision));
  }
  const char* digits = verb == U'X' ? kUpperHex : kLowerHex;
  const char* prefix = verb == U'X' ? "0X" : "0x";
  std::string body;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // "hi" gives "6869" with %x, "68 69" with "% x", "0x6869" with "%#x" and "0x68 0x69" with both
    // flags.
    if (spec.space && i > 0) body += ' ';
    if (spec.sharp && (spec.space || i == 0)) body += prefix;
    const auto b = static_cast<unsigned char>(bytes[i]);
    body += digits[b >> 4];
    body += digits[b & 0xF];
  }
  Pad(out, body, spec);
}

void FormatText(std::string& out, std::string_view text, char32_t verb, const Spec& spec) {
  switch (verb) {
    case U'x':
    case U'X':
      FormatHexBytes(out, text, verb, spec);
      return;
    case U'q': {
      // Cut before quoting, so the precision counts runes of the text and the closing quote is
      // kept.
      std::string_view cut = TruncateRunes(text, spec.precision);
      Pad(out, spec.plus ? QuoteToASCII(cut) : Quote(cut), spec);
      return;
    }
    default:
      Pad(out, TruncateRunes(text, spec.precision), spec);
  }
}

// The cases follow the order of the alternatives in FormatArg::Value, so a change there has to be
// repeated here.
std::string_view TypeName(const FormatArg::Value& v) {
  switch (v.index()) {
    case 0:
      return "string";
    case 1:
      return "int";
    case 2:
      return "uint";
    case 3:
      return "float64";
    case 4:
      return "bool";
    case 5:
      return "int32";
    case 6:
      return "error";
    case 7:
      return "duration";
    default:
      return "[]string";
  }
}

void FormatOne(std::string& out, const Spec& spec, const FormatArg::Value& v);

std::string PlainText(const FormatArg::Value& v) {
  std::string out;
  // Each argument type accepts %v, which is what stops BadVerb, PlainText and FormatOne from
  // calling each other without end. A new type must accept it too.
  FormatOne(out, Spec{.verb = U'v'}, v);
  return out;
}

// The string "hi" under %d comes out as "%!d(string=hi)".
void BadVerb(std::string& out, const Spec& spec, const FormatArg::Value& v) {
  out += "%!";
  AppendRune(out, spec.verb);
  out += '(';
  out += TypeName(v);
  out += '=';
  out += PlainText(v);
  out += ')';
}

bool IsIntegerVerb(char32_t verb) {
  return verb == U'd' || verb == U'x' || verb == U'X' || verb == U'o' || verb == U'O' ||
         verb == U'b';
}

// Integers and characters share %c, %q and %U.
bool FormatRuneVerb(std::string& out, std::uint64_t code, char32_t verb, const Spec& spec) {
  // Checked before the narrowing cast, which could otherwise turn a large code into a valid rune.
  // %U still prints the original number.
  const char32_t rune = code > kMaxRune ? kRuneError : static_cast<char32_t>(code);
  switch (verb) {
    case U'c': {
      std::string text;
      AppendRune(text, rune);
      Pad(out, text, spec);
      return true;
    }
    case U'q':
      Pad(out, QuoteRune(rune), spec);
      return true;
    case U'U':
      Pad(out, fmt::format("U+{:04X}", code), spec);
      return true;
    default:
      return false;
  }
}

void FormatOne(std::string& out, const Spec& spec, const FormatArg::Value& v) {
  const char32_t verb = spec.verb;
  // A branch returns once its verb fits; any other verb drops out of the chain to BadVerb at the
  // end.
  if (const auto* s = std::get_if<std::string_view>(&v)) {
    if (verb == U's' || verb == U'v' || verb == U'q' || verb == U'x' || verb == U'X') {
      FormatText(out, *s, verb, spec);
      return;
    }
  } else if (const auto* e = std::get_if<const Error*>(&v)) {
    if (verb == U's' || verb == U'v' || verb == U'w' || verb == U'q' || verb == U'x' ||
        verb == U'X') {
      FormatText(out, (*e)->message(), verb, spec);
      return;
    }
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    const bool negative = *i < 0;
    // Negated as unsigned, because the lowest int64 has no positive counterpart: 0 - 2^63 wraps to
    // 2^63.
    const std::uint64_t magnitude =
        negative ? 0 - static_cast<std::uint64_t>(*i) : static_cast<std::uint64_t>(*i);
    if (verb == U'v' || verb == U's' || IsIntegerVerb(verb)) {
      FormatInteger(out, negative, magnitude, verb == U'v' || verb == U's' ? U'd' : verb, spec);
      return;
    }
    if (!negative && FormatRuneVerb(out, magnitude, verb, spec)) return;
    if (negative && (verb == U'c' || verb == U'q' || verb == U'U')) {
      FormatRuneVerb(out, kRuneError, verb, spec);
      return;
    }
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    if (verb == U'v' || verb == U's' || IsIntegerVerb(verb)) {
      FormatInteger(out, false, *u, verb == U'v' || verb == U's' ? U'd' : verb, spec);
      return;
    }
    if (FormatRuneVerb(out, *u, verb, spec)) return;
  } else if (const auto* d = std::get_if<double>(&v)) {
    if (verb == U'v' || verb == U's' || verb == U'g' || verb == U'G' || verb == U'e' ||
        verb == U'E' || verb == U'f' || verb == U'F') {
      FormatFloat(out, *d, verb == U's' ? U'v' : verb, spec);
      return;
    }
  } else if (const auto* b = std::get_if<bool>(&v)) {
    if (verb == U't' || verb == U'v' || verb == U's') {
      Pad(out, *b ? "true" : "false", spec);
      return;
    }
  } else if (const auto* r = std::get_if<char32_t>(&v)) {
    if (verb == U'v' || verb == U's') {
      FormatRuneVerb(out, *r, U'c', spec);
      return;
    }
    if (IsIntegerVerb(verb)) {
      FormatInteger(out, false, *r, verb, spec);
      return;
    }
    if (FormatRuneVerb(out, *r, verb, spec)) return;
  } else if (const auto* dur = std::get_if<std::chrono::nanoseconds>(&v)) {
    if (verb == U'v' || verb == U's') {
      FormatText(out, FormatDuration(*dur), U's', spec);
      return;
    }
    // Integer verbs show the raw nanosecond count, so 1.5 s under %d is 1500000000.
    if (IsIntegerVerb(verb)) {
      const std::int64_t n = dur->count();
      const bool negative = n < 0;
      FormatInteger(out, negative,
                    negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n),
                    verb, spec);
      return;
    }
  } else if (const auto* list = std::get_if<const std::vector<std::string>*>(&v)) {
    if (verb == U'v' || verb == U's' || verb == U'q') {
      std::string body = "[";
      for (std::size_t k = 0; k < (*list)->size(); ++k) {
        if (k > 0) body += ' ';
        body += verb == U'q' ? Quote((**list)[k]) : (**list)[k];
      }
      body += ']';
      Pad(out, body, spec);
      return;
    }
  }
  BadVerb(out, spec, v);
}

// Reads digits at `pos`; -1 when there are none.
int ReadNumber(std::string_view format, std::size_t& pos) {
  int n = -1;
  while (pos < format.size() && format[pos] >= '0' && format[pos] <= '9') {
    n = (n < 0 ? 0 : n) * 10 + (format[pos] - '0');
    if (n > 1'000'000) n = 1'000'000;  // keeps a hostile width from exhausting memory
    ++pos;
  }
  return n;
}

// A '*' width or precision taken from the arguments; nothing when it is not an integer.
std::optional<int> StarArg(std::span<const FormatArg> args, std::size_t& next) {
  if (next >= args.size()) return std::nullopt;
  // The argument is used up even when its type is wrong, so the following directive takes the one
  // after it.
  const auto& v = args[next++].value();
  std::int64_t n;
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    n = *i;
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    // Capped before the cast, since a value above the int64 range would turn negative and mean
    // left alignment.
    n = static_cast<std::int64_t>(std::min<std::uint64_t>(*u, 1'000'000));
  } else {
    return std::nullopt;
  }
  return static_cast<int>(std::clamp<std::int64_t>(n, -1'000'000, 1'000'000));
}

}  // namespace

// `wrapped`, when not null, receives the indexes of the error arguments formatted by %w, in format
// order.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       std::vector<std::size_t>* wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t pos = 0;
  while (pos < format.size()) {
    std::size_t percent = format.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(format.substr(pos));
      break;
    }
    out.append(format.substr(pos, percent - pos));
    pos = percent + 1;

    Spec spec;
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" reads as flag 0
    // and width 5.
    for (; pos < format.size(); ++pos) {
      char c = format[pos];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else {
        break;
      }
    }
    if (pos < format.size() && format[pos] == '*') {
      ++pos;
      if (auto w = StarArg(args, next)) {
        spec.width = *w;
        // A negative width argument means left alignment: -8 becomes minus with width 8.
        if (spec.width < 0) {
          spec.minus = true;
          spec.width = -spec.width;
        }
      } else {
        out += "%!(BADWIDTH)";
      }
    } else {
      spec.width = ReadNumber(format, pos);
    }
    if (pos < format.size() && format[pos] == '.') {
      ++pos;
      if (pos < format.size() && format[pos] == '*') {
        ++pos;
        auto p = StarArg(args, next);
        if (!p) out += "%!(BADPREC)";
        spec.precision = p && *p >= 0 ? *p : -1;
      } else {
        // A dot without digits means precision 0, hence the max over ReadNumber's -1.
        spec.precision = std::max(ReadNumber(format, pos), 0);
      }
    }
    if (spec.minus) spec.zero = false;  // zero padding only on the left
    if (pos >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Decoded as a whole rune, so a non-ASCII verb is consumed completely and appears intact in
    // the marker.
    DecodedRune verb = DecodeRune(format.substr(pos));
    pos += verb.size;
    spec.verb = verb.rune;
    if (spec.verb == U'%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      AppendRune(out, spec.verb);
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[next];
    if (wrapped != nullptr && spec.verb == U'w' &&
        std::holds_alternative<const Error*>(arg.value())) {
      wrapped->push_back(next);
    }
    FormatOne(out, spec, arg.value());
    ++next;
  }
  // Leftover arguments are listed with type and value: format "a" with the integer 1 gives
  // "a%!(EXTRA int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += TypeName(args[k].value());
      out += '=';
      out += PlainText(args[k].value());
    }
    out += ')';
  }
  return out;
}

// No %w gives a plain error, one becomes the direct cause, several are joined into one cause.
Error ErrorfArgs(std::string_view format, std::span<const FormatArg> args) {
  std::vector<std::size_t> wrapped;
  std::string text = FormatArgs(format, args, &wrapped);
  if (wrapped.empty()) return Error(std::move(text));
  std::vector<Error> causes;
  causes.reserve(wrapped.size());
  // FormatArgs recorded only indexes that hold an Error pointer, so std::get cannot throw here.
  // Each error is copied out of the caller's argument.
  for (std::size_t index : wrapped) causes.push_back(*std::get<const Error*>(args[index].value()));
  if (causes.size() == 1) return Error::WithCause(std::move(text), std::move(causes.front()));
  return Error::WithCause(std::move(text), Error::Join(std::move(causes)));
}

std::string Quote(std::string_view text) { return QuoteWith(text, '"', false); }

std::string QuoteToASCII(std::string_view text) { return QuoteWith(text, '"', true); }

std::string QuoteRune(char32_t rune) {
  // An invalid code is replaced first, so the quotes always hold a valid rune.
  if (!IsValidRune(rune)) rune = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, rune, '\'', false);
  out += '\'';
  return out;
}

}  // namespace quarn
