// JSON documents: our own writer for stored, hashed and sent text, a parser that turns
// exceptions into errors, and the shared helpers for reading over an existing record.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/boxed.hpp"
#include "internal/util/error.hpp"

namespace quarn {

using ordered_json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------
// Writing

struct JSONWriteOptions {
  /// Spaces per level; negative writes compact text with no blanks at all.
  int indent = -1;
  /// Write "<", ">" and "&" as \u003c, \u003e and \u0026 (turn off only where a peer's
  /// exact bytes must be matched).
  bool escape_html = true;
  /// Write U+2028 and U+2029 as \u2028 and \u2029.
  bool escape_line_separators = true;
  /// Write every object's keys in byte order instead of document order.
  bool sort_keys = false;
  /// End the text with a line feed.
  bool trailing_newline = false;
};

/// The options of configuration files: two-space indentation, HTML characters escaped.
inline constexpr JSONWriteOptions kIndentedJSON{.indent = 2};

/// The text of `value`. Keys keep document order (records list their fields in order);
/// strings are escaped as described on JSONWriteOptions, other control characters as
/// \b \f \n \r \t or \u00XX, and every invalid UTF-8 byte becomes \ufffd. Integers are
/// exact; other numbers use the shortest text that reads back to the same double, in
/// exponent form only below 1e-6 or from 1e21 on ("1e-7", "1e+21"); NaN and infinities,
/// which JSON cannot hold, are written as null. Raw JSON values (RawJSON) are copied
/// verbatim; other binary values are written as base64 strings.
std::string WriteJSON(const ordered_json& value, const JSONWriteOptions& options = {});
/// Appends the text of `value` to `out`.
void AppendJSON(std::string& out, const ordered_json& value, const JSONWriteOptions& options = {});
/// `text` as one JSON string literal, quotes included.
std::string QuoteJSON(std::string_view text, const JSONWriteOptions& options = {});
/// The JSON text of a double as WriteJSON writes it ("0.1", "1e+21", "2").
std::string FormatJSONNumber(double value);

/// A value that WriteJSON writes as `text`, byte for byte (an embedded document kept as
/// received, or a number whose original text must stay). The caller vouches that `text`
/// is valid JSON; empty text is written as null.
ordered_json RawJSON(std::string text);
/// The text of a RawJSON value; empty when `value` is not one.
std::optional<std::string_view> RawJSONText(const ordered_json& value);
bool IsRawJSON(const ordered_json& value);

/// A copy of `object` with its keys sorted in byte order (one level: what a map field is
/// written as). Anything that is not an object is returned as it is.
ordered_json SortKeys(const ordered_json& object);

/// True for the values that fields "left out when empty" drop: null, false, 0, empty
/// text, empty lists and maps, and an empty raw value.
bool IsEmptyJSON(const ordered_json& value);
/// Sets object[key] = value unless the value is empty in the sense of IsEmptyJSON.
void SetUnlessEmpty(ordered_json& object, std::string_view key, ordered_json value);

// ---------------------------------------------------------------------------------------
// Reading

struct JSONParseOptions {
  /// Keep the original text of every number that is not a plain integer ("1.0", "1e3",
  /// integers too large for 64 bits) as a RawJSON value, so that writing the document
  /// again gives the same text. The Get* and ReadJSONValue helpers read such values.
  bool keep_number_text = false;
};

/// The deepest nesting of lists and objects ParseJSON accepts. Copying, comparing and
/// converting a document recurse once per level (a sanitizer build spends about 2 KiB of stack
/// on each), so the limit keeps any accepted document far from a thread's stack size.
inline constexpr std::size_t kMaxJSONDepth = 1000;

/// The kind of ParseJSON's error for a document nested deeper than kMaxJSONDepth, for readers
/// whose own, lower limit names what was refused.
inline const ErrorKind kJSONTooDeep{"JSON nested too deep"};

/// Parses one JSON document (surrounding white space allowed, nothing else: a NUL byte after
/// the value is refused like any other). Invalid UTF-8 inside strings and unpaired surrogate
/// escapes read as U+FFFD rather than failing. Nesting deeper than kMaxJSONDepth is refused
/// before such a value exists. Errors read "invalid JSON at line 1, column 5: ..." .
Result<ordered_json> ParseJSON(std::string_view text, const JSONParseOptions& options = {});

/// `cause` as the error of a body that could not be read as wanted, with one "invalid JSON"
/// prefix: ParseJSON's own errors carry it already; another cause (a member of the wrong type)
/// reads "invalid JSON: <cause>" and stays its cause.
Error InvalidJSONError(const Error& cause);

/// Whether `text` is one JSON document (white space around it allowed, no NUL byte anywhere,
/// strings in valid UTF-8), checked without building it.
bool IsJSONText(std::string_view text);

/// Parses the one JSON value at the start of `text` (a byte-order mark and white space before
/// it skipped) as ParseJSON does, and sets `end` just past it; what follows is not read. For
/// readers that take the first value of a body and leave the rest. On an error `end` is
/// unspecified.
Result<ordered_json> ParseFirstJSON(std::string_view text, std::size_t& end,
                                    const JSONParseOptions& options = {});

/// Adds members to an object under construction the way a parsed document keeps them (a
/// repeated key keeps its first place and takes the last value), in constant time per member
/// where the object's own insert compares every key before it. One index serves one object,
/// which gains members only through it; small objects are searched directly.
class JSONMemberIndex {
 public:
  /// The value of `key` in `members`: the existing one, or a new null member at the end.
  ordered_json& Slot(ordered_json::object_t& members, std::string&& key);

 private:
  static constexpr std::size_t kDirectSearch = 16;
  void Rebuild(const ordered_json::object_t& members, std::size_t slots);
  std::vector<std::uint32_t> table_;  // member index + 1, 0 when free; a power of two long
};

/// The kind of a value as people say it: "null", "boolean", "number", "string", "array",
/// "object" (a raw value counts as "number" when its text is one, else "raw JSON").
std::string_view JSONTypeName(const ordered_json& value);

/// Integers from integer values and from whole numbers written with a fraction (2.0) or an
/// exponent (1e3); anything else, or a value out of range, is an error such as
/// "expected an integer, got string" or "expected an integer, got 2.5".
Result<std::int64_t> GetInt(const ordered_json& value);
Result<std::uint64_t> GetUint(const ordered_json& value);
Result<double> GetFloat(const ordered_json& value);
Result<std::string> GetString(const ordered_json& value);
Result<bool> GetBool(const ordered_json& value);

/// The value of `key` in `object`, matching keys without regard to ASCII letter case. When
/// several keys match ("name" and "Name"), the last in the document wins, as when the keys
/// are applied in order. Null when `object` is not an object or has no such key.
const ordered_json* FindKeyFold(const ordered_json& object, std::string_view key);

// Reading over an existing value: ReadJSONValue(json, out) changes `out` only as far as
// the JSON says. A null leaves scalars and records as they are and empties lists, maps and
// optionals; a wrong type is an error and leaves `out` as it was. Records take part by
// declaring, in their own namespace,
//   Status ReadOver(const ordered_json& object, Record& out);
// which calls ReadField for each of its fields.
Status ReadJSONValue(const ordered_json& value, std::string& out);
Status ReadJSONValue(const ordered_json& value, bool& out);
Status ReadJSONValue(const ordered_json& value, double& out);
Status ReadJSONValue(const ordered_json& value, float& out);
/// Replaces `out` with the value (null included).
Status ReadJSONValue(const ordered_json& value, ordered_json& out);
template <std::integral T>
requires(!std::same_as<T, bool>) Status ReadJSONValue(const ordered_json& value, T& out);
/// Element i is read over the existing element i; extra elements start from T{}; the list
/// ends up as long as the JSON list.
template <class T>
Status ReadJSONValue(const ordered_json& value, std::vector<T>& out);
/// Each key present replaces that entry (read over a fresh T); other entries stay.
template <class T>
Status ReadJSONValue(const ordered_json& value, std::map<std::string, T, std::less<>>& out);
template <class T>
Status ReadJSONValue(const ordered_json& value, std::map<std::string, T>& out);
/// Null resets; otherwise reads over the held value, or over a fresh T when empty.
template <class T>
Status ReadJSONValue(const ordered_json& value, std::optional<T>& out);
template <class T>
Status ReadJSONValue(const ordered_json& value, Boxed<T>& out);

template <class T>
concept JSONRecord = requires(const ordered_json& j, T& t) {
  { ReadOver(j, t) } -> std::same_as<Status>;
};
template <JSONRecord T>
Status ReadJSONValue(const ordered_json& value, T& out);

/// Reads `object`'s `key` (matched with FindKeyFold) over `out`: present replaces, absent
/// keeps. A wrong type is an error naming the key: `field "name": expected a string, got
/// number`. A null or absent `object` reads nothing; any other non-object is an error.
template <class T>
Status ReadField(const ordered_json& object, std::string_view key, T& out);

// ---------------------------------------------------------------------------------------
// Implementation of the templates.

namespace json_detail {
Error TypeError(std::string_view expected, const ordered_json& got);
Error RangeError(const ordered_json& got);
Status CheckObject(const ordered_json& object);
Error FieldError(std::string_view key, Error cause);
Error ElementError(std::size_t index, Error cause);
Error EntryError(std::string_view key, Error cause);

template <class Map>
Status ReadMap(const ordered_json& value, Map& out) {
  if (value.is_null()) {
    out.clear();
    return Ok();
  }
  if (!value.is_object()) return Fail(TypeError("an object", value));
  Map result = out;
  for (const auto& [key, item] : value.items()) {
    typename Map::mapped_type fresh{};
    if (auto st = ReadJSONValue(item, fresh); !st) return Fail(EntryError(key, st.error()));
    result.insert_or_assign(key, std::move(fresh));
  }
  out = std::move(result);
  return Ok();
}
}  // namespace json_detail

template <std::integral T>
requires(!std::same_as<T, bool>) Status ReadJSONValue(const ordered_json& value, T& out) {
  if (value.is_null()) return Ok();
  if constexpr (std::is_signed_v<T>) {
    auto v = GetInt(value);
    if (!v) return Fail(v.error());
    if (!std::in_range<T>(*v)) return Fail(json_detail::RangeError(value));
    out = static_cast<T>(*v);
  } else {
    auto v = GetUint(value);
    if (!v) return Fail(v.error());
    if (!std::in_range<T>(*v)) return Fail(json_detail::RangeError(value));
    out = static_cast<T>(*v);
  }
  return Ok();
}

template <class T>
Status ReadJSONValue(const ordered_json& value, std::vector<T>& out) {
  if (value.is_null()) {
    out.clear();
    return Ok();
  }
  if (!value.is_array()) return Fail(json_detail::TypeError("an array", value));
  std::vector<T> result = out;
  result.resize(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if constexpr (std::same_as<T, bool>) {
      bool element = result[i];
      if (auto st = ReadJSONValue(value[i], element); !st) {
        return Fail(json_detail::ElementError(i, st.error()));
      }
      result[i] = element;
    } else {
      if (auto st = ReadJSONValue(value[i], result[i]); !st) {
        return Fail(json_detail::ElementError(i, st.error()));
      }
    }
  }
  out = std::move(result);
  return Ok();
}

template <class T>
Status ReadJSONValue(const ordered_json& value, std::map<std::string, T, std::less<>>& out) {
  return json_detail::ReadMap(value, out);
}

template <class T>
Status ReadJSONValue(const ordered_json& value, std::map<std::string, T>& out) {
  return json_detail::ReadMap(value, out);
}

namespace json_detail {

// An optional or boxed member: null empties it, any other value is read over what it holds.
template <class T, class Holder>
Status ReadOptional(const ordered_json& value, Holder& out) {
  if (value.is_null()) {
    out.reset();
    return Ok();
  }
  T current = out.has_value() ? *out : T{};
  if (auto st = ReadJSONValue(value, current); !st) return st;
  out = std::move(current);
  return Ok();
}

}  // namespace json_detail

template <class T>
Status ReadJSONValue(const ordered_json& value, std::optional<T>& out) {
  return json_detail::ReadOptional<T>(value, out);
}

template <class T>
Status ReadJSONValue(const ordered_json& value, Boxed<T>& out) {
  return json_detail::ReadOptional<T>(value, out);
}

template <JSONRecord T>
Status ReadJSONValue(const ordered_json& value, T& out) {
  if (value.is_null()) return Ok();
  if (!value.is_object()) return Fail(json_detail::TypeError("an object", value));
  // Read into a copy so that a failure half way leaves the record as it was.
  T result = out;
  if (auto st = ReadOver(value, result); !st) return st;
  out = std::move(result);
  return Ok();
}

template <class T>
Status ReadField(const ordered_json& object, std::string_view key, T& out) {
  if (auto st = json_detail::CheckObject(object); !st) return st;
  const ordered_json* found = FindKeyFold(object, key);
  if (found == nullptr) return Ok();
  if (auto st = ReadJSONValue(*found, out); !st) {
    return Fail(json_detail::FieldError(key, st.error()));
  }
  return Ok();
}

}  // namespace quarn
