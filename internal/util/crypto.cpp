/*
 * Computes SHA-256, SHA-1 and HMAC-SHA256 digests and converts bytes to and from hexadecimal,
 * standard Base64 and URL-safe Base64. Plain digests pass through DigestOf, which sets up, feeds
 * and finishes one digest object, while HmacSha256 drives two of them itself. The decoders look up
 * each character's value, take -1 as a bad character and fail with its offset instead of returning
 * partial bytes. The URL-safe pair only translates the alphabet and padding around the standard
 * pair, so the bit handling lives in one place.
 */
#include "internal/util/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace quarn {

namespace {

// The direct digest functions: the EVP interface would first set up the library's providers
// and read its configuration file (most of a megabyte and several milliseconds on every start
// that hashes a record) for the same bytes. OpenSSL 3 deprecates them in favour of EVP, but
// keeps them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), size_t kSize>
struct DirectDigest {
  // Ready for Add as soon as the object is constructed. Add may be called repeatedly, and the
  // pieces hash as if joined; Finish closes the context, so it comes last and once.
  Ctx ctx;
  DirectDigest() { Init(&ctx); }
  void Add(std::string_view data) { Update(&ctx, data.data(), data.size()); }
  std::string Finish() {
    std::string out(kSize, '\0');
    Final(reinterpret_cast<unsigned char*>(out.data()), &ctx);
    return out;
  }
};
using Sha256Digest =
    DirectDigest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_DIGEST_LENGTH>;
using Sha1Digest = DirectDigest<SHA_CTX, SHA1_Init, SHA1_Update, SHA1_Final, SHA_DIGEST_LENGTH>;
#pragma GCC diagnostic pop

template <class Digest>
std::string DigestOf(std::string_view data) {
  Digest digest;
  digest.Add(data);
  return digest.Finish();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// "=" counts as no digit and gives -1, which is how Base64Decode refuses padding in the wrong
// place.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Sha256(std::string_view data) { return DigestOf<Sha256Digest>(data); }

// The local static makes the library call run once, even when several threads arrive together.
void InitCrypto() {
  // A thread still hashing or dialling out at exit would have the library's own exit-time
  // clean-up free the locks under it: the process is ending, so nothing needs freeing.
  static const bool no_cleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  (void)no_cleanup;
}
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string Sha1(std::string_view data) { return DigestOf<Sha1Digest>(data); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }

// RFC 2104 over the direct SHA-256.
std::string HmacSha256(std::string_view key, std::string_view data) {
  constexpr size_t kBlock = SHA256_CBLOCK;
  unsigned char padded[kBlock] = {};
  // Only a key longer than the 64-byte block is hashed: 131 bytes become a 32-byte digest followed
  // by 32 zero bytes in `padded`. Shorter keys are zero-filled too, and 64 bytes fit exactly, so
  // the copy below cannot overrun.
  const std::string long_key = key.size() > kBlock ? Sha256(key) : std::string();
  const std::string_view k = long_key.empty() ? key : std::string_view(long_key);
  std::memcpy(padded, k.data(), k.size());
  // Returns a digest that has already taken in one full block, the padded key XORed with `pad`.
  // The caller goes on adding to it, so the key and the data need not be joined in a new string.
  auto keyed = [&](unsigned char pad) {
    unsigned char block[kBlock];
    for (size_t i = 0; i < kBlock; ++i) block[i] = padded[i] ^ pad;
    Sha256Digest digest;
    digest.Add(std::string_view(reinterpret_cast<const char*>(block), kBlock));
    return digest;
  };
  Sha256Digest inner = keyed(0x36);
  inner.Add(data);
  Sha256Digest outer = keyed(0x5c);
  outer.Add(inner.Finish());
  return outer.Finish();
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast, a byte such as 0x80 could be negative where char is signed, and
    // the shift would give a negative index.
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xf];
  }
  return out;
}

Result<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail("hex: odd length");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexValue(hex[i]);
    int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // When both digits of a pair are bad, the first one is reported; "0g" fails at offset 1.
      return Fail("hex: invalid character at offset " + std::to_string(hi < 0 ? i : i + 1));
    }
    out[i / 2] = char((hi << 4) | lo);
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes one length for both sides, hence the size test first. Empty texts skip the
  // call, as their data pointers may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarn

namespace quarn {

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  AppendBase64(out, bytes);
  return out;
}

void AppendBase64(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + (bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += kBase64[(v >> 6) & 63];
    out += kBase64[v & 63];
  }
  // One or two bytes are left over; they fill the top of the 24-bit group and the rest stays zero.
  // For "fo" the group is 0x666f00, whose first three sextets 25, 38 and 60 give "Zm8", and "="
  // completes the four characters.
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64[(v >> 18) & 63];
    out += kBase64[(v >> 12) & 63];
    out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
    out += '=';
  }
}

Result<std::string> Base64Decode(std::string_view text) {
  auto illegal = [](size_t at) {
    return Fail("illegal base64 data at input byte " + std::to_string(at));
  };
  // Reports the start of the incomplete group: five characters give offset 4.
  if (text.size() % 4 != 0) return illegal(text.size() - text.size() % 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group, and at most two characters of it.
    // In "A===" the second character is therefore read as a digit and refused at offset 1.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - size_t(pad)) {
        d = 0;
      } else if ((d = Base64Value(text[i + k])) < 0) {
        return illegal(i + k);
      }
      v = (v << 6) | unsigned(d);
    }
    out += char((v >> 16) & 0xFF);
    // Each padding character stands for one byte fewer, so "Zg==" yields one byte and "Zm8=" two.
    if (pad < 2) out += char((v >> 8) & 0xFF);
    if (pad < 1) out += char(v & 0xFF);
  }
  return out;
}

std::string Base64RawURLEncode(std::string_view bytes) {
  std::string out = Base64Encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> Base64RawURLDecode(std::string_view text) {
  // Mapped back onto the standard alphabet, so a "+", "/" or "=" in the input is refused.
  std::string std_text(text);
  for (size_t i = 0; i < std_text.size(); ++i) {
    char& c = std_text[i];
    if (c == '+' || c == '/' || c == '=') {
      return Fail("illegal base64 data at input byte " + std::to_string(i));
    }
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  // A single leftover character holds six bits, too few for a byte. Caught here, "Zm9vY" reports
  // offset 4; padded with three "=", it would fail at offset 5, beyond the caller's text.
  if (std_text.size() % 4 == 1) {
    return Fail("illegal base64 data at input byte " + std::to_string(std_text.size() - 1));
  }
  while (std_text.size() % 4 != 0) std_text += '=';
  return Base64Decode(std_text);
}

}  // namespace quarn
