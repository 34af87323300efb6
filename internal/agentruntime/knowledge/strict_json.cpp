/*
 * Cuts single JSON values out of a text and reads objects against a fixed list of member names.
 * decodeFirstJSONValue finds where a value ends by balancing brackets and quotes, then leaves the
 * real validation of that slice to ParseJSON. The offset it returns marks the rest of the text,
 * which classifyJSONRest can judge. readStrictObject hands present members to the reader of the
 * matching strictMember, and the readers check the type before they write through their out
 * pointer.
 */
#include "internal/agentruntime/knowledge/strict_json.hpp"

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

bool strictJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The offset just after the value that starts at `i`, or npos when it never closes; the
// parser then reports what is wrong with the rest.
std::size_t strictJSONValueEnd(std::string_view text, std::size_t i) {
  if (i >= text.size()) return std::string_view::npos;
  const char first = text[i];
  if (first == '{' || first == '[' || first == '"') {
    int depth = 0;
    bool in_string = false;
    for (std::size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so the inner quote in "a\"b" does not end the
          // string.
          ++j;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return j + 1;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // Braces and brackets share one counter, so `{]` counts as closed here; ParseJSON then
        // rejects the slice.
        if (--depth <= 0) return j + 1;
      }
    }
    return std::string_view::npos;
  }
  // A bare scalar runs up to the next delimiter: in `12,3` the scan from 0 stops at 2.
  std::size_t j = i;
  while (j < text.size() && !strictJSONSpace(text[j]) && text[j] != ',' && text[j] != ']' &&
         text[j] != '}' && text[j] != '{' && text[j] != '[' && text[j] != '"') {
    ++j;
  }
  // A stray `,` or `}` gives a slice of one character, so the parser has something to reject and
  // the offset still moves on.
  return j == i ? i + 1 : j;
}

std::string strictJSONKind(const ordered_json& v) { return std::string(JSONTypeName(v)); }

bool strictNameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

Result<ordered_json> decodeFirstJSONValue(std::string_view text, std::size_t* end) {
  std::size_t i = 0;
  while (i < text.size() && strictJSONSpace(text[i])) ++i;
  if (i >= text.size()) return Fail("unexpected end of JSON input");
  std::size_t stop = strictJSONValueEnd(text, i);
  if (stop == std::string_view::npos) stop = text.size();
  Result<ordered_json> value = ParseJSON(text.substr(i, stop - i));
  if (!value) return Fail(value.error());
  // Written on success only, and counted from the start of `text`: "  12 x" gives 4.
  if (end != nullptr) *end = stop;
  return value;
}

strictJSONRest classifyJSONRest(std::string_view rest, Error* err) {
  std::size_t i = 0;
  while (i < rest.size() && strictJSONSpace(rest[i])) ++i;
  if (i >= rest.size()) return strictJSONRest::end;
  // Only the next value is decoded, so ` 1 x` is anotherValue although junk follows the 1.
  Result<ordered_json> next = decodeFirstJSONValue(rest.substr(i), nullptr);
  if (next) return strictJSONRest::anotherValue;
  if (err != nullptr) *err = next.error();
  return strictJSONRest::invalid;
}

Status readStrictObject(const ordered_json& value, std::span<const strictMember> members) {
  if (!value.is_object()) {
    return Fail(Sprintf("expected a JSON object, got %s", strictJSONKind(value)));
  }
  for (const auto& [key, member_value] : value.items()) {
    const strictMember* match = nullptr;
    for (const strictMember& m : members) {
      if (strictNameEquals(m.name, key)) {
        match = &m;
        break;
      }
    }
    if (match == nullptr) return Fail(Sprintf("unknown field %q", key));
    // Tested after the name lookup, so an unknown member is refused even when it is null.
    if (member_value.is_null()) continue;
    QUARN_TRY(match->read(member_value));
  }
  return {};
}

std::function<Status(const ordered_json&)> strictString(std::string_view name, std::string* out) {
  // The reader keeps a view of the name and a bare pointer, so both targets must outlive it.
  return [name, out](const ordered_json& v) -> Status {
    if (!v.is_string()) {
      return Fail(Sprintf("field %s: expected a string, got %s", name, strictJSONKind(v)));
    }
    *out = v.get<std::string>();
    return {};
  };
}

std::function<Status(const ordered_json&)> strictInt(std::string_view name, std::int64_t* out) {
  return [name, out](const ordered_json& v) -> Status {
    if (v.is_number_integer()) {
      *out = v.get<std::int64_t>();
      return {};
    }
    // A number such as 1.5 is shown as written, since its kind alone would not explain the
    // refusal.
    if (v.is_number()) {
      return Fail(Sprintf("field %s: expected an integer, got %s", name, WriteJSON(v)));
    }
    return Fail(Sprintf("field %s: expected an integer, got %s", name, strictJSONKind(v)));
  };
}

std::function<Status(const ordered_json&)> strictFloat(std::string_view name, double* out) {
  return [name, out](const ordered_json& v) -> Status {
    // Integers pass too: 3 is read as 3.0.
    if (!v.is_number()) {
      return Fail(Sprintf("field %s: expected a number, got %s", name, strictJSONKind(v)));
    }
    *out = v.get<double>();
    return {};
  };
}

}  // namespace quarn::agentruntime::knowledge
