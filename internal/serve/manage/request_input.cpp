/*
 * Turns raw request text into values. Bodies, members and path segments report bad input as an
 * error, while a query value falls back to empty. The member readers work on an object such as
 * decodeBodyObject returns and keep three outcomes apart: a value, nothing, and a wrong type.
 */
#include "internal/serve/manage/request_input.hpp"

#include "internal/stats/dashboard_server.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::manage {

namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<ordered_json> decodeBodyObject(std::string_view body, bool empty_ok) {
  // Blank text is not JSON and would fail in the parser, so it has to be caught first.
  if (empty_ok && body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return ordered_json::object();
  }
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return ordered_json::object();
  if (!doc->is_object()) return Fail("expected a JSON object");
  return std::move(*doc);
}

Result<std::optional<std::string>> stringMember(const ordered_json& object, std::string_view key) {
  const ordered_json* v = FindKeyFold(object, key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Fail(Sprintf("%s: expected string", key));
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> boolMember(const ordered_json& object, std::string_view key) {
  const ordered_json* v = FindKeyFold(object, key);
  if (!v || v->is_null()) return std::optional<bool>();
  if (!v->is_boolean()) return Fail(Sprintf("%s: expected boolean", key));
  return std::optional<bool>(v->get<bool>());
}

Result<std::string> unescapePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // A % within the last two characters leaves a digit at -1 and fails. In a%2Fb the digits 2 and
    // 15 give 47, a slash, and i += 2 together with the loop's own step moves on to b.
    int hi = i + 1 < segment.size() ? HexDigitValue(segment[i + 1]) : -1;
    int lo = i + 2 < segment.size() ? HexDigitValue(segment[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail(Sprintf("invalid URL escape %q", segment.substr(i, 3)));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string firstQueryValue(std::string_view query, std::string_view key) {
  auto values = stats::ParseURLQuery(query);
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return "";
  return it->second.front();
}

}  // namespace quarn::serve::manage
