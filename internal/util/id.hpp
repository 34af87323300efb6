// Identifiers and secure random bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "internal/util/error.hpp"

namespace quarn {

/// 16 lower-case hexadecimal characters from 8 secure random bytes; when the random source
/// fails, the current time in Unix nanoseconds as 16 hexadecimal digits. Safe from any thread.
std::string GenerateID();

/// An id of GenerateID's form for rows stored in bulk: the process counts up from a random
/// start whose low 24 bits are zero, so that rows made together sort together and an index
/// ordered by id takes them into a few pages instead of one page each. Unique within the
/// process (a forked child starts afresh); across processes as unlikely to meet as two random
/// 40-bit starts. Not for anything that must be hard to guess. Safe from any thread.
std::string GenerateSequentialID();

/// `n` bytes from the secure random source, or "random source failed" (never a weaker
/// fallback: these become tokens and keys). Safe from any thread.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);

/// 2*`n` lower-case hexadecimal characters from `n` secure random bytes; fails as RandomBytes.
[[nodiscard]] Result<std::string> RandomHex(size_t n);

namespace detail {
/// GenerateID over a given random source (true on success) and clock, for tests.
std::string GenerateIDWith(const std::function<bool(std::span<uint8_t>)>& random,
                           std::chrono::system_clock::time_point now);
}  // namespace detail

}  // namespace quarn
