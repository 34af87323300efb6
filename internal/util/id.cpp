#include "internal/util/id.hpp"

#include <openssl/rand.h>

#include <climits>

#include "internal/util/crypto.hpp"

namespace quarn {

namespace {

bool OpenSslRandom(std::span<uint8_t> out) {
  if (out.size() > size_t(INT_MAX)) return false;
  return RAND_bytes(out.data(), int(out.size())) == 1;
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

std::string GenerateID() {
  return detail::GenerateIDWith(OpenSslRandom, std::chrono::system_clock::now());
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!OpenSslRandom(std::span(reinterpret_cast<uint8_t*>(out.data()), n))) {
    return Fail("random source failed");
  }
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = QUARN_TRY(RandomBytes(n));
  return HexEncode(bytes);
}

}  // namespace quarn
