// Media of the service: AES-128-ECB with PKCS#7 padding, the key formats, and the stream
// that decrypts a download as it arrives.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/messaging/messaging.hpp"
#include "internal/util/error.hpp"

namespace quarn::messaging::wechat {

/// The reads the decrypting stream asks its source for.
inline constexpr size_t kMediaReadSize = 32768;

Result<std::string> EncryptAESECB(std::string_view plaintext, std::string_view key);
/// 16 key bytes from 32 hex digits, Base64 of the 16 bytes, or Base64 of the 32 hex digits.
Result<std::string> DecodeAESKey(std::string_view text);
/// The `aes_key` of an outbound item: standard Base64 of the hex text itself.
std::string EncodeAESKeyBase64FromHex(std::string_view hex);

/// Decrypts `source` as it is read, holding back the last block until the end shows whether
/// its padding is sound. Closing it closes the source.
Result<std::unique_ptr<ReadCloser>> NewDecryptingReader(std::unique_ptr<ReadCloser> source,
                                                        std::string_view key);

}  // namespace quarn::messaging::wechat
