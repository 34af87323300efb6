// Builds zip archives in memory for tests and benchmarks, with every field a test may want
// to get wrong on purpose: names, Unix file types in the attributes, declared sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::testsupport {

struct ZipEntry {
  std::string name;
  std::string data;
  /// Compress with zlib's deflate; otherwise stored.
  bool deflate = false;
  /// The Unix mode written into the upper half of the external attributes (S_IFLNK | 0777
  /// makes a link entry); 0: a regular file, or a folder for names ending in "/".
  std::uint32_t unix_mode = 0;
  /// The uncompressed size written into the headers; none: the true size.
  std::optional<std::uint32_t> declared_size;
};

/// The bytes of a zip archive holding `entries` in order (duplicates kept as given).
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace quarn::testsupport
