// URLs: parsing into parts and writing them out again, without any transport library.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn {

/// The parts of a URL as written: "scheme://userinfo@host:port/path?query#fragment".
/// Parts keep their escapes; only the scheme is lower-cased.
struct URL {
  std::string Scheme;
  std::string Opaque;    // "mailto:x" style: everything after the scheme's colon
  std::string UserInfo;  // without the "@"; empty when none
  bool HasUserInfo = false;
  std::string Host;  // with the port, "[::1]:8080" style for IPv6
  std::string Path;
  std::string RawQuery;     // without "?"
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;     // without "#"

  /// Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  /// The port after the host; empty when none.
  std::string Port() const;
  /// The URL written out again.
  std::string String() const;
};

/// Parses absolute and relative URLs. Errors read `parse "<url>": <reason>` with reasons
/// such as "invalid control character in URL", "missing protocol scheme", "invalid port
/// \":x\" after host" and "invalid URL escape \"%zz\"".
Result<URL> ParseURL(std::string_view raw);

/// `segment` escaped to stand as one path segment: letters, digits, "-._~" and "$&+:=@" stay,
/// every other byte (a "/" too) becomes "%XX" with upper-case hex.
std::string PathEscape(std::string_view segment);
/// `text` in the form encoding of a query value: letters, digits and "-._~" stay, a space
/// becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

/// Query parameters by name; one value each.
using QueryValues = std::map<std::string, std::string, std::less<>>;
/// "a=1&b=x+y": the pairs in ascending byte order of their keys, both sides QueryEscape'd;
/// empty for no parameters.
std::string EncodeQuery(const QueryValues& values);

/// Query parameters with every value of each name, in the order sent.
using URLQuery = std::map<std::string, std::vector<std::string>, std::less<>>;

/// Percent-decodes one path segment ("+" stays "+"). Error: "invalid URL escape \"%zz\"".
[[nodiscard]] Result<std::string> PathUnescape(std::string_view segment);
/// Percent-decodes one query component ("+" is a space), with the same error.
[[nodiscard]] Result<std::string> QueryUnescape(std::string_view text);
/// The pairs of a raw query, names and values decoded as query components; an escape that
/// is not "%" and two hex digits is kept as written.
URLQuery ParseURLQuery(std::string_view query);
/// The first value of `name`; empty when absent.
std::string FirstQueryValue(const URLQuery& query, std::string_view name);

}  // namespace quarn
