/*
 * Supplies bytes from plain files, gzip and bzip2 streams and zip entries behind the one
 * ByteReader interface, where a read of zero bytes means the end. The two decompressors pull
 * compressed chunks from another reader into a buffer of their own and decode into the caller's
 * buffer, so they can be stacked on a file or a zip entry. They hold that source by reference, and
 * it must outlive them. Failures of the source are passed on, and a stream that stops halfway is
 * reported as "unexpected EOF" rather than as a normal end.
 */
#include "pkg/contentsearch/readers.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "internal/util/files.hpp"

namespace quarn::contentsearch {

// ---- plain files --------------------------------------------------------------------------

Result<std::unique_ptr<FileReader>> FileReader::Open(std::string_view path) {
  std::string p(path);
  // Without O_NONBLOCK, opening a named pipe would wait for a writer before its type could be
  // checked. O_NOCTTY keeps a terminal from becoming the controlling terminal of the process.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Fail(ErrnoError("open", p, errno));
  // Asking the open descriptor, not the path, ensures that the type checked belongs to the file
  // that will be read.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(fd);
    return Fail(ErrnoError("read", p, err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(ErrnoError("read", p, EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("read " + p + ": not a regular file");
  }
  // A size of zero is not trusted as the end, because files such as those under /proc report zero
  // and still have content. With -1, Read goes on until the system reports the end.
  int64_t size = st.st_size > 0 ? static_cast<int64_t>(st.st_size) : -1;
  return std::unique_ptr<FileReader>(new FileReader(fd, std::move(p), size));
}

FileReader::~FileReader() { ::close(fd_); }

Result<size_t> FileReader::Read(char* buffer, size_t size) {
  // Once the bytes the file held at open are read, report the end without asking again.
  if (left_ == 0) return size_t{0};
  while (true) {
    ssize_t n = ::read(fd_, buffer, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("read", path_, errno));
    }
    // A read of zero bytes means the file shrank, which ends it early; the lower bound covers a
    // file that grew, where more bytes than expected may arrive. With -1 the count is left alone.
    if (left_ > 0) left_ = n == 0 ? 0 : std::max<int64_t>(left_ - n, 0);
    return static_cast<size_t>(n);
  }
}

// ---- gzip ---------------------------------------------------------------------------------

namespace {

constexpr size_t kInputChunk = 64 * 1024;

class GzipReader final : public ByteReader {
 public:
  explicit GzipReader(ByteReader& source) : source_(source), in_(new char[kInputChunk]) {
    // Zeroed allocator fields make zlib use its default allocation, and inflateInit2 needs the
    // input fields set as well.
    std::memset(&z_, 0, sizeof z_);
  }
  ~GzipReader() override {
    // inflateEnd is valid only after a successful inflateInit2, which a bad header prevents.
    if (started_) inflateEnd(&z_);
  }

  Status Start() {
    // Check the magic bytes ourselves: zlib would pass plain data through unchanged.
    QUARN_TRY(FillInput());
    while (z_.avail_in < 2 && !source_eof_) QUARN_TRY(FillMore());
    if (z_.avail_in < 2 || static_cast<unsigned char>(z_.next_in[0]) != 0x1f ||
        static_cast<unsigned char>(z_.next_in[1]) != 0x8b) {
      return Fail("gzip: invalid header");
    }
    // Adding 16 to the window bits makes zlib accept only the gzip format and check each member's
    // trailer.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot start decoder");
    started_ = true;
    return Ok();
  }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (finished_) return size_t{0};
    z_.next_out = reinterpret_cast<Bytef*>(buffer);
    z_.avail_out = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        if (source_eof_) {
          if (member_done_) {
            finished_ = true;
            break;
          }
          // The source ended inside a member, so the data is cut short.
          return Fail("unexpected EOF");
        }
        QUARN_TRY(FillInput());
        continue;
      }
      member_done_ = false;
      int rc = inflate(&z_, Z_NO_FLUSH);
      // If the last bytes exactly fill the buffer, the end of the member may only be seen by the
      // next call, which then returns zero.
      if (rc == Z_STREAM_END) {
        member_done_ = true;
        // Another member may follow; anything else after a member is an error.
        while (z_.avail_in == 0 && !source_eof_) QUARN_TRY(FillInput());
        if (z_.avail_in == 0) {
          finished_ = true;
          break;
        }
        // Only the first byte is tested, since the second may not have been read yet; inflate
        // checks the full header after the reset.
        if (static_cast<unsigned char>(z_.next_in[0]) != 0x1f) return Fail("gzip: invalid header");
        // The reset leaves the input and output positions alone, so decoding goes on in the same
        // buffers.
        inflateReset(&z_);
        continue;
      }
      if (rc == Z_BUF_ERROR) continue;  // needs more input
      if (rc != Z_OK) return Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
    }
    return size - z_.avail_out;
  }

 private:
  // Overwrites the buffer from its start, so it may be called only when no input is left.
  Status FillInput() {
    auto n = source_.Read(in_.get(), kInputChunk);
    if (!n) return Fail(n.error());
    if (*n == 0) source_eof_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(in_.get());
    z_.avail_in = static_cast<uInt>(*n);
    return Ok();
  }
  // Keeps the unread bytes by moving them to the front and reading behind them. Start needs this
  // when a source hands out the two magic bytes one at a time.
  Status FillMore() {
    size_t have = z_.avail_in;
    std::memmove(in_.get(), z_.next_in, have);
    auto n = source_.Read(in_.get() + have, kInputChunk - have);
    if (!n) return Fail(n.error());
    if (*n == 0) source_eof_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(in_.get());
    z_.avail_in = static_cast<uInt>(have + *n);
    return Ok();
  }

  ByteReader& source_;
  std::unique_ptr<char[]> in_;
  z_stream z_;
  bool started_ = false;
  bool source_eof_ = false;
  bool member_done_ = false;
  bool finished_ = false;
};

// ---- bzip2 --------------------------------------------------------------------------------

class Bzip2Reader final : public ByteReader {
 public:
  explicit Bzip2Reader(ByteReader& source) : source_(source), in_(new char[kInputChunk]) {
    std::memset(&bz_, 0, sizeof bz_);
    // A constructor cannot return an error, so a failed start is remembered and reported by Read.
    started_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
  }
  ~Bzip2Reader() override {
    if (started_) BZ2_bzDecompressEnd(&bz_);
  }

  Result<size_t> Read(char* buffer, size_t size) override {
    if (!started_) return Fail("bzip2 data invalid: cannot start decoder");
    if (finished_) return size_t{0};
    bz_.next_out = buffer;
    bz_.avail_out = static_cast<unsigned>(std::min<size_t>(size, 1u << 30));
    while (bz_.avail_out > 0) {
      if (bz_.avail_in == 0 && !source_eof_) {
        auto n = source_.Read(in_.get(), kInputChunk);
        if (!n) return Fail(n.error());
        if (*n == 0) source_eof_ = true;
        bz_.next_in = in_.get();
        bz_.avail_in = static_cast<unsigned>(*n);
      }
      // An end between streams is a normal end. This also makes an empty source yield no data and
      // no error.
      if (bz_.avail_in == 0 && source_eof_ && !in_stream_) {
        finished_ = true;
        break;
      }
      int rc = BZ2_bzDecompress(&bz_);
      in_stream_ = true;
      if (rc == BZ_STREAM_END) {
        // Concatenated streams decode one after the other.
        BZ2_bzDecompressEnd(&bz_);
        // The restart clears the whole struct, so the positions are carried over it. The unread
        // input already belongs to the next stream, and the output continues where the last stream
        // stopped.
        char* next_in = bz_.next_in;
        unsigned avail_in = bz_.avail_in;
        char* next_out = bz_.next_out;
        unsigned avail_out = bz_.avail_out;
        std::memset(&bz_, 0, sizeof bz_);
        started_ = BZ2_bzDecompressInit(&bz_, 0, 0) == BZ_OK;
        if (!started_) return Fail("bzip2 data invalid: cannot restart decoder");
        bz_.next_in = next_in;
        bz_.avail_in = avail_in;
        bz_.next_out = next_out;
        bz_.avail_out = avail_out;
        in_stream_ = false;
        continue;
      }
      // Also the result when something other than a bzip2 stream follows a finished one.
      if (rc == BZ_DATA_ERROR_MAGIC) return Fail("bzip2 data invalid: bad magic value");
      if (rc != BZ_OK) return Fail("bzip2 data invalid");
      // With no input left and room still in the output, the decoder is waiting for bytes that
      // will not come. A full output buffer is no such sign, as decoded data may still be pending.
      if (bz_.avail_in == 0 && source_eof_ && bz_.avail_out > 0) {
        return Fail("unexpected EOF");
      }
    }
    return size - bz_.avail_out;
  }

 private:
  ByteReader& source_;
  std::unique_ptr<char[]> in_;
  bz_stream bz_;
  bool started_ = false;
  bool source_eof_ = false;
  bool in_stream_ = false;  // bytes of the current stream have been fed
  bool finished_ = false;
};

// ---- zip entries --------------------------------------------------------------------------

class ZipEntryReader final : public ByteReader {
 public:
  explicit ZipEntryReader(zip_file_t* file) : file_(file) {}
  ~ZipEntryReader() override { zip_fclose(file_); }
  Result<size_t> Read(char* buffer, size_t size) override {
    zip_int64_t n = zip_fread(file_, buffer, size);
    if (n < 0) return Fail(std::string("zip: ") + zip_error_strerror(zip_file_get_error(file_)));
    return static_cast<size_t>(n);
  }

 private:
  zip_file_t* file_;
};

}  // namespace

Result<std::unique_ptr<ByteReader>> NewGzipReader(ByteReader& source) {
  auto reader = std::make_unique<GzipReader>(source);
  // Reads from the source already here, so a bad header is known before a reader is handed out.
  QUARN_TRY(reader->Start());
  return std::unique_ptr<ByteReader>(std::move(reader));
}

std::unique_ptr<ByteReader> NewBzip2Reader(ByteReader& source) {
  return std::make_unique<Bzip2Reader>(source);
}

Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(std::string_view path) {
  std::string p(path);
  int code = 0;
  zip_t* archive = zip_open(p.c_str(), ZIP_RDONLY, &code);
  if (archive == nullptr) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The message belongs to the error object and must be copied before zip_error_fini releases
    // it.
    std::string text = "open " + p + ": zip: " + zip_error_strerror(&error);
    zip_error_fini(&error);
    return Fail(text);
  }
  return std::unique_ptr<ZipArchive>(new ZipArchive(archive));
}

// zip_discard closes the archive without writing anything back.
ZipArchive::~ZipArchive() { zip_discard(static_cast<zip_t*>(archive_)); }

int64_t ZipArchive::Entries() const {
  return zip_get_num_entries(static_cast<zip_t*>(archive_), 0);
}

std::string ZipArchive::Name(int64_t index) const {
  // The raw flag returns the name's bytes as stored, with no conversion of their encoding. A
  // failed lookup gives an empty name.
  const char* name = zip_get_name(static_cast<zip_t*>(archive_), static_cast<zip_uint64_t>(index),
                                  ZIP_FL_ENC_RAW);
  return name ? name : "";
}

Result<std::unique_ptr<ByteReader>> ZipArchive::OpenEntry(int64_t index) {
  zip_file_t* file =
      zip_fopen_index(static_cast<zip_t*>(archive_), static_cast<zip_uint64_t>(index), 0);
  if (file == nullptr) {
    return Fail(std::string("zip: ") + zip_error_strerror(zip_get_error(static_cast<zip_t*>(archive_))));
  }
  // The entry reader closes the entry, but its reads still depend on this archive, which must stay
  // open meanwhile.
  return std::unique_ptr<ByteReader>(std::make_unique<ZipEntryReader>(file));
}

}  // namespace quarn::contentsearch
