/*
 * Checks the wire records from JSON text to record and from record to JSON text. Decode joins the
 * parser and the request decoder, so a test starts from a literal body and sees a failure of
 * either step in one Result. The encoding tests mostly compare whole strings, because key order,
 * omitted keys and escapes are part of what they pin.
 */
#include "internal/serve/openaiapi/completions/wire.hpp"

#include <gtest/gtest.h>

namespace quarn::serve::openaiapi::completions {
namespace {

// A parse error is passed on unchanged, so bad JSON in a test body shows up as the parser's
// message.
Result<ChatCompletionRequest> Decode(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(parsed.error());
  return decodeChatCompletionRequest(*parsed);
}

TEST(ChatWireTest, DecodesMessagesAndRefusesWrongTypes) {
  struct Case {
    const char* name;
    const char* body;
    // A fragment that the message has to contain, not the whole message.
    const char* error;  // empty: decodes
    const char* content;
    size_t parts;
  };
  // The joined row keeps all four parts, the image and the empty text included, while the text
  // becomes "a\n  ". In rows that expect an error the last two columns are not looked at.
  const Case cases[] = {
      {"folded keys", R"({"MODEL":"m2","Messages":[{"Role":"user","CONTENT":"hi"}],"Stream":true})",
       "", "hi", 0},
      {"null content", R"({"messages":[{"role":"user","content":null}]})", "", "", 0},
      {"missing content", R"({"messages":[{"role":"user"}]})", "", "", 0},
      {"string kept as sent", R"({"messages":[{"role":"user","content":"  a "}]})", "", "  a ", 0},
      {"parts joined, empty text skipped, blanks kept",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":""},
          {"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"  "}]}]})",
       "", "a\n  ", 4},
      {"unknown part type decodes", R"({"messages":[{"role":"user","content":[{"type":"zip"}]}]})",
       "", "", 1},
      {"number content", R"({"messages":[{"role":"user","content":42}]})",
       "content must be a string or content array", "", 0},
      {"object content", R"({"messages":[{"role":"user","content":{"type":"text"}}]})",
       "content must be a string or content array", "", 0},
      {"part that is no object", R"({"messages":[{"role":"user","content":["a"]}]})",
       "content must be a string or content array", "", 0},
      {"messages as text", R"({"messages":"hi"})", "messages", "", 0},
      {"fractional max_tokens", R"({"messages":[],"max_tokens":1.5})", "max_tokens", "", 0},
      {"stream as text", R"({"messages":[],"stream":"yes"})", "stream", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Decode(c.body);
    if (*c.error) {
      ASSERT_FALSE(req);
      EXPECT_NE(req.error().message().find(c.error), std::string::npos) << req.error().message();
      // A failed Result holds no request, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(req) << req.error().message();
    // Holds because every row that decodes sends exactly one message.
    ASSERT_EQ(req->Messages.size(), 1u);
    EXPECT_EQ(req->Messages[0].Content, c.content);
    EXPECT_EQ(req->Messages[0].ContentParts.size(), c.parts);
  }
  // Decodes the first row again for fields that have no column in the table, so the row with
  // folded keys has to stay first.
  auto folded = Decode(cases[0].body);
  EXPECT_EQ(folded->Model, "m2");
  EXPECT_TRUE(folded->Stream);
  EXPECT_EQ(folded->Messages[0].Role, "user");
}

TEST(ChatWireTest, SamplingNullIsAbsentAndZeroIsKept) {
  // 2.0 passes as the integer 2, whereas 1.5 is refused in the table above. A top_p of 0 must come
  // back as a set value and not as absent.
  auto req = Decode(R"({"messages":[],"temperature":null,"top_p":0,"max_tokens":2.0})");
  ASSERT_TRUE(req) << req.error().message();
  EXPECT_FALSE(req->Temperature);
  ASSERT_TRUE(req->TopP);
  EXPECT_EQ(*req->TopP, 0);
  EXPECT_EQ(req->MaxTokens, 2);
}

TEST(ChatWireTest, RequestEncodingCarriesJoinedTextAndNoParts) {
  auto req = Decode(
      R"({"messages":[{"role":"user","name":"n","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}],
          "temperature":0.5})");
  ASSERT_TRUE(req);
  // No model was sent, so the key is missing from the expected text. The name comes after the
  // content although the body had it first.
  EXPECT_EQ(WriteJSON(encodeRequest(*req)),
            R"({"messages":[{"role":"user","content":"a\nb","name":"n"}],"temperature":0.5})");
}

TEST(ChatWireTest, AnswerRecordsKeepKeyOrderAndOmissions) {
  ChatCompletionResponse chunk;
  chunk.ID = "chatcmpl-1";
  chunk.Object = "chat.completion.chunk";
  chunk.Created = 7;
  chunk.Model = "m1";
  ChatCompletionChoice running;
  running.Delta = ResponseMessage{.Content = "<b>&"};
  chunk.Choices.push_back(running);
  EXPECT_EQ(
      WriteJSON(chunk),
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":7,"model":"m1",)"
      R"("choices":[{"index":0,"delta":{"content":"\u003cb\u003e\u0026"},"finish_reason":null}]})");

  // The last chunk of a stream: the delta is set but empty, which must give {} and not drop the
  // key.
  chunk.Choices[0] = ChatCompletionChoice{.Delta = ResponseMessage{}, .FinishReason = "stop"};
  chunk.Usage = CompletionUsage{.PromptTokens = 3, .CompletionTokens = 2, .TotalTokens = 5};
  EXPECT_EQ(WriteJSON(chunk),
            R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":7,"model":"m1",)"
            R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
            R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})");
  // The cache counters were missing from the exact text above; setting one must bring out that one
  // alone.
  chunk.Usage->CacheReadTokens = 4;
  EXPECT_NE(WriteJSON(chunk).find(R"("cache_read_tokens":4)"), std::string::npos);
  EXPECT_EQ(WriteJSON(chunk).find("cache_write_tokens"), std::string::npos);
}

TEST(ChatWireTest, CompletionIDsAreNanosecondStamps) {
  std::string id = newCompletionID();
  ASSERT_EQ(id.rfind("chatcmpl-", 0), 0u);
  std::string digits = id.substr(9);
  // The prefix is 9 characters long. 10^18 nanoseconds, the smallest number with 19 digits, is
  // 10^9 seconds after the epoch, which any correctly set clock has passed.
  EXPECT_GE(digits.size(), 19u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace quarn::serve::openaiapi::completions
