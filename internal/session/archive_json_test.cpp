/*
 * Checks archiveJSON from the outside, comparing whole encoded strings where it can, so that key
 * order, spacing, escaping and redaction are tested together. The cases cover the canonical form,
 * redaction by key name, optional redaction inside string values, and the exact edge of the size
 * limit.
 */
#include "internal/session/archive_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quarn::session {
namespace {

TEST(ArchiveJSON, CanonicalFormKeepsNumberTextSortsKeysAndEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The 20-digit integer exceeds a signed 64-bit value and has no exact double, so it survives
  // only if the number's text is kept. The last two inputs fail as whole documents and reach the
  // scan for the first value.
  const Case cases[] = {
      {"", ""},
      {"{\n  \"b\": 1.0,\n  \"a\": [1e3, -0.50, 12345678901234567890]\n}",
       R"({"a":[1e3,-0.50,12345678901234567890],"b":1.0})"},
      {R"({"z":{"y":"<a&b>","x":null},"m":true})",
       R"({"m":true,"z":{"x":null,"y":"\u003ca\u0026b\u003e"}})"},
      {"null", "null"},
      {R"({"a":1} trailing words)", R"({"a":1})"},
      {"[1,2] [3]", "[1,2]"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = archiveJSON(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.out) << c.in;
  }
  // The brace is never closed, so the scan finds no end and the first parse error comes back.
  Result<std::string> bad = archiveJSON("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid JSON")) << bad.error().message();
}

TEST(ArchiveJSON, RedactsSensitiveKeysButKeepsTokenCounters) {
  const std::string in = R"({
    "Authorization": "Bearer abc", "X-Api-Key": {"nested": 1}, "session token": [1, 2],
    "cookies": "c=1", "input_tokens": 12, "prompt_tokens": "12",
    "input_tokens_details": {"cached_tokens": 3}, "Cache-Read-Tokens": 4,
    "model": {"client_secret": "s", "name": "gpt"}
  })";
  Result<std::string> got = archiveJSON(in);
  ASSERT_TRUE(got) << got.error().message();
  // Upper-case names sort before lower-case ones. "input_tokens_details" holds an object, not a
  // number, so it is cut together with the counter inside it.
  EXPECT_EQ(*got, R"({"Authorization":"[REDACTED]","Cache-Read-Tokens":4,"X-Api-Key":"[REDACTED]",)"
                  R"("cookies":"[REDACTED]","input_tokens":12,"input_tokens_details":"[REDACTED]",)"
                  R"("model":{"client_secret":"[REDACTED]","name":"gpt"},)"
                  R"("prompt_tokens":"[REDACTED]","session token":"[REDACTED]"})");
}

TEST(ArchiveJSON, SecretTextInValuesIsCutOnlyWhenAsked) {
  // "Authorization" is a value here, not a key, so key redaction does not touch the token beside
  // it. "skip-this bearer" must survive: it has no "sk-" and nothing follows "bearer".
  const std::string in =
      R"({"headers":[{"name":"Authorization","value":"Bearer tok-123"}],)"
      R"("url":"https://h/x?a=1&api_key=k1&sig=s2#f","note":"key sk-abcdefghijklmnopqrstu ok",)"
      R"("g":"AIzaabcdefghijklmnopqrstuvwxyz0123456","plain":"skip-this bearer"})";
  Result<std::string> kept = archiveJSON(in);
  ASSERT_TRUE(kept);
  EXPECT_NE(kept->find("tok-123"), std::string::npos);
  EXPECT_NE(kept->find("sk-abcdefghijklmnopqrstu"), std::string::npos);

  Result<std::string> cut = archiveJSON(in, {.redact_secret_text = true});
  ASSERT_TRUE(cut);
  EXPECT_EQ(*cut,
            R"({"g":"[REDACTED]","headers":[{"name":"Authorization","value":"Bearer [REDACTED]"}],)"
            R"("note":"key [REDACTED] ok","plain":"skip-this bearer",)"
            R"("url":"https://h/x?a=1\u0026api_key=[REDACTED]\u0026sig=[REDACTED]#f"})");
}

TEST(ArchiveJSON, SizeLimitCountsTheEncodedBytes) {
  // {"a":"..."} is 8 bytes around the text; "<" grows to six bytes when encoded.
  const std::string exact = "{\"a\":\"" + std::string(kArchiveJSONLimit - 8, 'x') + "\"}";
  Result<std::string> ok = archiveJSON(exact);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), kArchiveJSONLimit);
  // One more 'x' than the accepted case: 8 + (131072 - 7) = 131073 bytes.
  const std::string over = "{\"a\":\"" + std::string(kArchiveJSONLimit - 7, 'x') + "\"}";
  ASSERT_EQ(over.size(), kArchiveJSONLimit + 1);
  Result<std::string> too_big = archiveJSON(over);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message(), "JSON exceeds 131072 bytes");
  // 21845 '<' characters make 21853 bytes of input but 21845 * 6 + 8 = 131078 encoded bytes, just
  // over the limit.
  const std::string grows = "{\"a\":\"" + std::string(kArchiveJSONLimit / 6, '<') + "\"}";
  ASSERT_LT(grows.size(), kArchiveJSONLimit);
  EXPECT_FALSE(archiveJSON(grows));
}

}  // namespace
}  // namespace quarn::session
