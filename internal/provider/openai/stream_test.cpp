/*
 * Checks the think splitter and the usage merge directly, and the whole decoding by running
 * parseSSE over bodies held in memory. The Decode helper collects the events in order, and most
 * decoding tests compare their types as a string of digits. In these strings 0 is the start, 1
 * text, 2 thinking, 4 a tool call, 5 usage and 6 done. They rest on the numeric values of
 * StreamEventType, so renumbering it breaks them.
 */
#include "internal/provider/openai/stream.hpp"

#include <gtest/gtest.h>

namespace quarn::provider::openai {
namespace {

// One splitter takes all three chunks, with the cuts inside the opening and then the closing tag.
TEST(ThinkSplitter, TagsSplitAcrossChunksAreHeldBack) {
  thinkSplitter s;
  auto a = s.push("Hello <th");
  EXPECT_EQ(a.text, "Hello ");
  EXPECT_EQ(a.thinking, "");
  EXPECT_EQ(s.pending(), "<th");
  auto b = s.push("ink>pondering</thi");
  EXPECT_EQ(b.text, "");
  EXPECT_EQ(b.thinking, "pondering");
  // The splitter is inside a section now, so the held-back bytes are measured against "</think>".
  EXPECT_EQ(s.pending(), "</thi");
  auto c = s.push("nk> answer");
  EXPECT_EQ(c.thinking, "");
  EXPECT_EQ(c.text, " answer");
  EXPECT_FALSE(s.inThink());
  EXPECT_EQ(s.pending(), "");
}

TEST(ThinkSplitter, Cases) {
  struct Case {
    std::vector<std::string> chunks;
    std::string text, thinking, pending;
    bool in_think;
  };
  // Each row gives the chunks, the joined text and thinking, what is still held back and whether a
  // section is open. In "<<think>t" the tag is found at offset 1, so the first "<" is text. With
  // "<thin", "k", ">z" the held-back part grows to "<think", the longest possible, before ">"
  // completes the tag.
  const Case cases[] = {
      {{"<think>a</think>b<think>c</think>d"}, "bd", "ac", "", false},
      {{"<think>never closed"}, "", "never closed", "", true},
      {{"ends with <"}, "ends with ", "", "<", false},
      {{"<think>x</"}, "", "x", "</", true},
      {{"a<", "b"}, "a<b", "", "", false},  // not a tag after all
      {{"<thin", "k", ">z"}, "", "z", "", true},
      {{"<<think>t"}, "<", "t", "", true},
      {{"no tags"}, "no tags", "", "", false},
  };
  for (const auto& c : cases) {
    thinkSplitter s;
    std::string text, thinking;
    for (const auto& chunk : c.chunks) {
      auto p = s.push(chunk);
      // Joined over the chunks, so a row fixes the total result but not which push delivered it.
      text += p.text;
      thinking += p.thinking;
    }
    // The first chunk is printed to tell which row failed.
    EXPECT_EQ(text, c.text) << c.chunks[0];
    EXPECT_EQ(thinking, c.thinking) << c.chunks[0];
    EXPECT_EQ(s.pending(), c.pending) << c.chunks[0];
    EXPECT_EQ(s.inThink(), c.in_think) << c.chunks[0];
  }
}

TEST(MergeOpenAIUsage, LastNonZeroCountWins) {
  std::optional<Usage> u;
  mergeOpenAIUsage(u, {0, 5, 5, std::nullopt});
  // The zeros for output and total must not wipe the 5 reported before.
  mergeOpenAIUsage(u, {120, 0, 0, 40});
  EXPECT_EQ(u->Input, 120);
  EXPECT_EQ(u->Output, 5);
  EXPECT_EQ(u->CacheRead, 40);
  // Vendors that repeat running totals end with the final ones.
  mergeOpenAIUsage(u, {130, 9, 139, std::nullopt});
  EXPECT_EQ(u->Input, 130);
  EXPECT_EQ(u->Output, 9);
  EXPECT_EQ(u->TotalTokens, 139);
  // The last record has no cached count, so 40 from the second one remains.
  EXPECT_EQ(u->CacheRead, 40);
  // The usage record has no reasoning count to merge.
  EXPECT_EQ(u->Reasoning, 0);
}

struct Decoded {
  std::vector<StreamEvent> events;
  DecodeResult result;
  // One digit for each event, so the position in the string is also the index into `events`; this
  // holds only while the type values stay below 10.
  std::string Types() const {
    std::string out;
    for (const auto& e : events) out += std::to_string(static_cast<int>(e.Type));
    return out;
  }
};

// Runs a complete body with a signal that is not closed and a sink that accepts every event.
Decoded Decode(std::string body, DecodeOptions opts = {}) {
  Decoded d;
  auto reader = NewStringBody(std::move(body));
  d.result = parseSSE(
      Context::Background(), AbortSignal(), *reader,
      [&](StreamEvent ev) {
        d.events.push_back(std::move(ev));
        return true;
      },
      opts);
  return d;
}

// The space after the colon matters, since the decoder expects the prefix "data: "; the blank line
// ends the event.
std::string Data(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }

TEST(ParseSSE, SkipsWhatIsNotAGoodDataLine) {
  // Only "a" and "b" may come through. The others fail for separate reasons: a comment and an
  // "event:" line, broken JSON, no space after "data:", a number as content, a number as id, and
  // data after "[DONE]".
  auto d = Decode(
      ": keep-alive\n"
      "event: chunk\n" +
      Data(R"({"choices":[{"delta":{"content":"a"}}]})") + "data: {broken\n\n" +
      "data:{\"choices\":[{\"delta\":{\"content\":\"nospace\"}}]}\n\n" +
      Data(R"({"choices":[{"delta":{"content":5}}]})") +
      Data(R"({"id":7,"choices":[{"delta":{"content":"bad id"}}]})") +
      Data(R"({"choices":[{"delta":{"content":"b"},"finish_reason":"stop"}]})") +
      "data: [DONE]\n\n" + Data(R"({"choices":[{"delta":{"content":"after done"}}]})"));
  ASSERT_FALSE(d.result.err) << d.result.err->message();
  EXPECT_EQ(d.Types(), "0116");
  EXPECT_EQ(d.events[1].TextDelta, "a");
  EXPECT_EQ(d.events[2].TextDelta, "b");
  EXPECT_EQ(d.events[3].StopReason, "stop");
}

TEST(ParseSSE, ToolCallsByIndexWithGeneratedIds) {
  // Index 2 arrives first and in two pieces, index 0 last, and the fragment with index -1 is
  // dropped. The finish reason alone completes the answer, as there is no "[DONE]".
  auto d = Decode(
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"ls","arguments":"{\"p\":"}}]}}]})") +
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"arguments":"1}"}},{"index":-1,"id":"neg"}]}}]})") +
      Data(
          R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c0","function":{"name":"read","arguments":{"path":"a"}}}]},"finish_reason":"tool_calls"}]})"));
  ASSERT_FALSE(d.result.err);
  EXPECT_EQ(d.Types(), "0446");
  // Index 0 comes first although it arrived last.
  EXPECT_EQ(d.events[1].ToolCall->ID, "c0");
  EXPECT_EQ(d.events[1].ToolCall->Arguments, R"({"path":"a"})");
  // No fragment for index 2 had an id, so one was generated.
  EXPECT_TRUE(d.events[2].ToolCall->ID.starts_with("openai_toolcall_")) << d.events[2].ToolCall->ID;
  EXPECT_EQ(d.events[2].ToolCall->Name, "ls");
  EXPECT_EQ(d.events[2].ToolCall->Arguments, R"({"p":1})");
  EXPECT_TRUE(d.result.output);
}

TEST(ParseSSE, ThinkingFromReasoningContentAndFromTags) {
  // The last payload has a choice without a "delta", which is valid and carries just the finish
  // reason.
  std::string body = Data(R"({"choices":[{"delta":{"reasoning_content":"r1"}}]})") +
                     Data(R"({"choices":[{"delta":{"content":"<think>t</think>x<"}}]})") +
                     Data(R"({"choices":[{"finish_reason":"stop"}]})");
  auto split = Decode(body, {.split_think = true});
  EXPECT_EQ(split.Types(), "022116");  // r1, t, x, then the held-back "<" at the end
  EXPECT_EQ(split.events[3].TextDelta, "x");
  EXPECT_EQ(split.events[4].TextDelta, "<");
  auto raw = Decode(body, {.disable_reasoning = true});
  // The "r1" delta is dropped, and without splitting the content stays one text event with its
  // tags.
  EXPECT_EQ(raw.Types(), "016");
  EXPECT_EQ(raw.events[1].TextDelta, "<think>t</think>x<");
}

TEST(ParseSSE, UsageAloneAndStreamErrors) {
  auto usage = Decode(
      Data(R"({"choices":[],"usage":{"prompt_tokens":0,"completion_tokens":1,"total_tokens":1}})") +
      Data(
          R"({"choices":[],"usage":{"prompt_tokens":120,"completion_tokens":3,"total_tokens":123,"prompt_tokens_details":{"cached_tokens":100}}})") +
      "data: [DONE]\n");
  ASSERT_FALSE(usage.result.err);
  // Two usage records lead to a single usage event, sent once the stream is over.
  EXPECT_EQ(usage.Types(), "056");
  EXPECT_EQ(usage.events[1].Usage->Input, 120);
  EXPECT_EQ(usage.events[1].Usage->CacheRead, 100);
  // "[DONE]" completes the answer but brings no reason, so the stop reason stays empty.
  EXPECT_EQ(usage.events[2].StopReason, "");
  EXPECT_TRUE(usage.result.output);

  auto err = Decode(Data(R"({"error":{"message":"boom","type":"server_error"}})"));
  ASSERT_TRUE(err.result.err);
  EXPECT_EQ(err.result.err->message(), "server_error: boom");
  EXPECT_FALSE(err.result.output);
  // An empty error object still fails the stream.
  EXPECT_EQ(Decode(Data(R"({"error":{}})")).result.err->message(), "stream error");

  // Ended without "[DONE]" or a finish reason: cut short.
  auto cut = Decode(Data(R"({"choices":[{"delta":{"content":"partial"}}]})"));
  ASSERT_TRUE(cut.result.err);
  EXPECT_EQ(cut.result.err->message(), "unexpected EOF");
  // Text sent before the cut stays delivered, but no done event follows; the failure is reported
  // through the result.
  EXPECT_EQ(cut.Types(), "01");

  // The payload alone has 1,048,576 + 10 bytes, just over the line limit of 1 MiB.
  auto too_long = Decode("data: " + std::string((1 << 20) + 10, 'x'));
  ASSERT_TRUE(too_long.result.err);
}

TEST(ParseSSE, AbortStopsAtTheNextLine) {
  AbortSignal abort = AbortSignal::Make();
  std::vector<StreamEvent> events;
  auto reader = NewStringBody(Data(R"({"choices":[{"delta":{"content":"a"}}]})") +
                              Data(R"({"choices":[{"delta":{"content":"b"}}]})"));
  auto result = parseSSE(Context::Background(), abort, *reader,
                         [&](StreamEvent ev) {
                           // Closing the signal inside the sink makes the timing exact: "a" is
                           // still recorded, and the check after that line stops the decoding
                           // before "b".
                           if (ev.Type == StreamEventType::kTextDelta) abort.Close();
                           events.push_back(std::move(ev));
                           return true;
                         },
                         {});
  EXPECT_FALSE(result.err);
  // Start, the text "a" and the error event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].Type, StreamEventType::kError);
  EXPECT_EQ(events[2].Error->message(), "aborted");
  EXPECT_EQ(events[2].StopReason, "aborted");
}

}  // namespace
}  // namespace quarn::provider::openai
