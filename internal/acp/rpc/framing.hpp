// Line framing of the editor connection: a reader that gathers one message per line from a
// file descriptor in 4096-byte reads with a size limit, and a writer that puts whole lines on
// the output under one mutex.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/acp/rpc/message.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::acp::rpc {

/// The longest line, counted with its line feed.
inline constexpr std::size_t kMaxLineBytes = 10485760;
inline constexpr std::size_t kReadChunkBytes = 4096;

/// "message exceeds maximum size of %d bytes".
inline const ErrorKind kMessageTooLarge{"message exceeds maximum size"};

/// Reads lines from `fd` (not owned). Only one thread may call Next.
class LineReader {
 public:
  enum class Kind { kLine, kBlank, kTooLong, kEnd, kError };
  struct Item {
    Kind kind = Kind::kEnd;
    /// The line with trailing CR/LF removed (kLine only).
    std::shared_ptr<const Line> line;
    /// The read failure (kError) or the size error (kTooLong).
    std::optional<Error> error;
    /// kTooLong: the raw id read from the line's start, "null" when none could be.
    std::string id;
  };

  explicit LineReader(int fd, std::size_t max_line = kMaxLineBytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  /// The next item. A line that reaches the limit without a line feed is reported as kTooLong
  /// once, with the id its start names, and the rest of it is read and dropped as it comes,
  /// never held. A last line without a line feed is not returned: the end of input is kEnd.
  Item Next();

 private:
  // The line being gathered grows with realloc, so a large line is resident once.
  bool Append(const char* data, std::size_t n);
  std::shared_ptr<const Line> TakeLine();

  int fd_;
  std::size_t max_line_;
  char chunk_[kReadChunkBytes];
  std::size_t chunk_len_ = 0;
  std::size_t chunk_pos_ = 0;
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  bool eof_ = false;
  bool discarding_ = false;  // inside an over-long line, up to its line feed
};

/// Writes whole lines to `fd` (not owned); safe from any thread. A write to a closed pipe
/// fails with "broken pipe" and never raises SIGPIPE: a thread that writes keeps SIGPIPE
/// blocked from its first write on. After the first failure every later write fails at once
/// and `Broken` gives that error.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}

  /// Encodes `value` compactly and writes it with a line feed under the write mutex.
  Status writeMessage(const ordered_json& value);
  /// Writes one already encoded line (a line feed is added).
  Status WriteLine(std::string_view text);
  /// The same for a line the caller hands over, which is written without a copy.
  Status WriteOwnedLine(std::string text);
  std::optional<Error> Broken() const;

 private:
  const int fd_;
  mutable std::mutex wmu_;
  std::optional<Error> broken_;  // guarded by wmu_
  // Set once broken_ is; Broken() reads it without waiting for a write in progress.
  std::atomic<bool> is_broken_{false};
};

}  // namespace quarn::acp::rpc
