/*
 * Reads JSON-RPC messages by position instead of building a tree. Scanner checks the grammar,
 * WalkObject uses it to hand out each top-level member as a raw slice, and the functions after it
 * pick the slices they need; full parsing is left to DecodeJSONString, for single strings.
 * decodeRequest demands one whole object, while LeadingRequestID takes what it can from a cut one.
 * The views that the lookups return point into the text they were given, which must outlive them.
 */
#include "internal/acp/rpc/message.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/util/strings.hpp"

namespace quarn::acp::rpc {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A validating scanner over one JSON text. It records nothing but positions; depth is bounded
// so hostile nesting cannot exhaust the stack.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && IsJSONSpace(s_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= s_.size(); }
  size_t pos() const { return pos_; }
  // The end of the text reads as NUL, which starts no token, so callers need no bounds check of
  // their own.
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Consume(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  bool Value(int depth = 0) {
    if (depth > static_cast<int>(kMaxJSONDepth)) return false;
    SkipSpace();
    switch (Peek()) {
      case '{':
        return Object(depth);
      case '[':
        return Array(depth);
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        // Any other byte, and the end of the text, lands here and fails unless a digit or a minus
        // sign is next.
        return Number();
    }
  }

  bool String() {
    if (!Consume('"')) return false;
    while (pos_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"') return true;
      // JSON allows control bytes in a string only as escapes.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == 'u') {
        for (int i = 0; i < 4; ++i) {
          if (pos_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
            return false;
          }
          ++pos_;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

 private:
  bool Object(int depth) {
    Consume('{');
    SkipSpace();
    if (Consume('}')) return true;
    for (;;) {
      SkipSpace();
      // A key is required after each comma, so {"a":1,} fails here on the brace.
      if (!String()) return false;
      SkipSpace();
      if (!Consume(':')) return false;
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Consume('}')) return true;
      if (!Consume(',')) return false;
    }
  }
  bool Array(int depth) {
    Consume('[');
    SkipSpace();
    if (Consume(']')) return true;
    for (;;) {
      if (!Value(depth + 1)) return false;
      SkipSpace();
      if (Consume(']')) return true;
      if (!Consume(',')) return false;
    }
  }
  bool Literal(std::string_view word) {
    // A longer word such as truex matches as far as true; the caller then fails on the x.
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }
  bool Number() {
    Consume('-');
    // For 01 this takes the 0 and stops, and the caller then finds a 1 where a comma, a bracket or
    // the end must be.
    if (Consume('0')) {
      // no leading zeros
    } else if (!Digits()) {
      return false;
    }
    if (Consume('.') && !Digits()) return false;
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (!Consume('+')) Consume('-');
      if (!Digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// A string or null member; null leaves the target empty.
Status ReadStringMember(std::string_view raw, std::string_view name, std::string& out) {
  // WalkObject hands over values without surrounding space, so an exact match is enough.
  if (raw == "null") {
    out.clear();
    return Ok();
  }
  auto text = DecodeJSONString(raw);
  if (!text) return Fail("member " + std::string(name) + " must be a string");
  out = std::move(*text);
  return Ok();
}

// Walks the members of the object `text`, calling `on_member(key, raw value)` for each one
// something follows (a value at the text's end may be cut there: a number). False when the
// text is not exactly one object; the members met before the fault have been called.
template <class OnMember>
bool WalkObject(std::string_view text, OnMember&& on_member) {
  Scanner sc(text);
  sc.SkipSpace();
  if (!sc.Consume('{')) return false;
  sc.SkipSpace();
  if (!sc.Consume('}')) {
    for (;;) {
      sc.SkipSpace();
      const size_t key_start = sc.pos();
      if (!sc.String()) return false;
      const std::string_view key_raw = text.substr(key_start, sc.pos() - key_start);
      sc.SkipSpace();
      if (!sc.Consume(':')) return false;
      sc.SkipSpace();
      const size_t value_start = sc.pos();
      // The object itself counts as depth 0, so its values start at 1, just as they do through
      // Object.
      if (!sc.Value(1)) return false;
      // Plain keys compare as written; a key with escapes is decoded first.
      std::string key;
      if (key_raw.find('\\') == std::string_view::npos) {
        key = std::string(key_raw.substr(1, key_raw.size() - 2));
      } else if (auto decoded = DecodeJSONString(key_raw)) {
        // A key that does not decode stays empty, and so matches none of the names decodeRequest
        // looks for.
        key = std::move(*decoded);
      }
      const std::string_view value = text.substr(value_start, sc.pos() - value_start);
      sc.SkipSpace();
      // A cut {"id":12 might have gone on as 123, so the value is held back until something other
      // than space follows it; {"id":12, does report 12.
      if (sc.AtEnd()) return false;
      on_member(key, value);
      if (sc.Consume('}')) break;
      if (!sc.Consume(',')) return false;
    }
  }
  sc.SkipSpace();
  return sc.AtEnd();
}

}  // namespace

std::optional<std::string_view> TopLevelMember(std::string_view object_text,
                                               std::string_view name) {
  // A repeated name leaves the last value. A match already found is still dropped when the text
  // proves malformed further on.
  std::optional<std::string_view> found;
  const bool ok = WalkObject(object_text, [&](const std::string& key, std::string_view value) {
    if (key == name) found = value;
  });
  if (!ok) return std::nullopt;
  return found;
}

std::optional<std::vector<std::pair<std::string, std::string_view>>> ObjectMembers(
    std::string_view object_text) {
  std::vector<std::pair<std::string, std::string_view>> members;
  const bool ok = WalkObject(object_text, [&](const std::string& key, std::string_view value) {
    // Repeated keys are all kept, in the order of the text.
    members.emplace_back(key, value);
  });
  if (!ok) return std::nullopt;
  return members;
}

std::shared_ptr<const Line> Line::Copy(std::string_view text) {
  // malloc(0) may return null, which would look like a failed allocation, hence one byte for empty
  // text.
  char* data = static_cast<char*>(std::malloc(text.empty() ? 1 : text.size()));
  if (data == nullptr) throw std::bad_alloc();
  if (!text.empty()) std::memcpy(data, text.data(), text.size());
  return Adopt(data, text.size());
}

// Takes ownership of data, which must come from malloc or realloc because the destructor calls
// free.
std::shared_ptr<const Line> Line::Adopt(char* data, std::size_t size) {
  return std::shared_ptr<const Line>(new Line(data, size));
}

Line::~Line() { std::free(data_); }

ordered_json ToJSON(const RPCError& err) {
  ordered_json j = {{"code", err.code}, {"message", err.message}};
  if (!err.data.is_null()) j["data"] = err.data;
  return j;
}

bool ValidJSON(std::string_view text) {
  Scanner sc(text);
  if (!sc.Value()) return false;
  sc.SkipSpace();
  return sc.AtEnd();
}

Result<std::string> DecodeJSONString(std::string_view raw) {
  raw = TrimASCIISpace(raw);
  // Anything but a string is turned away before the parser runs, however large it is.
  if (raw.empty() || raw.front() != '"') return Fail("not a JSON string");
  auto parsed = ParseJSON(raw);
  if (!parsed || !parsed->is_string()) return Fail("not a JSON string");
  return parsed->get<std::string>();
}

Result<rpcRequest> decodeRequest(std::shared_ptr<const Line> line) {
  rpcRequest req;
  const std::string_view text = line->text();
  Scanner sc(text);
  sc.SkipSpace();
  // [1] is reported as not an object, but [1 and empty text as invalid. The extra scan that tells
  // them apart is paid only on this failing path.
  if (sc.Peek() != '{') {
    // Decoding something else into an object fails; a bare syntax error reads the same way.
    return Fail(ValidJSON(text) ? "message is not a JSON object"
                                : "invalid character in JSON message");
  }
  std::string_view jsonrpc_raw, method_raw;
  const bool ok = WalkObject(text, [&](const std::string& key, std::string_view value) {
    if (key == "jsonrpc") {
      jsonrpc_raw = value;
    } else if (key == "id") {
      req.ID = value;
      // Tells an id written as null from no id at all.
      req.hasID = true;
    } else if (key == "method") {
      method_raw = value;
    } else if (key == "params") {
      req.Params = value;
    } else if (key == "result") {
      req.Result = value;
    } else if (key == "error") {
      req.Error = value;
    }
  });
  if (!ok) return Fail("invalid character in JSON message");
  // A member that is present has at least one raw byte (an empty string has its two quotes), so an
  // empty slice means the member was absent.
  if (!jsonrpc_raw.empty()) QUARN_TRY(ReadStringMember(jsonrpc_raw, "jsonrpc", req.JSONRPC));
  if (!method_raw.empty()) QUARN_TRY(ReadStringMember(method_raw, "method", req.Method));
  req.line = std::move(line);
  return req;
}

bool validRPCID(std::string_view raw) {
  raw = TrimASCIISpace(raw);
  if (raw.empty() || raw == "null") return true;
  if (raw.front() == '"') return static_cast<bool>(DecodeJSONString(raw));
  // from_chars alone would take 007 as 7; the grammar check refuses it first.
  if (!ValidJSON(raw)) return false;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  // 1.5 and 1e3 stop before the end of the text, and 9223372036854775808, one past the int64_t
  // maximum, sets ec.
  return ec == std::errc() && end == raw.data() + raw.size();
}

std::optional<std::string_view> LeadingRequestID(std::string_view prefix) {
  // Keys compare as decodeRequest compares them: a key with escapes is decoded first.
  std::optional<std::string_view> id;
  // The result is ignored because a cut text fails the walk by nature. {"id":1,"id":2,"params":"xx
  // gives 2, while a later id that is not valid leaves the earlier one in place.
  WalkObject(prefix, [&](const std::string& key, std::string_view value) {
    if (key == "id" && validRPCID(value)) id = value;
  });
  return id;
}

// The ids 7 and "7" both give the key 7. Escapes inside a string id stay as written.
std::string requestKey(std::string_view raw_id) {
  while (!raw_id.empty() && raw_id.front() == '"') raw_id.remove_prefix(1);
  while (!raw_id.empty() && raw_id.back() == '"') raw_id.remove_suffix(1);
  return std::string(raw_id);
}

}  // namespace quarn::acp::rpc
