/*
 * Checks the digests against fixed expected values and the text encodings in both directions,
 * including the exact error messages with their offsets. Most tests walk a table of cases and
 * attach the case to a failure, so one run can report several mismatches. A decode result is
 * asserted to have succeeded or failed before its value or error is read, because the other one
 * would not be there.
 */
#include "internal/util/crypto.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

TEST(Digests, KnownVectors) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The digests are computed while the table is built, before the first comparison. The 1000-byte
  // input fills 15 blocks of 64 bytes and leaves 40 over, so it covers both whole blocks and a
  // partial one.
  for (const Case& c : std::vector<Case>{
           {"sha256 empty", Sha256Hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
           {"sha256 abc", Sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           {"sha256 raw size", std::to_string(Sha256("abc").size()), "32"},
           {"sha1 abc", Sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
           // RFC 4231, test case 2.
           {"hmac-sha256", HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           // RFC 4231, test case 6: a key longer than the block is hashed first.
           {"hmac-sha256 long key",
            HexEncode(HmacSha256(std::string(131, '\xaa'),
                                 "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           // A key of exactly one block is used as it is.
           {"hmac-sha256 block key", HexEncode(HmacSha256(std::string(64, 'k'), "msg")),
            "d62ad25bb128e96ab6ef43464aaf2bb91b5b85f013381e9ba6be747e8d0911b2"},
           {"hmac-sha256 empty", HexEncode(HmacSha256("", "")),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
           {"sha256 over several blocks", Sha256Hex(std::string(1000, 'a')),
            "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
       }) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

TEST(Hex, RoundTripAndErrors) {
  // The explicit length is needed: read as a C string, the literal would end at its leading zero
  // byte. 0x7f and 0x80 lie on either side of the sign bit.
  std::string bytes("\x00\x01\x7f\x80\xff", 5);
  EXPECT_EQ(HexEncode(bytes), "00017f80ff");
  EXPECT_EQ(*HexDecode("00017F80ff"), bytes);
  EXPECT_EQ(*HexDecode(""), "");
  struct Case {
    std::string input;
    std::string want;
  };
  // The length is tested before any character, and a space is not skipped: "00 1" has an even
  // length and fails at offset 2.
  for (const Case& c : std::vector<Case>{
           {"abc", "hex: odd length"},
           {"zz", "hex: invalid character at offset 0"},
           {"0g", "hex: invalid character at offset 1"},
           {"00 1", "hex: invalid character at offset 2"},
       }) {
    auto r = HexDecode(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(Base64, RoundTripAndErrors) {
  // Lengths of 1, 2 and 3 bytes cover two, one and no padding characters. The last case has the
  // sextets 0, 15, 63 and 62, which reach both "/" and "+".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64Encode(bytes), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // The first two have a bad length and report where the incomplete group starts. The others hold
  // a character that is illegal in its place: padding before a digit, padding in a group that is
  // not the last, a URL-safe "-", and padding where a second digit is needed.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"Zm9", "illegal base64 data at input byte 0"},
      {"Zm9vY", "illegal base64 data at input byte 4"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},
      {"Zm9v-A==", "illegal base64 data at input byte 4"},
      {"A===", "illegal base64 data at input byte 1"}};
  for (const auto& [text, want] : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(Base64, URLSafeWithoutPadding) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},
                                                       {"f", "Zg"},
                                                       {"fo", "Zm8"},
                                                       {"foo", "Zm9v"},
                                                       {std::string("\x00\xff\xfe", 3), "AP_-"}};
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(Base64RawURLEncode(bytes), text);
    auto back = Base64RawURLDecode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  // The standard alphabet's own characters and padding are not this variant's.
  for (std::string_view bad : {"AP/+", "Zg==", "Zm9vY", "Zm!v"}) {
    // The first two are refused while the alphabet is mapped and "Zm9vY" for its length; "Zm!v"
    // passes both checks and is refused by Base64Decode.
    EXPECT_FALSE(Base64RawURLDecode(bad)) << bad;
  }
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEquals("", ""));
  EXPECT_TRUE(ConstantTimeEquals("token", "token"));
  // The texts differ only in their last character, so a comparison that stopped short would miss
  // it; the next pair differs only in length.
  EXPECT_FALSE(ConstantTimeEquals("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEquals("token", "token2"));
}

}  // namespace
}  // namespace quarn
