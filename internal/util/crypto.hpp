// Digests, HMAC, hexadecimal and Base64 text.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn {

/// Raw 32-byte SHA-256 digest of `data`. Safe from any thread.
std::string Sha256(std::string_view data);
/// Lower-case hexadecimal SHA-256 digest (64 characters).
std::string Sha256Hex(std::string_view data);

/// Tells the crypto library not to free itself at exit, where threads may still use it. Call
/// once early, before other threads start; later calls do nothing.
void InitCrypto();
/// Raw 20-byte SHA-1 digest (for names derived from content, never for security).
std::string Sha1(std::string_view data);
std::string Sha1Hex(std::string_view data);
/// Raw 32-byte HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

/// Lower-case hexadecimal text of `bytes`.
std::string HexEncode(std::string_view bytes);
/// Bytes of hexadecimal text (either letter case). Errors: "hex: odd length",
/// "hex: invalid character at offset 5".
[[nodiscard]] Result<std::string> HexDecode(std::string_view hex);

/// Standard Base64 (RFC 4648, with "=" padding) of `bytes`.
std::string Base64Encode(std::string_view bytes);
/// Appends the Base64 of `bytes` to `out`; chunks of a multiple of 3 bytes join into the
/// Base64 of their whole.
void AppendBase64(std::string& out, std::string_view bytes);
/// Bytes of standard Base64 text with its padding. Errors: "illegal base64 data at input
/// byte N" (N counts from 0).
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

/// URL-safe Base64 ("-" and "_" for "+" and "/") without padding, for tokens in URLs and
/// cursors.
std::string Base64RawURLEncode(std::string_view bytes);
/// Bytes of URL-safe, unpadded Base64 text. Errors as Base64Decode's ("=" is illegal).
[[nodiscard]] Result<std::string> Base64RawURLDecode(std::string_view text);

/// Compares in time that does not depend on where the texts differ (tokens, signatures).
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace quarn
