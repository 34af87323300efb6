#include "internal/context/deepseek_tokenizer.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/context/vocabulary.hpp"
#include "internal/context/vocabulary_format.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::context {
namespace {

using namespace vocab_format;

struct Rune {
  uint16_t cls;
  uint32_t size;
  char32_t value;
};

class RuneReader {
 public:
  RuneReader(std::string_view text, const uint16_t* bmp) : text_(text), bmp_(bmp) {}

  // The rune at byte `pos` (< size). An invalid byte reads as U+FFFD, one byte wide.
  // Most text is ASCII: that path stays inline, the decoder does not.
  [[gnu::always_inline]] Rune At(size_t pos) const {
    auto b = static_cast<unsigned char>(text_[pos]);
    if (b < 0x80) [[likely]]
      return {bmp_[b], 1, b};
    return Wide(pos);
  }

  bool Has(size_t pos, uint16_t mask) const { return pos < text_.size() && (At(pos).cls & mask); }

  // The end of the run of runes in `mask` starting at `pos`.
  size_t RunEnd(size_t pos, uint16_t mask) const {
    const size_t n = text_.size();
    while (pos < n) {
      auto b = static_cast<unsigned char>(text_[pos]);
      if (b < 0x80) [[likely]] {
        if (!(bmp_[b] & mask)) break;
        ++pos;
        continue;
      }
      Rune r = Wide(pos);
      if (!(r.cls & mask)) break;
      pos += r.size;
    }
    return pos;
  }

  size_t size() const { return text_.size(); }

 private:
  [[gnu::noinline]] Rune Wide(size_t pos) const {
    DecodedRune d = DecodeRune(text_.substr(pos));
    uint16_t cls = d.rune < 0x10000 ? bmp_[d.rune] : ComputeClass(d.rune);
    return {cls, static_cast<uint32_t>(d.size), d.rune};
  }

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
void ForEachPiece(std::string_view segment, const uint16_t* bmp, Fn&& fn) {
  RuneReader in(segment, bmp);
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
// The compiled table, read in place.

// Classes for a tokenizer-less pre-tokenisation (the table is missing or refused).
const uint16_t* ComputedBmpClasses() {
  static const std::unique_ptr<uint16_t[]> table = [] {
    auto t = std::make_unique<uint16_t[]>(0x10000);
    for (char32_t r = 0; r < 0x10000; ++r) t[r] = ComputeClass(r);
    return t;
  }();
  return table.get();
}

class Tokenizer {
 public:
  // A view of `table` once its header checks out against the vocabulary it must come from;
  // null otherwise. Reads the header and nothing else.
  static std::unique_ptr<Tokenizer> Open(std::string_view table, std::string_view source_sha256) {
    if (CheckHeader(table, source_sha256) != nullptr) return nullptr;
    return std::unique_ptr<Tokenizer>(new Tokenizer(table));
  }

  int64_t Count(std::string_view text) const {
    int64_t total = 0;
    Segments(
        text, [&](uint32_t) { ++total; },
        [&](std::string_view piece) { total += PieceCount(piece); });
    return total;
  }

  void Ids(std::string_view text, std::vector<uint32_t>& out) const {
    auto emit = [&](uint32_t symbol) { out.push_back(symbol); };
    Segments(text, emit, [&](std::string_view piece) {
      if (piece.size() == 1) {
        emit(byte_symbols_[static_cast<unsigned char>(piece[0])]);
      } else if (piece.size() <= kShortPieceBytes) {
        ShortMerge(piece, emit);
      } else {
        HeapMerge(piece, emit);
      }
    });
  }

  std::optional<uint32_t> Find(std::string_view symbol) const {
    const uint32_t* end = sorted_ + vocab_size_;
    const uint32_t* it = std::lower_bound(
        sorted_, end, symbol, [&](uint32_t id, std::string_view s) { return Text(id) < s; });
    if (it == end || Text(*it) != symbol) return std::nullopt;
    return *it;
  }

  const uint16_t* bmp() const { return bmp_; }

 private:
  template <class T>
  static const T* At(std::string_view table, const Section& s) {
    return reinterpret_cast<const T*>(table.data() + s.offset);
  }

  explicit Tokenizer(std::string_view table) {
    Header h;
    std::memcpy(&h, table.data(), sizeof h);
    vocab_size_ = h.vocab_size;
    merge_mask_ = h.merge_slots - 1;
    merge_base_ = h.merge_base;
    offsets_ = At<uint32_t>(table, h.string_offsets);
    strings_ = table.data() + h.strings.offset;
    sorted_ = At<uint32_t>(table, h.sorted_ids);
    merges_ = At<uint64_t>(table, h.merges);
    byte_symbols_ = At<uint32_t>(table, h.byte_symbols);
    bmp_ = At<uint16_t>(table, h.bmp_classes);
    nodes_ = At<TrieNode>(table, h.trie_nodes);
    edges_ = At<TrieEdge>(table, h.trie_edges);
    added_first_ = At<uint8_t>(table, h.added_first);
    has_added_ = h.added_count > 0;
  }

  std::string_view Text(uint32_t id) const {
    return {strings_ + offsets_[id], offsets_[id + 1] - offsets_[id]};
  }

  // The rank of the merge of the pair, kNone when there is none; the merge makes symbol
  // rank + merge_base_.
  uint32_t FindMerge(uint32_t left, uint32_t right) const {
    const uint64_t pair = MergePair(left, right);
    size_t slot = MergeSlotOf(pair, merge_mask_ + 1);
    for (;;) {
      const uint64_t m = merges_[slot];
      if (MergePairOf(m) == pair) return MergeRankOf(m);
      if (m == kFreeMerge) return kNone;
      slot = (slot + 1) & merge_mask_;
    }
  }

  uint32_t Child(uint32_t node, unsigned char c) const {
    const TrieNode& n = nodes_[node];
    for (uint32_t e = n.first_edge; e < n.first_edge + n.edge_count; ++e) {
      if (edges_[e].byte == c) return edges_[e].child;
    }
    return 0;
  }

  // The length of the longest added token at the start of `text` (0 for none) and its id.
  size_t LongestAdded(std::string_view text, uint32_t& id) const {
    uint32_t node = 0;
    size_t longest = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      node = Child(node, static_cast<unsigned char>(text[i]));
      if (node == 0) break;
      if (nodes_[node].token_id != kNone) {
        longest = i + 1;
        id = nodes_[node].token_id;
      }
    }
    return longest;
  }

  // The first position at or after `from` where an added token starts, or text.size().
  size_t NextAdded(std::string_view text, size_t from) const {
    uint32_t id = 0;
    for (size_t pos = from; pos < text.size(); ++pos) {
      if (!added_first_[static_cast<unsigned char>(text[pos])]) continue;
      if (LongestAdded(text.substr(pos), id) > 0) return pos;
    }
    return text.size();
  }

  // Added tokens go to `added` with their id; the text between them to `piece`, cut by the
  // pre-tokeniser.
  template <class Added, class Piece>
  void Segments(std::string_view text, Added&& added, Piece&& piece) const {
    size_t pos = 0;
    while (pos < text.size()) {
      std::string_view rest = text.substr(pos);
      if (has_added_) {
        uint32_t id = 0;
        if (size_t len = LongestAdded(rest, id); len > 0) {
          added(id);
          pos += len;
          continue;
        }
      }
      size_t next = has_added_ ? NextAdded(rest, 1) : rest.size();
      ForEachPiece(rest.substr(0, next), bmp_, piece);
      pos += next;
    }
  }

  int64_t SymbolCount(uint32_t id) const {
    return id < vocab_size_ ? 1 : static_cast<int64_t>(offsets_[id + 1] - offsets_[id]);
  }

  static constexpr size_t kCachedPieceBytes = 64;
  static constexpr size_t kCacheSlots = 32768;
  static constexpr size_t kShortPieceBytes = 24;

  // Pieces repeat a lot (words, indentation, operators), so each thread remembers the counts
  // of recent short pieces. The slots are plain bytes from calloc: a thread that counts
  // little makes only the pages it uses resident.
  struct CacheEntry {
    uint64_t hash;
    uint32_t count_plus_one;  // 0: empty
    uint32_t size;
    char text[kCachedPieceBytes];
  };
  struct FreeCache {
    void operator()(CacheEntry* p) const { std::free(p); }
  };

  // Equality of two short byte strings (n >= 2) in a few word compares: a call of memcmp
  // cost more than the compare on the hit path.
  static bool SameBytes(const char* a, const char* b, size_t n) {
    auto eq = [&]<class W>(W, size_t at) {
      W x, y;
      std::memcpy(&x, a + at, sizeof x);
      std::memcpy(&y, b + at, sizeof y);
      return x == y;
    };
    if (n >= 8) {
      for (size_t i = 0; i + 8 < n; i += 8) {
        if (!eq(uint64_t{}, i)) return false;
      }
      return eq(uint64_t{}, n - 8);
    }
    if (n >= 4) return eq(uint32_t{}, 0) && eq(uint32_t{}, n - 4);
    return eq(uint16_t{}, 0) && a[n - 1] == b[n - 1];
  }

  int64_t PieceCount(std::string_view piece) const {
    const size_t n = piece.size();
    if (n == 0) return 0;
    if (n == 1) return SymbolCount(byte_symbols_[static_cast<unsigned char>(piece[0])]);
    int64_t count = 0;
    auto add = [&](uint32_t symbol) { count += SymbolCount(symbol); };
    if (n > kCachedPieceBytes) {
      HeapMerge(piece, add);
      return count;
    }
    thread_local std::unique_ptr<CacheEntry, FreeCache> cache(
        static_cast<CacheEntry*>(std::calloc(kCacheSlots, sizeof(CacheEntry))));
    if (!cache) {
      n <= kShortPieceBytes ? ShortMerge(piece, add) : HeapMerge(piece, add);
      return count;
    }
    uint64_t hash = HashBytes(piece);
    CacheEntry& e = cache.get()[hash & (kCacheSlots - 1)];
    if (e.count_plus_one != 0 && e.hash == hash && e.size == n &&
        SameBytes(e.text, piece.data(), n)) {
      return e.count_plus_one - 1;
    }
    n <= kShortPieceBytes ? ShortMerge(piece, add) : HeapMerge(piece, add);
    e.hash = hash;
    e.size = static_cast<uint32_t>(n);
    std::memcpy(e.text, piece.data(), n);
    e.count_plus_one = static_cast<uint32_t>(count + 1);
    return count;
  }

  // The same merging as HeapMerge, by rescanning the few pairs of a short piece: the lowest
  // rank wins and, among equal ranks, the leftmost pair, exactly as the heap orders them.
  template <class Emit>
  void ShortMerge(std::string_view piece, Emit&& emit) const {
    uint32_t sym[kShortPieceBytes];
    uint32_t rank[kShortPieceBytes];
    uint32_t merged[kShortPieceBytes];
    size_t n = piece.size();
    for (size_t i = 0; i < n; ++i) sym[i] = byte_symbols_[static_cast<unsigned char>(piece[i])];
    auto rate = [&](size_t i) {
      rank[i] = FindMerge(sym[i], sym[i + 1]);
      merged[i] = rank[i] + merge_base_;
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
    for (size_t i = 0; i < n; ++i) emit(sym[i]);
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

  void PushPair(Scratch& s, uint32_t left, uint32_t right) const {
    if (left == kNone || right == kNone) return;
    if (uint32_t rank = FindMerge(s.sym[left], s.sym[right]); rank != kNone) {
      s.heap.push_back({rank, left, right});
      std::push_heap(s.heap.begin(), s.heap.end(), HeapAfter);
    }
  }

  // Byte-pair merging with a heap of candidate pairs, lowest rank first (ties: leftmost).
  template <class Emit>
  void HeapMerge(std::string_view piece, Emit&& emit) const {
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
      if (FindMerge(s.sym[top.left], s.sym[top.right]) != top.rank) continue;
      s.sym[top.left] = top.rank + merge_base_;
      s.sym[top.right] = kDead;
      uint32_t after = s.next[top.right];
      s.next[top.left] = after;
      if (after != kNone) s.prev[after] = top.left;
      --alive;
      PushPair(s, s.prev[top.left], top.left);
      PushPair(s, top.left, after);
    }
    for (uint32_t i = 0; i != kNone; i = s.next[i]) emit(s.sym[i]);
  }

  uint32_t vocab_size_ = 0;  // ids below this are vocabulary entries
  uint32_t merge_mask_ = 0;
  uint32_t merge_base_ = 0;
  const uint32_t* offsets_ = nullptr;
  const char* strings_ = nullptr;
  const uint32_t* sorted_ = nullptr;
  const uint64_t* merges_ = nullptr;
  const uint32_t* byte_symbols_ = nullptr;
  const uint16_t* bmp_ = nullptr;
  const TrieNode* nodes_ = nullptr;
  const TrieEdge* edges_ = nullptr;
  const uint8_t* added_first_ = nullptr;
  bool has_added_ = false;
};

const Tokenizer* SharedTokenizer() {
  static const std::unique_ptr<Tokenizer> tokenizer =
      Tokenizer::Open(TokenTable(), TokenTableSourceSha256());
  return tokenizer.get();
}

}  // namespace

int64_t deepSeekTokenCount(std::string_view text) {
  if (text.empty()) return 0;
  const Tokenizer* tok = SharedTokenizer();
  return tok ? tok->Count(text) : 0;
}

std::vector<uint32_t> deepSeekTokenIds(std::string_view text) {
  std::vector<uint32_t> ids;
  if (const Tokenizer* tok = SharedTokenizer(); tok && !text.empty()) tok->Ids(text, ids);
  return ids;
}

std::optional<uint32_t> deepSeekVocabularyId(std::string_view symbol) {
  const Tokenizer* tok = SharedTokenizer();
  return tok ? tok->Find(symbol) : std::nullopt;
}

bool DeepSeekTokenizerAvailable() { return SharedTokenizer() != nullptr; }

std::vector<std::string_view> deepSeekPretokenize(std::string_view segment) {
  const Tokenizer* tok = SharedTokenizer();
  std::vector<std::string_view> pieces;
  ForEachPiece(segment, tok ? tok->bmp() : ComputedBmpClasses(),
               [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

char32_t deepSeekByteToRune(uint8_t byte) { return ByteToRune(byte); }

}  // namespace quarn::context
