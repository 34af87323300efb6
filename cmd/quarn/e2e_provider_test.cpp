// The built executable in print mode against providers that fail: one that accepts and never
// answers, one that refuses the key, one that sends a web page, one that retries, one that
// refuses to answer or streams a broken tool call; keys that belong to other vendors; and a
// prompt larger than the model's window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::provider_e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// The blank line at the end is what closes a server-sent event; without it the client would go on
// waiting for more of the same event.
std::string DataLine(const ordered_json& j) { return "data: " + WriteJSON(j) + "\n\n"; }

// Sends the text in one delta, then an empty delta with the finish reason, then the end marker, so
// the client sees a complete stream.
testsupport::Handler ChatAnswer(std::string text) {
  return testsupport::SseChunks(
      {DataLine({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}),
       DataLine({{"choices",
                  {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "stop"}}}}}),
       "data: [DONE]\n\n"});
}

// The Messages stream of one answer: the given content frames, then the stop reason.
testsupport::Handler MessagesAnswer(std::vector<std::string> content, std::string stop_reason) {
  // The opening frame is the same for all answers; callers choose only what lies between it and
  // the stop reason, and may pass nothing at all.
  std::vector<std::string> frames = {testsupport::SseFrame(
      R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"c1","usage":{"input_tokens":5,"output_tokens":1}}})",
      "message_start")};
  for (auto& c : content) frames.push_back(std::move(c));
  // The stop reason is pasted into the JSON unescaped, so pass plain words such as `end_turn`.
  frames.push_back(testsupport::SseFrame(R"({"type":"message_delta","delta":{"stop_reason":")" +
                                             stop_reason + R"("},"usage":{"output_tokens":2}})",
                                         "message_delta"));
  frames.push_back(testsupport::SseFrame(R"({"type":"message_stop"})", "message_stop"));
  return testsupport::SseChunks(std::move(frames));
}

// Splits on line breaks and silently drops what does not parse, so a test that needs a line has to
// assert on the count. A last line without a break is still read: `end` becomes the size, and
// `start` then passes it and ends the loop.
std::vector<ordered_json> NdjsonLines(const std::string& out) {
  std::vector<ordered_json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (auto j = ParseJSON(std::string_view(out).substr(start, end - start))) lines.push_back(*j);
    start = end + 1;
  }
  return lines;
}

std::vector<ordered_json> OfType(const std::vector<ordered_json>& lines, std::string_view type) {
  std::vector<ordered_json> out;
  for (const auto& l : lines) {
    // A line without a type compares as empty and is left out. The lines must be JSON objects, as
    // value() throws on other kinds.
    if (l.value("type", "") == type) out.push_back(l);
  }
  return out;
}

size_t Count(std::string_view text, std::string_view word) {
  size_t n = 0;
  // The search resumes one character after each hit, not after the whole word, so overlapping hits
  // count: "aa" is found twice in "aaa".
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    ++n;
  }
  return n;
}

// Each test scripts `server_` to fail in one way, runs the binary in print mode and judges three
// things: the exit code, the text or JSON lines it printed, and how many requests the server saw.
// The last tells a retried failure from a final one.
class FailingProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    // Gives each test the base settings; a test that needs others calls WriteSettings again before
    // its first Run.
    WriteSettings(ordered_json::object());
  }

  // Providers "loop" (chat completions), "claude" (Messages) and "nokey" (no key of its
  // own), all on the loopback server; `extra` is merged over the top level.
  void WriteSettings(const ordered_json& extra) {
    // The short base delay keeps the retry tests fast, and `fake-1` has a window small enough to
    // overflow with one argument. The base addresses differ on purpose: chat completions requests
    // add their path after `/v1`, while Messages requests arrive at `/v1/messages` from an address
    // without it.
    ordered_json settings = {{"defaultProvider", "loop"},
                             {"defaultModel", "m1"},
                             {"providers",
                              {{"loop",
                                {{"apiKey", "sk-loop"},
                                 {"baseUrl", server_.url("/v1")},
                                 {"api", "openai-chat"},
                                 {"models",
                                  {{{"id", "m1"}, {"contextWindow", 64000}},
                                   {{"id", "fake-1"}, {"contextWindow", 1000}}}}}},
                               {"claude",
                                {{"apiKey", "sk-claude"},
                                 {"baseUrl", server_.url()},
                                 {"api", "anthropic-messages"},
                                 {"models", {{{"id", "c1"}, {"contextWindow", 64000}}}}}},
                               {"nokey",
                                {{"baseUrl", server_.url("/v1")},
                                 {"api", "openai-chat"},
                                 {"models", {{{"id", "n1"}}}}}}}},
                             {"retry", {{"enabled", true}, {"maxRetries", 5}, {"baseDelayMs", 10}}},
                             {"updateCheck", false}};
    // Each key replaces the whole value and is not merged deeper, so a new `retry` has to name all
    // the members it needs.
    for (const auto& [key, value] : extra.items()) settings[key] = value;
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
    std::filesystem::create_directories(tmp_ / "work");
  }

  // Entries in `env` are added after the common ones, for test hooks and for keys that a single
  // run should or should not see.
  ProcessResult Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    ProcessOptions o;
    o.argv = {binary_};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.cwd = (tmp_ / "work").string();
    o.extra_env = e2e::QuarnEnv(tmp_.path(), std::to_string(41000 + ::getpid() % 9000));
    for (auto& e : env) o.extra_env.push_back(std::move(e));
    o.stdin_data = "";
    o.timeout = 120s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }

  std::string binary_;
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer server_;
};

TEST_F(FailingProvider, AServerThatNeverAnswersEndsTheRunAfterFiveAttempts) {
  server_.On("POST", "/v1/chat/completions", testsupport::Stall());
  // Shortens the wait for response headers, which would otherwise be paid once for each attempt
  // against a server that never answers.
  const std::vector<std::string> hook = {"QUARN_TEST_HEADER_TIMEOUT=200ms"};

  ProcessResult plain = Run({"-P", "hello"}, hook);
  EXPECT_EQ(plain.exit_code, 1);
  // The limit of five covers the first attempt, so five requests have four waits between them. The
  // delay doubles from its base, 10, 20, 40 and 80 ms, which is why the fourth notice says 80ms.
  EXPECT_EQ(server_.request_count(), 5u);
  EXPECT_EQ(Count(plain.stderr_data, "Retrying ("), 4u) << plain.stderr_data;
  EXPECT_NE(plain.stderr_data.find("Retrying (1/5) in 10ms: send request: "), std::string::npos)
      << plain.stderr_data;
  EXPECT_NE(plain.stderr_data.find("Retrying (4/5) in 80ms: send request: "), std::string::npos)
      << plain.stderr_data;
  // The run ends with the last failure.
  const size_t error_at = plain.stderr_data.find("Error: ");
  ASSERT_NE(error_at, std::string::npos) << plain.stderr_data;
  // The search starts at the final error, because the retry notices before it name the same kind
  // of failure and would satisfy a search from the beginning.
  EXPECT_NE(plain.stderr_data.find("timeout awaiting response headers after 200ms", error_at),
            std::string::npos)
      << plain.stderr_data;

  ProcessResult json = Run({"-P", "--json", "hello"}, hook);
  EXPECT_EQ(json.exit_code, 1);
  // The server counts over the whole test: five requests from the plain run and five from this
  // one.
  EXPECT_EQ(server_.request_count(), 10u);
  auto lines = NdjsonLines(json.stdout_data);
  auto retries = OfType(lines, "retry");
  ASSERT_EQ(retries.size(), 4u) << json.stdout_data;
  EXPECT_EQ(retries[0]["reason"], "provider");
  EXPECT_EQ(retries[0]["attempt"], 1);
  EXPECT_EQ(retries[0]["max_attempts"], 5);
  EXPECT_EQ(retries[0]["delay_ms"], 10);
  EXPECT_NE(retries[0]["error"].get<std::string>().find("timeout awaiting response headers"),
            std::string::npos);
  // The stream's last line carries the last failure.
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().value("error", "").find("timeout awaiting response headers after 200ms"),
            std::string::npos)
      << json.stdout_data;
}

TEST_F(FailingProvider, ARefusedKeyEndsAtOnceWithTheDefaultRetrySettings) {
  // The long delay makes a wrongly retried refusal show in the elapsed time as well as in the
  // request count.
  WriteSettings({{"retry", {{"enabled", true}, {"maxRetries", 5}, {"baseDelayMs", 3000}}}});
  const std::string refusal =
      R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})";
  server_.On("POST", "/v1/chat/completions", testsupport::Json(401, refusal));
  // A steady clock, so a change of the system time during the run cannot disturb the measurement.
  auto started = std::chrono::steady_clock::now();
  ProcessResult r = Run({"-P", "hello"});
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(server_.request_count(), 1u);
  // The provider's body is expected word for word after the status, so the user sees the vendor's
  // own reason.
  EXPECT_NE(r.stderr_data.find("Error: API error 401: " + refusal), std::string::npos)
      << r.stderr_data;
  EXPECT_EQ(r.stderr_data.find("Retrying"), std::string::npos) << r.stderr_data;
  EXPECT_LT(elapsed, 30s);  // the first retry alone would have waited 3 s, all five 75 s
}

TEST_F(FailingProvider, RetriesAreShownAndTheAnswerFollows) {
  // Queued answers are used in order, one for each request: the first attempt meets the 503 and
  // its retry gets the text.
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Json(503, "busy"));
  server_.Enqueue("POST", "/v1/chat/completions", ChatAnswer("after the wait"));
  ProcessResult plain = Run({"-P", "hello"});
  EXPECT_EQ(plain.exit_code, 0) << plain.stderr_data;
  EXPECT_NE(plain.stderr_data.find("Retrying (1/5) in 10ms: API error 503: busy\n"),
            std::string::npos)
      << plain.stderr_data;
  EXPECT_NE(plain.stdout_data.find("after the wait"), std::string::npos);

  // The plain run used up both queued answers, so the JSON run needs its own pair.
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Json(503, "busy"));
  server_.Enqueue("POST", "/v1/chat/completions", ChatAnswer("after the wait"));
  ProcessResult json = Run({"-P", "--json", "hello"});
  EXPECT_EQ(json.exit_code, 0) << json.stderr_data;
  auto retries = OfType(NdjsonLines(json.stdout_data), "retry");
  ASSERT_EQ(retries.size(), 1u) << json.stdout_data;
  // The whole line is compared, which fixes the names, the order and the number of its members for
  // programs that read this output.
  EXPECT_EQ(
      WriteJSON(retries[0]),
      R"({"type":"retry","error":"API error 503: busy","reason":"provider","attempt":1,"max_attempts":5,"delay_ms":10})");
  EXPECT_EQ(server_.request_count(), 4u);
}

TEST_F(FailingProvider, AWebPageInPlaceOfTheStreamIsNamed) {
  // The page comes with status 200, so only its content type shows that it is not a stream. The
  // error quotes its first 80 characters: the head ends at 77 and the quote breaks off at `<bo`.
  // The line break in the expected text shows that nothing more follows.
  const std::string page =
      "<!DOCTYPE html><html><head><title>Sign in to the guest network</title></head>"
      "<body>Welcome</body></html>";
  server_.On("POST", "/v1/chat/completions", testsupport::Text(200, page, "text/html"));
  ProcessResult r = Run({"-P", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  // A single request shows that the wrong content type is final and not retried.
  EXPECT_EQ(server_.request_count(), 1u);
  EXPECT_NE(r.stderr_data.find(
                "Error: expected text/event-stream, got text/html: " + page.substr(0, 80) + "\n"),
            std::string::npos)
      << r.stderr_data;
}

TEST_F(FailingProvider, AVendorKeyStaysWithItsVendor) {
  struct Case {
    std::string provider, want;
  };
  const Case cases[] = {
      {"nokey",
       "Error: provider nokey has no API key: set NOKEY_API_KEY or providers.nokey.apiKey"},
      // The catalogue's default provider, on its own host.
      {"deepseek-openai",
       "Error: provider deepseek-openai has no API key: set DEEPSEEK_API_KEY or "
       "providers.deepseek-openai.apiKey"},
  };
  for (const auto& c : cases) {
    // The OpenAI key is present although neither provider may borrow it, even if it speaks that
    // vendor's protocol. The empty entries cover keys set on the machine running the tests, which
    // would otherwise hide the missing-key error.
    ProcessResult r = Run({"-P", "-p", c.provider, "hello"},
                          {"OPENAI_API_KEY=sk-users-openai-key",
                           "DEEPSEEK_API_KEY=", "DEEPSEEK_OPENAI_API_KEY=", "NOKEY_API_KEY="});
    EXPECT_EQ(r.exit_code, 1) << c.provider;
    EXPECT_NE(r.stderr_data.find(c.want), std::string::npos) << r.stderr_data;
  }
  // `nokey` points at the loopback server, so a borrowed key would have shown up as a request
  // here.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(FailingProvider, ARefusalIsNoAnswer) {
  // The stream is well formed and has no content, so the stop reason alone must turn it into a
  // failure. One request shows that a refusal is not asked again.
  server_.On("POST", "/v1/messages", MessagesAnswer({}, "refusal"));
  ProcessResult r = Run({"-P", "-p", "claude", "hello"});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.stderr_data.find("the model refused to answer"), std::string::npos) << r.stderr_data;
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(FailingProvider, AMalformedToolInputFailsTheCallUnrun) {
  // The tool input breaks off inside the command string, without the closing quote and brace,
  // though the stream itself ends properly. The second answer lets the model take note of the
  // failed call and finish the run normally.
  server_.Enqueue(
      "POST", "/v1/messages",
      MessagesAnswer(
          {testsupport::SseFrame(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"bash","input":{}}})",
               "content_block_start"),
           testsupport::SseFrame(
               R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"command\": \"touch ran.txt"}})",
               "content_block_delta"),
           testsupport::SseFrame(R"({"type":"content_block_stop","index":0})",
                                 "content_block_stop")},
          "tool_use"));
  server_.Enqueue(
      "POST", "/v1/messages",
      MessagesAnswer(
          {testsupport::SseFrame(
               R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
               "content_block_start"),
           testsupport::SseFrame(
               R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"noted"}})",
               "content_block_delta"),
           testsupport::SseFrame(R"({"type":"content_block_stop","index":0})",
                                 "content_block_stop")},
          "end_turn"));
  ProcessResult r = Run({"-P", "-p", "claude", "run", "it"});
  EXPECT_EQ(r.exit_code, 0) << r.stderr_data;
  ASSERT_EQ(server_.request_count(), 2u);
  // The command would have created this file in the run's working folder, so its absence shows
  // that the cut-off input was not repaired and executed.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "work" / "ran.txt"));
  // The parse failure has to travel back to the model as the result of its call, and the second
  // request is where it appears.
  const std::string second = server_.requests()[1].body;
  EXPECT_NE(second.find("parse tool arguments: "), std::string::npos) << second;
}

TEST_F(FailingProvider, APromptLargerThanTheWindowIsRefused) {
  // Each word carries the length so far, which avoids one repeated token. The loop ends a few
  // bytes past 60000, far over a window of 1,000 tokens yet below the 128 KiB that Linux allows
  // for one argument.
  std::string prompt;
  while (prompt.size() < 60000) prompt += "word" + std::to_string(prompt.size()) + " ";
  ProcessResult r = Run({"-P", "-m", "fake-1", prompt});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(server_.request_count(), 0u);
  // The estimated token count is left open: the text before it is found first, and the text after
  // it is searched from there, so both belong to the same message.
  const size_t at = r.stderr_data.find("Error: prompt of about ");
  ASSERT_NE(at, std::string::npos) << r.stderr_data;
  EXPECT_NE(r.stderr_data.find(" tokens exceeds fake-1's context window of 1,000\n", at),
            std::string::npos)
      << r.stderr_data;
  // With no history to shorten, compaction could not help, so the run must refuse without trying
  // it.
  EXPECT_EQ(r.stderr_data.find("Compacting"), std::string::npos) << r.stderr_data;
}

}  // namespace
}  // namespace quarn::cli::provider_e2e
