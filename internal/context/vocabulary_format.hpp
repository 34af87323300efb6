// The layout of the compiled token table, shared by the build tool that writes it
// (tools/tokc) and the tokenizer that reads it in place from the program's read-only data.
//
// Everything is fixed-width, in the byte order of the build machine, and every section starts
// at a multiple of 64 bytes from the start of the table, so that the reader can view each one
// as an array without copying. A count reads only the pages of the entries it meets.
#pragma once

#include <utf8proc.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace quarn::context::vocab_format {

inline constexpr char kMagic[8] = {'Q', 'T', 'O', 'K', 'T', 'B', 'L', '\x1a'};
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kNone = UINT32_MAX;
inline constexpr uint64_t kSectionAlign = 64;

struct Section {
  uint64_t offset;  // from the start of the table
  uint64_t size;    // bytes
};

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t header_size;
  char source_sha256[64];  // hex digest of the vocabulary document the table was made from
  uint64_t body_checksum;  // Checksum() of every byte after the header
  uint64_t table_size;
  uint32_t symbol_count;  // vocabulary entries first, then texts only merges make
  uint32_t vocab_size;
  uint32_t merge_slots;  // a power of two
  uint32_t added_count;
  uint32_t trie_node_count;
  uint32_t trie_edge_count;
  uint32_t merge_base;  // a merge of rank r makes symbol r + merge_base
  uint32_t reserved;
  Section string_offsets;  // uint32_t[symbol_count + 1] into `strings`
  Section strings;         // the texts of all symbols, back to back
  Section sorted_ids;      // uint32_t[vocab_size], vocabulary ids in byte order of their text
  Section merges;          // uint64_t[merge_slots] (MergeKey), open addressing by MergeSlotOf()
  Section byte_symbols;    // uint32_t[256], the symbol of each single byte
  Section bmp_classes;     // uint16_t[0x10000], the character classes below
  Section trie_nodes;      // TrieNode[trie_node_count]; node 0 is the root
  Section trie_edges;      // TrieEdge[trie_edge_count]
  Section added_first;     // uint8_t[256], 1 where an added token starts with that byte
};

// A merge in one word, so that a lookup reads one cache line of a table half the size a
// word per field would take: the left symbol, the right one and the rank, 20 bits each.
inline constexpr uint64_t kFreeMerge = UINT64_MAX;
inline constexpr uint32_t kMergeFieldLimit = 1u << 20;
constexpr uint64_t MergePair(uint32_t left, uint32_t right) {
  return (uint64_t(left) << 20) | right;
}
constexpr uint64_t MergeKey(uint32_t left, uint32_t right, uint32_t rank) {
  return (uint64_t(rank) << 40) | MergePair(left, right);
}
constexpr uint64_t MergePairOf(uint64_t key) { return key & ((uint64_t(1) << 40) - 1); }
constexpr uint32_t MergeRankOf(uint64_t key) { return uint32_t(key >> 40); }

struct TrieNode {
  uint32_t first_edge;
  uint32_t edge_count;
  uint32_t token_id;  // the added token ending here, or kNone
  uint32_t reserved;
};

struct TrieEdge {
  uint32_t byte;
  uint32_t child;
};

inline size_t MergeSlotOf(uint64_t pair, uint32_t slots) {
  uint64_t h = pair * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 31)) & (slots - 1);
}

// FNV-1a; also the hash of the piece cache, where the keys are short.
inline uint64_t HashBytes(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h ^ (h >> 29);
}

// Over the whole body at build time only: it catches a table damaged after it was written.
inline uint64_t Checksum(const unsigned char* data, size_t size) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ull;
  }
  return h;
}

// Why `table` cannot be used, or null when its header is sound: the magic, the version, the
// digest of the vocabulary it was made from and every section within the table at its size.
// Reads the header alone.
inline const char* CheckHeader(std::string_view table, std::string_view source_sha256) {
  if (table.size() < sizeof(Header) || std::memcmp(table.data(), kMagic, sizeof kMagic) != 0) {
    return "not a token table (wrong magic)";
  }
  Header h;
  std::memcpy(&h, table.data(), sizeof h);
  if (h.version != kVersion) return "written by another version of the table format";
  if (h.header_size != sizeof(Header) || h.table_size != table.size()) {
    return "truncated or of the wrong size";
  }
  if (source_sha256.size() != sizeof h.source_sha256 ||
      std::memcmp(h.source_sha256, source_sha256.data(), sizeof h.source_sha256) != 0) {
    return "made from another vocabulary (source hash mismatch)";
  }
  if (h.vocab_size == 0 || h.vocab_size > h.symbol_count || h.symbol_count >= kNone ||
      h.merge_slots == 0 || (h.merge_slots & (h.merge_slots - 1)) != 0 || h.trie_node_count == 0) {
    return "inconsistent counts";
  }
  const struct {
    Section s;
    uint64_t want;
  } sections[] = {
      {h.string_offsets, (uint64_t(h.symbol_count) + 1) * 4},
      {h.strings, h.strings.size},
      {h.sorted_ids, uint64_t(h.vocab_size) * 4},
      {h.merges, uint64_t(h.merge_slots) * sizeof(uint64_t)},
      {h.byte_symbols, 256 * 4},
      {h.bmp_classes, 0x10000 * 2},
      {h.trie_nodes, uint64_t(h.trie_node_count) * sizeof(TrieNode)},
      {h.trie_edges, uint64_t(h.trie_edge_count) * sizeof(TrieEdge)},
      {h.added_first, 256},
  };
  for (const auto& [s, want] : sections) {
    if (s.size != want || s.offset % kSectionAlign != 0 || s.offset < sizeof(Header) ||
        s.offset > table.size() || s.size > table.size() - s.offset) {
      return "a section lies outside the table";
    }
  }
  return nullptr;
}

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

inline uint16_t ComputeClass(char32_t r) {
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

// The byte-level character that stands for `byte` in vocabulary entries.
constexpr char32_t ByteToRune(uint8_t byte) {
  if ((byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174) return byte;
  // The other 68 bytes take the characters from 256 on, in increasing byte order.
  char32_t next = 256;
  for (int b = 0; b < byte; ++b) {
    if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174)) ++next;
  }
  return next;
}

}  // namespace quarn::context::vocab_format
