// The line-oriented search of one file or byte stream: selected lines with line numbers and
// match spans, optional context lines, counts. It knows nothing of directories or output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "pkg/contentsearch/matcher.hpp"
#include "pkg/contentsearch/printer.hpp"

namespace quarn::contentsearch {

/// A source of bytes. Read fills up to `size` bytes and returns how many; 0 is the end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> Read(char* buffer, size_t size) = 0;
};

/// Reads from a text held in memory.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  std::string_view text_;
};

/// Longest line kept; the rest of a longer line is read and dropped.
inline constexpr size_t kMaxLineBytes = 10 * 1024 * 1024;
/// Bytes looked at for a zero byte that marks a stream as binary.
inline constexpr size_t kBinaryProbeBytes = 1024;

/// Search options, one record per worker. Searching never changes it, and copies that share
/// one matcher may search on many threads at once.
struct Searcher {
  std::shared_ptr<const contentsearch::Matcher> Matcher;
  int64_t ContextBefore = 0;  // 0 or less: none
  int64_t ContextAfter = 0;   // 0 or less: none
  int64_t MaxMatches = 0;     // stop reading a file at this many selected lines; 0 or less: all
  bool Invert = false;
  std::string Replacement;
  bool UseReplacement = false;
  bool SearchCompressed = false;  // read inside .gz, .bz2 and .zip files
  std::optional<Context> Ctx;     // polled before each file, zip entry and piece of input

  /// One result for a plain or compressed file; one per searched entry of a zip archive.
  /// Errors of opening, decompressing and reading come back as they are; a binary file is
  /// no error but a result without matches.
  Result<std::vector<FileResult>> SearchFile(std::string_view path) const;
  /// Searches one stream, reporting `path` as its path.
  Result<FileResult> SearchReader(ByteReader& reader, std::string_view path) const;

 private:
  std::optional<Error> checkCancelled() const;
};

}  // namespace quarn::contentsearch
