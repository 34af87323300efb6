/*
 * Encrypts media for upload and decrypts downloads as a stream, using AES-128-ECB from OpenSSL. An
 * upload is padded and encrypted whole in memory, then POSTed. A download passes through up to two
 * wrappers: CancelReadCloser owns the HTTP body and its time-out, and AESECBDecryptReader pulls
 * from it when there is a key. Closing the outer one closes the inner one too. Both directions
 * share newECB and ecbBlocks, which work in whole 16-byte blocks and leave the padding to their
 * callers.
 */
#include "internal/messaging/wechat/media.hpp"

#include <openssl/evp.h>

#include <cctype>

#include "internal/messaging/wechat/ilink.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::messaging::wechat {

namespace {

constexpr size_t kBlock = 16;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// An ECB context with OpenSSL's own padding off: padding is checked by hand so that a bad
// last block gets our error, not a library one.
Result<CipherCtx> newECB(std::string_view key, bool encrypt) {
  // The cipher gets a bare pointer and reads 16 bytes from it, so a shorter key must be refused
  // here.
  if (key.size() != kBlock) return Fail(Errorf("AES key must be 16 bytes, got %d", key.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("AES: out of memory");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1) {
    return Fail("AES: cipher set-up failed");
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// Whole blocks only, so the context never buffers anything.
bool ecbBlocks(EVP_CIPHER_CTX* ctx, const char* in, size_t n, std::string& out) {
  // Output goes after what out already holds; on failure the old size is restored, so no
  // half-written block is left behind.
  size_t at = out.size();
  out.resize(at + n);
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  const auto* src = reinterpret_cast<const unsigned char*>(in);
  if (EVP_CipherUpdate(ctx, dst, &len, src, static_cast<int>(n)) != 1 ||
      static_cast<size_t>(len) != n) {
    out.resize(at);
    return false;
  }
  return true;
}

bool allHex(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Tried after the standard decoder has refused the text. Text that already has + or / is rejected,
// so the two alphabets cannot be mixed in one key.
Result<std::string> urlSafeBase64Decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
    else if (c == '+' || c == '/')
      return Fail("illegal base64 data");
  }
  return Base64Decode(s);
}

// Ciphertext collects in cipher_text_, decrypted blocks move to plain_, and the newest one waits
// in held_ because it may carry the padding. An error can follow plaintext already handed out, so
// the data is complete only once Read has returned 0 without an earlier error.
class AESECBDecryptReader : public ReadCloser {
 public:
  AESECBDecryptReader(std::unique_ptr<ReadCloser> source, CipherCtx cipher)
      : source_(std::move(source)), cipher_(std::move(cipher)), chunk_(kMediaReadSize, '\0') {}
  ~AESECBDecryptReader() override { Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    // Loops because a source read may yield no plaintext: the first 16 bytes merely fill held_.
    // Returning 0 at that point would look like the end of the stream.
    while (plain_pos_ >= plain_.size()) {
      plain_.clear();
      plain_pos_ = 0;
      if (finished_) return size_t{0};
      // The error is returned once. After that finished_ makes reads return 0, so a caller has to
      // stop at the first error.
      if (source_error_) {
        finished_ = true;
        return Fail(*std::exchange(source_error_, std::nullopt));
      }
      if (eof_) {
        if (auto st = finish(); !st) {
          finished_ = true;
          return Fail(st.error());
        }
        // finish may have put up to 15 last bytes in plain_; the next pass hands them out, or
        // returns 0 if the final block was all padding.
        finished_ = true;
        continue;
      }
      auto got = source_->Read(chunk_.data(), chunk_.size());
      if (!got) {
        source_error_ = got.error();
        continue;
      }
      if (*got == 0) {
        eof_ = true;
        continue;
      }
      cipher_text_.append(chunk_.data(), *got);
      if (auto st = processBlocks(); !st) {
        finished_ = true;
        return Fail(st.error());
      }
    }
    size_t take = std::min(n, plain_.size() - plain_pos_);
    std::memcpy(buf, plain_.data() + plain_pos_, take);
    plain_pos_ += take;
    return take;
  }

  // source_ stays set, so an explicit Close followed by the destructor closes the source twice. A
  // source must accept that, as CancelReadCloser does.
  void Close() override {
    if (source_) source_->Close();
  }

 private:
  // With 40 bytes waiting, 32 are decrypted and 8 stay: block one goes to plain_, block two to
  // held_. When 8 more arrive, block two is released and block three is held.
  Status processBlocks() {
    size_t whole = cipher_text_.size() / kBlock * kBlock;
    if (whole == 0) return Ok();
    std::string decrypted;
    decrypted.reserve(whole);
    if (!ecbBlocks(cipher_.get(), cipher_text_.data(), whole, decrypted)) {
      return Fail("AES: decryption failed");
    }
    cipher_text_.erase(0, whole);
    // The held block comes before the new ones in the stream, so it must be appended first, and
    // before held_ is overwritten below.
    if (have_held_) plain_.append(held_, kBlock);
    plain_.append(decrypted, 0, whole - kBlock);
    std::memcpy(held_, decrypted.data() + whole - kBlock, kBlock);
    have_held_ = true;
    return Ok();
  }

  // Runs when the source has ended. Leftover bytes are tested first, so 17 bytes of ciphertext are
  // reported as a bad length and not as bad padding. The held block must then end in n bytes of
  // value n, with n from 1 to 16.
  Status finish() {
    if (!cipher_text_.empty()) {
      return Fail("wechat media ciphertext length is not a multiple of AES block size");
    }
    if (!have_held_) return Fail("wechat media ciphertext is empty");
    unsigned n = static_cast<unsigned char>(held_[kBlock - 1]);
    if (n < 1 || n > kBlock) return Fail("wechat media has invalid PKCS7 padding");
    for (size_t i = kBlock - n; i < kBlock; ++i) {
      if (static_cast<unsigned char>(held_[i]) != n) {
        return Fail("wechat media has invalid PKCS7 padding");
      }
    }
    plain_.append(held_, kBlock - n);
    have_held_ = false;
    return Ok();
  }

  std::unique_ptr<ReadCloser> source_;
  CipherCtx cipher_;
  std::string chunk_;
  std::string cipher_text_;  // under one block between reads
  std::string plain_;
  size_t plain_pos_ = 0;
  char held_[kBlock] = {};
  bool have_held_ = false;
  // The source has ended but held_ may still need its check; finished_ means the outcome is
  // settled and reads return 0 once plain_ is drained.
  bool eof_ = false;
  bool finished_ = false;
  std::optional<Error> source_error_;
};

}  // namespace

Result<std::string> EncryptAESECB(std::string_view plaintext, std::string_view key) {
  auto ctx = newECB(key, true);
  if (!ctx) return Fail(ctx.error());
  // The pad is 1 to 16 bytes, never 0: 17 bytes of plaintext get 15, while 16 bytes get a whole
  // extra block, so the last byte is always a pad length.
  size_t pad = kBlock - plaintext.size() % kBlock;
  std::string padded(plaintext);
  padded.append(pad, static_cast<char>(pad));
  std::string out;
  out.reserve(padded.size());
  if (!ecbBlocks(ctx->get(), padded.data(), padded.size(), out)) {
    return Fail("AES: encryption failed");
  }
  return out;
}

Result<std::string> DecodeAESKey(std::string_view raw) {
  std::string_view text = TrimSpace(raw);
  // Hex has to be tried first: 32 hex digits are also well-formed Base64, and would decode to 24
  // bytes and fail the length check below.
  if (text.size() == 32 && allHex(text)) return HexDecode(text);
  auto decoded = Base64Decode(text);
  if (!decoded) {
    auto safe = urlSafeBase64Decode(text);
    if (!safe) return Fail(Errorf("cannot base64 decode aes_key: %w", safe.error()));
    decoded = std::move(safe);
  }
  if (decoded->size() == kBlock) return *decoded;
  if (decoded->size() == 32 && allHex(*decoded)) return HexDecode(*decoded);
  return Fail(Errorf("decoded aes_key has unexpected length %d (want 16 or 32)", decoded->size()));
}

std::string EncodeAESKeyBase64FromHex(std::string_view hex) { return Base64Encode(TrimSpace(hex)); }

// Takes ownership of source and closes it if the key is refused. The key is consumed while the
// context is set up, so the view need not outlive the call.
Result<std::unique_ptr<ReadCloser>> NewDecryptingReader(std::unique_ptr<ReadCloser> source,
                                                        std::string_view key) {
  if (!source) return Fail("wechat media source is nil");
  auto cipher = newECB(key, false);
  if (!cipher) {
    source->Close();
    return Fail(cipher.error());
  }
  return std::unique_ptr<ReadCloser>(
      std::make_unique<AESECBDecryptReader>(std::move(source), std::move(*cipher)));
}

// ---- CDN transfers --------------------------------------------------------------------------

namespace {

bool isHTTPSWithHost(std::string_view raw) {
  auto u = ParseURL(raw);
  return u && u->Scheme == "https" && !u->Host.empty();
}

// "<base>/c2c/<op>", without doubling a "/c2c" the base already ends in.
std::string cdnEndpoint(std::string_view base, std::string_view op) {
  // Trailing slashes go first, so that a base ending in "/c2c/" is also recognised and not given a
  // second "/c2c".
  std::string b(TrimSpace(base));
  while (!b.empty() && b.back() == '/') b.pop_back();
  if (b.ends_with("/c2c")) return b + "/" + std::string(op);
  return b + "/c2c/" + std::string(op);
}

// The response body, closing also releasing the transfer's time-out.
class CancelReadCloser : public ReadCloser {
 public:
  CancelReadCloser(std::unique_ptr<HttpStream> body, CancelFunc cancel)
      : body_(std::move(body)), cancel_(std::move(cancel)) {}
  ~CancelReadCloser() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    if (!body_) return size_t{0};
    return body_->Read(std::span<char>(buf, n));
  }
  // Both members are cleared, so a second call does nothing and the destructor may follow an
  // explicit Close. Reads after closing return 0.
  void Close() override {
    if (body_) {
      body_->Close();
      body_.reset();
    }
    if (cancel_) {
      cancel_();
      cancel_ = CancelFunc();
    }
  }

 private:
  std::unique_ptr<HttpStream> body_;
  CancelFunc cancel_;
};

// A deadline already on ctx takes the place of limit, even when it is later. Callers get a cancel
// function to call in both cases.
std::pair<Context, CancelFunc> withMediaTimeout(const Context& ctx,
                                                std::chrono::milliseconds limit) {
  if (ctx.Deadline()) return Context::WithCancel(ctx);
  return Context::WithTimeout(ctx, limit);
}

}  // namespace

// Inputs are checked and the plaintext encrypted before anything is sent. A full URL takes
// precedence over upload_param. The result is the reply's x-encrypted-param header, so a 2xx reply
// without it is still a failure.
Result<std::string> Client::UploadCDN(const Context& ctx, std::string_view upload_full_url,
                                      std::string_view upload_param, std::string_view file_key,
                                      std::string_view plaintext, std::string_view key) const {
  if (!HTTP) return Fail("wechat media client is not configured");
  if (TrimSpace(file_key).empty()) return Fail("wechat CDN filekey is required");
  auto cipher = EncryptAESECB(plaintext, key);
  if (!cipher) return Fail(cipher.error());
  HttpRequest req;
  req.method = "POST";
  std::string full(TrimSpace(upload_full_url));
  if (!full.empty()) {
    if (!isHTTPSWithHost(full)) return Fail("invalid WeChat CDN upload URL");
    req.url = full;
    req.https_only_redirects = true;
  } else if (!TrimSpace(upload_param).empty()) {
    if (!IsAllowedBaseURL(CDNBaseURL)) return Fail(kCDNNotConfigured);
    req.url = cdnEndpoint(CDNBaseURL, "upload") +
              "?encrypted_query_param=" + EscapeQueryValue(upload_param) +
              "&filekey=" + EscapeQueryValue(file_key);
    req.https_only_redirects = CDNBaseURL.starts_with("https");
  } else {
    return Fail("wechat CDN upload parameters are missing");
  }
  req.headers.Add("Content-Type", "application/octet-stream");
  req.body = std::move(*cipher);
  auto [media_ctx, cancel] = withMediaTimeout(ctx, Timeouts.Media);
  auto resp = HTTP->Do(media_ctx, req);
  cancel();
  if (!resp) return Fail(Errorf("wechat CDN upload: %w", resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    return Fail(Errorf("wechat CDN upload: HTTP %d", resp->status));
  }
  std::string param(TrimSpace(resp->headers.Get("x-encrypted-param")));
  if (param.empty()) return Fail("wechat CDN upload response missing x-encrypted-param");
  return param;
}

// The time-out covers reading the body as well as opening it, because cancel travels with the
// returned stream. The caller therefore holds the timer until it closes or destroys the stream.
Result<std::unique_ptr<ReadCloser>> Client::OpenCDNMedia(const Context& ctx, const CDNMedia& media,
                                                         std::string_view key_override) const {
  if (!HTTP) return Fail("wechat media client is not configured");
  HttpRequest req;
  std::string full(TrimSpace(media.FullURL));
  if (!full.empty()) {
    if (!isHTTPSWithHost(full)) return Fail("invalid WeChat media download URL");
    req.url = full;
    req.https_only_redirects = true;
  } else if (!TrimSpace(media.EncryptQueryParam).empty()) {
    if (!IsAllowedBaseURL(CDNBaseURL)) return Fail(kCDNNotConfigured);
    req.url = cdnEndpoint(CDNBaseURL, "download") +
              "?encrypted_query_param=" + EscapeQueryValue(media.EncryptQueryParam);
    req.https_only_redirects = CDNBaseURL.starts_with("https");
  } else {
    return Fail("wechat media has no download reference");
  }
  auto [media_ctx, cancel] = withMediaTimeout(ctx, Timeouts.Media);
  auto stream = HTTP->Stream(media_ctx, req);
  if (!stream) {
    cancel();
    return Fail(Errorf("download wechat media: %w", stream.error()));
  }
  int status = (*stream)->status();
  // From here the wrapper is responsible for cancel, so the error paths below close body and do
  // not call cancel themselves.
  auto body = std::make_unique<CancelReadCloser>(std::move(*stream), cancel);
  if (status < 200 || status > 299) {
    body->Close();
    return Fail(Errorf("download wechat media: HTTP %d", status));
  }
  // key_override wins over the key in media. With neither, the bytes are passed on undecrypted.
  std::string key_text(TrimSpace(key_override));
  if (key_text.empty()) key_text = std::string(TrimSpace(media.AESKey));
  if (key_text.empty()) return std::unique_ptr<ReadCloser>(std::move(body));
  auto key = DecodeAESKey(key_text);
  if (!key) {
    body->Close();
    return Fail(Errorf("decode wechat media AES key: %w", key.error()));
  }
  return NewDecryptingReader(std::move(body), *key);
}

}  // namespace quarn::messaging::wechat
