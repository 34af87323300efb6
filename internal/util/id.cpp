#include "internal/util/id.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "internal/util/crypto.hpp"

namespace quarn {

namespace {

// The kernel's generator: as strong as the crypto library's, without the library's
// generator set-up (several milliseconds on the start-up path).
bool KernelRandom(std::span<uint8_t> out) {
  size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += size_t(n);
  }
  return true;
}

}  // namespace

namespace detail {

std::string GenerateIDWith(const std::function<bool(std::span<uint8_t>)>& random,
                           std::chrono::system_clock::time_point now) {
  uint8_t bytes[8];
  if (random(bytes)) {
    return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(nanos.count()));
  return buf;
}

}  // namespace detail

namespace {

// The kernel's bytes taken a block at a time: a build makes an id per row, and a system call
// per id was a large part of indexing. The block is the thread's own and is dropped in a
// forked child, so no two processes hand out the same bytes.
bool BufferedKernelRandom(std::span<uint8_t> out) {
  struct Block {
    uint8_t bytes[4096];
    size_t used = sizeof bytes;
    pid_t pid = 0;
  };
  thread_local Block block;
  if (out.size() > sizeof block.bytes) return KernelRandom(out);
  const pid_t pid = ::getpid();
  if (block.pid != pid || block.used + out.size() > sizeof block.bytes) {
    if (!KernelRandom(block.bytes)) return false;
    block.used = 0;
    block.pid = pid;
  }
  std::memcpy(out.data(), block.bytes + block.used, out.size());
  // Bytes handed out are not kept.
  std::memset(block.bytes + block.used, 0, out.size());
  block.used += out.size();
  return true;
}

}  // namespace

std::string GenerateID() {
  return detail::GenerateIDWith(BufferedKernelRandom, std::chrono::system_clock::now());
}

namespace {

std::uint64_t SequentialStart() {
  uint8_t bytes[8];
  std::uint64_t start = 0;
  if (KernelRandom(bytes)) {
    for (uint8_t b : bytes) start = start << 8 | b;
  } else {
    start = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
  }
  return start & ~std::uint64_t{0xFFFFFF};
}

std::atomic<std::uint64_t>& SequentialNext() {
  static std::atomic<std::uint64_t> next = [] {
    // A child counting on from its parent's place would hand out the parent's next ids.
    ::pthread_atfork(nullptr, nullptr, [] { SequentialNext().store(SequentialStart()); });
    return SequentialStart();
  }();
  return next;
}

}  // namespace

std::string GenerateSequentialID() {
  std::uint64_t v = SequentialNext().fetch_add(1, std::memory_order_relaxed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) id[static_cast<std::size_t>(i)] = kHex[v & 0xF];
  return id;
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!KernelRandom(std::span(reinterpret_cast<uint8_t*>(out.data()), n))) {
    return Fail("random source failed");
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = QUARN_TRY(RandomBytes(n));
  return HexEncode(bytes);
}

}  // namespace quarn
