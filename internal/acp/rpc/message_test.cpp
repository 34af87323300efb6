/*
 * Pins how a received line is decoded, using literal input: which ids are accepted, how raw member
 * text is sliced, and which text is refused outright. Raw members are compared as text, so a
 * decoder that rewrote numbers or spacing would fail here. The tests share no fixture and can run
 * in any order.
 */
#include "internal/acp/rpc/message.hpp"

#include <gtest/gtest.h>

namespace quarn::acp::rpc {
namespace {

// Both 64-bit limits are tested together with the integer just past them. A check that went
// through a double would fail, because 9223372036854775807 and 9223372036854775808 round to the
// same double.
TEST(RPCID, ValidityTable) {
  struct Case {
    std::string_view raw;
    bool valid;
  } cases[] = {
      {"", true},
      {"null", true},
      {" 7 ", true},
      {"\"\"", true},
      {"\"p-1\"", true},
      {"\"x\"", true},
      {"-9223372036854775808", true},
      {"9223372036854775807", true},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"1.5", false},
      {"1e3", false},
      {"1.0", false},
      {"true", false},
      {"{}", false},
      {"[]", false},
      {"01", false},
      {"\"unterminated", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validRPCID(c.raw), c.valid) << c.raw;
}

TEST(RPCID, RequestKeyStripsQuotes) {
  EXPECT_EQ(requestKey("\"p-1\""), "p-1");
  EXPECT_EQ(requestKey("7"), "7");
  EXPECT_EQ(requestKey(""), "");
  // Repeated quotes at an end all go, not just one matching pair.
  EXPECT_EQ(requestKey("\"\"x\"\""), "x");
}

TEST(DecodeRequest, SlicesRawMembersByteForByte) {
  auto req = decodeRequest(Line::Copy(
      R"( {"jsonrpc":"2.0", "id" : -9223372036854775808 ,"method":"a\/b","params":{"x": [1, 2.50]},"extra":{"k":[]}} )"));
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_EQ(req->JSONRPC, "2.0");
  EXPECT_TRUE(req->hasID);
  EXPECT_EQ(req->ID, "-9223372036854775808");
  // The method is decoded, unlike the raw members, so the escaped slash becomes a plain one.
  EXPECT_EQ(req->Method, "a/b");
  // The trailing zero of 2.50 would be lost if params were parsed and written again.
  EXPECT_EQ(req->Params, R"({"x": [1, 2.50]})");
  EXPECT_TRUE(req->Result.empty());

  auto reply = decodeRequest(
      Line::Copy(R"({"jsonrpc":"2.0","id":"acp-1","result":null,"error":{"code":1}})"));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->Method.empty());
  EXPECT_EQ(reply->Result, "null");
  EXPECT_EQ(reply->Error, R"({"code":1})");

  // Later members win, and names are matched exactly.
  auto repeated =
      decodeRequest(Line::Copy(R"({"method":"a","method":"b","Method":"c","id":null})"));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->Method, "b");
  EXPECT_EQ(repeated->ID, "null");
}

TEST(DecodeRequest, RefusesWhatIsNotOneObjectOfTheRightTypes) {
  // The faults range from a wrong top-level type, a trailing comma and a second value to a raw
  // control character inside a string and a minus sign without digits.
  for (std::string_view bad :
       {"[1]", "\"x\"", "{", "{\"id\":1,}", "{\"method\":1}", "{\"jsonrpc\":2}", "{} {}",
        "{\"a\":tru}", "{\"a\":\"\x01\"}", "{\"a\":-}"}) {
    EXPECT_FALSE(decodeRequest(Line::Copy(bad))) << bad;
  }
  auto null_method = decodeRequest(Line::Copy(R"({"method":null,"jsonrpc":null})"));
  ASSERT_TRUE(null_method);
  EXPECT_TRUE(null_method->Method.empty());
}

TEST(TopLevelMember, FindsOnlyTopLevelMembers) {
  EXPECT_EQ(TopLevelMember(R"({"a":{"sessionId":"in"},"sessionId":"out"})", "sessionId"),
            std::optional<std::string_view>("\"out\""));
  EXPECT_EQ(TopLevelMember(R"({"a":1})", "sessionId"), std::nullopt);
  // The member itself is whole, but the trailing comma makes the object invalid, so nothing is
  // found.
  EXPECT_EQ(TopLevelMember(R"({"sessionId":"x",})", "sessionId"), std::nullopt);
  EXPECT_EQ(TopLevelMember(R"(["sessionId"])", "sessionId"), std::nullopt);
}

TEST(LeadingRequestID, ReadsTheIdOfACutLine) {
  struct Case {
    std::string_view prefix;
    std::optional<std::string_view> want;
  };
  // An id counts once the text after it proves that it ended, as the comma does in the first case.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":-9223372036854775808,"params":{"a":[1,2)", "-9223372036854775808"},
      {R"({"id":"a\"b","x":1,"params":")", R"("a\"b")"},
      {R"({"id":null,"params":[)", "null"},
      {R"({"id":{},"params":[)", std::nullopt},
      {R"({"id":7)", std::nullopt},  // may go on: 7 could be 70
      {R"({"id":"unterminated)", std::nullopt},
      {R"({"params":{"id":5},"more":")", std::nullopt},  // not the top level
      {R"({"a":1 "id":2,)", std::nullopt},
      {R"("id")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingRequestID(c.prefix), c.want) << c.prefix;
}

TEST(DecodeRequest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // The brackets balance, so only the depth can be the reason for refusal.
  std::string deep = "{\"params\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_FALSE(decodeRequest(Line::Copy(deep)));
}

}  // namespace
}  // namespace quarn::acp::rpc
