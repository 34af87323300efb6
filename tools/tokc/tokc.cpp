// quarn_tokc: compiles the tokenizer vocabulary document into the token table the program
// embeds (internal/context/vocabulary_format.hpp), and checks a table against its document.
//
//   quarn_tokc compile <tokenizer.json> <table>   writes the table, then checks it
//   quarn_tokc check <table> <tokenizer.json>     exit 1 with the reason when it is unusable
//
// Runs at build time on the build machine; the build stops on any error it reports.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/context/vocabulary_format.hpp"

namespace vf = quarn::context::vocab_format;

namespace {

// Surrogates and values past U+10FFFF are replaced by U+FFFD before encoding, so the branches
// below see encodable code points only. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// nullopt means that the file could not be opened; an empty file gives an empty string.
std::optional<std::string> readWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two lowercase digits per byte, high nibble first, so 64 characters for SHA-256. compile stores
// this text in the header and check computes it again from the source.
std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// The document: only added_tokens[].{content,id} and model.{vocab,merges} are taken.

struct Document {
  // Kept in document order with repeats, because Trie::Add lets the last id of a repeated token
  // win.
  std::vector<std::pair<std::string, uint32_t>> added;
  // A list and not a map, so that compile can see repeated entries and compare each position with
  // its id.
  std::vector<std::pair<std::string, int64_t>> vocab;
  // The position in this list is the merge's rank.
  std::vector<std::string> merges;
};

// A one-pass reader that works on the text in place: it keeps pointers into it, so the text must
// outlive the reader. Each parsing step returns false on bad input and the callers pass that up
// without moving on, which leaves the cursor near the fault for Offset to report.
class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text)
      : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // Only white space may follow the top-level object. On false, `out` may already hold part of the
  // document.
  bool Read(Document& out) {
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

  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }

 private:
  // The members of a token may come in any order. A token without "content" is kept with an empty
  // text, which compile later skips.
  bool AddedTokens(std::vector<std::pair<std::string, uint32_t>>& out) {
    if (Null()) return true;
    return Array([&] {
      std::string content;
      int64_t id = -1;
      bool ok = Object([&](const std::string& key) {
        if (key == "content") return String(content);
        if (key == "id") return Integer(id);
        return SkipValue();
      });
      // The starting value -1 makes a missing id fail here. kNone is refused as an id because it
      // marks trie nodes where no token ends.
      if (!ok || id < 0 || id >= int64_t(vf::kNone)) return false;
      out.emplace_back(std::move(content), uint32_t(id));
      return true;
    });
  }

  bool Model(Document& out) {
    if (Null()) return true;
    return Object([&](const std::string& key) {
      if (key == "vocab") {
        if (Null()) return true;
        // In this object the keys are the tokens themselves. The key string is reused for the next
        // member, so it is copied into the list.
        return Object([&](const std::string& token) {
          int64_t id = -1;
          if (!Integer(id)) return false;
          out.vocab.emplace_back(token, id);
          return true;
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

  // On a mismatch only white space has been passed, so a caller can go on to try something else at
  // the same place.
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

  // Calls `member` after each colon, and it must consume exactly one value, or the following comma
  // or brace is not found. A trailing comma is refused, since a key has to follow it.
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

  // As in Object, `element` must consume one value per call. The empty array is settled first
  // because `element` would fail on the closing bracket.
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

  // The cursor moves only when all four digits are valid: "00e9" gives 0xE9 and advances by four.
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

  // Decodes the escapes and copies other bytes as they are, without checking that they form valid
  // UTF-8.
  bool String(std::string& out) {
    SkipWhite();
    out.clear();
    if (p_ >= end_ || *p_ != '"') return false;
    ++p_;
    while (p_ < end_) {
      const char* run = p_;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there, compare
      // below 0x20 and end the run as control characters.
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
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          // A high surrogate is joined with the escape after it: D83D and DE00 give 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            uint32_t low = 0;
            if (Hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // The second escape is not a low surrogate, so the cursor goes back and the outer
              // loop decodes that escape on its own.
              p_ = save;
            }
          }
          appendUtf8(out, cp);  // a lone surrogate becomes U+FFFD
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // At most 18 characters, sign included, are accepted, so the value fits in int64_t. A fraction
  // or exponent is left unread: for "1.5" the cursor stops at the point and the caller then fails
  // to find its comma or closing brace.
  bool Integer(int64_t& value) {
    SkipWhite();
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* digits = p_;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (p_ == digits || p_ - start >= 19) return false;
    value = std::strtoll(std::string(start, p_).c_str(), nullptr, 10);
    return true;
  }

  // Strings are parsed in full, so that brackets and commas inside them are not taken for
  // structure. Numbers and literals are only passed over, not validated.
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
        // An empty run is an error; otherwise a missing value, as in "[1,]", would be accepted.
        return p_ > start;
      }
    }
  }

  const char* p_;
  const char* begin_;
  const char* end_;
};

// ---------------------------------------------------------------------------------------
// Building the tables.

struct Symbols {
  // The transparent comparison lets Intern look up a string_view without building a string.
  std::map<std::string, uint32_t, std::less<>> ids;
  std::vector<std::string> texts;

  // Ids are dense and given in order of first appearance, so `texts[id]` is the text of that id.
  // compile depends on this when it compares ids with positions.
  uint32_t Intern(std::string_view text) {
    if (auto it = ids.find(text); it != ids.end()) return it->second;
    auto id = static_cast<uint32_t>(texts.size());
    texts.emplace_back(text);
    ids.emplace(std::string(text), id);
    return id;
  }
};

// A byte trie of the added tokens. Node 0 is the root and no edge leads to it, so Add can use
// child 0 to mean that no edge was found.
struct Trie {
  struct Node {
    std::vector<std::pair<unsigned char, uint32_t>> edges;
    uint32_t token_id = vf::kNone;
  };
  std::vector<Node> nodes{1};

  // A repeated token keeps the id given last.
  void Add(std::string_view token, uint32_t id) {
    uint32_t node = 0;
    for (unsigned char c : token) {
      uint32_t child = 0;
      for (auto [byte, to] : nodes[node].edges) {
        if (byte == c) child = to;
      }
      if (child == 0) {
        child = static_cast<uint32_t>(nodes.size());
        // Nodes are addressed by index, not by reference, because emplace_back may move the whole
        // vector.
        nodes[node].edges.emplace_back(c, child);
        nodes.emplace_back();
      }
      node = child;
    }
    nodes[node].token_id = id;
  }
};

// Collects the sections behind a zeroed space of the header's size, so that section offsets count
// from the start of the file. The header itself is copied in once all of them are known.
class TableWriter {
 public:
  // The padding goes in before the offset is taken, so each section starts on a multiple of
  // kSectionAlign, and `size` leaves the padding out.
  vf::Section Add(const void* data, size_t size) {
    while (out_.size() % vf::kSectionAlign != 0) out_ += '\0';
    vf::Section s{out_.size(), size};
    out_.append(static_cast<const char*>(data), size);
    return s;
  }
  template <class T>
  vf::Section Add(const std::vector<T>& v) {
    return Add(v.data(), v.size() * sizeof(T));
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_ = std::string(sizeof(vf::Header), '\0');
};

// Returns false so that callers can report and leave in one statement.
bool fail(const std::string& what) {
  std::fprintf(stderr, "quarn_tokc: %s\n", what.c_str());
  return false;
}

bool compile(const char* source_path, const char* table_path) {
  auto source = readWhole(source_path);
  if (!source) return fail(std::string(source_path) + ": cannot be read");
  Document doc;
  DocumentReader reader(*source);
  if (!reader.Read(doc)) {
    return fail(std::string(source_path) + ": not a vocabulary document (stopped at byte " +
                std::to_string(reader.Offset()) + ")");
  }
  if (doc.vocab.empty()) return fail(std::string(source_path) + ": the vocabulary is empty");

  // Ids are the vocabulary's own: its entries must be listed once each, in id order.
  Symbols symbols;
  for (size_t i = 0; i < doc.vocab.size(); ++i) {
    // Intern returns i only for a text not seen before. If entry 5 repeats the text of entry 2, it
    // returns 2 and the document is refused.
    if (doc.vocab[i].second != int64_t(i) || symbols.Intern(doc.vocab[i].first) != i) {
      return fail(std::string(source_path) + ": vocabulary entry " + std::to_string(i) +
                  " is repeated or out of id order");
    }
  }
  // Taken before merges and bytes are interned: symbols that these add get ids from vocab_size up
  // and stay out of the sorted ids.
  const auto vocab_size = static_cast<uint32_t>(symbols.texts.size());

  struct Merge {
    uint32_t left, right, rank, merged;
  };
  std::vector<Merge> merges;
  std::string joined;
  for (size_t rank = 0; rank < doc.merges.size(); ++rank) {
    std::string_view merge = doc.merges[rank];
    size_t space = merge.find(' ');
    // Symbols never hold a space (the space byte has a character of its own), so a merge
    // text without exactly one space can never match a pair.
    if (space == std::string_view::npos || merge.find(' ', space + 1) != std::string_view::npos) {
      // The rank is the position in the document, so a skipped merge leaves a gap and the later
      // ranks do not shift.
      continue;
    }
    std::string_view left = merge.substr(0, space);
    std::string_view right = merge.substr(space + 1);
    uint32_t left_id = symbols.Intern(left);
    uint32_t right_id = symbols.Intern(right);
    joined.assign(left).append(right);
    merges.push_back({left_id, right_id, uint32_t(rank), symbols.Intern(joined)});
  }
  std::vector<uint32_t> byte_symbols(256);
  std::string byte_text;
  for (int b = 0; b < 256; ++b) {
    byte_text.clear();
    appendUtf8(byte_text, vf::ByteToRune(uint8_t(b)));
    byte_symbols[b] = symbols.Intern(byte_text);
  }
  const auto symbol_count = static_cast<uint32_t>(symbols.texts.size());
  // Symbol ids share a packed 64-bit merge key with the rank, so they must stay below the field
  // limit.
  if (symbol_count >= vf::kMergeFieldLimit) {
    return fail(std::string(source_path) + ": too many symbols for the table");
  }

  // The table holds no result: merge r makes symbol r + base, as vocabularies list the
  // results of their merges in merge order.
  const uint32_t base = merges.empty() ? 0 : merges[0].merged - merges[0].rank;
  for (const Merge& m : merges) {
    if (m.merged != m.rank + base) {
      return fail(std::string(source_path) + ": merge " + std::to_string(m.rank) +
                  " does not make vocabulary entry " + std::to_string(m.rank + base) +
                  " (merge results must follow the merges' order)");
    }
    if (m.rank >= vf::kMergeFieldLimit) {
      return fail(std::string(source_path) + ": too many merges for the table");
    }
  }
  // A power of two, so that `slots - 1` works as a wrap-around mask, and at least twice the number
  // of merges, so that probing always meets a free slot. 100 merges need 200 slots and get 256.
  uint32_t slots = 16;
  while (slots < merges.size() * 2) slots <<= 1;
  std::vector<uint64_t> table(slots, vf::kFreeMerge);
  for (const Merge& m : merges) {  // a repeated pair keeps the last rank
    const uint64_t pair = vf::MergePair(m.left, m.right);
    size_t slot = vf::MergeSlotOf(pair, slots);
    // Linear probing: step on while the slot belongs to another pair. A lookup has to walk the
    // slots in the same way to find the key.
    while (table[slot] != vf::kFreeMerge && vf::MergePairOf(table[slot]) != pair) {
      slot = (slot + 1) & (slots - 1);
    }
    table[slot] = vf::MergeKey(m.left, m.right, m.rank);
  }

  std::vector<uint32_t> offsets;
  std::string strings;
  for (const std::string& text : symbols.texts) {
    offsets.push_back(uint32_t(strings.size()));
    strings += text;
  }
  // One offset more than there are symbols, so that text i runs from offsets[i] to offsets[i + 1]
  // for the last one too. "a" and "bc" give 0, 1, 3.
  offsets.push_back(uint32_t(strings.size()));

  std::vector<uint32_t> sorted(vocab_size);
  for (uint32_t i = 0; i < vocab_size; ++i) sorted[i] = i;
  // Orders the vocabulary ids by the bytes of their texts, while the ids themselves stay
  // unchanged.
  std::sort(sorted.begin(), sorted.end(),
            [&](uint32_t a, uint32_t b) { return symbols.texts[a] < symbols.texts[b]; });

  std::vector<uint16_t> classes(0x10000);
  for (char32_t r = 0; r < 0x10000; ++r) classes[r] = vf::ComputeClass(r);

  Trie trie;
  std::vector<uint8_t> added_first(256);
  uint32_t added_count = 0;
  for (const auto& [content, id] : doc.added) {
    // An empty token would put its id on the root, and it has no first byte to mark.
    if (content.empty()) continue;
    trie.Add(content, id);
    added_first[static_cast<unsigned char>(content[0])] = 1;
    ++added_count;
  }
  std::vector<vf::TrieNode> nodes;
  std::vector<vf::TrieEdge> edges;
  for (const Trie::Node& n : trie.nodes) {
    // Nodes keep their positions, so child indices stay valid, and each node's edges lie together.
    // If the root has two edges it gets first_edge 0 and count 2, and node 1 starts at edge 2.
    nodes.push_back({uint32_t(edges.size()), uint32_t(n.edges.size()), n.token_id, 0});
    for (auto [byte, child] : n.edges) edges.push_back({byte, child});
  }

  TableWriter w;
  vf::Header h{};
  std::memcpy(h.magic, vf::kMagic, sizeof h.magic);
  h.version = vf::kVersion;
  h.header_size = sizeof(vf::Header);
  std::string digest = sha256Hex(*source);
  std::memcpy(h.source_sha256, digest.data(), sizeof h.source_sha256);
  h.symbol_count = symbol_count;
  h.vocab_size = vocab_size;
  h.merge_slots = slots;
  h.added_count = added_count;
  h.trie_node_count = uint32_t(nodes.size());
  h.trie_edge_count = uint32_t(edges.size());
  h.merge_base = base;
  h.string_offsets = w.Add(offsets);
  h.strings = w.Add(strings.data(), strings.size());
  h.sorted_ids = w.Add(sorted);
  h.merges = w.Add(table);
  h.byte_symbols = w.Add(byte_symbols);
  h.bmp_classes = w.Add(classes);
  h.trie_nodes = w.Add(nodes);
  h.trie_edges = w.Add(edges);
  h.added_first = w.Add(added_first);
  std::string& bytes = w.bytes();
  while (bytes.size() % vf::kSectionAlign != 0) bytes += '\0';
  // The final padding is part of both the size and the checksum, so both are computed only after
  // it.
  h.table_size = bytes.size();
  h.body_checksum = vf::Checksum(reinterpret_cast<const unsigned char*>(bytes.data()) + sizeof h,
                                 bytes.size() - sizeof h);
  // Copied last because the sections' places, the size and the checksum go into it. The checksum
  // covers the bytes after the header only.
  std::memcpy(bytes.data(), &h, sizeof h);

  // Written aside and renamed, so that an interrupted build leaves no half table behind.
  std::string tmp = std::string(table_path) + ".tmp";
  {
    // The inner scope closes the stream before the rename. The flush brings out write errors while
    // the old table is still in place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out.flush()) return fail(tmp + ": cannot be written");
  }
  if (std::rename(tmp.c_str(), table_path) != 0)
    return fail(std::string(table_path) + ": cannot be replaced");
  return true;
}

// Does no bounds check of its own, so the header has to be accepted before any section is read
// through it.
template <class T>
const T* sectionOf(const std::string& table, const vf::Section& s) {
  return reinterpret_cast<const T*>(table.data() + s.offset);
}

// The order of the tests matters: the header first, since its counts and offsets steer the later
// loops, then the checksum, then the ranges of the single values.
bool check(const char* table_path, const char* source_path) {
  auto table = readWhole(table_path);
  if (!table) return fail(std::string(table_path) + ": cannot be read");
  auto source = readWhole(source_path);
  if (!source) return fail(std::string(source_path) + ": cannot be read");
  const std::string prefix = std::string(table_path) + ": refused, ";
  if (const char* why = vf::CheckHeader(*table, sha256Hex(*source))) {
    return fail(prefix + why + "; rebuild it from " + source_path);
  }
  vf::Header h;
  std::memcpy(&h, table->data(), sizeof h);
  if (vf::Checksum(reinterpret_cast<const unsigned char*>(table->data()) + sizeof h,
                   table->size() - sizeof h) != h.body_checksum) {
    return fail(prefix + "its contents do not match its checksum (corrupted)");
  }
  // The reader trusts every id and offset in the table: prove them in range once, here.
  const auto* offsets = sectionOf<uint32_t>(*table, h.string_offsets);
  for (uint32_t i = 0; i < h.symbol_count; ++i) {
    // Reads one offset past the last symbol, the closing one that compile adds. Rising offsets
    // that end within the strings keep each text inside them.
    if (offsets[i] > offsets[i + 1] || offsets[i + 1] > h.strings.size) {
      return fail(prefix + "a symbol's text lies outside the strings");
    }
  }
  const auto* sorted = sectionOf<uint32_t>(*table, h.sorted_ids);
  for (uint32_t i = 0; i < h.vocab_size; ++i) {
    if (sorted[i] >= h.vocab_size) return fail(prefix + "a sorted id is out of range");
  }
  const auto* merges = sectionOf<uint64_t>(*table, h.merges);
  uint32_t free_slots = 0;
  for (uint32_t i = 0; i < h.merge_slots; ++i) {
    const uint64_t m = merges[i];
    if (m == vf::kFreeMerge) {
      ++free_slots;
    } else if ((m >> 20 & (vf::kMergeFieldLimit - 1)) >= h.symbol_count ||
               (m & (vf::kMergeFieldLimit - 1)) >= h.symbol_count ||
               uint64_t(vf::MergeRankOf(m)) + h.merge_base >= h.symbol_count) {
      return fail(prefix + "a merge names an unknown symbol");
    }
  }
  // Probing for an absent pair stops only at a free slot; in a full table it would go round
  // forever.
  if (free_slots == 0) return fail(prefix + "the merge table has no free slot");
  const auto* bytes = sectionOf<uint32_t>(*table, h.byte_symbols);
  for (int b = 0; b < 256; ++b) {
    if (bytes[b] >= h.symbol_count) return fail(prefix + "a byte names an unknown symbol");
  }
  const auto* nodes = sectionOf<vf::TrieNode>(*table, h.trie_nodes);
  const auto* edges = sectionOf<vf::TrieEdge>(*table, h.trie_edges);
  for (uint32_t i = 0; i < h.trie_node_count; ++i) {
    // Added in 64 bits, as first_edge 0xFFFFFFFF with one edge would wrap to 0 in 32 bits and
    // pass.
    if (uint64_t(nodes[i].first_edge) + nodes[i].edge_count > h.trie_edge_count) {
      return fail(prefix + "an added-token node lies outside the edges");
    }
  }
  for (uint32_t i = 0; i < h.trie_edge_count; ++i) {
    // Child 0 is the root, which no edge may enter.
    if (edges[i].child == 0 || edges[i].child >= h.trie_node_count || edges[i].byte > 255) {
      return fail(prefix + "an added-token edge leads nowhere");
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "compile") {
    // check reads the finished table back from disk and takes its paths in the opposite order. It
    // runs only if compile succeeded.
    return compile(argv[2], argv[3]) && check(argv[3], argv[2]) ? 0 : 1;
  }
  if (argc == 4 && std::string_view(argv[1]) == "check") return check(argv[2], argv[3]) ? 0 : 1;
  std::fprintf(stderr,
               "usage: quarn_tokc compile <tokenizer.json> <table>\n"
               "       quarn_tokc check <table> <tokenizer.json>\n");
  // Status 2 sets a wrong command line apart from status 1, a failed compile or check.
  return 2;
}
