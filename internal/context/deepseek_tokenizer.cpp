#include "internal/context/deepseek_tokenizer.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "internal/context/vocabulary.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::context {
namespace {

// ---------------------------------------------------------------------------------------
// Character classes of the pre-tokeniser.

enum : uint16_t {
  kNumber = 1 << 0,       // \p{N}
  kLetter = 1 << 1,       // \p{L}
  kMark = 1 << 2,         // \p{M}
  kPunct = 1 << 3,        // \p{P}
  kSymbol = 1 << 4,       // \p{S}
  kCJK = 1 << 5,          // U+4E00..U+9FA5 and U+3040..U+30FF
  kSpace = 1 << 6,        // ASCII \s: tab, line feed, form feed, carriage return, space
  kLineBreak = 1 << 7,    // \r and \n
  kAsciiPunct = 1 << 8,   // printable ASCII that is neither letter, digit nor space
  kAsciiLetter = 1 << 9,  // A-Z, a-z
};

uint16_t ComputeClass(char32_t r) {
  uint16_t cls = 0;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      cls |= kLetter;
      break;
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      cls |= kMark;
      break;
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      cls |= kNumber;
      break;
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      cls |= kPunct;
      break;
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      cls |= kSymbol;
      break;
    default:
      break;
  }
  if ((r >= 0x4E00 && r <= 0x9FA5) || (r >= 0x3040 && r <= 0x30FF)) cls |= kCJK;
  if (r == '\t' || r == '\n' || r == '\f' || r == '\r' || r == ' ') cls |= kSpace;
  if (r == '\r' || r == '\n') cls |= kLineBreak;
  if (r < 0x80) {
    if ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z')) cls |= kAsciiLetter;
    if ((r >= '!' && r <= '/') || (r >= ':' && r <= '@') || (r >= '[' && r <= '`') ||
        (r >= '{' && r <= '~')) {
      cls |= kAsciiPunct;
    }
  }
  return cls;
}

// Classes of the Basic Multilingual Plane, built once; other planes ask utf8proc directly.
const uint16_t* BmpClasses() {
  static const std::unique_ptr<uint16_t[]> table = [] {
    auto t = std::make_unique<uint16_t[]>(0x10000);
    for (char32_t r = 0; r < 0x10000; ++r) t[r] = ComputeClass(r);
    return t;
  }();
  return table.get();
}

struct Rune {
  uint16_t cls;
  uint32_t size;
  char32_t value;
};

class RuneReader {
 public:
  explicit RuneReader(std::string_view text) : text_(text), bmp_(BmpClasses()) {}

  // The rune at byte `pos` (< size). An invalid byte reads as U+FFFD, one byte wide.
  Rune At(size_t pos) const {
    auto b = static_cast<unsigned char>(text_[pos]);
    if (b < 0x80) return {bmp_[b], 1, b};
    DecodedRune d = DecodeRune(text_.substr(pos));
    uint16_t cls = d.rune < 0x10000 ? bmp_[d.rune] : ComputeClass(d.rune);
    return {cls, static_cast<uint32_t>(d.size), d.rune};
  }

  bool Has(size_t pos, uint16_t mask) const { return pos < text_.size() && (At(pos).cls & mask); }

  // The end of the run of runes in `mask` starting at `pos`.
  size_t RunEnd(size_t pos, uint16_t mask) const {
    while (pos < text_.size()) {
      Rune r = At(pos);
      if (!(r.cls & mask)) break;
      pos += r.size;
    }
    return pos;
  }

  size_t size() const { return text_.size(); }

 private:
  std::string_view text_;
  const uint16_t* bmp_;
};

constexpr size_t kNoMatch = std::string_view::npos;

// The end of the match of the pre-tokenisation pattern that starts at `pos`, or kNoMatch.
// The alternatives are tried in order (leftmost-first); the reasoning about each mirrors what
// a backtracking matcher would accept:
//   1 \p{N}{1,3}
//   2 [一-龥\x{3040}-\x{30ff}]+
//   3 an ASCII punctuation character followed by ASCII letters
//   4 [^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+
//   5  ?[\p{P}\p{S}]+[\r\n]*
//   6 \s*[\r\n]+   (ends after the last line break of the white-space run)
//   7 \s+
size_t MatchAt(const RuneReader& in, size_t pos) {
  const Rune r0 = in.At(pos);
  const size_t p1 = pos + r0.size;
  if (r0.cls & kNumber) {
    size_t end = p1;
    for (int taken = 1; taken < 3 && end < in.size(); ++taken) {
      Rune r = in.At(end);
      if (!(r.cls & kNumber)) break;
      end += r.size;
    }
    return end;
  }
  if (r0.cls & kCJK) return in.RunEnd(p1, kCJK);
  if ((r0.cls & kAsciiPunct) && in.Has(p1, kAsciiLetter)) return in.RunEnd(p1, kAsciiLetter);
  const bool optional_lead = !(r0.cls & (kLetter | kPunct | kSymbol | kLineBreak));
  if (optional_lead && in.Has(p1, kLetter | kMark)) return in.RunEnd(p1, kLetter | kMark);
  if (r0.cls & (kLetter | kMark)) return in.RunEnd(p1, kLetter | kMark);
  if (r0.value == ' ' && in.Has(p1, kPunct | kSymbol)) {
    return in.RunEnd(in.RunEnd(p1, kPunct | kSymbol), kLineBreak);
  }
  if (r0.cls & (kPunct | kSymbol)) return in.RunEnd(in.RunEnd(p1, kPunct | kSymbol), kLineBreak);
  if (r0.cls & kSpace) {
    size_t end = pos;
    size_t after_break = kNoMatch;
    while (end < in.size()) {
      Rune r = in.At(end);
      if (!(r.cls & kSpace)) break;
      end += r.size;
      if (r.cls & kLineBreak) after_break = end;
    }
    return after_break != kNoMatch ? after_break : end;
  }
  return kNoMatch;
}

template <class Fn>
void ForEachPiece(std::string_view segment, Fn&& fn) {
  RuneReader in(segment);
  bool matched = false;
  size_t pos = 0;
  while (pos < segment.size()) {
    size_t end = MatchAt(in, pos);
    if (end == kNoMatch) {
      pos += in.At(pos).size;
      continue;
    }
    matched = true;
    fn(segment.substr(pos, end - pos));
    pos = end;
  }
  if (!matched && !segment.empty()) fn(segment);
}

// ---------------------------------------------------------------------------------------
// Byte-level characters.

constexpr char32_t ByteToRune(uint8_t byte) {
  if ((byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174) return byte;
  // The other 68 bytes take the characters from 256 on, in increasing byte order.
  char32_t next = 256;
  for (int b = 0; b < byte; ++b) {
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) ++next;
  }
  return next;
}

// ---------------------------------------------------------------------------------------
// The loaded vocabulary.

uint64_t HashBytes(std::string_view s) {
  // FNV-1a; the keys are short.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

// Distinct texts as dense integer ids.
class Interner {
 public:
  explicit Interner(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    slots_.assign(cap, kEmpty);
    mask_ = cap - 1;
  }

  uint32_t Intern(std::string_view text) {
    size_t slot = HashBytes(text) & mask_;
    while (slots_[slot] != kEmpty) {
      if (Text(slots_[slot]) == text) return slots_[slot];
      slot = (slot + 1) & mask_;
    }
    if (offsets_.size() * 2 >= slots_.size()) {
      Grow();
      return Intern(text);
    }
    auto id = static_cast<uint32_t>(offsets_.size());
    offsets_.push_back(static_cast<uint32_t>(arena_.size()));
    lengths_.push_back(static_cast<uint32_t>(text.size()));
    arena_.append(text);
    slots_[slot] = id;
    return id;
  }

  std::string_view Text(uint32_t id) const {
    return std::string_view(arena_).substr(offsets_[id], lengths_[id]);
  }
  uint32_t Length(uint32_t id) const { return lengths_[id]; }
  size_t size() const { return offsets_.size(); }

 private:
  static constexpr uint32_t kEmpty = UINT32_MAX;

  void Grow() {
    std::vector<uint32_t> old(slots_.size() * 2, kEmpty);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (uint32_t id = 0; id < offsets_.size(); ++id) {
      size_t slot = HashBytes(Text(id)) & mask_;
      while (slots_[slot] != kEmpty) slot = (slot + 1) & mask_;
      slots_[slot] = id;
    }
  }

  std::string arena_;
  std::vector<uint32_t> offsets_;
  std::vector<uint32_t> lengths_;
  std::vector<uint32_t> slots_;
  size_t mask_ = 0;
};

struct Merge {
  uint32_t rank;
  uint32_t merged;  // symbol id of the joined text
};

// Merges keyed by the pair of symbol ids, open addressing.
class MergeTable {
 public:
  explicit MergeTable(size_t expected) {
    size_t cap = 16;
    while (cap < expected * 2) cap <<= 1;
    keys_.assign(cap, kEmpty);
    values_.resize(cap);
    mask_ = cap - 1;
  }

  // A repeated pair keeps the last rank given.
  void Put(uint32_t left, uint32_t right, Merge merge) {
    uint64_t key = Key(left, right);
    size_t slot = Slot(key);
    while (keys_[slot] != kEmpty && keys_[slot] != key) slot = (slot + 1) & mask_;
    keys_[slot] = key;
    values_[slot] = merge;
  }

  const Merge* Find(uint32_t left, uint32_t right) const {
    uint64_t key = Key(left, right);
    size_t slot = Slot(key);
    while (keys_[slot] != kEmpty) {
      if (keys_[slot] == key) return &values_[slot];
      slot = (slot + 1) & mask_;
    }
    return nullptr;
  }

 private:
  static constexpr uint64_t kEmpty = UINT64_MAX;
  static uint64_t Key(uint32_t left, uint32_t right) { return (uint64_t(left) << 32) | right; }
  size_t Slot(uint64_t key) const {
    uint64_t h = key * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h ^ (h >> 31)) & mask_;
  }

  std::vector<uint64_t> keys_;
  std::vector<Merge> values_;
  size_t mask_ = 0;
};

// Added tokens as a byte trie, so that a position is tested in one walk.
class AddedTokenTrie {
 public:
  AddedTokenTrie() : nodes_(1) {}

  void Add(std::string_view token) {
    uint32_t node = 0;
    for (unsigned char c : token) {
      uint32_t child = Child(node, c);
      if (child == 0) {
        child = static_cast<uint32_t>(nodes_.size());
        nodes_[node].edges.push_back({c, child});
        nodes_.emplace_back();
      }
      node = child;
    }
    nodes_[node].terminal = true;
    first_bytes_[static_cast<unsigned char>(token[0])] = true;
    ++count_;
  }

  // The length of the longest added token at the start of `text`, or 0.
  size_t LongestPrefix(std::string_view text) const {
    uint32_t node = 0;
    size_t longest = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      node = Child(node, static_cast<unsigned char>(text[i]));
      if (node == 0) break;
      if (nodes_[node].terminal) longest = i + 1;
    }
    return longest;
  }

  // The first position at or after `from` where an added token starts, or text.size().
  size_t FindNext(std::string_view text, size_t from) const {
    for (size_t pos = from; pos < text.size(); ++pos) {
      if (!first_bytes_[static_cast<unsigned char>(text[pos])]) continue;
      if (LongestPrefix(text.substr(pos)) > 0) return pos;
    }
    return text.size();
  }

  bool empty() const { return count_ == 0; }

 private:
  struct Edge {
    unsigned char byte;
    uint32_t child;
  };
  struct Node {
    std::vector<Edge> edges;
    bool terminal = false;
  };

  uint32_t Child(uint32_t node, unsigned char c) const {
    for (const Edge& e : nodes_[node].edges) {
      if (e.byte == c) return e.child;
    }
    return 0;
  }

  std::vector<Node> nodes_;
  bool first_bytes_[256] = {};
  size_t count_ = 0;
};

// ---------------------------------------------------------------------------------------
// A reader of the vocabulary file: only added_tokens[].content and model.vocab/merges are
// taken, everything else is skipped. Hand-written because the general document parser
// would build a tree of several hundred thousand nodes for a few tables.

class VocabularyReader {
 public:
  explicit VocabularyReader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  struct Content {
    std::vector<std::string> added;
    std::vector<std::string> vocab;
    std::vector<std::string> merges;
  };

  bool Read(Content& out) {
    if (!Object([&](const std::string& key) {
          if (key == "added_tokens") return AddedTokens(out.added);
          if (key == "model") return Model(out);
          return SkipValue();
        })) {
      return false;
    }
    SkipWhite();
    return p_ == end_;
  }

 private:
  bool AddedTokens(std::vector<std::string>& out) {
    if (Null()) return true;
    return Array([&] {
      std::string content;
      bool ok = Object([&](const std::string& key) {
        if (key == "content") return String(content);
        if (key == "id") return Integer();
        return SkipValue();
      });
      if (ok) out.push_back(std::move(content));
      return ok;
    });
  }

  bool Model(Content& out) {
    if (Null()) return true;
    return Object([&](const std::string& key) {
      if (key == "vocab") {
        if (Null()) return true;
        return Object([&](const std::string& token) {
          out.vocab.push_back(token);
          return Integer();
        });
      }
      if (key == "merges") {
        if (Null()) return true;
        return Array([&] {
          std::string merge;
          if (!String(merge)) return false;
          out.merges.push_back(std::move(merge));
          return true;
        });
      }
      return SkipValue();
    });
  }

  void SkipWhite() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool Consume(char c) {
    SkipWhite();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool Null() {
    SkipWhite();
    if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) {
      p_ += 4;
      return true;
    }
    return false;
  }

  template <class Member>
  bool Object(Member&& member) {
    if (!Consume('{')) return false;
    if (Consume('}')) return true;
    std::string key;
    do {
      SkipWhite();
      if (!String(key) || !Consume(':') || !member(key)) return false;
    } while (Consume(','));
    return Consume('}');
  }

  template <class Element>
  bool Array(Element&& element) {
    if (!Consume('[')) return false;
    if (Consume(']')) return true;
    do {
      if (!element()) return false;
    } while (Consume(','));
    return Consume(']');
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Hex4(uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      int v = HexValue(p_[i]);
      if (v < 0) return false;
      out = out * 16 + uint32_t(v);
    }
    p_ += 4;
    return true;
  }

  bool String(std::string& out) {
    SkipWhite();
    out.clear();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    while (p_ < end_) {
      const char* run = p_;
      while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) {
        ++p_;
      }
      out.append(run, p_);
      if (p_ >= end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\') return false;  // a raw control character
      if (p_ >= end_) return false;
      char e = *p_++;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            uint32_t low = 0;
            if (Hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              p_ = save;
            }
          }
          AppendRune(out, cp);  // a lone surrogate becomes U+FFFD
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool Integer() {
    SkipWhite();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ > digits && p_ - start < 20;
  }

  bool SkipValue() {
    SkipWhite();
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return Object([&](const std::string&) { return SkipValue(); });
      case '[':
        return Array([&] { return SkipValue(); });
      case '"': {
        std::string ignored;
        return String(ignored);
      }
      default: {
        const char* start = p_;
        while (p_ < end_ && (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '-' ||
                             *p_ == '+' || *p_ == '.')) {
          ++p_;
        }
        return p_ > start;
      }
    }
  }

  const char* p_;
  const char* end_;
};

class Tokenizer {
 public:
  // Builds the tables from the vocabulary document; null when it cannot be read or holds no
  // vocabulary.
  static std::unique_ptr<Tokenizer> Load(std::string_view document) {
    VocabularyReader::Content content;
    if (!VocabularyReader(document).Read(content) || content.vocab.empty()) return nullptr;
    auto tok = std::unique_ptr<Tokenizer>(new Tokenizer(content.vocab.size()));
    for (const std::string& token : content.vocab) tok->symbols_.Intern(token);
    tok->vocab_size_ = static_cast<uint32_t>(tok->symbols_.size());
    std::string joined;
    for (size_t rank = 0; rank < content.merges.size(); ++rank) {
      std::string_view merge = content.merges[rank];
      size_t space = merge.find(' ');
      // Symbols never hold a space (the space byte has a character of its own), so a merge
      // text without exactly one space can never match a pair.
      if (space == std::string_view::npos || merge.find(' ', space + 1) != std::string_view::npos) {
        continue;
      }
      std::string_view left = merge.substr(0, space);
      std::string_view right = merge.substr(space + 1);
      uint32_t left_id = tok->symbols_.Intern(left);
      uint32_t right_id = tok->symbols_.Intern(right);
      joined.assign(left).append(right);
      uint32_t merged_id = tok->symbols_.Intern(joined);
      tok->merges_.Put(left_id, right_id, {static_cast<uint32_t>(rank), merged_id});
    }
    std::string byte_text;
    for (int b = 0; b < 256; ++b) {
      byte_text.clear();
      AppendRune(byte_text, ByteToRune(static_cast<uint8_t>(b)));
      tok->byte_symbols_[b] = tok->symbols_.Intern(byte_text);
    }
    for (const std::string& added : content.added) {
      if (!added.empty()) tok->added_.Add(added);
    }
    return tok;
  }

  int64_t Count(std::string_view text) const {
    int64_t total = 0;
    size_t pos = 0;
    while (pos < text.size()) {
      std::string_view rest = text.substr(pos);
      if (!added_.empty()) {
        if (size_t len = added_.LongestPrefix(rest); len > 0) {
          ++total;
          pos += len;
          continue;
        }
      }
      size_t next = added_.empty() ? rest.size() : added_.FindNext(rest, 1);
      ForEachPiece(rest.substr(0, next), [&](std::string_view piece) { total += PieceCount(piece); });
      pos += next;
    }
    return total;
  }

 private:
  explicit Tokenizer(size_t expected_symbols)
      : symbols_(expected_symbols + expected_symbols / 4), merges_(expected_symbols) {}

  int64_t SymbolCount(uint32_t id) const {
    return id < vocab_size_ ? 1 : static_cast<int64_t>(symbols_.Length(id));
  }

  struct Pair {
    uint32_t rank;
    uint32_t left;
    uint32_t right;
  };
  static bool HeapAfter(const Pair& a, const Pair& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.left > b.left;
  }

  struct Scratch {
    std::vector<uint32_t> sym;
    std::vector<uint32_t> prev;
    std::vector<uint32_t> next;
    std::vector<Pair> heap;
  };

  static constexpr uint32_t kNone = UINT32_MAX;

  void PushPair(Scratch& s, uint32_t left, uint32_t right) const {
    if (left == kNone || right == kNone) return;
    if (const Merge* m = merges_.Find(s.sym[left], s.sym[right])) {
      s.heap.push_back({m->rank, left, right});
      std::push_heap(s.heap.begin(), s.heap.end(), HeapAfter);
    }
  }

  // Pieces repeat a lot (words, indentation, operators), so each thread remembers the counts
  // of recent short pieces.
  int64_t PieceCount(std::string_view piece) const {
    const size_t n = piece.size();
    if (n == 0) return 0;
    if (n == 1) return SymbolCount(byte_symbols_[static_cast<unsigned char>(piece[0])]);
    if (n > kCachedPieceBytes) return HeapMergeCount(piece);
    struct Entry {
      uint64_t hash = 0;
      int64_t count = -1;
      std::string text;
    };
    thread_local std::vector<Entry> cache(kCacheSlots);
    uint64_t hash = HashBytes(piece);
    Entry& e = cache[hash & (kCacheSlots - 1)];
    if (e.count >= 0 && e.hash == hash && e.text == piece) return e.count;
    e.hash = hash;
    e.text.assign(piece);
    e.count = n <= kShortPieceBytes ? ShortMergeCount(piece) : HeapMergeCount(piece);
    return e.count;
  }

  static constexpr size_t kCachedPieceBytes = 64;
  static constexpr size_t kCacheSlots = 32768;
  static constexpr size_t kShortPieceBytes = 24;

  // The same merging as HeapMergeCount, by rescanning the few pairs of a short piece: the
  // lowest rank wins and, among equal ranks, the leftmost pair, exactly as the heap orders
  // them.
  int64_t ShortMergeCount(std::string_view piece) const {
    uint32_t sym[kShortPieceBytes];
    uint32_t rank[kShortPieceBytes];
    uint32_t merged[kShortPieceBytes];
    size_t n = piece.size();
    for (size_t i = 0; i < n; ++i) sym[i] = byte_symbols_[static_cast<unsigned char>(piece[i])];
    auto rate = [&](size_t i) {
      const Merge* m = merges_.Find(sym[i], sym[i + 1]);
      rank[i] = m ? m->rank : kNone;
      merged[i] = m ? m->merged : 0;
    };
    for (size_t i = 0; i + 1 < n; ++i) rate(i);
    while (n > 1) {
      size_t best = 0;
      for (size_t i = 1; i + 1 < n; ++i) {
        if (rank[i] < rank[best]) best = i;
      }
      if (rank[best] == kNone) break;
      sym[best] = merged[best];
      for (size_t i = best + 1; i + 1 < n; ++i) sym[i] = sym[i + 1];
      for (size_t i = best + 1; i + 2 < n; ++i) {
        rank[i] = rank[i + 1];
        merged[i] = merged[i + 1];
      }
      --n;
      if (best > 0) rate(best - 1);
      if (best + 1 < n) rate(best);
    }
    int64_t count = 0;
    for (size_t i = 0; i < n; ++i) count += SymbolCount(sym[i]);
    return count;
  }

  // Byte-pair merging with a heap of candidate pairs, lowest rank first (ties: leftmost).
  int64_t HeapMergeCount(std::string_view piece) const {
    const size_t n = piece.size();
    thread_local Scratch s;
    s.sym.resize(n);
    s.prev.resize(n);
    s.next.resize(n);
    s.heap.clear();
    for (size_t i = 0; i < n; ++i) {
      s.sym[i] = byte_symbols_[static_cast<unsigned char>(piece[i])];
      s.prev[i] = i == 0 ? kNone : uint32_t(i - 1);
      s.next[i] = i + 1 == n ? kNone : uint32_t(i + 1);
    }
    constexpr uint32_t kDead = UINT32_MAX;
    for (size_t i = 0; i + 1 < n; ++i) PushPair(s, uint32_t(i), uint32_t(i + 1));
    size_t alive = n;
    while (!s.heap.empty() && alive > 1) {
      std::pop_heap(s.heap.begin(), s.heap.end(), HeapAfter);
      Pair top = s.heap.back();
      s.heap.pop_back();
      if (s.sym[top.left] == kDead || s.sym[top.right] == kDead) continue;
      if (s.next[top.left] != top.right) continue;
      const Merge* m = merges_.Find(s.sym[top.left], s.sym[top.right]);
      if (m == nullptr || m->rank != top.rank) continue;
      s.sym[top.left] = m->merged;
      s.sym[top.right] = kDead;
      uint32_t after = s.next[top.right];
      s.next[top.left] = after;
      if (after != kNone) s.prev[after] = top.left;
      --alive;
      PushPair(s, s.prev[top.left], top.left);
      PushPair(s, top.left, after);
    }
    int64_t count = 0;
    for (uint32_t i = 0; i != kNone; i = s.next[i]) count += SymbolCount(s.sym[i]);
    return count;
  }

  Interner symbols_;
  uint32_t vocab_size_ = 0;  // ids below this are vocabulary entries
  MergeTable merges_;
  uint32_t byte_symbols_[256] = {};
  AddedTokenTrie added_;
};

const Tokenizer* SharedTokenizer() {
  static const std::unique_ptr<Tokenizer> tokenizer = Tokenizer::Load(TokenizerVocabulary());
  return tokenizer.get();
}

}  // namespace

int64_t deepSeekTokenCount(std::string_view text) {
  if (text.empty()) return 0;
  const Tokenizer* tok = SharedTokenizer();
  return tok ? tok->Count(text) : 0;
}

bool DeepSeekTokenizerAvailable() { return SharedTokenizer() != nullptr; }

std::vector<std::string_view> deepSeekPretokenize(std::string_view segment) {
  std::vector<std::string_view> pieces;
  ForEachPiece(segment, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

char32_t deepSeekByteToRune(uint8_t byte) { return ByteToRune(byte); }

}  // namespace quarn::context
