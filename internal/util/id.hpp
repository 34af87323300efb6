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
