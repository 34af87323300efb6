// Byte readers over files and compressed data: plain files, gzip and bzip2 streams, and the
// entries of a zip archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "pkg/contentsearch/searcher.hpp"

namespace quarn::contentsearch {

/// A regular file opened for reading. Opening never blocks: a named pipe, socket or device
/// is refused ("read <path>: not a regular file"), as is a directory.
class FileReader final : public ByteReader {
 public:
  static Result<std::unique_ptr<FileReader>> Open(std::string_view path);
  ~FileReader() override;
  Result<size_t> Read(char* buffer, size_t size) override;

 private:
  FileReader(int fd, std::string path, int64_t size) : fd_(fd), path_(std::move(path)), left_(size) {}
  int fd_;
  std::string path_;
  int64_t left_;  // bytes the file held when opened; -1 when its size tells nothing
};

/// Decompresses a gzip stream (concatenated members included) read from `source`. Fails at
/// once on a bad header ("gzip: invalid header").
Result<std::unique_ptr<ByteReader>> NewGzipReader(ByteReader& source);
/// Decompresses a bzip2 stream; damage shows up as read errors.
std::unique_ptr<ByteReader> NewBzip2Reader(ByteReader& source);

/// A zip archive opened for reading its entries in directory order.
class ZipArchive {
 public:
  static Result<std::unique_ptr<ZipArchive>> Open(std::string_view path);
  ~ZipArchive();
  int64_t Entries() const;
  std::string Name(int64_t index) const;
  Result<std::unique_ptr<ByteReader>> OpenEntry(int64_t index);

 private:
  explicit ZipArchive(void* archive) : archive_(archive) {}
  void* archive_;  // zip_t
};

}  // namespace quarn::contentsearch
