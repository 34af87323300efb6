/*
 * Checks the media code against two outside references: the system's openssl program for the
 * ciphertext, and a fake server for the transfers. The cipher tests feed a MediaStringSource to
 * NewDecryptingReader and collect the result with mediaDrain, which returns the bytes and the
 * error text together, so a test can also assert what came out before a failure. The transfer
 * tests run a real HttpClient against FakeILink and look at the requests it recorded. An openssl
 * binary has to be on the machine.
 */
#include "internal/messaging/wechat/media.hpp"

#include <gtest/gtest.h>

#include "internal/messaging/wechat/ilink.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/process.hpp"
#include "testsupport/wechat/fake_ilink.hpp"

namespace quarn::messaging::wechat {
namespace {

const std::string kMediaKeyHex = "00112233445566778899aabbccddeeff";

// Dereferenced without a check, which holds as long as the constant above stays 32 valid hex
// digits.
std::string mediaKey() { return *HexDecode(kMediaKeyHex); }

// The system's openssl over stdin/stdout.
std::string mediaOpenSSL(const std::vector<std::string>& extra, const std::string& input) {
  ProcessOptions opts;
  // -K takes the raw key in hex, so no password derivation is involved, and ECB needs no IV.
  // Without further options openssl adds PKCS#7 padding itself.
  opts.argv = {"openssl", "enc", "-aes-128-ecb", "-K", kMediaKeyHex};
  opts.argv.insert(opts.argv.end(), extra.begin(), extra.end());
  opts.stdin_data = input;
  auto r = RunProcess(Context::Background(), opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  // EXPECT_TRUE records a failure but does not leave the function, so this return keeps the lines
  // below from using an empty result.
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
  return r->stdout_data;
}

// Hands out at most step bytes per read, whatever the reader asks for, so that tests can make
// block boundaries fall inside a read. Returns 0 once the data is used up.
class MediaStringSource : public ReadCloser {
 public:
  MediaStringSource(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, step_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  void Close() override { closed = true; }
  bool closed = false;

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Everything the stream yields, read `step` bytes per call; the error text if it fails.
std::pair<std::string, std::string> mediaDrain(ReadCloser& r, size_t step) {
  // step must not be 0: a read of 0 bytes returns 0, which would be taken for the end of the
  // stream.
  std::string out, buf(step, '\0');
  while (true) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return {out, n.error().message()};
    if (*n == 0) return {out, ""};
    out.append(buf.data(), *n);
  }
}

// step is the size of the caller's reads and source_step that of the reads underneath; the two
// vary independently.
std::pair<std::string, std::string> mediaDecrypt(const std::string& cipher, size_t step,
                                                 size_t source_step = kMediaReadSize) {
  auto reader =
      NewDecryptingReader(std::make_unique<MediaStringSource>(cipher, source_step), mediaKey());
  EXPECT_TRUE(reader);
  return mediaDrain(**reader, step);
}

// Sizes 0 and 16 need a whole block of padding, giving 16 and 32 bytes. 17 also gives 32, and
// 70000 gives 70016, which takes three source reads of up to 32768 bytes.
TEST(WechatMedia, MatchesOpenSSL) {
  for (size_t size : {0u, 16u, 17u, 70000u}) {
    std::string plain(size, '\0');
    // The pattern repeats after 256 bytes, so neighbouring blocks differ and a swapped or repeated
    // block would show up.
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7 + 3);
    auto ours = EncryptAESECB(plain, mediaKey());
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->size(), (size / 16 + 1) * 16) << size;
    EXPECT_EQ(*ours, mediaOpenSSL({}, plain)) << size;
    // Decrypts openssl's output and not our own, so a mistake made alike in both directions cannot
    // cancel itself out.
    auto [back, err] = mediaDecrypt(mediaOpenSSL({}, plain), 4096);
    EXPECT_EQ(err, "") << size;
    EXPECT_EQ(back, plain) << size;
  }
}

// 45 bytes of text become 48 of ciphertext. Arriving 5 at a time, the first block is complete at
// the fourth read with 4 bytes over, and it stays held until the seventh read completes the
// second.
TEST(WechatMedia, StreamReadOneByteAtATime) {
  std::string plain = "one byte at a time through the withheld block";
  auto cipher = EncryptAESECB(plain, mediaKey());
  ASSERT_TRUE(cipher);
  auto [back, err] = mediaDecrypt(*cipher, 1, 5);
  EXPECT_EQ(err, "");
  EXPECT_EQ(back, plain);
}

TEST(WechatMedia, BrokenCiphertexts) {
  // -nopad encrypts the 16 bytes as given, which lets a case choose the exact padding bytes the
  // reader will find.
  auto block = [](std::string last16) { return mediaOpenSSL({"-nopad"}, last16); };
  std::string fifteen(15, 'a');
  struct Case {
    const char* name;
    std::string cipher;
    std::string want;
  };
  // 16 bytes of plaintext take a full padding block, so good is 32 bytes long. Its first 17 bytes
  // are one whole block and one stray byte.
  auto good = *EncryptAESECB(std::string(16, 'x'), mediaKey());
  const Case cases[] = {
      {"padding byte 0", block(fifteen + '\0'), "wechat media has invalid PKCS7 padding"},
      {"padding byte 17", block(fifteen + '\x11'), "wechat media has invalid PKCS7 padding"},
      {"mixed padding", block(std::string(13, 'a') + "\x03\x02\x03"),
       "wechat media has invalid PKCS7 padding"},
      {"17 bytes", good.substr(0, 17),
       "wechat media ciphertext length is not a multiple of AES block size"},
      {"empty", "", "wechat media ciphertext is empty"},
  };
  for (const auto& c : cases) {
    auto [out, err] = mediaDecrypt(c.cipher, 64);
    EXPECT_EQ(err, c.want) << c.name;
    // These ciphertexts have at most one whole block, and that block is still held when the check
    // fails, so nothing may come out.
    EXPECT_EQ(out, "") << c.name;
  }
  // A truncated tail still hands out nothing of the block before it.
  auto [partial, err] = mediaDecrypt(good + "x", 64);
  // Of the 33 bytes, the first block was released when the second was decrypted. The second, all
  // padding, is still held when the stray byte is found.
  EXPECT_EQ(partial, std::string(16, 'x'));
  EXPECT_EQ(err, "wechat media ciphertext length is not a multiple of AES block size");
}

TEST(WechatMedia, KeyForms) {
  std::string key = mediaKey();
  struct Case {
    std::string text;
    // Empty when the key should decode; otherwise the start of the expected message, since what
    // follows may be the Base64 decoder's own wording.
    std::string error;
  };
  // 31 digits miss the hex rule and are no valid Base64 length either. The 24-byte case decodes
  // properly and fails on length alone.
  const Case cases[] = {
      {kMediaKeyHex, ""},
      {"00112233445566778899AABBCCDDEEFF", ""},
      {Base64Encode(key), ""},
      {Base64Encode(kMediaKeyHex), ""},
      {kMediaKeyHex.substr(0, 31), "cannot base64 decode aes_key: "},
      {Base64Encode(std::string(24, 'k')),
       "decoded aes_key has unexpected length 24 (want 16 or 32)"},
  };
  for (const auto& c : cases) {
    auto got = DecodeAESKey(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, key) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error().message();
    }
  }
  // URL-safe Base64 of a key whose standard form has "+" and "/".
  std::string odd = std::string("\xfb\xff\xbf", 3) + std::string(13, '\x01');
  // The bytes fb ff bf split into the 6-bit values 62, 63, 62, 63, so the text starts with "+/+/"
  // and its URL-safe form with "-_-_".
  std::string safe = Base64Encode(odd);
  for (char& ch : safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  // Guards the test itself: if the swap changed nothing, the standard decoder would accept the
  // text and the URL-safe path would not run.
  ASSERT_NE(safe, Base64Encode(odd));
  auto decoded = DecodeAESKey(safe);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, odd);
  // 32 characters encode to 44. Had the two spaces been kept, 34 would encode to 48.
  EXPECT_EQ(EncodeAESKeyBase64FromHex(" " + kMediaKeyHex + " ").size(), 44u);
  auto short_key = EncryptAESECB("x", "short");
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "AES key must be 16 bytes, got 5");
}

TEST(WechatMedia, DownloadsThroughTheCDN) {
  testsupport::FakeILink fake;
  Client client(std::make_shared<HttpClient>(), fake.url(), fake.url());
  std::string plain(100000, 'p');
  // The space in the reference is deliberate: it has to reach the server escaped, as the "ref+1"
  // checked below.
  fake.PutMedia("ref 1", *EncryptAESECB(plain, mediaKey()));
  fake.PutMedia("plain", "stored without encryption");

  CDNMedia media;
  media.EncryptQueryParam = "ref 1";
  media.AESKey = Base64Encode(kMediaKeyHex);
  auto reader = client.OpenCDNMedia(Context::Background(), media, "");
  ASSERT_TRUE(reader) << reader.error().message();
  auto [got, err] = mediaDrain(**reader, 1000);
  EXPECT_EQ(err, "");
  EXPECT_EQ(got, plain);
  auto reqs = fake.server().requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().query, "encrypted_query_param=ref+1");
  EXPECT_FALSE(reqs.back().HasHeader("Authorization"));
  EXPECT_FALSE(reqs.back().HasHeader("Ilink-App-Id"));

  // With no key in the media and no override, the stored bytes must come through unchanged.
  CDNMedia unencrypted;
  unencrypted.EncryptQueryParam = "plain";
  auto raw = client.OpenCDNMedia(Context::Background(), unencrypted, "");
  ASSERT_TRUE(raw);
  EXPECT_EQ(mediaDrain(**raw, 7).first, "stored without encryption");

  struct Case {
    const char* name;
    CDNMedia media;
    std::string override_key;
    std::string base;
    std::string want;
  };
  const Case cases[] = {
      {"plain http full_url",
       {"ref 1", "", 0, "http://127.0.0.1:1/x"},
       "",
       fake.url(),
       "invalid WeChat media download URL"},
      {"no reference", {}, "", fake.url(), "wechat media has no download reference"},
      {"missing at the CDN",
       {"gone", "", 0, ""},
       "",
       fake.url(),
       "download wechat media: HTTP 404"},
      {"bad key", {"ref 1", "", 0, ""}, "zz", fake.url(), "decode wechat media AES key: "},
      {"CDN base not https", {"ref 1", "", 0, ""}, "", "http://cdn.example", kCDNNotConfigured},
  };
  for (const auto& c : cases) {
    // Counted beforehand to show that a refused CDN base fails before any request is sent.
    size_t before = fake.server().request_count();
    Client other(std::make_shared<HttpClient>(), fake.url(), c.base);
    auto r = other.OpenCDNMedia(Context::Background(), c.media, c.override_key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    if (c.base != fake.url()) {
      EXPECT_EQ(fake.server().request_count(), before) << c.name;
    }
  }
}

TEST(WechatMedia, DownloadTimeOutCoversTheBody) {
  testsupport::FakeILink fake;
  // Sends the headers and 16 of the 64 promised bytes, then stalls. Opening therefore succeeds,
  // and the 500 ms limit can only strike while the body is read.
  fake.server().On("GET", "/c2c/download", [](const auto&, testsupport::ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Length", "64"}});
    w.Write(std::string(16, 'a'));
    w.StallForever();
  });
  Client client(std::make_shared<HttpClient>(), fake.url(), fake.url());
  client.Timeouts.Media = std::chrono::milliseconds(500);
  CDNMedia media;
  media.EncryptQueryParam = "slow";
  auto reader = client.OpenCDNMedia(Context::Background(), media, "");
  ASSERT_TRUE(reader) << reader.error().message();
  auto [got, err] = mediaDrain(**reader, 64);
  EXPECT_NE(err, "");
  (*reader)->Close();
}

TEST(WechatMedia, UploadSendsCiphertextOnly) {
  testsupport::FakeILink fake;
  Client client(std::make_shared<HttpClient>(), fake.url(), fake.url());
  auto param = client.UploadCDN(Context::Background(), "", "up-param", "fk1", "hello", mediaKey());
  ASSERT_TRUE(param) << param.error().message();
  EXPECT_EQ(*param, "dl-fk1");
  // What the server stored must equal openssl's encryption of the same text, which shows that the
  // plaintext itself was not sent.
  EXPECT_EQ(fake.Uploaded("fk1"), mediaOpenSSL({}, "hello"));
  auto req = fake.server().requests().back();
  EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
  EXPECT_FALSE(req.HasHeader("Authorization"));

  fake.FailNext("/c2c/upload", 500, "x");
  auto failed = client.UploadCDN(Context::Background(), "", "up-param", "fk1", "x", mediaKey());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "wechat CDN upload: HTTP 500");
  auto bad_url =
      client.UploadCDN(Context::Background(), "http://127.0.0.1:1/u", "", "fk", "x", mediaKey());
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().message(), "invalid WeChat CDN upload URL");
}

}  // namespace
}  // namespace quarn::messaging::wechat
