/*
 * Turns JSON trees into text, reads text back into trees, and converts tree values to C++ types.
 * Writer walks a tree with its own stack and passes leaves to AppendScalar. ParseJSON tries the
 * recursive DirectParser first; when that gives up, ParseJSONReference reads the text again,
 * feeding library events to DomBuilder, and errors come from there. Both add object members
 * through JSONMemberIndex. Raw JSON text sits in a tree as a marked binary value that the writer
 * copies out verbatim and the number getters parse on demand. JSONCursor pulls values from text
 * step by step, borrowing DirectParser, and stays failed after its first failure.
 */
#include "internal/util/json.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/util/append_text.hpp"
#include "internal/util/json_cursor.hpp"
#include "internal/util/json_reference.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/utf8.hpp"

namespace quarn {
namespace {

using json = ordered_json;

// Binary values with this subtype hold raw JSON text. JSON text itself never produces
// binary values, so the mark cannot collide with parsed data.
constexpr std::uint64_t kRawSubtype = 0x7261774a534f4eULL;  // "rawJSON"

// Indexed by a four-bit value; the escapes come out in lowercase hex.
constexpr char kHex[] = "0123456789abcdef";

// The shortest decimal digits that read back to `value` (finite, not zero), and the
// position of the decimal point: value = 0.DIGITS * 10^point.
struct Digits {
  std::string digits;
  // 1234.5 gives digits "12345" and point 4; 0.00012 gives "12" and point -3.
  int point;
};

// Lets to_chars find the shortest form in scientific notation, such as "1.2345e+03", then takes
// that text apart. The sign is dropped here, so FormatJSONNumber writes it.
Digits ShortestDigits(double value) {
  // A shortest double needs at most 17 digits, a point and a short exponent, so the buffer cannot
  // run out and the error code is not looked at.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  std::size_t e = text.find('e');
  Digits d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a leading minus but not a plus, so "+03" has to lose its sign first.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Scientific form has one digit before the point and 0.DIGITS has none, hence one more power of
  // ten.
  d.point = exponent + 1;
  return d;
}

// What a byte of a string needs: 0 nothing, kEscaped always a closer look (controls, quote,
// backslash, non-ASCII), kHTML one when HTML characters are escaped.
constexpr std::uint8_t kEscaped = 1, kHTML = 2;
// Built at compile time. The HTML characters do not overlap the first group, so the second
// assignment cannot wipe out a kEscaped mark.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') table[b] = kEscaped;
    if (b == '<' || b == '>' || b == '&') table[b] = kHTML;
  }
  return table;
}();

// Copies the text in runs: bytes that need no change wait between `start` and `i` until an escape
// or the end flushes them. Invalid UTF-8 comes out as the escape for U+FFFD, so the output is
// valid even when the input is not.
void AppendQuoted(std::string& out, std::string_view s, const JSONWriteOptions& options) {
  const std::uint8_t stop = options.escape_html ? (kEscaped | kHTML) : kEscaped;
  // This scan's result carries over into the slow path: the loop below goes on from `i`, while
  // `start` stays 0 so that the prefix is still copied.
  std::size_t i = 0;
  while (i < s.size() && (kByteClass[static_cast<unsigned char>(s[i])] & stop) == 0) ++i;
  if (i == s.size()) {
    // Most strings need no escape: the quotes and the text go in one append.
    AppendPieces(out, '"', s, '"');
    return;
  }
  out += '"';
  std::size_t start = 0;
  // Does not move `start`; a branch that flushes must set it past the bytes it replaced, or they
  // would be written twice.
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    while (i < s.size() && (kByteClass[static_cast<unsigned char>(s[i])] & stop) == 0) ++i;
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush();
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune r = DecodeRune(s.substr(i));
    // A U+FFFD really present in the text is three bytes long, so the size test tells it from a
    // bad byte and leaves it as it is.
    if (r.rune == kRuneError && r.size == 1) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (options.escape_line_separators && (r.rune == 0x2028 || r.rune == 0x2029)) {
      flush();
      out += "\\u202";
      out += kHex[r.rune & 0xF];
      i += r.size;
      start = i;
      continue;
    }
    // A valid character stays in the pending run and is copied as UTF-8 with the next flush.
    i += r.size;
  }
  flush();
  out += '"';
}

// Writes a quoted base64 string with padding, three bytes to four characters. The bytes 0x4d 0x61
// become "TWE=", and 0x4d alone becomes "TQ==".
void AppendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    // `v` holds 24 bits, so the top six need no mask.
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. They are placed at the top of the 24-bit group as if zeros
  // followed, and '=' stands for the characters that would carry no data.
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = bytes[i] << 16;
    if (rest == 2) v |= bytes[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

template <class Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit values take 20 characters, sign included, so the conversion fits.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Writes a value that has no children; Writer handles arrays and objects itself. Infinities and
// NaN become null through FormatJSONNumber, as JSON has no form for them.
void AppendScalar(std::string& out, const json& v, const JSONWriteOptions& options) {
  switch (v.type()) {
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      AppendInt(out, v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      AppendInt(out, v.get<std::uint64_t>());
      break;
    case json::value_t::number_float:
      out += FormatJSONNumber(v.get<double>());
      break;
    case json::value_t::string:
      AppendQuoted(out, v.get_ref<const std::string&>(), options);
      break;
    case json::value_t::binary: {
      if (auto raw = RawJSONText(v)) {
        // Empty raw text would leave a hole such as {"a":}, so null takes its place.
        if (raw->empty()) {
          out += "null";
        } else {
          // Copied byte for byte: indentation, key sorting and escaping options do not reach
          // inside raw text.
          out += *raw;
        }
      } else {
        // Binary data without the raw mark has no JSON type of its own and is written as a base64
        // string.
        AppendBase64(out, v.get_binary());
      }
      break;
    }
    default:  // null, and the parser's internal "discarded" marker
      out += "null";
  }
}

// Walks the document with an explicit stack so that deeply nested input cannot exhaust
// the thread's stack.
class Writer {
 public:
  // Both arguments are kept as references and must outlive the writer.
  Writer(std::string& out, const JSONWriteOptions& options) : out_(out), options_(options) {}

  // A pass of the loop either closes the innermost container or writes one child. For {"a":[1]}
  // the root is opened, "a" is written and its array opened, then 1, then the two closing brackets
  // as the frames run out.
  void Write(const json& root) {
    Open(root);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      const bool is_object = frame.node->is_object();
      const std::size_t count = frame.node->size();
      // Open pushes no frame for an empty container, so at least one child has been written by the
      // time this holds.
      if (frame.next == count) {
        stack_.pop_back();
        // The frame is popped first so that the closing bracket gets the container's own
        // indentation: with indent 2 the root's members start at column 2 and its brace at column
        // 0.
        Newline(stack_.size());
        out_ += is_object ? '}' : ']';
        continue;
      }
      if (frame.next > 0) out_ += ',';
      Newline(stack_.size());
      const json* child;
      if (is_object) {
        // An object with a frame has at least one member, so an empty `sorted` can only mean that
        // sorting is off.
        const Member& member = frame.sorted.empty()
                                   ? *(frame.node->get_ref<const json::object_t&>().begin() +
                                       static_cast<std::ptrdiff_t>(frame.next))
                                   : *frame.sorted[frame.next];
        AppendQuoted(out_, member.first, options_);
        out_ += ':';
        if (options_.indent >= 0) out_ += ' ';
        child = &member.second;
      } else {
        child = &(*frame.node)[frame.next];
      }
      // Must happen before Open: pushing a frame can move the stack's storage and leave `frame`
      // dangling.
      ++frame.next;
      Open(*child);  // may grow the stack: `frame` is not used past this point
    }
    if (options_.trailing_newline) out_ += '\n';
  }

 private:
  using Member = json::object_t::value_type;
  // An open container and how far it has been written. It points into the document, which must not
  // change while Write runs.
  struct Frame {
    const json* node;
    std::vector<const Member*> sorted;  // filled only when keys are sorted
    // The child to write next, which is also the number already written; above zero it calls for a
    // comma.
    std::size_t next = 0;
  };

  // Writes a scalar or an empty container completely, or writes the opening bracket and pushes a
  // frame for Write to go on with.
  void Open(const json& v) {
    if (v.is_object()) {
      if (v.empty()) {
        out_ += "{}";
        return;
      }
      Frame frame{&v, {}, 0};
      if (options_.sort_keys) {
        for (const Member& member : v.get_ref<const json::object_t&>()) {
          frame.sorted.push_back(&member);
        }
        // Compares keys byte by byte, so "B" comes before "a". Sorting pointers leaves the
        // document itself untouched.
        std::sort(frame.sorted.begin(), frame.sorted.end(),
                  [](const Member* a, const Member* b) { return a->first < b->first; });
      }
      out_ += '{';
      stack_.push_back(std::move(frame));
      return;
    }
    if (v.is_array()) {
      if (v.empty()) {
        out_ += "[]";
        return;
      }
      out_ += '[';
      stack_.push_back(Frame{&v, {}, 0});
      return;
    }
    AppendScalar(out_, v, options_);
  }

  // A negative indent means compact output with no line breaks; an indent of 0 still breaks lines
  // but adds no spaces.
  void Newline(std::size_t depth) {
    if (options_.indent < 0) return;
    out_ += '\n';
    out_.append(depth * static_cast<std::size_t>(options_.indent), ' ');
  }

  std::string& out_;
  const JSONWriteOptions& options_;
  std::vector<Frame> stack_;
};

// Replaces what the parser would reject but a lenient reader accepts: invalid UTF-8 bytes
// and unpaired surrogate escapes inside strings become U+FFFD. Returns nothing when the
// text needs no change (the common case, without a copy).
std::optional<std::string> Sanitize(std::string_view text) {
  std::string out;
  // Input before this offset is already dealt with in `out`; what lies between it and the current
  // position is unchanged and still to be copied.
  std::size_t copied = 0;
  bool changed = false;
  // Calls must come in text order, since the unchanged bytes since the last replacement are copied
  // first.
  auto replace = [&](std::size_t at, std::size_t len, std::string_view with) {
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
    changed = true;
  };
  // The value of four hex digits, or -1 when fewer than four bytes are left or one is not a hex
  // digit.
  auto hex4 = [&](std::size_t at) -> int {
    if (at + 4 > text.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      char c = text[k];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };

  // Escapes have a meaning only inside strings, so a backslash elsewhere is left for the parser to
  // reject.
  bool in_string = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      DecodedRune r = DecodeRune(text.substr(i));
      // Applies outside strings too, but there the replacement is still a syntax error, which the
      // parser then reports.
      if (r.rune == kRuneError && r.size == 1) replace(i, 1, "\xEF\xBF\xBD");
      i += r.size;
      continue;
    }
    if (!in_string) {
      in_string = b == '"';
      ++i;
      continue;
    }
    if (b == '"') {
      in_string = false;
      ++i;
      continue;
    }
    if (b != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != 'u') {
      i += 2;  // a short escape (or a malformed one the parser reports)
      continue;
    }
    int cp = hex4(i + 2);
    // Malformed hex digits are left in place so that the parser reports them.
    if (cp < 0) {
      i += 2;
      continue;
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      bool paired = i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u';
      int low = paired ? hex4(i + 8) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
      } else {
        replace(i, 6, "\\ufffd");
        i += 6;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      // A low surrogate met here has no high one before it, because a proper pair is skipped in
      // one step above.
      replace(i, 6, "\\ufffd");
      i += 6;
    } else {
      i += 6;
    }
  }
  if (!changed) return std::nullopt;
  // The unchanged tail after the last replacement.
  out.append(text.substr(copied));
  return out;
}

// Builds the document from the parser's events; numbers may keep their text.
class DomBuilder {
 public:
  explicit DomBuilder(bool keep_number_text) : keep_number_text_(keep_number_text) {}

  // These methods form the event interface that the library's sax_parse calls; returning false
  // stops the parse. The result of Put is the address of the stored value, so the value events
  // return true.
  bool null() { return Put(nullptr) != nullptr; }
  bool boolean(bool v) { return Put(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return Put(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return Put(v) != nullptr; }
  // The library hands over source text for floating-point numbers, which include integers too
  // large for 64 bits. Smaller integers come through the two events above and are stored as
  // numbers even when text is kept.
  bool number_float(json::number_float_t v, const json::string_t& text) {
    if (keep_number_text_) return Put(RawJSON(text)) != nullptr;
    return Put(v) != nullptr;
  }
  bool string(json::string_t& v) { return Put(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return Put(json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) { return Open(json::object()); }
  // Held until the member's value arrives. Put moves it out before a nested object can bring its
  // own keys, so one field serves all depths.
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    Close();
    return true;
  }
  bool start_array(std::size_t) { return Open(json::array()); }
  bool end_array() {
    Close();
    return true;
  }
  // Keeps the message for ParseJSONReference, which turns it into the final error text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  json& root() { return root_; }
  const std::string& error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  // Stores a finished value or a new container where it belongs: as the root, at the end of the
  // open array, or under the pending key. Returns its address inside the tree.
  json* Put(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    // A repeated key yields the slot it already has, so the last value wins and keeps the place of
    // the first.
    json& slot = indexes_.back().Slot(parent.get_ref<json::object_t&>(), std::move(key_));
    slot = std::move(v);
    return &slot;
  }

  // Puts an empty container into the tree, then makes it the target of the events that follow.
  bool Open(json v) {
    // Checked before anything is stored: kMaxJSONDepth containers may be open at once, and one
    // more stops the parse.
    if (stack_.size() >= kMaxJSONDepth) {
      error_ = "parse error: nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";
      too_deep_ = true;
      return false;
    }
    // The parent gains no further element until this container closes, so the stored pointer is
    // not moved by a growing vector.
    stack_.push_back(Put(std::move(v)));
    // Arrays get an index too, unused, so that both stacks stay in step and back() belongs to the
    // innermost container.
    indexes_.emplace_back();
    return true;
  }

  void Close() {
    stack_.pop_back();
    indexes_.pop_back();
  }

  bool keep_number_text_;
  json root_;
  std::vector<json*> stack_;  // the open containers; pointers stay valid while open
  std::vector<JSONMemberIndex> indexes_;  // one per open container, used by objects
  std::string key_;
  std::string error_;
  // Lets the caller tell this failure from a syntax error and give it its own error code.
  bool too_deep_ = false;
};

// Appends `cp` (not a surrogate, at most U+10FFFF) as UTF-8.
void AppendUTF8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC takes this branch and becomes the bytes E2 82 AC: four bits in the first byte, then
    // six in each of the others.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Bytes a string copies as they are: printable ASCII but the quote and the backslash.
constexpr auto kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  // Starts at 0x20 because JSON forbids raw control characters in strings; 0x7F is allowed and
  // counts as plain.
  for (int b = 0x20; b < 0x80; ++b) plain[b] = b != '"' && b != '\\';
  return plain;
}();

// JSON's four whitespace bytes, skipped from `p`.
const char* SkipJSONSpace(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// Past `word` (a literal such as "true") when the text at `p` starts with it.
bool SkipLiteral(const char*& p, const char* end, std::string_view word) {
  // Tests the prefix only: for "truex" it moves past "true", and the caller then meets the x where
  // it expects a separator or the end. `p` does not move on failure.
  if (!std::string_view(p, static_cast<std::size_t>(end - p)).starts_with(word)) return false;
  p += word.size();
  return true;
}

// Reads well-formed documents straight into a tree, the way the reference parser below
// reads them. Whatever it would have to decide differently (an error, a byte-order mark,
// deep nesting, a number the standard library reads out of range) makes it give up, and
// the reference parser reads the document instead: errors keep their exact texts.
class DirectParser {
 public:
  DirectParser(std::string_view text, bool keep_number_text)
      : p_(text.data()), end_(text.data() + text.size()), keep_number_text_(keep_number_text) {}

  // On false, `out` may hold a half-built tree and must be thrown away, as ParseJSON does.
  bool Parse(json& out) {
    SkipSpace();
    if (!Value(out, 0)) return false;
    SkipSpace();
    // Text after the value is an error, left to the reference parser to describe.
    return p_ == end_;
  }

  // For JSONCursor: one string, or one value inside `depth` open containers, at the start
  // of the text; position() is where it ended.
  bool StringAt(std::string& out) { return p_ != end_ && *p_ == '"' && String(out); }
  // Passing the depth makes the nesting limit count the containers the cursor has already opened.
  bool ValueAt(json& out, int depth) { return Value(out, depth); }
  const char* position() const { return p_; }

 private:
  static constexpr int kMaxDirectDepth = 256;  // deeper documents go to the iterative parser

  void SkipSpace() { p_ = SkipJSONSpace(p_, end_); }
  bool Literal(std::string_view word) { return SkipLiteral(p_, end_, word); }

  // Expects p_ on the value's first byte, with whitespace already skipped, and leaves it just past
  // the value. `depth` is the number of containers around it.
  bool Value(json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        std::string text;
        if (!String(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out = nullptr;
        return true;
      default:
        // Any other first byte goes to Number, which refuses it unless it is a digit or a minus
        // sign.
        return Number(out);
    }
  }

  // Reads from the opening brace to just past the closing one. Recursion is bounded by the depth
  // check, which keeps stack use small.
  bool Object(json& out, int depth) {
    if (depth > kMaxDirectDepth) return false;
    ++p_;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    SkipSpace();
    // The empty object is settled here, so the loop can insist on a key and thereby reject a
    // trailing comma.
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    // Members are pairs with a constant key: a growing vector copies every key it moves.
    members.reserve(8);
    JSONMemberIndex index;
    std::string key;
    for (;;) {
      SkipSpace();
      if (p_ == end_ || *p_ != '"') return false;
      // String appends, and the key was moved from on the previous round.
      key.clear();
      if (!String(key)) return false;
      SkipSpace();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipSpace();
      // The value is read straight into its slot. The reference holds because `members` does not
      // grow again until the next call to Slot; a repeated key overwrites its earlier value.
      json& slot = index.Slot(members, std::move(key));
      if (!Value(slot, depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool Array(json& out, int depth) {
    if (depth > kMaxDirectDepth) return false;
    ++p_;
    out = json::array();
    auto& elements = out.get_ref<json::array_t&>();
    SkipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Adds a null element and fills it in place. In "[1,]" the element read after the comma
      // meets the bracket, which starts no value, so the list is refused.
      if (!Value(elements.emplace_back(), depth)) return false;
      SkipSpace();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // Returns -1 for a cut or malformed escape. It does not move p_; callers step past the digits
  // themselves.
  int Hex4(const char* at) const {
    if (end_ - at < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = at[i];
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // The cast matters: a plain char may be negative from 0x80 on and would index before the table.
  static bool IsPlain(char c) { return kPlainStringByte[static_cast<unsigned char>(c)]; }

  // True when the eight bytes may hold one that is not plain: a control character, a byte
  // from 0x80 on, a quote or a backslash. Never false for such a byte.
  static bool MayHoldSpecial(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    // Subtracting 1 from a zero byte borrows and sets its high bit, while ~v rules out bytes that
    // had that bit before. A borrow may also mark the next byte up, so the result shows that a
    // zero exists, not where.
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    // The same trick for bytes below 0x20: 0x1F - 0x20 gives 0xFF with the high bit set, while a
    // space gives 0x00.
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs;
    // XOR with a repeated character turns bytes equal to it into zero, which has_zero then finds.
    return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * '"')) |
            has_zero(w ^ (kOnes * '\\'))) != 0;
  }

  // Past the plain bytes of a string, eight at a time where they allow: long texts are
  // mostly plain.
  void SkipPlainBytes() {
    for (;;) {
      // The load reads eight bytes, so it runs only while that many are left.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        // memcpy because p_ can have any alignment.
        std::memcpy(&w, p_, sizeof w);
        if (MayHoldSpecial(w)) break;
        p_ += 8;
      }
      // Checks at most eight bytes singly, either the word that was flagged or the short tail,
      // then goes back to whole words if they were all plain.
      const char* stop = end_ - p_ > 8 ? p_ + 8 : end_;
      while (p_ != stop && IsPlain(*p_)) ++p_;
      if (p_ == end_ || !IsPlain(*p_)) return;
    }
  }

  // Invalid UTF-8 and unpaired surrogate escapes read as U+FFFD, as Sanitize makes them.
  bool String(std::string& out) {
    // Callers have checked that p_ is on the opening quote. Text is appended to `out` without
    // clearing it, and on failure part of the string may already be there.
    ++p_;
    for (;;) {
      const char* run = p_;
      SkipPlainBytes();
      out.append(run, p_);
      // The text ended before the closing quote.
      if (p_ == end_) return false;
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b >= 0x80) {
        DecodedRune r = DecodeRune(std::string_view(p_, end_ - p_));
        if (r.rune == kRuneError && r.size == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(p_, r.size);
        }
        p_ += r.size;
        continue;
      }
      if (b != '\\' || end_ - p_ < 2) return false;  // a control character or a cut escape
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          // p_ is already past the backslash and the u, so the digits start right here.
          const int cp = Hex4(p_);
          if (cp < 0) return false;
          p_ += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            const bool paired = end_ - p_ >= 2 && p_[0] == '\\' && p_[1] == 'u';
            const int low = paired ? Hex4(p_ + 2) : -1;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              AppendUTF8(out, 0x10000 + ((static_cast<std::uint32_t>(cp) - 0xD800) << 10) +
                                  (static_cast<std::uint32_t>(low) - 0xDC00));
              p_ += 6;
            } else {
              // Only the first escape has been consumed; the bytes after it are read on the next
              // pass, which gives the same result as Sanitize.
              out += "\xEF\xBF\xBD";
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            out += "\xEF\xBF\xBD";
          } else {
            AppendUTF8(out, static_cast<std::uint32_t>(cp));
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks JSON's number grammar itself, because from_chars also accepts forms JSON does not, such
  // as "1." or "inf". It then converts exactly the checked text.
  bool Number(json& out) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !IsDigit(*p_)) return false;
    // Nothing may follow a leading zero but a fraction or an exponent. In "01" the number ends
    // after the 0, and the caller trips over the 1.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && IsDigit(*p_)) ++p_;
    }
    const char* digits_end = p_;
    bool fraction_or_exponent = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
      fraction_or_exponent = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !IsDigit(*p_)) return false;
      while (p_ != end_ && IsDigit(*p_)) ++p_;
      fraction_or_exponent = true;
    }
    if (!fraction_or_exponent) {
      std::uint64_t magnitude = 0;
      const char* d = start + (negative ? 1 : 0);
      auto [ptr, ec] = std::from_chars(d, digits_end, magnitude);
      if (ec == std::errc() && ptr == digits_end) {
        // Non-negative integers are stored as unsigned and negative ones as signed, so the type
        // tag depends on the sign.
        if (!negative) {
          out = magnitude;
          return true;
        }
        // 2^63 itself is allowed, since the smallest int64 is -2^63. Negating in unsigned
        // arithmetic avoids signed overflow: 5 wraps to 2^64 - 5, which converts to -5.
        if (magnitude <= std::uint64_t{1} << 63) {
          out = static_cast<std::int64_t>(0 - magnitude);
          return true;
        }
      }
      // Too large for 64 bits: read as a floating-point number, as the reference does.
    }
    double value = 0;
    auto [ptr, ec] = std::from_chars(start, p_, value);
    // Values such as 1e999 or 1e-999 are reported out of range by from_chars and left to the
    // reference parser.
    if (ec != std::errc() || ptr != p_ || !std::isfinite(value)) return false;
    if (keep_number_text_) {
      // Keeps the digits as written, so 1.10 is not shortened to 1.1 when the tree is written
      // again.
      out = RawJSON(std::string(start, p_));
    } else {
      out = value;
    }
    return true;
  }

  const char* p_;
  const char* end_;
  bool keep_number_text_;
};

// Gives library messages and DomBuilder's own text one common form. "parse error: nesting deeper
// than ..." becomes "invalid JSON: nesting deeper than ...".
std::string ParseErrorText(std::string what) {
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." reads as
  // "invalid JSON at line 1, column 2: ...".
  if (what.starts_with("[json.exception.")) {
    if (std::size_t close = what.find("] "); close != std::string::npos) {
      what.erase(0, close + 2);
    }
  }
  if (what.starts_with("parse error")) what.erase(0, std::string_view("parse error").size());
  // Text that had no "parse error" prefix still needs a separator after "invalid JSON".
  if (!what.empty() && what[0] != ' ' && what[0] != ':') what.insert(0, ": ");
  return "invalid JSON" + what;
}

// A raw value's number, or nothing when its text is not a number.
std::optional<json> RawNumber(const json& v) {
  auto text = RawJSONText(v);
  if (!text) return std::nullopt;
  // With exceptions off, bad text yields a discarded value, which is not a number and falls out at
  // the next check.
  json parsed = json::parse(text->begin(), text->end(), nullptr, false);
  if (!parsed.is_number()) return std::nullopt;
  return parsed;
}

// A raw number comes out with its original text, so an error message shows it as it was written.
std::string NumberText(const json& v) { return WriteJSON(v); }

}  // namespace

// Uses plain decimal notation from 1e-6 up to but not including 1e21, and an exponent outside that
// range. Whole numbers get no fraction, so 100.0 is written as 100.
std::string FormatJSONNumber(double value) {
  if (!std::isfinite(value)) return "null";
  // "-0" would read back as the integer 0; the fraction keeps the sign.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0";
  Digits d = ShortestDigits(value);
  std::string out = std::signbit(value) ? "-" : "";
  const double a = std::fabs(value);
  const int n = static_cast<int>(d.digits.size());
  if (a < 1e-6 || a >= 1e21) {
    // One digit goes before the point, the rest after it. 1.5e-7 has digits "15" and point -6, so
    // the exponent written is -7.
    out += d.digits[0];
    if (n > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    int exponent = d.point - 1;
    out += exponent < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exponent));
    return out;
  }
  if (d.point <= 0) {
    // The value is below 0.1 or has no whole part: 0.0012 has digits "12" and point -2, giving
    // "0." then "00" then "12".
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    // Zeros fill the gap up to the decimal point: 1200 has digits "12" and point 4, so two are
    // added.
    out.append(static_cast<std::size_t>(d.point - n), '0');
  } else {
    // The point falls among the digits: "125" with point 2 becomes 12.5.
    out.append(d.digits, 0, d.point);
    out += '.';
    out.append(d.digits, d.point);
  }
  return out;
}

// Adds to whatever `out` already holds, so callers can build larger texts without temporaries.
void AppendJSON(std::string& out, const ordered_json& value, const JSONWriteOptions& options) {
  Writer(out, options).Write(value);
}

std::string WriteJSON(const ordered_json& value, const JSONWriteOptions& options) {
  std::string out;
  AppendJSON(out, value, options);
  return out;
}

std::string QuoteJSON(std::string_view text, const JSONWriteOptions& options) {
  std::string out;
  // Exact when nothing needs escaping; otherwise the string grows as usual.
  out.reserve(text.size() + 2);
  AppendQuoted(out, text, options);
  return out;
}

void AppendQuotedJSON(std::string& out, std::string_view text, const JSONWriteOptions& options) {
  AppendQuoted(out, text, options);
}

// The text is not checked here, and the writer copies it out as it is. The caller must pass one
// complete JSON value, or empty text, which is written as null.
ordered_json RawJSON(std::string text) {
  // Same element type on both sides: one block copy rather than a loop converting each char.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kRawSubtype);
}

bool IsRawJSON(const ordered_json& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kRawSubtype;
}

// The view points into `value`; it must not be used after the value is changed or destroyed.
std::optional<std::string_view> RawJSONText(const ordered_json& value) {
  if (!IsRawJSON(value)) return std::nullopt;
  const auto& bytes = value.get_binary();
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Sorts the top level only: nested objects keep their order. Anything but an object is returned as
// it came.
ordered_json SortKeys(const ordered_json& object) {
  if (!object.is_object()) return object;
  // Members have constant keys and cannot be swapped, so pointers to them are sorted instead.
  std::vector<const std::pair<const std::string, json>*> members;
  members.reserve(object.size());
  for (const auto& member : object.get_ref<const json::object_t&>()) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  json sorted = json::object();
  for (const auto* member : members) sorted[member->first] = member->second;
  return sorted;
}

// True for null, false, zero, "", [] and {}. Raw JSON is judged by the length of its text, so a
// raw "0" or "null" does not count as empty.
bool IsEmptyJSON(const ordered_json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::boolean:
      return !value.get<bool>();
    case json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case json::value_t::number_float:
      return value.get<double>() == 0;
    case json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object:
      return value.empty();
    case json::value_t::binary:
      return value.get_binary().empty();
    default:
      return true;
  }
}

// An empty value leaves the object as it is, including a value already stored under the key; it
// does not remove one.
void SetUnlessEmpty(ordered_json& object, std::string_view key, ordered_json value) {
  if (IsEmptyJSON(value)) return;
  object[std::string(key)] = std::move(value);
}

Result<ordered_json> ParseJSON(std::string_view text, const JSONParseOptions& options) {
  json direct;
  // A refusal here is not yet an error: the text may just be nested too deeply or start with a
  // byte-order mark. The partial tree is dropped and reading starts over.
  if (DirectParser(text, options.keep_number_text).Parse(direct)) return direct;
  return json_detail::ParseJSONReference(text, options);
}

namespace {

// Past the string whose opening quote is at `i`: just after its closing quote, or the end.
std::size_t SkipStringText(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      // Skips the escaped byte, so \" does not end the string. This may step past the end, and the
      // final return covers that.
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// Where the first value of `text` ends, found without reading it: brackets are counted (in
// any mix, outside strings) rather than followed, so depth costs nothing here. The value
// itself is read, and judged, by ParseJSON.
std::size_t FirstValueEnd(std::string_view text, std::size_t i) {
  if (i == text.size()) return i;
  const char c = text[i];
  if (c == '"') return SkipStringText(text, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char b = text[i];
      // Strings are skipped whole so that brackets inside them are not counted.
      if (b == '"') {
        i = SkipStringText(text, i);
        continue;
      }
      ++i;
      if (b == '{' || b == '[') {
        // The first byte was an opening bracket, so depth is at least 1 before a closing one is
        // met and cannot wrap. "[1}" ends here as well, and ParseJSON then rejects it.
        ++depth;
      } else if ((b == '}' || b == ']') && --depth == 0) {
        return i;
      }
    }
    // The brackets never balanced, so the whole rest is handed over and ParseJSON reports it as
    // cut off.
    return i;
  }
  // A literal or a number: up to the first byte that cannot continue one.
  const std::size_t start = i;
  while (i < text.size() && (std::isalnum(static_cast<unsigned char>(text[i])) ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  // A byte that can start no value, such as a comma, is taken alone: ParseJSON gets something to
  // report and `end` still moves forward.
  return i == start ? start + 1 : i;
}

}  // namespace

Error InvalidJSONError(const Error& cause) {
  // Leaves an error that already has the prefix alone, so the words do not appear twice.
  if (cause.message().starts_with("invalid JSON")) return cause;
  return Errorf("invalid JSON: %w", cause);
}

bool IsJSONText(std::string_view text) {
  // The reader takes a NUL byte for the end of the text.
  return text.find('\0') == std::string_view::npos && json::accept(text.begin(), text.end());
}

Result<ordered_json> ParseFirstJSON(std::string_view text, std::size_t& end,
                                    const JSONParseOptions& options) {
  // A byte-order mark counts only as the text's very first bytes, as ParseJSON reads it.
  const std::size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const char* const end_of_text = text.data() + text.size();
  const auto start =
      static_cast<std::size_t>(SkipJSONSpace(text.data() + bom, end_of_text) - text.data());
  // Set before parsing, so the caller gets it even on failure. It counts from the start of `text`,
  // including the byte-order mark and leading whitespace.
  end = FirstValueEnd(text, start);
  // The parser sees only the cut-out value, so positions in its errors count from the value's
  // first byte.
  return ParseJSON(text.substr(start, end - start), options);
}

// Returns the value stored under `key`, adding a null member if there is none. Small objects are
// searched in order; larger ones use a hash table of positions. The same `members` must be passed
// on each call, and a reference returned earlier may dangle once a member is added.
ordered_json& JSONMemberIndex::Slot(ordered_json::object_t& members, std::string&& key) {
  // The base vector is used directly because the ordered map's own insertion would search the list
  // again.
  auto& list = static_cast<ordered_json::object_t::Container&>(members);
  if (table_.empty()) {
    if (list.size() < kDirectSearch) {
      for (auto& member : list) {
        if (member.first == key) return member.second;
      }
      list.emplace_back(std::move(key), nullptr);
      return list.back().second;
    }
    // The list has just reached the size where the table pays off; this enters the members it
    // already has.
    Rebuild(members, 4 * kDirectSearch);
  }
  // Works as a remainder only because the table size is a power of two, which the sizes passed to
  // Rebuild must keep true.
  const std::size_t mask = table_.size() - 1;
  // Probes neighbouring slots until the key or an empty slot turns up. At most half the table is
  // in use, so an empty slot exists and the loop ends.
  for (std::size_t at = std::hash<std::string_view>{}(key) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = table_[at];
    if (slot == 0) {
      list.emplace_back(std::move(key), nullptr);
      // Positions are stored plus one, because 0 marks an empty slot.
      table_[at] = static_cast<std::uint32_t>(list.size());
      // With 64 slots the 33rd member triggers this, and the table grows to 128. The list is
      // untouched, so back() is still the new member.
      if (2 * list.size() > table_.size()) Rebuild(members, 2 * table_.size());
      return list.back().second;
    }
    if (list[slot - 1].first == key) return list[slot - 1].second;
  }
}

// Fills a fresh table from the list, doubling `slots` until it is at least twice the number of
// members.
void JSONMemberIndex::Rebuild(const ordered_json::object_t& members, std::size_t slots) {
  const auto& list = static_cast<const ordered_json::object_t::Container&>(members);
  while (slots < 2 * list.size()) slots *= 2;
  table_.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Slot adds no key twice, so the keys differ and the first free place will do without
    // comparing.
    std::size_t at = std::hash<std::string_view>{}(list[i].first) & mask;
    while (table_[at] != 0) at = (at + 1) & mask;
    table_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

Result<ordered_json> json_detail::ParseJSONReference(std::string_view text,
                                                     const JSONParseOptions& options) {
  // Lives to the end of the function because `text` may point into it from the next line on.
  std::optional<std::string> sanitized = Sanitize(text);
  if (sanitized) text = *sanitized;
  DomBuilder builder(options.keep_number_text);
  try {
    bool ok = json::sax_parse(text.data(), text.data() + text.size(), &builder);
    // Excessive depth gets its own error code, so callers can tell it from malformed text.
    if (!ok && builder.too_deep()) {
      return Fail(Error(kJSONTooDeep, ParseErrorText(builder.error())));
    }
    if (!ok) return Fail(ParseErrorText(builder.error()));
  } catch (const nlohmann::json::exception& ex) {
    return Fail(ParseErrorText(ex.what()));
  }
  // The reader takes a NUL byte for the end of the text, so one after the value hides
  // whatever follows it. Inside a string a NUL is refused already, before the value ends.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    // Columns count from 1: a NUL at offset 1 of the first line is column 2, and one right after a
    // line break is column 1.
    const std::size_t line_start = text.rfind('\n', nul);
    const std::size_t column = line_start == std::string_view::npos ? nul + 1 : nul - line_start;
    const auto lines =
        std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    return Fail(ParseErrorText("parse error at line " + std::to_string(lines + 1) + ", column " +
                               std::to_string(column) +
                               ": syntax error - unexpected NUL byte after the value"));
  }
  return std::move(builder.root());
}

std::string_view JSONTypeName(const ordered_json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    case json::value_t::binary:
      if (!IsRawJSON(value)) return "binary";
      // Raw text is parsed to find out, so a raw 1.10 is called a number like a stored one.
      return RawNumber(value) ? "number" : "raw JSON";
    default:
      return "nothing";
  }
}

// Accepts integers in whatever form they are stored. 3.0 gives 3, 3.5 is a type error, and a whole
// number that does not fit is a range error.
Result<std::int64_t> GetInt(const ordered_json& value) {
  switch (value.type()) {
    case json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      if (!std::in_range<std::int64_t>(u)) return Fail(json_detail::RangeError(value));
      return static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) {
        return Fail(json_detail::TypeError("an integer", value));
      }
      // 2^63 is exact as a double; everything below it converts without overflow.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return Fail(json_detail::RangeError(value));
      }
      return static_cast<std::int64_t>(d);
    }
    default:
      // RawNumber returns an ordinary number, so this recursion goes one level deep at most.
      if (auto number = RawNumber(value)) return GetInt(*number);
      return Fail(json_detail::TypeError("an integer", value));
  }
}

Result<std::uint64_t> GetUint(const ordered_json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::value_t::number_integer: {
      auto i = value.get<std::int64_t>();
      if (i < 0) return Fail(json_detail::RangeError(value));
      return static_cast<std::uint64_t>(i);
    }
    case json::value_t::number_float: {
      double d = value.get<double>();
      if (!std::isfinite(d) || std::trunc(d) != d) {
        return Fail(json_detail::TypeError("an integer", value));
      }
      // 2^64 is exact as a double, while the largest uint64 is not, so the bound is tested with
      // >=. A negative zero passes and gives 0.
      if (d < 0 || d >= 18446744073709551616.0) return Fail(json_detail::RangeError(value));
      return static_cast<std::uint64_t>(d);
    }
    default:
      if (auto number = RawNumber(value)) return GetUint(*number);
      return Fail(json_detail::TypeError("an integer", value));
  }
}

// Integers are converted too, and those beyond 2^53 may be rounded to the nearest double.
Result<double> GetFloat(const ordered_json& value) {
  if (value.is_number()) return value.get<double>();
  if (auto number = RawNumber(value)) return number->get<double>();
  return Fail(json_detail::TypeError("a number", value));
}

Result<std::string> GetString(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return Fail(json_detail::TypeError("a string", value));
}

Result<bool> GetBool(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return Fail(json_detail::TypeError("a boolean", value));
}

namespace {
// Folds A to Z only; bytes of non-ASCII letters must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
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

// The last match wins, as with repeated keys when parsing: for {"Name":1,"name":2} the key "NAME"
// finds 2. The pointer leads into `object`; null means no match or not an object.
const ordered_json* FindKeyFold(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const ordered_json* found = nullptr;
  for (const auto& [name, value] : object.get_ref<const json::object_t&>()) {
    if (EqualFoldASCII(name, key)) found = &value;
  }
  return found;
}

// In this and the next three overloads, null counts as "not given" and leaves `out` as it was, so
// a default set beforehand survives.
Status ReadJSONValue(const ordered_json& value, std::string& out) {
  if (value.is_null()) return Ok();
  out = QUARN_TRY(GetString(value));
  return Ok();
}

Status ReadJSONValue(const ordered_json& value, bool& out) {
  if (value.is_null()) return Ok();
  out = QUARN_TRY(GetBool(value));
  return Ok();
}

Status ReadJSONValue(const ordered_json& value, double& out) {
  if (value.is_null()) return Ok();
  out = QUARN_TRY(GetFloat(value));
  return Ok();
}

Status ReadJSONValue(const ordered_json& value, float& out) {
  if (value.is_null()) return Ok();
  double d = QUARN_TRY(GetFloat(value));
  // Converting a double beyond float's range is undefined, so 1e39 is refused before the cast. An
  // infinity skips the check because float can hold it.
  if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
    return Fail(json_detail::RangeError(value));
  }
  out = static_cast<float>(d);
  return Ok();
}

// Unlike the typed overloads, this one stores null as well.
Status ReadJSONValue(const ordered_json& value, ordered_json& out) {
  out = value;
  return Ok();
}

namespace json_detail {

// A number is shown by its value and anything else by its type name, so a large object or string
// does not end up in the message.
Error TypeError(std::string_view expected, const ordered_json& got) {
  std::string what =
      JSONTypeName(got) == "number" ? NumberText(got) : std::string(JSONTypeName(got));
  return Error("expected " + std::string(expected) + ", got " + what);
}

Error RangeError(const ordered_json& got) {
  return Error("number " + NumberText(got) + " is out of range");
}

// Null passes as an object here, in line with the readers above that take null for "not given".
Status CheckObject(const ordered_json& object) {
  if (object.is_null() || object.is_object()) return Ok();
  return Fail(TypeError("an object", object));
}

// Quoting the key escapes control characters and quotes, so an odd key cannot garble the message.
Error FieldError(std::string_view key, Error cause) {
  return Wrap(std::move(cause), "field " + QuoteJSON(key));
}

Error ElementError(std::size_t index, Error cause) {
  return Wrap(std::move(cause), "element " + std::to_string(index));
}

Error EntryError(std::string_view key, Error cause) {
  return Wrap(std::move(cause), "key " + QuoteJSON(key));
}

}  // namespace json_detail

// ---- the pull reader --------------------------------------------------------------------

JSONCursor::JSONCursor(std::string_view text, const JSONParseOptions& options)
    : p_(text.data()),
      end_(text.data() + text.size()),
      keep_number_text_(options.keep_number_text) {}

void JSONCursor::SkipSpace() { p_ = SkipJSONSpace(p_, end_); }

// Returns false so that callers can mark the failure and return in one statement. Nothing here
// clears the mark.
bool JSONCursor::Fail() {
  failed_ = true;
  return false;
}

// Judges by the first byte alone and moves past whitespace only; the Read methods check the rest.
// kEnd stands for the end of the text, an earlier failure, or a byte that starts no value.
JSONCursor::Kind JSONCursor::Peek() {
  if (failed_) return Kind::kEnd;
  SkipSpace();
  if (p_ == end_) return Kind::kEnd;
  switch (*p_) {
    case '{':
      return Kind::kObject;
    case '[':
      return Kind::kArray;
    case '"':
      return Kind::kString;
    case 't':
    case 'f':
      return Kind::kBool;
    case 'n':
      return Kind::kNull;
    default:
      return *p_ == '-' || (*p_ >= '0' && *p_ <= '9') ? Kind::kNumber : Kind::kEnd;
  }
}

bool JSONCursor::Open(char bracket) {
  // The kEnd test comes first because it guards the read of *p_.
  if (Peek() == Kind::kEnd || *p_ != bracket || open_ >= kMaxOpen) return Fail();
  ++p_;
  // Each open container owns one bit of started_, so kMaxOpen must not exceed 64. The bit may
  // still be set from an earlier container at this depth.
  started_ &= ~(std::uint64_t{1} << open_);
  ++open_;
  return true;
}

// Before the next element of the innermost container: its separator or its end.
bool JSONCursor::Close(char bracket) {
  // False means either that the container ended or that reading failed; only the second sets
  // failed_.
  if (failed_ || open_ == 0) return Fail();
  SkipSpace();
  if (p_ == end_) return Fail();
  const std::uint64_t bit = std::uint64_t{1} << (open_ - 1);
  if (*p_ == bracket) {
    ++p_;
    --open_;
    return false;
  }
  // A comma is required before every element but the first. For [1,2] the calls find the 1, then a
  // comma and the 2, then the bracket.
  if (started_ & bit) {
    if (*p_ != ',') return Fail();
    ++p_;
    SkipSpace();
  }
  started_ |= bit;
  return true;
}

bool JSONCursor::EnterObject() { return Open('{'); }
bool JSONCursor::EnterArray() { return Open('['); }

// On true the cursor stands after the colon, and the caller must read the value before asking for
// the next key.
bool JSONCursor::NextKey(std::string& key) {
  if (!Close('}')) return false;
  key.clear();
  if (!ReadString(key)) return false;
  SkipSpace();
  if (p_ == end_ || *p_ != ':') return Fail();
  ++p_;
  return true;
}

// Close has already skipped whitespace on true, so p_ is on the element's first byte. The caller
// must read that element before the next call.
bool JSONCursor::NextElement() {
  if (!Close(']')) return false;
  // "[1,]" and "[,1]" are not lists.
  if (p_ == end_ || *p_ == ']' || *p_ == ',') return Fail();
  return true;
}

// Appends to `out`; the callers here clear it first where they need to. The position is taken over
// from the parser only on success.
bool JSONCursor::ReadString(std::string& out) {
  if (Peek() != Kind::kString) return Fail();
  DirectParser parser(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), keep_number_text_);
  if (!parser.StringAt(out)) return Fail();
  p_ = parser.position();
  return true;
}

bool JSONCursor::ReadBool(bool& out) {
  if (Peek() != Kind::kBool) return Fail();
  if (SkipLiteral(p_, end_, "true")) {
    out = true;
    return true;
  }
  if (SkipLiteral(p_, end_, "false")) {
    out = false;
    return true;
  }
  return Fail();
}

bool JSONCursor::ReadNull() {
  if (Peek() != Kind::kNull || !SkipLiteral(p_, end_, "null")) return Fail();
  return true;
}

bool JSONCursor::ReadValue(ordered_json& out) {
  if (Peek() == Kind::kEnd) return Fail();
  DirectParser parser(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), keep_number_text_);
  // There is no second parser to fall back on here: whatever DirectParser gives up on, deep
  // nesting included, fails the cursor.
  if (!parser.ValueAt(out, open_)) return Fail();
  p_ = parser.position();
  return true;
}

// True when nothing but whitespace is left and the containers entered have been closed. Call it
// last to catch text after the value.
bool JSONCursor::AtEnd() {
  if (failed_ || open_ != 0) return false;
  SkipSpace();
  return p_ == end_;
}

// The value is read first, so a failed read leaves `object` untouched. `index` must belong to this
// object alone, and be fresh if the object is still to be created.
bool ReadMemberInto(JSONCursor& cursor, std::string key, ordered_json& object,
                    JSONMemberIndex& index) {
  json value;
  if (!cursor.ReadValue(value)) return false;
  if (!object.is_object()) object = json::object();
  index.Slot(object.get_ref<json::object_t&>(), std::move(key)) = std::move(value);
  return true;
}

// Null leaves the string as it was, as in ReadJSONValue; the overload for optionals clears its
// target instead.
bool ReadTextField(JSONCursor& cursor, std::string& out) {
  if (cursor.Peek() == JSONCursor::Kind::kNull) return cursor.ReadNull();
  out.clear();
  return cursor.ReadString(out);
}

bool ReadTextField(JSONCursor& cursor, std::optional<std::string>& out) {
  if (cursor.Peek() == JSONCursor::Kind::kNull) {
    out.reset();
    return cursor.ReadNull();
  }
  // The value is not null here, so the plain overload goes straight on to read the string into the
  // new, empty one.
  return ReadTextField(cursor, out.emplace());
}

bool ReadFlagField(JSONCursor& cursor, bool& out) {
  if (cursor.Peek() == JSONCursor::Kind::kNull) return cursor.ReadNull();
  return cursor.ReadBool(out);
}

// Returns the position in `names`, or -1. An exact match beats an earlier one that differs in
// case: with names "ID" and "id", the key "id" gives 1.
int FindKeyIndexFold(std::string_view key, std::span<const std::string_view> names) {
  int index = 0;
  // Stored keys are written in their own case: an exact match is the quick one.
  for (std::string_view name : names) {
    if (key == name) return index;
    ++index;
  }
  index = 0;
  for (std::string_view name : names) {
    if (EqualFoldASCII(key, name)) return index;
    ++index;
  }
  return -1;
}

}  // namespace quarn
