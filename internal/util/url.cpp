/*
 * Splits a URL into its parts and joins them again, and escapes and decodes path segments and
 * queries. ParseURL cuts pieces off one shrinking view: the fragment, the scheme, the query, then
 * the authority, and what is left is the path. Parts stay escaped as written, so an escaped
 * delimiter never splits anything; decoding is a separate, later step. PathUnescape, QueryUnescape
 * and ParseURLQuery share one percent-decoder, strict for the first two and lenient for the last.
 */
#include "internal/util/url.hpp"

#include <fmt/format.h>

#include <optional>

#include "internal/util/sprintf.hpp"

namespace quarn {
namespace {

// Being plain range tests, these three ignore the locale and accept bytes from 0x80 up, which may
// be negative as char.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

Error ParseError(std::string_view raw, std::string_view reason) {
  return Error(fmt::format("parse {}: {}", Quote(raw), reason));
}

// The first invalid "%" escape of `s`, if any.
std::optional<std::string> BadEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Two characters must follow the "%": "a%4" yields "%4" and "a%zz" yields "%zz" for the error
    // text.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<size_t>(3, s.size() - i)));
    }
    i += 2;
  }
  return std::nullopt;
}

}  // namespace

std::string URL::Hostname() const {
  std::string_view h = Host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string URL::Port() const {
  std::string_view h = Host;
  size_t start = 0;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    // Searching from behind the bracket keeps the colons of an IPv6 address from being taken for
    // the port's.
    start = close + 1;
  }
  size_t colon = h.find(':', start);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if (!Scheme.empty() || !Host.empty() || HasUserInfo) {
      if (!Host.empty() || !Path.empty() || HasUserInfo) out += "//";
      if (HasUserInfo) out += UserInfo + "@";
      out += Host;
    }
    if (!Path.empty() && Path.front() != '/' && !Host.empty()) out += '/';
    out += Path;
  }
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + Fragment;
  return out;
}

Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8 text
    // would be refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(ParseError(raw, "net/url: invalid control character in URL"));
    }
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first, so that a "?" or ":" inside it is not taken for a query or a scheme.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.Fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    // No "//" is needed for a scheme: "localhost:8080" gives the scheme "localhost" and the opaque
    // part "8080".
    if (c == ':') {
      if (i == 0) return Fail(ParseError(raw, "missing protocol scheme"));
      u.Scheme = std::string(rest.substr(0, i));
      for (char& ch : u.Scheme) {
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    u.ForceQuery = u.RawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with('/')) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    // Reached without a scheme only: "1a:b" fails here because a scheme can't start with a digit,
    // while "a/b:c" passes as its colon comes after a slash.
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.UserInfo = std::string(authority.substr(0, at));
      u.HasUserInfo = true;
      authority = authority.substr(at + 1);
    }
    std::string_view port;
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) {
        return Fail(ParseError(raw, "missing ']' in host"));
      }
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (!after.starts_with(':')) {
          return Fail(ParseError(raw, fmt::format("invalid port {} after host", Quote(after))));
        }
        port = after;
      }
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      port = authority.substr(colon);
    }
    // A non-empty `port` starts with its colon, which the error text shows too. The empty case is
    // split off because substr(1) on an empty view throws. "host:" has no digits to check and
    // passes.
    for (char c : port.empty() ? std::string_view() : port.substr(1)) {
      if (!IsDigit(c)) {
        return Fail(ParseError(raw, fmt::format("invalid port {} after host", Quote(port))));
      }
    }
    if (auto bad = BadEscape(authority)) {
      return Fail(ParseError(raw, fmt::format("invalid URL escape {}", Quote(*bad))));
    }
    u.Host = std::string(authority);
  }
  if (auto bad = BadEscape(rest)) {
    return Fail(ParseError(raw, fmt::format("invalid URL escape {}", Quote(*bad))));
  }
  u.Path = std::string(rest);
  return u;
}

namespace {

constexpr char kPercentHex[] = "0123456789ABCDEF";

bool IsUnreservedByte(unsigned char c) {
  return IsAlpha(char(c)) || IsDigit(char(c)) || c == '-' || c == '_' || c == '.' || c == '~';
}

void AppendPercent(std::string& out, unsigned char c) {
  // Unsigned `c` keeps both indexes within 0..15: 0xC3 gives 12 and 3, written "%C3".
  out += '%';
  out += kPercentHex[c >> 4];
  out += kPercentHex[c & 15];
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    bool keep =
        IsUnreservedByte(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
    if (keep) {
      out += char(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // A literal "+" is not kept, since "+" stands for a space here: "a+b c" becomes "a%2Bb+c".
    if (IsUnreservedByte(c)) {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const QueryValues& values) {
  std::string out;
  for (const auto& [key, value] : values) {
    // Testing `out` is enough to find the first pair, because even an empty key and value write
    // "=".
    if (!out.empty()) out += '&';
    out += QueryEscape(key);
    out += '=';
    out += QueryEscape(value);
  }
  return out;
}

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The one percent-decoder: strict callers learn of the first malformed escape, lenient ones
// keep it as written.
Result<std::string> PercentDecode(std::string_view text, bool plus_is_space, bool strict) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c != '%') {
      out += c;
    } else if (i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
               HexDigitValue(text[i + 2]) >= 0) {
      // The decoded byte is not looked at again, so "%2541" becomes "%41" and not "A".
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else if (strict) {
      return Fail(fmt::format("invalid URL escape {}",
                              Quote(text.substr(i, std::min<size_t>(3, text.size() - i)))));
    } else {
      // Only the "%" is copied; the characters after it take their own turn, so "%%41" becomes
      // "%A".
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> PathUnescape(std::string_view segment) {
  return PercentDecode(segment, false, true);
}

Result<std::string> QueryUnescape(std::string_view text) { return PercentDecode(text, true, true); }

URLQuery ParseURLQuery(std::string_view query) {
  URLQuery out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    // Splitting comes before decoding, so "%26" and "%3D" can stand inside names and values. The
    // dereferences rely on lenient mode, which has no failing path. "k=a=b" splits at its first
    // "=", and a pair without one gets an empty value.
    std::string key = *PercentDecode(pair.substr(0, eq), true, false);
    std::string value =
        eq == std::string_view::npos ? "" : *PercentDecode(pair.substr(eq + 1), true, false);
    out[key].push_back(std::move(value));
  }
  return out;
}

std::string FirstQueryValue(const URLQuery& query, std::string_view name) {
  auto it = query.find(name);
  // The result is the same for an absent name and for one whose first value is empty.
  if (it == query.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace quarn
