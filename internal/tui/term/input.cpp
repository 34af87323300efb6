/*
 * Turns raw terminal bytes into key, mouse, focus and paste messages. Feed and Flush both run
 * Decode over buf_, which takes one item at a time from DecodeOne and advances by the byte count
 * returned; 0 means the item is incomplete, so the rest stays in buf_ for the next call. DecodeOne
 * picks the CSI, SS3 or plain decoder from the bytes after ESC. A paste-start sequence sets
 * in_paste_, which makes Decode collect bytes in paste_ until the end marker. Flush passes
 * `force`, so that the decoders settle a partial item instead of waiting.
 */
#include "internal/tui/term/input.hpp"

#include <charconv>

#include "internal/tui/term/key.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::term {
namespace {

constexpr char kEscChar = '\x1b';
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Bytes a UTF-8 sequence with this lead byte takes; 0 for a byte that cannot lead.
std::size_t Utf8Length(unsigned char lead) {
  // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so neither
  // counts as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Splits at semicolons; an empty or unreadable field becomes 0. The result has at least one value
// even for empty input, which lets DecodeCSI read v[0] unchecked: "1;5" gives {1, 5}, ";5" gives
// {0, 5} and "" gives {0}.
std::vector<int> SplitParams(std::string_view params) {
  std::vector<int> values;
  std::size_t start = 0;
  while (start <= params.size()) {
    std::size_t end = params.find(';', start);
    if (end == std::string_view::npos) end = params.size();
    int v = 0;
    const std::string_view part = params.substr(start, end - start);
    if (!part.empty()) std::from_chars(part.data(), part.data() + part.size(), v);
    values.push_back(v);
    start = end + 1;
  }
  return values;
}

struct Modifiers {
  bool shift = false, alt = false, ctrl = false;
};

// The parameter is one more than a bit mask of shift 1, alt 2 and ctrl 4. For example 6 gives bits
// 5, shift and ctrl; 0 (absent) and 1 mean no modifier.
Modifiers ParseModifier(int value) {
  if (value < 2) return {};
  const int bits = value - 1;
  return {(bits & 1) != 0, (bits & 2) != 0, (bits & 4) != 0};
}

// Alt does not affect the type chosen here; callers carry it in Key::alt. Any `final` outside A to
// D and H is taken as End, so callers must pass only the letters they have checked.
KeyType Arrow(char final, Modifiers m) {
  // Each row: plain, shift, ctrl, ctrl+shift.
  struct Row {
    KeyType plain, shift, ctrl, ctrl_shift;
  };
  Row row;
  switch (final) {
    case 'A':
      row = {KeyType::kUp, KeyType::kShiftUp, KeyType::kCtrlUp, KeyType::kCtrlShiftUp};
      break;
    case 'B':
      row = {KeyType::kDown, KeyType::kShiftDown, KeyType::kCtrlDown, KeyType::kCtrlShiftDown};
      break;
    case 'C':
      row = {KeyType::kRight, KeyType::kShiftRight, KeyType::kCtrlRight, KeyType::kCtrlShiftRight};
      break;
    case 'D':
      row = {KeyType::kLeft, KeyType::kShiftLeft, KeyType::kCtrlLeft, KeyType::kCtrlShiftLeft};
      break;
    case 'H':
      row = {KeyType::kHome, KeyType::kShiftHome, KeyType::kCtrlHome, KeyType::kCtrlShiftHome};
      break;
    default:  // 'F'
      row = {KeyType::kEnd, KeyType::kShiftEnd, KeyType::kCtrlEnd, KeyType::kCtrlShiftEnd};
      break;
  }
  if (m.ctrl && m.shift) return row.ctrl_shift;
  if (m.ctrl) return row.ctrl;
  if (m.shift) return row.shift;
  return row.plain;
}

// Sets `out` only when it returns true. Insert, Delete and the function keys ignore the modifiers,
// and the page keys look at ctrl alone; alt is left to the caller.
bool TildeKey(int code, Modifiers m, KeyType& out) {
  switch (code) {
    case 1:
    case 7:
      out = Arrow('H', m);
      return true;
    case 4:
    case 8:
      out = Arrow('F', m);
      return true;
    case 2:
      out = KeyType::kInsert;
      return true;
    case 3:
      out = KeyType::kDelete;
      return true;
    case 5:
      out = m.ctrl ? KeyType::kCtrlPgUp : KeyType::kPgUp;
      return true;
    case 6:
      out = m.ctrl ? KeyType::kCtrlPgDown : KeyType::kPgDown;
      return true;
    default:
      break;
  }
  // Function keys: 11-15 F1-F5, 17-21 F6-F10, 23-26 F11-F14, 28-29 F15-F16, 31-34 F17-F20.
  static constexpr int kCodes[] = {11, 12, 13, 14, 15, 17, 18, 19, 20, 21,
                                   23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
  // The index is the distance from F1, and the subtraction needs the function key types to be
  // numbered downward from kF1 without gaps. Code 17 sits at index 5, giving kF1 - 5, which is F6.
  for (int i = 0; i < 20; ++i) {
    if (kCodes[i] == code) {
      out = static_cast<KeyType>(static_cast<int>(KeyType::kF1) - i);
      return true;
    }
  }
  return false;
}

MouseButton ButtonOf(int code) {
  // Clears the shift, alt, ctrl and motion bits, leaving the button number: 81 (65 + 16) becomes
  // 65, wheel down with ctrl held.
  const int base = code & ~(4 | 8 | 16 | 32);
  switch (base) {
    case 0:
      return MouseButton::kLeft;
    case 1:
      return MouseButton::kMiddle;
    case 2:
      return MouseButton::kRight;
    case 64:
      return MouseButton::kWheelUp;
    case 65:
      return MouseButton::kWheelDown;
    case 66:
      return MouseButton::kWheelLeft;
    case 67:
      return MouseButton::kWheelRight;
    case 128:
      return MouseButton::kBackward;
    case 129:
      return MouseButton::kForward;
    case 130:
      return MouseButton::kButton10;
    case 131:
      return MouseButton::kButton11;
    default:
      return MouseButton::kNone;
  }
}

bool IsWheel(MouseButton b) {
  return b == MouseButton::kWheelUp || b == MouseButton::kWheelDown ||
         b == MouseButton::kWheelLeft || b == MouseButton::kWheelRight;
}

// Expects zero-based coordinates. A wheel step has no release or motion of its own, so it is
// reported as a press whatever the flags say.
MouseMsg MakeMouse(int code, int x, int y, bool release) {
  MouseMsg m;
  m.x = x;
  m.y = y;
  m.shift = (code & 4) != 0;
  m.alt = (code & 8) != 0;
  m.ctrl = (code & 16) != 0;
  m.button = ButtonOf(code);
  if (release && !IsWheel(m.button)) {
    m.action = MouseAction::kRelease;
  } else if ((code & 32) != 0 && !IsWheel(m.button)) {
    m.action = MouseAction::kMotion;
  } else {
    m.action = MouseAction::kPress;
  }
  return m;
}

Key MakeKey(KeyType type, bool alt) {
  Key k;
  k.type = type;
  k.alt = alt;
  return k;
}

}  // namespace

std::vector<Msg> InputDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
  std::vector<Msg> out;
  Decode(false, out);
  return out;
}

std::vector<Msg> InputDecoder::Flush() {
  std::vector<Msg> out;
  Decode(true, out);
  return out;
}

void InputDecoder::Decode(bool force, std::vector<Msg>& out) {
  std::size_t pos = 0;
  const std::size_t n = buf_.size();
  while (pos < n) {
    if (in_paste_) {
      // The search also covers a marker split across reads, because its first part was kept at the
      // front of buf_ and Feed appended the rest.
      const std::size_t end = buf_.find(kPasteEnd, pos);
      if (end != std::string::npos) {
        paste_.append(buf_, pos, end - pos);
        // An empty paste produces no message.
        if (!paste_.empty()) {
          Key k;
          k.type = KeyType::kRunes;
          k.runes = ToRunes(paste_);
          k.paste = true;
          out.emplace_back(std::move(k));
        }
        paste_.clear();
        in_paste_ = false;
        pos = end + kPasteEnd.size();
        continue;
      }
      // Keep a tail that may be the start of the end marker split across reads.
      std::size_t keep = 0;
      // Tries the longest possible partial marker first, at most 5 of its 6 bytes. If the input
      // ends in "abc" and the marker's first 4 bytes, "abc" goes to paste_ and 4 bytes stay in
      // buf_. Without this the marker's start would become pasted text and the paste would never
      // close. This holds under `force` too.
      for (std::size_t k = std::min<std::size_t>(kPasteEnd.size() - 1, n - pos); k > 0; --k) {
        if (std::string_view(buf_).substr(n - k) == kPasteEnd.substr(0, k)) {
          keep = k;
          break;
        }
      }
      paste_.append(buf_, pos, n - pos - keep);
      pos = n - keep;
      break;
    }
    const std::size_t used = DecodeOne(pos, force, out);
    if (used == 0) break;
    pos += used;
  }
  // Only consumed bytes go; what remains is the start of an unfinished item, which the next call
  // decodes again from its first byte.
  buf_.erase(0, pos);
}

std::size_t InputDecoder::DecodeOne(std::size_t pos, bool force, std::vector<Msg>& out) {
  const std::size_t n = buf_.size();
  if (buf_[pos] != kEscChar) return DecodePlain(pos, force, false, out);
  if (pos + 1 >= n) {
    if (!force) return 0;
    out.emplace_back(MakeKey(KeyType::kEsc, false));
    return 1;
  }
  const char b1 = buf_[pos + 1];
  if (b1 == '[') return DecodeCSI(pos, force, false, out);
  if (b1 == 'O') return DecodeSS3(pos, force, false, out);
  // A second ESC before a CSI or SS3 sequence means Alt with that key, so decoding starts at the
  // inner ESC. Before any other byte the pair is Alt+Esc, and that byte is decoded on the next
  // round.
  if (b1 == kEscChar) {
    if (pos + 2 >= n) {
      if (!force) return 0;
      out.emplace_back(MakeKey(KeyType::kEsc, true));
      return 2;
    }
    const char b2 = buf_[pos + 2];
    std::size_t used = 0;
    if (b2 == '[') {
      used = DecodeCSI(pos + 1, force, true, out);
    } else if (b2 == 'O') {
      used = DecodeSS3(pos + 1, force, true, out);
    } else {
      out.emplace_back(MakeKey(KeyType::kEsc, true));
      return 2;
    }
    // A 0 has to pass through unchanged: adding 1 for the outer ESC would consume it and lose the
    // Alt once the rest arrives.
    return used == 0 ? 0 : used + 1;
  }
  const std::size_t used = DecodePlain(pos + 1, force, true, out);
  return used == 0 ? 0 : used + 1;
}

std::size_t InputDecoder::DecodePlain(std::size_t pos, bool force, bool alt,
                                      std::vector<Msg>& out) {
  const auto b = static_cast<unsigned char>(buf_[pos]);
  // The byte value is used directly as the key type, so KeyType must keep the values 0 to 31 and
  // 127 for these control keys.
  if (b < 0x20 || b == 0x7f) {
    out.emplace_back(MakeKey(static_cast<KeyType>(b), alt));
    return 1;
  }
  if (b == ' ') {
    Key k = MakeKey(KeyType::kSpace, alt);
    k.runes = U" ";
    out.emplace_back(std::move(k));
    return 1;
  }
  Key k = MakeKey(KeyType::kRunes, alt);
  if (b < 0x80) {
    k.runes.push_back(b);
    out.emplace_back(std::move(k));
    return 1;
  }
  const std::size_t want = Utf8Length(b);
  // A byte that is not a continuation shows that the character can never be completed, so it is
  // decoded at once rather than held back. Under `force` a valid prefix is decoded as it stands.
  if (want > 0 && pos + want > buf_.size()) {
    // Possibly a character split across reads: wait unless the bytes so far cannot be one.
    bool prefix_ok = true;
    for (std::size_t i = pos + 1; i < buf_.size(); ++i) {
      if ((static_cast<unsigned char>(buf_[i]) & 0xC0) != 0x80) prefix_ok = false;
    }
    if (prefix_ok && !force) return 0;
  }
  const DecodedRune r = DecodeRune(std::string_view(buf_).substr(pos));
  k.runes.push_back(r.rune);
  out.emplace_back(std::move(k));
  // At least one byte must be consumed here, since Decode reads 0 as "wait for more" and would
  // stop on this byte.
  return r.size == 0 ? 1 : r.size;
}

// `pos` is at the ESC, with the O already checked by DecodeOne. A complete sequence is 3 bytes,
// and an unknown final byte is consumed without a message.
std::size_t InputDecoder::DecodeSS3(std::size_t pos, bool force, bool alt, std::vector<Msg>& out) {
  if (pos + 2 >= buf_.size()) {
    if (!force) return 0;
    Key k = MakeKey(KeyType::kRunes, true);  // Alt+O typed on its own
    k.runes = U"O";
    out.emplace_back(std::move(k));
    return 2;
  }
  const char final = buf_[pos + 2];
  switch (final) {
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H':
    case 'F':
      out.emplace_back(MakeKey(Arrow(final, {}), alt));
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      // Counts down from kF1 as in TildeKey: 'R' - 'P' is 2, so R gives F3.
      out.emplace_back(
          MakeKey(static_cast<KeyType>(static_cast<int>(KeyType::kF1) - (final - 'P')), alt));
      break;
    case 'M':
      out.emplace_back(MakeKey(KeyType::kEnter, alt));
      break;
    default:
      break;  // unknown: dropped
  }
  return 3;
}

std::size_t InputDecoder::DecodeCSI(std::size_t pos, bool force, bool alt, std::vector<Msg>& out) {
  const std::size_t n = buf_.size();
  std::size_t i = pos + 2;
  // X10 mouse: ESC [ M and three raw bytes.
  if (i < n && buf_[i] == 'M') {
    if (i + 3 >= n) {
      if (!force) return 0;
      return n - pos;  // a cut-off report: dropped
    }
    // The button byte is offset by 32 and the coordinates by 33, which makes them zero-based: a
    // byte of 33 is column 0.
    const int code = static_cast<unsigned char>(buf_[i + 1]) - 32;
    const int x = static_cast<unsigned char>(buf_[i + 2]) - 33;
    const int y = static_cast<unsigned char>(buf_[i + 3]) - 33;
    // Low bits of 3 mean a release without naming the button. Wheel right (67) has them too, but
    // MakeMouse still reports it as a press.
    out.emplace_back(MakeMouse(code, x, y, (code & 3) == 3));
    return i + 4 - pos;
  }
  while (i < n && buf_[i] >= 0x30 && buf_[i] <= 0x3f) ++i;
  while (i < n && buf_[i] >= 0x20 && buf_[i] <= 0x2f) ++i;
  if (i >= n) {
    if (!force) return 0;
    // Uses up only ESC and the bracket; parameter bytes already received follow as ordinary
    // characters.
    Key k = MakeKey(KeyType::kRunes, true);  // Alt+[ typed on its own
    k.runes = U"[";
    out.emplace_back(std::move(k));
    return 2;
  }
  const char final = buf_[i];
  // Stops short of the offending byte, so that an ESC there can still start the next sequence.
  if (final < 0x40 || final > 0x7e) return i - pos;  // malformed: dropped
  const std::size_t used = i + 1 - pos;
  const std::string_view params = std::string_view(buf_).substr(pos + 2, i - pos - 2);

  // SGR reports carry button, column and row, counted from 1, and a lowercase m marks a release:
  // "<0;10;5M" is a left press at x 9, y 4. A wrong number of fields is dropped.
  if (!params.empty() && params[0] == '<' && (final == 'M' || final == 'm')) {
    const std::vector<int> v = SplitParams(params.substr(1));
    if (v.size() == 3) out.emplace_back(MakeMouse(v[0], v[1] - 1, v[2] - 1, final == 'm'));
    return used;
  }
  const std::vector<int> v = SplitParams(params);
  switch (final) {
    case '~': {
      // No message yet: Decode sees in_paste_ on its next round and treats the following bytes as
      // pasted text.
      if (v[0] == 200) {
        in_paste_ = true;
        paste_.clear();
        return used;
      }
      // An end marker met outside a paste is swallowed.
      if (v[0] == 201) return used;
      const Modifiers m = ParseModifier(v.size() > 1 ? v[1] : 0);
      KeyType type;
      if (TildeKey(v[0], m, type)) out.emplace_back(MakeKey(type, alt || m.alt));
      return used;
    }
    case 'A':
    case 'B':
    case 'C':
    case 'D':
    case 'H':
    case 'F': {
      // The modifier is the second parameter: "1;5A" gives ctrl+up, while a bare "A" has none.
      const Modifiers m = ParseModifier(v.size() > 1 ? v[1] : 0);
      out.emplace_back(MakeKey(Arrow(final, m), alt || m.alt));
      return used;
    }
    case 'P':
    case 'Q':
    case 'R':
    case 'S': {
      const Modifiers m = ParseModifier(v.size() > 1 ? v[1] : 0);
      out.emplace_back(MakeKey(static_cast<KeyType>(static_cast<int>(KeyType::kF1) - (final - 'P')),
                               alt || m.alt));
      return used;
    }
    case 'Z':
      out.emplace_back(MakeKey(KeyType::kShiftTab, alt));
      return used;
    case 'I':
      // Only the form without parameters is a focus report; with parameters the sequence is
      // dropped.
      if (params.empty()) out.emplace_back(FocusMsg{});
      return used;
    case 'O':
      if (params.empty()) out.emplace_back(BlurMsg{});
      return used;
    default:
      return used;  // unknown: dropped
  }
}

}  // namespace quarn::tui::term
