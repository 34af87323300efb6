// A pull reader over JSON text, for decoders that fill a record straight from the text
// instead of building a document and reading the record from that.
#pragma once

#include <cstdint>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn {

/// Reads one JSON text front to back, value by value, the way ParseJSON's own reader does:
/// strings decode their escapes and read invalid UTF-8 and unpaired surrogates as U+FFFD,
/// numbers keep their text when asked. It has no error texts: whatever it does not read as
/// ParseJSON would (bad JSON, deep nesting, a byte-order mark) makes it fail, and so may a
/// decoder that meets a value it does not handle. A caller whose read failed decodes the
/// text again through ParseJSON, which reports what is wrong.
///
/// A cursor refers to the text it was given, which must outlive it; one thread at a time.
class JSONCursor {
 public:
  enum class Kind { kEnd, kNull, kBool, kNumber, kString, kArray, kObject };

  explicit JSONCursor(std::string_view text, const JSONParseOptions& options = {});

  /// The kind of the value that comes next, white space skipped; kEnd when the text ends
  /// or no value starts there.
  Kind Peek();

  /// Reads the '{' of an object that comes next.
  bool EnterObject();
  /// Reads the next member's key of the innermost open object, and its ':'. False at the
  /// end of the object (its '}' read) and on a failure; failed() tells them apart.
  bool NextKey(std::string& key);
  /// Reads the '[' of a list that comes next.
  bool EnterArray();
  /// True when the innermost open list has another element, which comes next. False at
  /// its end (its ']' read) and on a failure.
  bool NextElement();

  bool ReadString(std::string& out);
  bool ReadBool(bool& out);
  bool ReadNull();
  /// Reads the next value whole into a document, as ParseJSON would.
  bool ReadValue(ordered_json& out);

  /// True when nothing but white space is left and every object and list was closed.
  bool AtEnd();

  /// Marks the read as failed; every later call fails too. Returns false.
  bool Fail();
  bool failed() const { return failed_; }

 private:
  static constexpr int kMaxOpen = 64;  // open objects and lists a decoder may nest

  bool Open(char bracket);
  bool Close(char bracket);
  void SkipSpace();

  const char* p_;
  const char* end_;
  bool keep_number_text_;
  bool failed_ = false;
  int open_ = 0;
  std::uint64_t started_ = 0;  // bit n: the open container at depth n has had an element
};

/// Reads the value of member `key` into `object` (made an object when it is not one), the
/// way a parsed document keeps members: a repeated key keeps its first place and takes the
/// last value. For members a decoder leaves to the record's ReadOver; `index` is the one
/// every member of `object` goes through.
bool ReadMemberInto(JSONCursor& cursor, std::string key, ordered_json& object,
                    JSONMemberIndex& index);

/// Which fields of a record a decoder has read. A key that comes twice, in any letter case,
/// fails the read: the document path settles which of them counts.
class FieldSeen {
 public:
  bool First(JSONCursor& cursor, int field) {
    const std::uint64_t bit = std::uint64_t{1} << field;
    if (seen_ & bit) return cursor.Fail();
    seen_ |= bit;
    return true;
  }

 private:
  std::uint64_t seen_ = 0;
};

// Members read as ReadJSONValue reads them: a value of the field's type replaces `out`,
// null keeps it (an optional it resets), anything else fails.
bool ReadTextField(JSONCursor& cursor, std::string& out);
bool ReadTextField(JSONCursor& cursor, std::optional<std::string>& out);
bool ReadFlagField(JSONCursor& cursor, bool& out);
/// A time in RFC 3339 text; a string that is no such time fails.
bool ReadTimeField(JSONCursor& cursor, Time& out);

/// A list of records each read with ReadFromCursor(cursor, T&), into an empty `out`; null
/// leaves it empty.
template <class T>
bool ReadListField(JSONCursor& cursor, std::vector<T>& out) {
  out.clear();
  if (cursor.Peek() == JSONCursor::Kind::kNull) return cursor.ReadNull();
  if (!cursor.EnterArray()) return false;
  while (cursor.NextElement()) {
    if (!ReadFromCursor(cursor, out.emplace_back())) return false;
  }
  return !cursor.failed();
}

/// Ends a record's read: the members collected with ReadMemberInto are read over `out` by
/// its ReadOver, where absent fields (those read straight from the text) keep their values.
template <class T>
bool FinishWithRest(JSONCursor& cursor, const ordered_json& rest, T& out) {
  if (cursor.failed()) return false;
  if (rest.is_null()) return true;
  if (!ReadOver(rest, out)) return cursor.Fail();
  return true;
}

/// The index of the first of `names` that `key` matches without regard to ASCII letter
/// case, as ReadField matches keys; -1 when none does. No two of `names` may match each
/// other.
int FindKeyIndexFold(std::string_view key, std::span<const std::string_view> names);

/// Reads one record from the text: null leaves `out` as it is, a key among `names` goes to
/// `read_field` with its index, and every other member to the record's ReadOver at the end.
template <class T, class ReadField>
bool ReadRecordFromCursor(JSONCursor& cursor, T& out, std::span<const std::string_view> names,
                          ReadField&& read_field) {
  if (cursor.Peek() == JSONCursor::Kind::kNull) return cursor.ReadNull();
  if (!cursor.EnterObject()) return false;
  FieldSeen seen;
  ordered_json rest;
  JSONMemberIndex rest_index;
  std::string key;
  while (cursor.NextKey(key)) {
    const int field = FindKeyIndexFold(key, names);
    if (field < 0) {
      if (!ReadMemberInto(cursor, std::move(key), rest, rest_index)) return false;
      continue;
    }
    if (!seen.First(cursor, field)) return false;
    if (!read_field(field)) return cursor.Fail();
  }
  return FinishWithRest(cursor, rest, out);
}

}  // namespace quarn
