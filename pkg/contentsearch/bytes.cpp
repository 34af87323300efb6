/*
 * Counts a byte and finds literal strings in text, working on 16-byte blocks with SSE2 and
 * finishing the remainder with scalar loops. A single-literal finder picks two uncommon byte
 * offsets when built; its search tests both offsets at 16 start positions at once and confirms
 * candidates with memcmp. The multi-literal finder reuses those offsets for several needles and
 * returns the earliest position where one matches. The byte ranking affects speed, not results.
 */
#include "pkg/contentsearch/bytes.hpp"

#include <emmintrin.h>

#include <array>
#include <cstdint>
#include <algorithm>
#include <cstring>

namespace quarn::contentsearch {

size_t CountByte(std::string_view text, char byte) {
  const char* p = text.data();
  size_t n = text.size();
  size_t count = 0;
  const __m128i want = _mm_set1_epi8(byte);
  // Sum per-lane hits in 8-bit counters for at most 255 blocks, then fold them.
  while (n >= 16) {
    size_t blocks = n / 16;
    // An 8-bit lane gains at most one per block, so 255 blocks cannot wrap it. For 5000 bytes the
    // rounds take 255 and 57 blocks, leaving 8 bytes to the scalar loop.
    if (blocks > 255) blocks = 255;
    __m128i acc = _mm_setzero_si128();
    for (size_t b = 0; b < blocks; ++b) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      // A matching lane compares as 0xFF, which is -1, so subtracting it adds one.
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(chunk, want));
      p += 16;
    }
    // Sums the eight lanes of each half separately. A half reaches at most 8 * 255 = 2040, so
    // reading its low 16 bits is enough.
    __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    count += static_cast<size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<size_t>(_mm_extract_epi16(sums, 4));
    n -= blocks * 16;
  }
  for (size_t i = 0; i < n; ++i) count += p[i] == byte;
  return count;
}

namespace {

// Rough rank of how often a byte shows up in source code and prose; higher is more common.
// Probe bytes with a low rank give fewer false candidates.
int ByteRank(unsigned char c) {
  // Built once, on first use. Later loops override earlier ones: 'e' goes from 120 to 200 and 'j'
  // from 120 to 30. Bytes not listed keep 10 and count as rarest.
  static const std::array<uint8_t, 256> ranks = [] {
    std::array<uint8_t, 256> r{};
    for (int i = 0; i < 256; ++i) r[i] = 10;
    for (int c = 'a'; c <= 'z'; ++c) r[c] = 120;
    for (int c = 'A'; c <= 'Z'; ++c) r[c] = 60;
    for (int c = '0'; c <= '9'; ++c) r[c] = 70;
    const char* very = " etaoinsrlcdu\n\t";
    for (const char* q = very; *q; ++q) r[static_cast<unsigned char>(*q)] = 200;
    const char* common = "()_;,.=\"'/-*{}:";
    for (const char* q = common; *q; ++q) r[static_cast<unsigned char>(*q)] = 110;
    const char* rare = "jqxzJQXZ";
    for (const char* q = rare; *q; ++q) r[static_cast<unsigned char>(*q)] = 30;
    return r;
  }();
  return ranks[c];
}

}  // namespace

LiteralFinder::LiteralFinder(std::string_view needle) : storage_(needle) {
  needle_ = storage_;
  if (needle_.size() < 2) return;
  // The rarest byte, then the rarest other byte at another offset.
  size_t best = 0;
  for (size_t i = 1; i < needle_.size(); ++i) {
    if (ByteRank(needle_[i]) < ByteRank(needle_[best])) best = i;
  }
  // The starting choice must differ from best, or both probes could test the same byte. For "max_"
  // the ranks are 120, 200, 30 and 110, so best is 2, second moves from 0 to 3, and the offsets
  // stored are 2 and 3.
  size_t second = best == 0 ? 1 : 0;
  for (size_t i = 0; i < needle_.size(); ++i) {
    if (i != best && ByteRank(needle_[i]) < ByteRank(needle_[second])) second = i;
  }
  rare1_ = best < second ? best : second;
  rare2_ = best < second ? second : best;
}

size_t LiteralFinder::Find(std::string_view haystack, size_t from) const {
  const size_t m = needle_.size();
  if (from > haystack.size()) return std::string_view::npos;
  if (m == 0) return from;
  const char* base = haystack.data();
  const size_t n = haystack.size();
  if (m == 1) {
    const void* hit = std::memchr(base + from, needle_[0], n - from);
    return hit ? static_cast<const char*>(hit) - base : std::string_view::npos;
  }
  // Also ensures that n - m below cannot wrap around.
  if (n - from < m) return std::string_view::npos;
  const __m128i b1 = _mm_set1_epi8(needle_[rare1_]);
  const __m128i b2 = _mm_set1_epi8(needle_[rare2_]);
  const size_t last = n - m;  // the last start position that fits
  size_t pos = from;
  // All 16 starts must be at most last, which keeps both loads inside the text. With n = 100 and m
  // = 4, last is 96: blocks begin at 0 through 80 and the scalar loop checks 96.
  while (pos + 16 <= last + 1) {
    __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + rare1_));
    __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + rare2_));
    unsigned mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(c1, b1), _mm_cmpeq_epi8(c2, b2))));
    while (mask != 0) {
      // Bit i stands for start pos + i, so taking the lowest bit first returns the leftmost match.
      unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(base + pos + bit, needle_.data(), m) == 0) return pos + bit;
      mask &= mask - 1;
    }
    pos += 16;
  }
  for (; pos <= last; ++pos) {
    if (base[pos + rare1_] == needle_[rare1_] && base[pos + rare2_] == needle_[rare2_] &&
        std::memcmp(base + pos, needle_.data(), m) == 0) {
      return pos;
    }
  }
  return std::string_view::npos;
}

MultiLiteralFinder::MultiLiteralFinder(const std::vector<std::string>& needles) {
  for (const auto& n : needles) {
    finders_.emplace_back(n);
    max_len_ = std::max(max_len_, n.size());
  }
}

size_t MultiLiteralFinder::Find(std::string_view haystack, size_t from) const {
  // A single needle goes to its own finder, which also handles the empty and one-byte cases.
  if (finders_.size() == 1) return finders_[0].Find(haystack, from);
  const char* base = haystack.data();
  const size_t n = haystack.size();
  const size_t k = finders_.size();
  if (from > n) return std::string_view::npos;
  // These arrays hold one entry per needle, so there must be no more than kMaxLiterals of them,
  // and each needs a byte at its probe offsets.
  __m128i b1[kMaxLiterals], b2[kMaxLiterals];
  for (size_t i = 0; i < k; ++i) {
    b1[i] = _mm_set1_epi8(finders_[i].needle_[finders_[i].rare1_]);
    b2[i] = _mm_set1_epi8(finders_[i].needle_[finders_[i].rare2_]);
  }
  size_t pos = from;
  // Blocks where every literal's probes stay inside the text.
  while (n >= max_len_ && pos + 16 <= n - max_len_ + 1) {
    unsigned masks[kMaxLiterals];
    unsigned any = 0;
    for (size_t i = 0; i < k; ++i) {
      const LiteralFinder& f = finders_[i];
      __m128i c1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + f.rare1_));
      __m128i c2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + f.rare2_));
      masks[i] = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(c1, b1[i]), _mm_cmpeq_epi8(c2, b2[i]))));
      // Merging the masks lets candidates be visited by position across all needles, so a later
      // needle matching further left still wins.
      any |= masks[i];
    }
    while (any != 0) {
      unsigned bit = static_cast<unsigned>(__builtin_ctz(any));
      for (size_t i = 0; i < k; ++i) {
        const std::string_view needle = finders_[i].needle_;
        if ((masks[i] >> bit & 1u) && std::memcmp(base + pos + bit, needle.data(), needle.size()) == 0) {
          return pos + bit;
        }
      }
      any &= any - 1;
    }
    pos += 16;
  }
  // The block loop stops by the longest needle, so shorter ones may still fit here. With n = 40
  // and lengths 3 and 10, one block covers starts 0 to 15 and this loop takes over at 16, testing
  // each needle against its own length.
  for (; pos < n; ++pos) {
    for (size_t i = 0; i < k; ++i) {
      const std::string_view needle = finders_[i].needle_;
      if (n - pos >= needle.size() && std::memcmp(base + pos, needle.data(), needle.size()) == 0) {
        return pos;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace quarn::contentsearch
