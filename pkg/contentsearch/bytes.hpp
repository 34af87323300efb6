// Byte scanning kernels shared by the matchers and the line reader: counting and finding
// bytes and literals many bytes at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::contentsearch {

/// The number of bytes equal to `byte` in `text`.
size_t CountByte(std::string_view text, char byte);

/// `line` without its trailing line feeds and carriage returns.
inline std::string_view StripEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

/// A literal prepared once for repeated searches: two of its bytes chosen for rarity are
/// tested sixteen positions at a time before the whole literal is compared.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string_view needle);
  /// The offset of the first occurrence at or after `from`, or npos.
  size_t Find(std::string_view haystack, size_t from = 0) const;
  std::string_view needle() const { return needle_; }
  LiteralFinder(const LiteralFinder& other) : LiteralFinder(other.storage_) {}

 private:
  friend class MultiLiteralFinder;
  std::string_view needle_;  // points into storage_
  std::string storage_;
  size_t rare1_ = 0;  // offsets into the needle of the two probe bytes, rare1_ < rare2_
  size_t rare2_ = 0;
};

/// Several literals searched in one pass: the first position where any of them starts.
class MultiLiteralFinder {
 public:
  static constexpr size_t kMaxLiterals = 8;
  /// At most kMaxLiterals literals of at least two bytes each.
  explicit MultiLiteralFinder(const std::vector<std::string>& needles);
  size_t Find(std::string_view haystack, size_t from = 0) const;

 private:
  std::vector<LiteralFinder> finders_;
  size_t max_len_ = 0;
};

}  // namespace quarn::contentsearch
