#include "internal/acp/rpc/framing.hpp"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "internal/util/sprintf.hpp"

namespace quarn::acp::rpc {

namespace {

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// Lines at least this long are written with their line feed apart rather than copied.
constexpr std::size_t kCopyBelow = 1 << 20;

sigset_t PipeSignalSet() {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  return pipe_set;
}

// Blocks SIGPIPE on the calling thread for the rest of its life, the first time the thread
// writes: a write to a closed pipe then fails with EPIPE, without two mask changes per line.
// Children do not inherit it, as the process helper starts them with a clear mask. True when
// this call's block is the one in force, so that a raised SIGPIPE is ours to take.
bool BlockPipeSignalOnThisThread() {
  thread_local const bool ours = [] {
    const sigset_t pipe_set = PipeSignalSet();
    sigset_t old_set;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    return !sigismember(&old_set, SIGPIPE);
  }();
  return ours;
}

// Writes all of `data`; a SIGPIPE raised by the write is taken off the thread, so it can never
// end the process.
int WriteAllNoPipeSignal(int fd, std::string_view data) {
  const bool ours = BlockPipeSignalOnThisThread();
  int err = 0;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    err = errno;
    break;
  }
  if (err == EPIPE && ours) {
    const sigset_t pipe_set = PipeSignalSet();
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
    }
  }
  return err;
}

}  // namespace

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_line_(max_line) {}

LineReader::~LineReader() { std::free(buf_); }

bool LineReader::Append(const char* data, std::size_t n) {
  if (len_ + n > cap_) {
    std::size_t cap = cap_ == 0 ? kReadChunkBytes : cap_;
    while (cap < len_ + n) cap *= 2;
    if (cap > max_line_) cap = max_line_;
    void* grown = std::realloc(buf_, cap);
    if (grown == nullptr) return false;
    buf_ = static_cast<char*>(grown);
    cap_ = cap;
  }
  std::memcpy(buf_ + len_, data, n);
  len_ += n;
  return true;
}

std::shared_ptr<const Line> LineReader::TakeLine() {
  std::size_t n = len_;
  while (n > 0 && IsLineEnd(buf_[n - 1])) --n;
  len_ = 0;
  if (cap_ > 1 << 16) {
    // A large line keeps its buffer: handing it over costs no copy.
    char* data = buf_;
    buf_ = nullptr;
    cap_ = 0;
    return Line::Adopt(data, n);
  }
  return Line::Copy(std::string_view(buf_, n));
}

LineReader::Item LineReader::Next() {
  for (;;) {
    if (chunk_pos_ == chunk_len_) {
      if (eof_) return {Kind::kEnd, nullptr, std::nullopt, {}};
      ssize_t n = 0;
      do {
        n = ::read(fd_, chunk_, sizeof chunk_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        return {Kind::kError, nullptr, Error(Sprintf("read: %s", std::strerror(errno))), {}};
      }
      if (n == 0) {
        eof_ = true;
        len_ = 0;  // an unterminated last line is not a message
        return {Kind::kEnd, nullptr, std::nullopt, {}};
      }
      chunk_len_ = static_cast<std::size_t>(n);
      chunk_pos_ = 0;
    }
    const char* start = chunk_ + chunk_pos_;
    const std::size_t avail = chunk_len_ - chunk_pos_;
    const void* lf = std::memchr(start, '\n', avail);
    if (discarding_) {
      // The rest of an over-long line goes as it comes.
      if (lf == nullptr) {
        chunk_pos_ = chunk_len_;
        continue;
      }
      chunk_pos_ += static_cast<const char*>(lf) - start + 1;
      discarding_ = false;
      continue;
    }
    std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : avail;
    // Never gather more than the limit: what does not fit stays for the next message.
    const bool over = len_ + take > max_line_ || (!lf && len_ + take == max_line_);
    if (over) {
      take = max_line_ - len_;
    }
    if (!Append(start, take)) {
      return {Kind::kError, nullptr, Error("read: out of memory"), {}};
    }
    chunk_pos_ += take;
    if (over) {
      std::string id(LeadingRequestID(std::string_view(buf_, len_)).value_or("null"));
      len_ = 0;
      if (cap_ > 1 << 20) {
        std::free(buf_);
        buf_ = nullptr;
        cap_ = 0;
      }
      discarding_ = true;
      return {
          Kind::kTooLong, nullptr,
          Error(kMessageTooLarge, Sprintf("message exceeds maximum size of %d bytes", max_line_)),
          std::move(id)};
    }
    if (!lf) continue;
    auto line = TakeLine();
    bool blank = true;
    for (char c : line->text()) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') {
        blank = false;
        break;
      }
    }
    if (blank) return {Kind::kBlank, nullptr, std::nullopt, {}};
    return {Kind::kLine, std::move(line), std::nullopt, {}};
  }
}

Status LineWriter::writeMessage(const ordered_json& value) {
  std::string text;
  try {
    AppendJSON(text, value);
  } catch (const std::exception& e) {
    return Fail(Sprintf("encode message: %s", e.what()));
  }
  return WriteOwnedLine(std::move(text));
}

Status LineWriter::WriteOwnedLine(std::string text) {
  // A large line with no room left for its line feed is not copied to make room.
  const bool separate_feed = text.size() == text.capacity() && text.size() >= kCopyBelow;
  if (!separate_feed) text.push_back('\n');
  std::lock_guard lock(wmu_);
  if (broken_) return Fail(*broken_);
  int err = WriteAllNoPipeSignal(fd_, text);
  if (err == 0 && separate_feed) err = WriteAllNoPipeSignal(fd_, "\n");
  if (err != 0) {
    broken_ = Error(Sprintf("write: %s", err == EPIPE ? "broken pipe" : std::strerror(err)));
    is_broken_.store(true, std::memory_order_release);
    return Fail(*broken_);
  }
  return Ok();
}

Status LineWriter::WriteLine(std::string_view text) {
  std::lock_guard lock(wmu_);
  if (broken_) return Fail(*broken_);
  // A large line (a fetched file) is not copied again for its line feed.
  int err = 0;
  if (text.size() < kCopyBelow) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    err = WriteAllNoPipeSignal(fd_, line);
  } else {
    err = WriteAllNoPipeSignal(fd_, text);
    if (err == 0) err = WriteAllNoPipeSignal(fd_, "\n");
  }
  if (err != 0) {
    broken_ = Error(Sprintf("write: %s", err == EPIPE ? "broken pipe" : std::strerror(err)));
    is_broken_.store(true, std::memory_order_release);
    return Fail(*broken_);
  }
  return Ok();
}

std::optional<Error> LineWriter::Broken() const {
  if (!is_broken_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(wmu_);
  return broken_;
}

}  // namespace quarn::acp::rpc
