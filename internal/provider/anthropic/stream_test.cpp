/*
 * Feeds hand-made event streams to parseSSE and checks the events and the result that come back.
 * Frame and the helpers around it build the wire text, Decode runs it from a string body and
 * collects each event, and TypeDigits turns the event types into a string with one digit per
 * event. That string pins order and number at once; single fields are checked afterwards. The last
 * test covers mergeToolCallInput on its own, without a stream.
 */
#include "internal/provider/anthropic/stream.hpp"

#include <gtest/gtest.h>

#include "internal/provider/message_ops.hpp"
#include "internal/provider/token_counts.hpp"
#include "testsupport/stream_collect.hpp"

namespace quarn::provider::anthropic {
namespace {

using testsupport::TypeDigits;

// One server-sent event as the service frames it: the event name line, the data line, a
// blank line.
std::string Frame(std::string_view event, std::string_view data) {
  return "event: " + std::string(event) + "\ndata: " + std::string(data) + "\n\n";
}

// The counts here are the base for later sums: input 25, cache write 7, cache read 3 and output 1.
// Changing one of them changes the expected usage in several tests.
const std::string kMessageStart = Frame(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-20250514","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":25,"cache_creation_input_tokens":7,"cache_read_input_tokens":3,"output_tokens":1}}})");
const std::string kPing = Frame("ping", R"({"type": "ping"})");
const std::string kMessageStop = Frame("message_stop", R"({"type":"message_stop"})");

// The block is spliced in as raw JSON, so the caller must pass a complete object. The same holds
// for the delta and usage arguments below.
std::string BlockStart(int index, std::string_view block) {
  return Frame("content_block_start", R"({"type":"content_block_start","index":)" +
                                          std::to_string(index) + R"(,"content_block":)" +
                                          std::string(block) + "}");
}
std::string Delta(int index, std::string_view delta) {
  return Frame("content_block_delta", R"({"type":"content_block_delta","index":)" +
                                          std::to_string(index) + R"(,"delta":)" +
                                          std::string(delta) + "}");
}
std::string BlockStop(int index) {
  return Frame("content_block_stop",
               R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}");
}
std::string MessageDelta(std::string_view stop_reason, std::string_view usage) {
  return Frame("message_delta",
               R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(stop_reason) +
                   R"(","stop_sequence":null},"usage":)" + std::string(usage) + "}");
}

struct Decoded {
  std::vector<StreamEvent> events;
  DecodeResult result;
};

Decoded Decode(std::string body, AbortSignal abort = {}) {
  Decoded d;
  auto reader = NewStringBody(std::move(body));
  // The sink keeps each event and returns true to ask for more; the collected list therefore shows
  // everything that was sent, also when the decoding fails.
  d.result = parseSSE(Context::Background(), abort, *reader, [&](StreamEvent ev) {
    d.events.push_back(std::move(ev));
    return true;
  });
  return d;
}

TEST(AnthropicStream, ThinkingTextAndToolUseInStreamOrder) {
  // The ping in the middle of the thinking block must leave no event. The first tool's input
  // arrives split inside a string value, with an empty piece in front, and the second tool gets no
  // input pieces at all.
  std::string body =
      kMessageStart + BlockStart(0, R"({"type":"thinking","thinking":"","signature":""})") + kPing +
      Delta(0, R"({"type":"thinking_delta","thinking":"Let me "})") +
      Delta(0, R"({"type":"thinking_delta","thinking":"look."})") +
      Delta(0, R"({"type":"signature_delta","signature":"EqQB"})") +
      Delta(0, R"({"type":"signature_delta","signature":"xyz="})") + BlockStop(0) +
      BlockStart(1, R"({"type":"text","text":""})") +
      Delta(1, R"({"type":"text_delta","text":"Reading "})") +
      Delta(1, R"({"type":"text_delta","text":"it."})") + BlockStop(1) +
      BlockStart(2, R"({"type":"tool_use","id":"toolu_01","name":"read","input":{}})") +
      Delta(2, R"({"type":"input_json_delta","partial_json":""})") +
      Delta(2, R"({"type":"input_json_delta","partial_json":"{\"path\": \"a"})") +
      Delta(2, R"({"type":"input_json_delta","partial_json":".txt\"}"})") + BlockStop(2) +
      BlockStart(3, R"({"type":"tool_use","id":"toolu_02","name":"ls","input":{}})") +
      BlockStop(3) + MessageDelta("tool_use", R"({"output_tokens":89})") + kMessageStop;
  Decoded d = Decode(body);
  ASSERT_FALSE(d.result.err) << d.result.err->message();
  // Read as start, two thinking deltas, one signature, two text deltas, two tool calls, usage and
  // done. The two signature pieces give a single event, and so do the pieces of a tool's input.
  ASSERT_EQ(TypeDigits(d.events), "0223114456");
  EXPECT_EQ(d.events[1].ThinkDelta, "Let me ");
  EXPECT_EQ(d.events[3].ThinkSignature, "EqQBxyz=");
  EXPECT_EQ(d.events[5].TextDelta, "it.");
  EXPECT_EQ(d.events[6].ToolCall->ID, "toolu_01");
  EXPECT_EQ(d.events[6].ToolCall->Name, "read");
  // The space after the colon is gone because the streamed object is merged over the start block's
  // {} and written again in compact form.
  EXPECT_EQ(d.events[6].ToolCall->Arguments, R"({"path":"a.txt"})");
  EXPECT_EQ(d.events[7].ToolCall->Arguments, "{}");
  // message_delta carries running totals: its output count replaces message_start's 1.
  const Usage& u = *d.events[8].Usage;
  EXPECT_EQ(u.Input, 25);
  EXPECT_EQ(u.Output, 89);
  EXPECT_EQ(u.CacheRead, 3);
  EXPECT_EQ(u.CacheWrite, 7);
  // The total is the sum of all four counts, 124, with the replaced output count and not the first
  // one.
  EXPECT_EQ(u.TotalTokens, 25 + 3 + 7 + 89);
  EXPECT_EQ(d.events[9].StopReason, "tool_use");
}

TEST(AnthropicStream, UsageCountsAndEndings) {
  struct Case {
    std::string name;
    std::string body;
    std::string types;
    int64_t input, output;
    std::string stop;
  };
  const std::string text = BlockStart(0, R"({"type":"text","text":""})") +
                           Delta(0, R"({"type":"text_delta","text":"ok"})") + BlockStop(0);
  // The digit 5 stands for the usage event, so "016" shows that none is sent when no counts
  // arrived. In the case without a "message_delta" the counts of the start record stand, and in
  // the last case the stop reason alone completes the message.
  const Case cases[] = {
      {"no message_delta: empty stop reason", kMessageStart + text + kMessageStop, "0156", 25, 1,
       ""},
      {"no usage at all", text + kMessageStop, "016", 0, 0, ""},
      {"input only in message_delta",
       Frame("message_start", R"({"type":"message_start","message":{"id":"m"}})") + text +
           MessageDelta("end_turn", R"({"input_tokens":40,"output_tokens":5})") + kMessageStop,
       "0156", 40, 5, "end_turn"},
      {"zero counts keep earlier ones",
       kMessageStart + text +
           MessageDelta("max_tokens", R"({"input_tokens":0,"output_tokens":12})") + kMessageStop,
       "0156", 25, 12, "max_tokens"},
      {"stop reason without message_stop",
       kMessageStart + text + MessageDelta("end_turn", R"({"output_tokens":2})"), "0156", 25, 2,
       "end_turn"},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.body);
    ASSERT_FALSE(d.result.err) << c.name << ": " << d.result.err->message();
    EXPECT_EQ(TypeDigits(d.events), c.types) << c.name;
    for (const auto& ev : d.events) {
      // Counts are compared only on usage events. The case with none at all is covered by its type
      // digits.
      if (ev.Type != StreamEventType::kUsage) continue;
      EXPECT_EQ(ev.Usage->Input, c.input) << c.name;
      EXPECT_EQ(ev.Usage->Output, c.output) << c.name;
    }
    // The last event is the done event, which carries the service's stop reason, or an empty one
    // if none was given.
    EXPECT_EQ(d.events.back().StopReason, c.stop) << c.name;
  }
}

TEST(AnthropicStream, ExtremeUsageCountsAreClampedAndSumWithoutOverflow) {
  struct Case {
    std::string name;
    std::string body;
    int64_t input, output, cache_read, total;
  };
  const std::string text = BlockStart(0, R"({"type":"text","text":""})") + BlockStop(0);
  // 9223372036854775807 is the int64 maximum, so adding even 1 to it would overflow. Each count is
  // therefore cut to kMaxTokenCount first, and the sum stops there too. Negative counts become 0,
  // which makes the last total 0 + 4 + 0 + 0 = 4.
  const Case cases[] = {
      {"the largest output count in message_delta", kMessageStart + text +
           MessageDelta("end_turn", R"({"output_tokens":9223372036854775807})") + kMessageStop,
       25, kMaxTokenCount, 3, kMaxTokenCount},
      {"every count at the largest value",
       Frame("message_start",
             R"({"type":"message_start","message":{"usage":{"input_tokens":9223372036854775807,"cache_creation_input_tokens":9223372036854775807,"cache_read_input_tokens":9223372036854775807,"output_tokens":9223372036854775807}}})") +
           text + kMessageStop,
       kMaxTokenCount, kMaxTokenCount, kMaxTokenCount, kMaxTokenCount},
      {"negative counts", Frame("message_start",
             R"({"type":"message_start","message":{"usage":{"input_tokens":-9223372036854775807,"output_tokens":-1,"cache_read_input_tokens":4}}})") +
           text + kMessageStop,
       0, 0, 4, 4},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.body);
    ASSERT_FALSE(d.result.err) << c.name << ": " << d.result.err->message();
    const Usage* u = nullptr;
    // The pointer refers into the collected events, which stay alive and unchanged for the rest of
    // the loop body.
    for (const auto& ev : d.events) {
      if (ev.Type == StreamEventType::kUsage) u = &*ev.Usage;
    }
    // Stops here when no usage event came, because the lines below read through the pointer.
    ASSERT_NE(u, nullptr) << c.name;
    EXPECT_EQ(u->Input, c.input) << c.name;
    EXPECT_EQ(u->Output, c.output) << c.name;
    EXPECT_EQ(u->CacheRead, c.cache_read) << c.name;
    EXPECT_EQ(u->TotalTokens, c.total) << c.name;
    // What callers derive from the record stays in range too.
    EXPECT_GE(u->TotalInputTokens(), 0) << c.name;
    EXPECT_GE(u->UncachedInputTokens(), 0) << c.name;
  }
}

TEST(AnthropicStream, FailuresReportOutputSoFar) {
  const std::string text = BlockStart(0, R"({"type":"text","text":""})") +
                           Delta(0, R"({"type":"text_delta","text":"par"})");
  struct Case {
    std::string name;
    std::string body;
    std::string error;
    // Whether the answer had produced something before it failed. The start record alone does not
    // count; text or an opened tool block does.
    bool output;
  };
  // An error record becomes "type: message", the bare message when it has no type, or a fixed text
  // when there is no error object. A body that just ends is reported as an unexpected EOF. The
  // last line holds 1048576 + 10 characters after its prefix, which puts it over the limit of 1
  // MiB.
  const Case cases[] = {
      {"overloaded before output",
       kMessageStart +
           Frame("error",
                 R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"),
       "overloaded_error: Overloaded", false},
      {"error after text",
       kMessageStart + text +
           Frame("error", R"({"type":"error","error":{"type":"api_error","message":"boom"}})"),
       "api_error: boom", true},
      {"error without a type", Frame("error", R"({"type":"error","error":{"message":"odd"}})"),
       "odd", false},
      {"error without an object", Frame("error", R"({"type":"error"})"), "stream error", false},
      {"cut before the message's end", kMessageStart + text, "unexpected EOF", true},
      {"a started tool block counts as output",
       kMessageStart + BlockStart(0, R"({"type":"tool_use","id":"t","name":"x","input":{}})"),
       "unexpected EOF", true},
      {"line over 1 MiB", "data: " + std::string((1 << 20) + 10, 'x') + "\n", "", false},
  };
  for (const auto& c : cases) {
    Decoded d = Decode(c.body);
    ASSERT_TRUE(d.result.err) << c.name;
    // An empty text means that the case only asks for a failure and leaves its wording open.
    if (!c.error.empty()) {
      EXPECT_EQ(d.result.err->message(), c.error) << c.name;
    }
    EXPECT_EQ(d.result.output, c.output) << c.name;
    // A failed answer must not look complete: even with counts already received from the start
    // record, neither usage nor done may be sent.
    for (const auto& ev : d.events) {
      EXPECT_NE(ev.Type, StreamEventType::kDone) << c.name;
      EXPECT_NE(ev.Type, StreamEventType::kUsage) << c.name;
    }
  }
}

TEST(AnthropicStream, OnlyDataLinesWithASpaceCount) {
  // The first line has no space after the colon and is ignored although its JSON is valid. The
  // comment line is ignored as well, and the broken JSON is skipped without ending the stream, so
  // only "yes" comes through.
  std::string body =
      "data:" +
      std::string(R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"no"}})") +
      "\n: comment\n\n" + "data: {broken json\n\n" +
      Delta(0, R"({"type":"text_delta","text":"yes"})") + kMessageStop;
  Decoded d = Decode(body);
  ASSERT_FALSE(d.result.err);
  // No start record was sent, yet the start event is still there: it does not depend on
  // "message_start".
  ASSERT_EQ(TypeDigits(d.events), "016");
  EXPECT_EQ(d.events[1].TextDelta, "yes");
}

TEST(AnthropicStream, AbortIsSeenAtTheNextLine) {
  AbortSignal abort = AbortSignal::Make();
  // Closed before the decoding begins, so the outcome does not depend on timing. The body is a
  // complete message, and the abort still wins over it.
  abort.Close();
  Decoded d = Decode(kMessageStart + kMessageStop, abort);
  EXPECT_FALSE(d.result.err);
  // An abort shows up as an error event after the start event, while the result itself reports no
  // failure.
  ASSERT_EQ(TypeDigits(d.events), "07");
  EXPECT_EQ(d.events[1].Error->message(), "aborted");
  EXPECT_EQ(d.events[1].StopReason, "aborted");
}

TEST(AnthropicStream, ARefusalWithoutContentIsAnError) {
  // The refusal is sent as an event and not as a failure of the decoding, hence the empty error in
  // the result. The counts that arrived are not sent, because the error event ends the answer.
  Decoded refused = Decode(kMessageStart + MessageDelta("refusal", R"({"output_tokens":2})") +
                           kMessageStop);
  EXPECT_FALSE(refused.result.err);
  ASSERT_EQ(TypeDigits(refused.events), "07");
  EXPECT_EQ(refused.events[1].Error->message(), "the model refused to answer");
  EXPECT_EQ(refused.events[1].StopReason, "refusal");

  // Text before the refusal is an answer, ended as the service said.
  Decoded partial = Decode(kMessageStart + BlockStart(0, R"({"type":"text","text":""})") +
                           Delta(0, R"({"type":"text_delta","text":"I can't"})") + BlockStop(0) +
                           MessageDelta("refusal", R"({"output_tokens":2})") + kMessageStop);
  ASSERT_EQ(TypeDigits(partial.events), "0156");
  EXPECT_EQ(partial.events.back().StopReason, "refusal");
}

TEST(AnthropicStream, MalformedToolInputReachesTheCallerAsItCame) {
  // The input breaks off inside a string, so the pieces never form a JSON object and the block
  // still stops normally.
  Decoded d = Decode(kMessageStart +
                     BlockStart(0, R"({"type":"tool_use","id":"toolu_01","name":"bash","input":{}})") +
                     Delta(0, R"({"type":"input_json_delta","partial_json":"{\"command\": \"rm"})") +
                     BlockStop(0) + MessageDelta("tool_use", R"({"output_tokens":9})") +
                     kMessageStop);
  // The tool call is emitted although its input is malformed, and usage and done follow as for a
  // normal answer.
  ASSERT_EQ(TypeDigits(d.events), "0456");
  // A copy, because the normalisation below takes a pointer and writes to the call.
  ToolCallBlock call = *d.events[1].ToolCall;
  EXPECT_EQ(call.Arguments, R"({"command": "rm)");
  // The caller's normalisation then refuses to run it with empty arguments.
  NormalizedArguments args = NormalizeToolCallArguments(&call);
  ASSERT_TRUE(args.Err);
  // The raw text is kept in a field of its own, so it can still be shown after the arguments were
  // rejected.
  EXPECT_EQ(call.InvalidArguments, R"({"command": "rm)");
}

TEST(MergeToolCallInput, Cases) {
  struct Case {
    std::string initial, accumulated, want;
  };
  // Null and blank text count as nothing, and a lone side is returned trimmed but otherwise as it
  // came. Only two objects are merged, with the streamed value winning: "b" goes from 2 to 3. In
  // the other pairs the streamed text is returned, also when it is valid JSON such as [1].
  const Case cases[] = {
      {"", "", "{}"},
      {"null", "  ", "{}"},
      {"{}", "", "{}"},
      {"", R"( {"a":1} )", R"({"a":1})"},
      {"{}", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1,"b":2})", R"({"b":3,"c":4})", R"({"a":1,"b":3,"c":4})"},
      // Deltas that never formed a JSON object are passed on as they came, so that the
      // call fails on them instead of running with the start block's input.
      {"{}", R"({"a":)", R"({"a":)"},
      {"", R"({"a":)", R"({"a":)"},
      {R"({"n":1.50})", "x", "x"},
      {"{}", "[1]", "[1]"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},  // a start input that is no object
  };
  for (const auto& c : cases) {
    // Both inputs are printed on failure, since these cases have no name to tell them apart.
    EXPECT_EQ(mergeToolCallInput(c.initial, c.accumulated), c.want)
        << "initial=" << c.initial << " accumulated=" << c.accumulated;
  }
}

}  // namespace
}  // namespace quarn::provider::anthropic
