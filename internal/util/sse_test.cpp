/*
 * Checks the server-sent event decoder and the line decoder by feeding the same bytes cut at
 * different places. Decode drives SseDecoder in the order its callers need: Feed a piece, drain
 * Next until it reports no event, and after the last piece drain Finish before asking
 * EndedMidEvent. Show flattens each event to one string, so whole event lists compare with a
 * single EXPECT_EQ. Size limits and LineDecoder have tests of their own that call the decoders
 * directly.
 */
#include "internal/util/sse.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

namespace quarn {
namespace {

using ::testing::HasSubstr;

// Events written as "name|data|id|retry|c" (c: 1 complete, 0 cut), for compact tables.
std::string Show(const SseEvent& e) {
  return fmt::format("{}|{}|{}|{}|{}", e.event, e.data, e.id,
                     e.retry ? std::to_string(*e.retry) : "", e.complete ? 1 : 0);
}

struct Decoded {
  std::vector<std::string> events;
  bool ended_mid_event = false;
};

// Feeds `input` in pieces of the given sizes (cycled), collecting every event.
Decoded Decode(std::string_view input, const std::vector<size_t>& pieces) {
  SseDecoder dec;
  SseEvent ev;
  Decoded out;
  size_t at = 0;
  for (size_t i = 0; at < input.size(); ++i) {
    // The clamp shortens the last piece to what is left: sizes {2, 3, 5, 7} cut a 12-byte input
    // into 2, 3, 5 and 2. A size of zero in `pieces` could keep `at` from ever reaching the end.
    size_t n = std::min(pieces[i % pieces.size()], input.size() - at);
    EXPECT_TRUE(dec.Feed(input.substr(at, n)));
    at += n;
    for (;;) {
      auto more = dec.Next(ev);
      EXPECT_TRUE(more);
      // EXPECT_TRUE records a failure but goes on, so an error must also leave the loop before
      // `*more` is read.
      if (!more || !*more) break;
      out.events.push_back(Show(ev));
    }
  }
  // Events that lack their closing blank line come out here, shown with a final 0.
  for (;;) {
    auto more = dec.Finish(ev);
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    out.events.push_back(Show(ev));
  }
  out.ended_mid_event = dec.EndedMidEvent();
  return out;
}

TEST(SseDecoder, DecodesFramesTheSameWhateverTheChunking) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> events;
    bool ended_mid_event = false;
  };
  // Events are in Show's order. One blank after the colon is dropped, so "data:  three" yields "
  // three"; a bare "id" clears the id carried over from earlier events, and "retry: x1" leaves
  // retry unset.
  const Case cases[] = {
      {"one event", "data: hello\n\n", {"|hello|||1"}},
      {"named, CRLF", "event: delta\r\ndata: {\"a\":1}\r\n\r\n", {"delta|{\"a\":1}|||1"}},
      {"data lines joined", "data: one\ndata:two\ndata:  three\n\n", {"|one\ntwo\n three|||1"}},
      {"empty data line counts", "data\n\ndata:\n\n", {"||||1", "||||1"}},
      {"comments and unknown fields ignored",
       ": ping\nfoo: bar\ndata: x\n: mid\n\n:\n\n",
       {"|x|||1"}},
      {"block without data is dropped and resets the name",
       "event: lonely\n\ndata: y\n\n",
       {"|y|||1"}},
      {"id persists, retry is per event",
       "id: 7\nretry: 1500\ndata: a\n\ndata: b\n\nid\ndata: c\n\nretry: x1\ndata: d\n\n",
       {"|a|7|1500|1", "|b|7||1", "|c|||1", "|d|||1"}},
      {"value keeps colons", "data: http://x:1/\n\n", {"|http://x:1/|||1"}},
      {"byte-order mark skipped",
       "\xEF\xBB\xBF"
       "data: bom\n\n",
       {"|bom|||1"}},
      {"last event without its blank line is flagged",
       "data: a\n\ndata: cut\n",
       {"|a|||1", "|cut|||0"},
       true},
      {"last line without LF", "event: e\ndata: tail", {"e|tail|||0"}, true},
      {"cut inside a field of a data-less block", "data: a\n\nevent: nam", {"|a|||1"}, true},
      {"clean end", "data: a\n\n", {"|a|||1"}, false},
  };
  // 1 << 20 and 4096 deliver each input whole, 1 cuts inside every CRLF and inside the byte-order
  // mark, and the cycle of primes moves the cuts around.
  const std::vector<std::vector<size_t>> chunkings = {{1 << 20}, {1}, {2, 3, 5, 7}, {4096}};
  for (const Case& c : cases) {
    for (const auto& pieces : chunkings) {
      SCOPED_TRACE(fmt::format("{} (pieces of {})", c.name, pieces[0]));
      Decoded got = Decode(c.input, pieces);
      EXPECT_EQ(got.events, c.events);
      EXPECT_EQ(got.ended_mid_event, c.ended_mid_event);
    }
  }
}

TEST(SseDecoder, RandomSplitsOfALongStreamGiveTheSameEvents) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 500; ++i) {
    std::string data = fmt::format("{{\"i\":{},\"pad\":\"{}\"}}", i, std::string(i % 37, 'p'));
    // The index varies the framing: every third event is named, odd ones end their data line with
    // CRLF, and every fifth has a comment before the blank line.
    input += (i % 3 == 0) ? "event: chunk\r\n" : "";
    input += "data: " + data + ((i % 2) ? "\r\n" : "\n");
    input += (i % 5 == 0) ? ": comment\n\n" : "\n";
    want.push_back(fmt::format("{}|{}|||1", (i % 3 == 0) ? "chunk" : "", data));
  }
  std::mt19937 rng(42);
  std::vector<size_t> pieces;
  // Sizes run from 1 to 300 and are cycled by Decode; the fixed seed makes a failing split
  // repeatable.
  for (int i = 0; i < 64; ++i) pieces.push_back(1 + rng() % 300);
  EXPECT_EQ(Decode(input, pieces).events, want);
}

TEST(SseDecoder, OversizedLinesAndEventsAreErrors) {
  {
    SseDecoder dec(16);
    EXPECT_TRUE(dec.Feed("data: 0123456\n"));
    // The first line has 13 bytes and passes. This one has 22 and is refused by Feed itself,
    // before any line end arrives.
    auto st = dec.Feed("data: 0123456789abcdef");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("line longer than 16 bytes"));
  }
  {
    SseDecoder dec(16);
    SseEvent ev;
    // Both lines are exactly 16 bytes, which the line limit allows; their joined data exceeds the
    // event limit, so the error comes from Next.
    ASSERT_TRUE(dec.Feed("data: 0123456789\ndata: 0123456789\n"));
    auto more = dec.Next(ev);
    ASSERT_FALSE(more);
    EXPECT_THAT(more.error().message(), HasSubstr("event larger than 16 bytes"));
  }
}

TEST(LineDecoder, SplitsLinesAcrossPiecesAndKeepsTheTail) {
  LineDecoder dec;
  std::vector<std::string> lines;
  std::string_view line;
  // The cuts fall inside a CRLF and inside "bc". "a" appears only with the second piece, and the
  // "last" that stays behind is the 4 bytes Buffered reports.
  for (std::string_view piece : {"a\r", "\nb", "c\n\n", "\r\nlast"}) {
    ASSERT_TRUE(dec.Feed(piece));
    while (dec.Next(line)) lines.emplace_back(line);
  }
  EXPECT_EQ(dec.Buffered(), 4u);
  ASSERT_TRUE(dec.Finish(line));
  lines.emplace_back(line);
  // Finish hands out the unterminated tail once; a second call has nothing left.
  EXPECT_FALSE(dec.Finish(line));
  EXPECT_THAT(lines, ::testing::ElementsAre("a", "bc", "", "", "last"));
}

}  // namespace
}  // namespace quarn
