/*
 * Pins down the retry rules with tables and single checks: which failures are retried, how delays
 * grow, how notices read, and how error texts are cleaned, cut and recognised. The functions are
 * called directly on hand-built errors, with no network and no waiting. Much of what is checked is
 * the order of the rules, so a change in the order of tests in the code can break a row whose text
 * matches more than one rule.
 */
#include "internal/provider/retry.hpp"

#include <gtest/gtest.h>

#include "internal/util/context.hpp"
#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::provider {
namespace {

using namespace std::chrono_literals;

TEST(IsRetryable, StatusesTextsAndErrorKinds) {
  struct Case {
    std::optional<Error> err;
    int status;
    bool want;
  };
  // The text holds none of the retryable words, so only the payload can make this one retryable.
  Error transport = Error("Post \"http://x\": connection failed").WithPayload(HttpTransportError{});
  // Both of these carry a transport payload around a context error; the payload's first field, the
  // time-out flag, is what separates them. The cancelled one must not pass as a network failure.
  Error cancelled = Wrap(Error(kCanceled), "read body").WithPayload(HttpTransportError{false, 0});
  Error expired =
      Wrap(Error(kDeadlineExceeded), "read body").WithPayload(HttpTransportError{true, 0});
  // Rows with no error test the status alone, and rows with status 0 test the error alone. The two
  // rows that set both show which side wins: 401 beats the word "overloaded", and content_filter
  // beats 500.
  const Case cases[] = {
      {std::nullopt, 503, true},
      {std::nullopt, 529, true},  // an overloaded vendor
      {std::nullopt, 408, true},
      {std::nullopt, 409, true},
      {std::nullopt, 425, true},
      {std::nullopt, 429, true},
      // Client errors that no later attempt gets past.
      {std::nullopt, 400, false},
      {std::nullopt, 401, false},
      {std::nullopt, 403, false},
      {std::nullopt, 404, false},
      {Error("HTTP 401: {\"error\":{\"message\":\"upstream overloaded\"}}"), 401, false},
      {std::nullopt, 600, false},
      {std::nullopt, 0, false},
      {Error("HTTP 500: {\"error\":\"content_filter triggered\"}"), 500, false},
      // A status named in the text counts as that status.
      {Error("HTTP 400: bad request"), 0, false},
      {Error("API error 401: invalid key"), 0, false},
      {Error("status: 404 not found"), 0, false},
      {Error("API error 503: busy"), 0, true},
      {Error("status=429 slow down"), 0, true},
      {Error("max_tokens must be at most 4096"), 0, false},
      {Error("upstream Overloaded"), 0, true},
      {Error("read: unexpected eof"), 0, true},
      {Error(kUnexpectedEOF), 0, true},
      {transport, 0, true},
      {Error("write: broken pipe"), 0, true},
      {cancelled, 0, false},
      {Error(kCanceled), 0, false},
      {expired, 0, true},
      {Error(kDeadlineExceeded), 0, true},  // the idle guard's error
      {Errorf("stream: %w", Error(kDeadlineExceeded)), 0, true},
      {Error("something else"), 0, false},
  };
  for (const auto& c : cases) {
    // The message names the row, since the loop reports the same source line for all of them.
    EXPECT_EQ(IsRetryable(c.err, c.status), c.want)
        << (c.err ? c.err->message() : "<none>") << " status " << c.status;
  }
}

TEST(IsStreamTimeoutError, DeadlinesAndTimeoutTexts) {
  EXPECT_FALSE(IsStreamTimeoutError(std::nullopt));
  EXPECT_TRUE(IsStreamTimeoutError(Error(kDeadlineExceeded)));
  // The text "x" says nothing, so the result comes from the payload's flag; the same text with the
  // flag false is refused below.
  EXPECT_TRUE(IsStreamTimeoutError(Error("x").WithPayload(HttpTransportError{true, 0})));
  EXPECT_TRUE(IsStreamTimeoutError(Error("the operation timed out")));
  // Mixed case shows that the text is lowered before it is searched.
  EXPECT_TRUE(IsStreamTimeoutError(Error("Read Timeout")));
  EXPECT_FALSE(IsStreamTimeoutError(Error("x").WithPayload(HttpTransportError{false, 0})));
  EXPECT_FALSE(IsStreamTimeoutError(Error(kCanceled)));
}

TEST(RetryDelay, DoublesFromTheBaseUpToThirtySeconds) {
  EXPECT_EQ(RetryDelay(0, 3000), 3s);
  EXPECT_EQ(RetryDelay(1, 3000), 6s);
  EXPECT_EQ(RetryDelay(3, 3000), 24s);
  // 3000 × 2^4 is 48000 ms, over the cap.
  EXPECT_EQ(RetryDelay(4, 3000), 30s);
  EXPECT_EQ(RetryDelay(0, 0), 2s);
  // A negative base is replaced by 2000 just like 0, and 2000 × 2^3 is 16000 ms.
  EXPECT_EQ(RetryDelay(3, -5), 16s);
  // 2^100 would not fit in 64 bits, so this checks that the cap comes before the conversion to an
  // integer.
  EXPECT_EQ(RetryDelay(100, 1), 30s);
  EXPECT_EQ(RetryDelay(0, 7), 7ms);
}

TEST(FormatRetryMessage, ReasonAndDelay) {
  Error refused("dial tcp 127.0.0.1:1: connection refused");
  EXPECT_EQ(FormatRetryMessage(0, 5, 3s, refused),
            "Retrying (1/5): connection refused \u2014 waiting 3.0s...");
  // The attempt counts from 0 and is shown from 1, so 2 reads as 3 of 5.
  EXPECT_EQ(FormatRetryMessage(2, 5, 999ms, refused),
            "Retrying (3/5): connection refused \u2014 waiting 999ms...");
  EXPECT_EQ(formatDelay(1500ms), "1.5s");
  // One microsecond short of a second stays in milliseconds and is truncated, not rounded up.
  EXPECT_EQ(formatDelay(std::chrono::microseconds(999999)), "999ms");
}

TEST(ClassifyRetryError, ReasonTable) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The JSON rows come first because a readable JSON message beats the phrases: the first row
  // holds "429" yet gives the provider's words. In the third, the trailing text spoils the parse
  // and the "429" phrase takes over.
  const Case cases[] = {
      {R"(HTTP 429: {"error":{"message":"Slow  down\n please","type":"rate_limit"}})",
       "Slow down please"},
      {R"(HTTP 500: {"message":"top level"})", "top level"},
      {R"(HTTP 429: {"error":{"message":"x"}} trailing)", "rate limited (HTTP 429)"},
      {"HTTP 524: origin", "origin timeout (HTTP 524)"},
      {"Server OVERLOADED", "server overloaded"},
      {"context DeadlineExceeded", "request timed out"},
      {"i/o timeout", "request timed out"},
      {"connect: connection refused", "connection refused"},
      {"read: connection reset by peer", "connection reset"},
      {"HTTP 429: slow", "rate limited (HTTP 429)"},
      {"HTTP 500: x", "internal server error (HTTP 500)"},
      {"HTTP 502: x", "bad gateway (HTTP 502)"},
      {"HTTP 503: x", "service unavailable (HTTP 503)"},
      {"HTTP 504: x", "gateway timeout (HTTP 504)"},
      {"Stream_Read_Error upstream", "upstream stream read error"},
      {"unexpected EOF", "connection closed unexpectedly"},
      {"  weird\tfailure \n", "error: weird failure"},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyRetryError(Error(c.text)), c.want) << c.text;
  // No error is treated as an empty text, which leaves the bare prefix.
  EXPECT_EQ(classifyRetryError(std::nullopt), "error: ");
  EXPECT_EQ(RetryErrorDetail(Error("HTTP 503: x")), "service unavailable (HTTP 503)");
}

TEST(ClassifyRetryError, LongDetailsAreCutOnACharacterBoundary) {
  // One byte over the limit of 80: 77 letters and three dots fill it exactly. The prefix is not
  // counted, and a text of exactly 80 passes whole.
  EXPECT_EQ(classifyRetryError(Error(std::string(81, 'a'))),
            "error: " + std::string(77, 'a') + "...");
  EXPECT_EQ(classifyRetryError(Error(std::string(80, 'a'))), "error: " + std::string(80, 'a'));
  // "é" occupies bytes 76 and 77: it is dropped whole.
  std::string text = std::string(76, 'a') + "\xc3\xa9" + std::string(10, 'b');
  // The cut would fall at byte 77, the second half of the character, so it moves back to 76.
  EXPECT_EQ(classifyRetryError(Error(text)), "error: " + std::string(76, 'a') + "...");

  // The JSON message has its own limit of 200 bytes, so 201 letters keep 197 and the dots.
  std::string long_message = R"({"error":{"message":")" + std::string(201, 'm') + R"("}})";
  EXPECT_EQ(extractJSONErrorMessage(long_message), std::string(197, 'm') + "...");
}

TEST(ExtractJSONErrorMessage, OnlyAWholeObjectToTheEnd) {
  EXPECT_EQ(extractJSONErrorMessage("no json"), "");
  // An "error" that is neither an object nor null gives no message at all.
  EXPECT_EQ(extractJSONErrorMessage(R"(x {"error":"text"})"), "");
  EXPECT_EQ(extractJSONErrorMessage(R"({"message":5})"), "");
  // An empty nested message gives way to the outer one; a filled one would win.
  EXPECT_EQ(extractJSONErrorMessage(R"({"error":{"message":""},"message":"outer"})"), "outer");
  // Keys match whatever their case.
  EXPECT_EQ(extractJSONErrorMessage(R"({"Error":{"Message":"folded"}})"), "folded");
  EXPECT_EQ(extractJSONErrorMessage(R"({"error":null})"), "");
}

TEST(SanitizeRetryDetail, CollapsesSeparators) {
  EXPECT_EQ(sanitizeRetryDetail(" \t\na  b\r\n "), "a b");
  EXPECT_EQ(sanitizeRetryDetail("x\x7fy"), "x y");
  // The stray byte becomes U+FFFD, three bytes in UTF-8, so cleaned text can be longer than its
  // input. That is why cutting comes after cleaning.
  EXPECT_EQ(sanitizeRetryDetail("bad\xff"), "bad\xef\xbf\xbd");
  EXPECT_EQ(sanitizeRetryDetail(""), "");
}

TEST(RefusalRecognisers, ContentRejectionAndContextOverflow) {
  EXPECT_TRUE(IsContentRejectionError(Error("API error 400: DataInspectionFailed")));
  EXPECT_TRUE(IsContentRejectionError(Error("Flagged as Sensitive")));
  // A bare status is no sign of refused content; only the wording counts.
  EXPECT_FALSE(IsContentRejectionError(Error("HTTP 400")));
  EXPECT_FALSE(IsContentRejectionError(std::nullopt));
  EXPECT_TRUE(IsContextOverflowError(Error("code: context_length_exceeded")));
  EXPECT_TRUE(IsContextOverflowError(Error("Prompt is too long: 300000 tokens")));
  // The match is on the phrase and not on the number 413.
  EXPECT_TRUE(IsContextOverflowError(Error("HTTP 413 Request Entity Too Large")));
  EXPECT_FALSE(IsContextOverflowError(Error("rate limited")));
}

}  // namespace
}  // namespace quarn::provider
