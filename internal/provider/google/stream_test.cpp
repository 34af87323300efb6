/*
 * Feeds whole answers from memory to parseSSE and checks the events and the result that come out.
 * Parts and Chunk build the body, Decode runs it and collects the events, and TypeDigits condenses
 * their types into one digit each, so a string such as "0112356" checks number and order at once.
 * In these strings 0 is the start, 1 text, 2 thinking, 3 a signature, 4 a tool call, 5 usage, 6
 * done and 7 an error.
 */
#include "internal/provider/google/stream.hpp"

#include <gtest/gtest.h>

#include "internal/provider/google/test_helpers.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/token_counts.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::google {
namespace {

using testsupport::TypeDigits;

// `extra` lands inside the candidate, right after its content object, so it has to begin with a
// comma, as in ,"finishReason":"STOP".
std::string Parts(std::string_view parts, std::string_view extra = "") {
  return Chunk(R"({"candidates":[{"content":{"role":"model","parts":)" + std::string(parts) + "}" +
               std::string(extra) + R"(,"index":0}],"modelVersion":"gemini-2.5-pro"})");
}

// A bare member without braces, so that it can be joined to candidates in one chunk or wrapped to
// form a chunk of its own.
const std::string kUsage =
    R"("usageMetadata":{"promptTokenCount":120,"candidatesTokenCount":30,"totalTokenCount":200,"thoughtsTokenCount":50,"cachedContentTokenCount":20})";

struct Decoded {
  std::vector<StreamEvent> events;
  DecodeResult result;
};

// The sink accepts every event, so decoding ends only through the body or the abort signal. A
// signal to be seen has to be closed before the call, since the whole body is read within it.
Decoded Decode(std::string body, AbortSignal abort = {}) {
  Decoded d;
  auto reader = NewStringBody(std::move(body));
  d.result = parseSSE(
      Context::Background(), abort, *reader,
      [&](StreamEvent ev) {
        d.events.push_back(std::move(ev));
        return true;
      },
      "google-gemini", "gemini");
  return d;
}

TEST(GoogleStream, TextThoughtsSignatureUsageAndDone) {
  // The last chunk carries an empty text beside its finish reason. It must add no event, which is
  // why the digits show two texts and not three.
  std::string body =
      Parts(R"([{"text":"Hel"}])") + Parts(R"([{"text":"lo"}])") +
      Parts(R"([{"text":"pondering","thought":true},{"thoughtSignature":"c2ln"}])") +
      Chunk(
          R"({"candidates":[{"content":{"role":"model","parts":[{"text":""}]},"finishReason":"STOP","index":0}],)" +
          kUsage + "}");
  Decoded d = Decode(body);
  ASSERT_FALSE(d.result.err) << d.result.err->message();
  ASSERT_EQ(TypeDigits(d.events), "0112356");
  EXPECT_EQ(d.events[1].TextDelta, "Hel");
  EXPECT_EQ(d.events[3].ThinkDelta, "pondering");
  EXPECT_EQ(d.events[4].ThinkSignature, "c2ln");
  const Usage& u = *d.events[5].Usage;
  EXPECT_EQ(u.Input, 120);
  // Thinking tokens are billed as output: they count into Output and stay visible.
  EXPECT_EQ(u.Output, 80);
  EXPECT_EQ(u.Reasoning, 50);
  EXPECT_EQ(u.CacheRead, 20);
  EXPECT_EQ(u.TotalTokens, 200);
  // The 20 cached tokens are already part of the prompt count, so the sum stays 120 and does not
  // become 140.
  EXPECT_EQ(u.PromptTokens(), 120);
  EXPECT_EQ(d.events[6].StopReason, "stop");
}

TEST(GoogleStream, FunctionCallsKeepOrGetIds) {
  // Three calls cover a missing id with a signature, a given id without arguments, and a missing
  // id with a number whose spelling has to survive.
  std::string body =
      Parts(
          R"([{"functionCall":{"name":"read","args":{"path":"a.go"}},"thoughtSignature":"sig-1"}])") +
      Parts(R"([{"functionCall":{"id":"call_9","name":"ls"}}])") +
      Parts(R"([{"functionCall":{"name":"grep","args":{"n":1.50}}}])", R"(,"finishReason":"STOP")");
  Decoded d = Decode(body);
  ASSERT_FALSE(d.result.err);
  // A signature that travels with a call is not a thinking signature of its own.
  ASSERT_EQ(TypeDigits(d.events), "04446");
  const ToolCallBlock& first = *d.events[1].ToolCall;
  const ToolCallBlock& third = *d.events[3].ToolCall;
  ASSERT_TRUE(first.ID.starts_with("google_toolcall_"));
  // The prefix "google_toolcall_" is 16 characters long, so the rest is the counter. The numbers
  // are compared by order, not by fixed values, because earlier tests in the same process may have
  // drawn some.
  uint64_t n1 = std::stoull(first.ID.substr(16)), n3 = std::stoull(third.ID.substr(16));
  EXPECT_GT(n3, n1);  // one process-wide counter
  EXPECT_EQ(first.Name, "read");
  EXPECT_EQ(first.Arguments, R"({"path":"a.go"})");
  EXPECT_EQ(first.ThoughtSignature, "sig-1");
  EXPECT_EQ(d.events[2].ToolCall->ID, "call_9");
  EXPECT_EQ(d.events[2].ToolCall->Arguments, "{}");
  EXPECT_EQ(third.Arguments, R"({"n":1.50})");
  // This call draws the next number itself, so it also shows that reading the third call left no
  // gap after n3.
  EXPECT_EQ(NextToolCallFallbackID("google_toolcall"), "google_toolcall_" + std::to_string(n3 + 1));
}

TEST(GoogleStream, BlockedAnswersEndWithTheirReason) {
  struct Case {
    std::string name, body, types, stop;
  };
  // A 5 appears only where a chunk carried usage. "[DONE]" completes an answer but gives no
  // reason, so its stop text is empty. In the last case the unreadable payload, the empty
  // candidate list and the inline image each pass without an event, leaving just the two texts.
  const Case cases[] = {
      {"answer stopped for safety",
       Parts(R"([{"text":"Sure, "}])") +
           Chunk(
               R"({"candidates":[{"finishReason":"SAFETY","index":0,"safetyRatings":[{"category":"HARM_CATEGORY_DANGEROUS_CONTENT","probability":"HIGH","blocked":true}]}]})"),
       "016", "safety"},
      {"prompt refused before any candidate",
       Chunk(
           R"({"promptFeedback":{"blockReason":"PROHIBITED_CONTENT"},"usageMetadata":{"promptTokenCount":9,"totalTokenCount":9}})"),
       "056", "prohibited_content"},
      {"two usage chunks: the later wins",
       Chunk(
           R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}],"usageMetadata":{"promptTokenCount":1}})") +
           Chunk(
               R"({"candidates":[{"finishReason":"MAX_TOKENS"}],"usageMetadata":{"promptTokenCount":7,"candidatesTokenCount":3}})"),
       "0156", "max_tokens"},
      {"[DONE] ends the answer", Parts(R"([{"text":"x"}])") + "data: [DONE]\n\n", "016", ""},
      {"broken lines are skipped",
       Parts(R"([{"text":"x"}])") + "data: {broken\n\ndata:" + R"({"candidates":[]})" + "\n\n" +
           Parts(R"([{"text":"y"},{"inlineData":{"mimeType":"image/png","data":"AA"}}])",
                 R"(,"finishReason":"STOP")"),
       "0116", "stop"},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.body);
    ASSERT_FALSE(d.result.err) << c.name << ": " << d.result.err->message();
    EXPECT_EQ(TypeDigits(d.events), c.types) << c.name;
    EXPECT_EQ(d.events.back().StopReason, c.stop) << c.name;
  }
  // Relies on the position of the two-usage case in the table; moving that row means changing this
  // index. Its digits are "0156", so the usage is event 2.
  Decoded later = Decode(cases[2].body);
  EXPECT_EQ(later.events[2].Usage->Input, 7);
  EXPECT_EQ(later.events[2].Usage->Output, 3);
}

TEST(GoogleStream, ExtremeUsageCountsAreClamped) {
  // Output adds the thinking count to the candidates count: at the largest values that sum
  // overflowed.
  Decoded d = Decode(Chunk(
      R"({"candidates":[{"content":{"parts":[{"text":"a"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":-3,"candidatesTokenCount":9223372036854775807,"thoughtsTokenCount":9223372036854775807,"totalTokenCount":9223372036854775807}})"));
  ASSERT_FALSE(d.result.err) << d.result.err->message();
  const Usage* u = nullptr;
  // Looks the usage up by type instead of by position. The pointer leads into d.events, which must
  // not change while it is in use.
  for (const auto& ev : d.events) {
    if (ev.Type == StreamEventType::kUsage) u = &*ev.Usage;
  }
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Input, 0);
  // Both addends are the largest 64-bit signed value, so the sum has to stop at the limit and not
  // wrap to a negative count.
  EXPECT_EQ(u->Output, kMaxTokenCount);
  EXPECT_EQ(u->Reasoning, kMaxTokenCount);
  EXPECT_EQ(u->TotalTokens, kMaxTokenCount);
}

TEST(GoogleStream, FailuresReportOutputSoFar) {
  struct Case {
    std::string name, body, error;
    bool output;
  };
  // The error text is built from status and message; the numeric code does not show up in it.
  // `output` tells whether the answer had begun to produce content: text counts, while a start
  // event or usage does not.
  const Case cases[] = {
      {"error before output",
       Chunk(
           R"({"error":{"code":429,"message":"Resource has been exhausted","status":"RESOURCE_EXHAUSTED"}})"),
       "RESOURCE_EXHAUSTED: Resource has been exhausted", false},
      {"error after text",
       Parts(R"([{"text":"par"}])") +
           Chunk(R"({"error":{"code":500,"message":"Internal error","status":"INTERNAL"}})"),
       "INTERNAL: Internal error", true},
      {"cut without a finish reason", Parts(R"([{"text":"par"}])"), "unexpected EOF", true},
      {"usage alone is no answer", Chunk("{" + kUsage + "}"), "unexpected EOF", false},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.body);
    ASSERT_TRUE(d.result.err) << c.name;
    EXPECT_EQ(d.result.err->message(), c.error) << c.name;
    EXPECT_EQ(d.result.output, c.output) << c.name;
    // A failed answer must not end with a done event, or a listener would take the partial text
    // for a complete answer.
    EXPECT_NE(d.events.back().Type, StreamEventType::kDone) << c.name;
  }
}

TEST(GoogleStream, AbortIsSeenAtTheNextLine) {
  AbortSignal abort = AbortSignal::Make();
  // Closed before decoding starts, so the outcome does not depend on timing. The start event still
  // comes, but the text does not, although the body is a complete answer. The abort shows only as
  // the stop reason of the error event, and the result carries no error.
  abort.Close();
  Decoded d = Decode(Parts(R"([{"text":"x"}])", R"(,"finishReason":"STOP")"), abort);
  EXPECT_FALSE(d.result.err);
  ASSERT_EQ(TypeDigits(d.events), "07");
  EXPECT_EQ(d.events[1].StopReason, "aborted");
}

}  // namespace
}  // namespace quarn::provider::google
