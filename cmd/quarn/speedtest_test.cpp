/*
 * Exercises the benchmark at two levels: the parsing, estimating, averaging, sorting and
 * formatting helpers are called directly on hand-made values, and whole runs go through a settings
 * file to an HTTP server on the loopback interface. Small builders wrap JSON as event-stream
 * chunks, which the server plays back as a model's answer. The fixture clears provider keys from
 * the environment, and each test must write its settings before loading them or starting a run.
 * Progress and table land in string streams and are matched by fragments, because measured times
 * differ from run to run.
 */
#include "cmd/quarn/speedtest.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

// The blank line is what ends a server-sent event; with a single newline, neighbouring chunks
// would run together into one event.
std::string Chunk(std::string_view json) { return "data: " + std::string(json) + "\n\n"; }
// The text is pasted into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters.
std::string Text(std::string_view t) {
  return Chunk(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(t) + R"("}}]})");
}
const std::string kStop = Chunk(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
// The empty choices list means this chunk carries counts but no text. The prompt count is fixed at
// 5, so Usage(40) reports 40 completion tokens and a total of 45.
std::string Usage(int out) {
  return Chunk(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":)" +
               std::to_string(out) + R"(,"total_tokens":)" + std::to_string(out + 5) + "}}");
}
const std::string kDone = "data: [DONE]\n\n";

// Both durations are fixed, so results differ only in speed, tokens, stop reason and error. A test
// that needs other names overwrites Target afterwards, as the sorting test does.
speedtestResult Measured(double speed, std::int64_t tokens, bool estimated, const char* stop,
                    std::optional<Error> err = std::nullopt) {
  speedtestResult r;
  r.Target = {"p", "m", ""};
  r.TokensPerSecond = speed;
  r.TotalDuration = 2s;
  r.FirstTokenLatency = 100ms;
  r.OutputTokens = tokens;
  r.EstimatedTokens = estimated;
  r.StopReason = stop;
  r.Err = std::move(err);
  return r;
}

TEST(Speedtest, ThinkingLevelsAndEstimates) {
  EXPECT_EQ(*parseSpeedtestThinkingLevel(" high "), "high");
  // Only surrounding space is forgiven. The match is case-sensitive, and the rejected value is
  // quoted back as it was typed.
  auto bad = parseSpeedtestThinkingLevel("High");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid --thinking \"High\" (use off, minimal, low, medium, high, xhigh, or max)");
  EXPECT_EQ(estimateSpeedtestTokens("  "), 0);
  // 10 words, 403 characters: the character estimate wins.
  std::string text = "a b c d e f g h i " + std::string(385, 'x');
  EXPECT_EQ(estimateSpeedtestTokens(text), 101);
  // 13 characters at four to a token make 3.25, which rounds up to 4.
  EXPECT_EQ(estimateSpeedtestTokens("one two three"), 4);
  // Relies on NOPE being unset in the environment: a reference that resolves to nothing is no
  // credential, and neither is blank text.
  EXPECT_FALSE(resolvedCredentialConfigured("${NOPE}"));
  EXPECT_TRUE(resolvedCredentialConfigured("!cmd"));
  EXPECT_FALSE(resolvedCredentialConfigured("  "));
}

TEST(Speedtest, AveragingSortingAndFormats) {
  // Only the second of three runs succeeded: its values, its stop reason, no error.
  auto avg = averageSpeedtestResults({Measured(0, 0, false, "", Error("boom")),
                                      Measured(40, 80, true, "length"),
                                      Measured(0, 0, false, "", Error("late"))});
  EXPECT_FALSE(avg.Err);
  // The mean covers successful runs only; dividing by all three would give 13.33 instead of 40.
  EXPECT_DOUBLE_EQ(avg.TokensPerSecond, 40);
  EXPECT_EQ(avg.OutputTokens, 80);
  EXPECT_TRUE(avg.EstimatedTokens);
  EXPECT_EQ(avg.StopReason, "length");
  auto two = averageSpeedtestResults({Measured(10, 3, false, "a"), Measured(20, 4, false, "b")});
  EXPECT_DOUBLE_EQ(two.TokensPerSecond, 15);
  EXPECT_EQ(two.OutputTokens, 4);  // 3.5 rounds away from zero
  // A stop reason cannot be averaged, so the last successful run supplies it.
  EXPECT_EQ(two.StopReason, "b");
  auto failed = averageSpeedtestResults({Measured(0, 0, false, "", Error("first")),
                                         Measured(0, 0, false, "", Error("second"))});
  // When no run succeeded, the first error is the one kept.
  EXPECT_EQ(failed.Err->message(), "first");

  std::vector<speedtestResult> list = {Measured(0, 0, false, "", Error("x")), Measured(5, 1, false, ""),
                                       Measured(9, 1, false, ""), Measured(5, 1, false, "")};
  // The failed entry gets the provider name that sorts first, which proves that failure outweighs
  // the name. The two entries at speed 5 share provider "b", so only the model id can put "a"
  // ahead of "z".
  list[0].Target = {"a", "m", ""};
  list[1].Target = {"b", "z", ""};
  list[3].Target = {"b", "a", ""};
  sortSpeedtestResults(list);
  EXPECT_DOUBLE_EQ(list[0].TokensPerSecond, 9);
  EXPECT_EQ(list[1].Target.ModelID, "a");
  EXPECT_EQ(list[2].Target.ModelID, "z");
  EXPECT_TRUE(list[3].Err);

  EXPECT_EQ(formatSpeedtestDuration(0ns), "--");
  // 999.6 ms is still under a second, so it stays in milliseconds and rounds to 1000ms instead of
  // becoming 1.00s.
  EXPECT_EQ(formatSpeedtestDuration(999600us), "1000ms");
  EXPECT_EQ(formatSpeedtestDuration(1500ms), "1.50s");
  // 117 characters and three dots make the limit of 120. Runs of whitespace, newlines included,
  // shrink to one space so that an error fits on one table line.
  EXPECT_EQ(shortSpeedtestError(Error(std::string(130, 'e'))), std::string(117, 'e') + "...");
  EXPECT_EQ(shortSpeedtestError(Error("a\n\n  b ")), "a b");
  // The tilde marks an estimated count, while a count of zero is shown as missing.
  EXPECT_EQ(formatSpeedtestOutput(Measured(1, 7, true, "")), "~7");
  EXPECT_EQ(formatSpeedtestOutput(Measured(1, 0, false, "")), "--");
}

class SpeedtestRunTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    // Catalogue providers must not count as configured through keys of the machine.
    std::vector<std::string> keys;
    // Names are gathered first and unset afterwards, because removing a variable during the walk
    // can shift the entries of environ under the pointer.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      if (name.ends_with("_API_KEY") || name.ends_with("_TOKEN")) keys.push_back(name);
    }
    for (const auto& k : keys) env_.Unset(k);
  }
  void Settings(const std::string& providers) {
    // Retries are off so that one run means one request; otherwise the failure test would repeat
    // its 500 answers and request counts would no longer be exact.
    Write(global_file(),
          R"({"defaultProvider":"fast","retry":{"enabled":false},"providers":)" + providers + "}");
  }
  std::string Provider(const std::string& url, const std::string& key,
                       const std::string& models) {
    return R"({"api":"openai-chat","baseUrl":")" + url + R"(","apiKey":")" + key +
           R"(","models":)" + models + "}";
  }
  testsupport::HttpTestServer fast_, slow_;
};

TEST_F(SpeedtestRunTest, TargetsAreConfiguredPairs) {
  env_.Unset("NOKEY_SET");
  // Each provider covers one rule: the repeated m1 must collapse into one pair, "bare" lists no
  // models and yields none, "hdr" has no key but a literal header counts as a credential, and
  // "nokey" refers to a variable that was just unset.
  Settings(R"({"fast":)" + Provider("http://127.0.0.1:1", "k", R"([{"id":"m1"},{"id":"m2"},{"id":"m1"}])") +
           R"(,"bare":)" + Provider("http://127.0.0.1:1", "k", "[]") +
           R"(,"hdr":{"api":"openai-chat","baseUrl":"http://x","headers":{"X-Key":"lit"},"models":[{"id":"h"}]})" +
           R"(,"nokey":)" + Provider("http://x", "${NOKEY_SET}", R"([{"id":"n"}])") + "}");
  auto settings = config::LoadSettingsFor("");
  ASSERT_TRUE(settings) << settings.error().message();
  auto all = collectSpeedtestTargets(&*settings, "", "");
  std::vector<std::string> names;
  for (const auto& t : all) {
    // Catalogue providers may add pairs of their own, so only the four names defined here are
    // compared.
    if (t.Provider == "fast" || t.Provider == "bare" || t.Provider == "hdr" || t.Provider == "nokey") {
      names.push_back(t.Provider + "/" + t.ModelID);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"fast/m1", "fast/m2", "hdr/h"}));
  // Naming a model explicitly yields a pair even though the provider lists no models.
  auto bare = collectSpeedtestTargets(&*settings, "bare", "custom");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].ModelID, "custom");
  EXPECT_TRUE(collectSpeedtestTargets(&*settings, "missing", "").empty());
}

TEST_F(SpeedtestRunTest, StreamsAgainstLoopbackProvidersAndAverages) {
  // Model m1 reports usage; m2 streams text but no usage, so its count is an estimate (18 characters: ~5).
  auto with_usage = testsupport::SseChunks({Text("hello "), Text("world"), kStop, Usage(40), kDone});
  auto without = testsupport::SseChunks({Text("one two three four"), kStop, kDone});
  fast_.On("POST", "/v1/chat/completions",
           [=](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
             // The answer is chosen by the request body and not by arrival order, since two
             // requests may be in flight at once. The search string has no space after the colon,
             // so it depends on the body being compact JSON.
             if (req.body.find("\"model\":\"m2\"") != std::string::npos) {
               without(req, w);
             } else {
               with_usage(req, w);
             }
           });
  Settings(R"({"fast":)" + Provider(fast_.url("/v1"), "k1", R"([{"id":"m1"},{"id":"m2"}])") + "}");
  speedtestFlags flags;
  flags.provider = "fast";
  flags.runs = 2;
  flags.concurrency = 2;
  flags.timeout = 10s;
  std::ostringstream out, err;
  Status st = runSpeedtest(out, err, flags);
  ASSERT_TRUE(st) << st.error().message() << "\n" << err.str();
  // Two models times two runs make four requests.
  EXPECT_EQ(fast_.request_count(), 4u);
  EXPECT_TRUE(err.str().starts_with("Running text speedtest for 2 model(s), 2 run(s) each...\n"))
      << err.str();
  EXPECT_NE(err.str().find("ok  fast/m1: "), std::string::npos);
  EXPECT_NE(err.str().find("ok  fast/m2: "), std::string::npos);
  const std::string table = out.str();
  // Two spaces separate the columns, and "fast" and "m1" are shorter than their headings, so the
  // headings set the widths.
  EXPECT_TRUE(table.starts_with("Provider  Model  Token/s")) << table;
  // Both runs of a model get the same answer, so averaging leaves 5 and 40 unchanged; only m2
  // carries the tilde.
  EXPECT_NE(table.find("~5 "), std::string::npos) << table;
  EXPECT_NE(table.find(" 40 "), std::string::npos) << table;
  EXPECT_NE(table.find("stop"), std::string::npos);
  auto body = ParseJSON(fast_.requests()[0].body);
  ASSERT_TRUE(body);
  // Index 0 also proves that no system message is sent ahead of the prompt.
  EXPECT_EQ((*body)["messages"][0]["content"], std::string(kSpeedtestDefaultPrompt));
}

TEST_F(SpeedtestRunTest, FailuresAndValidation) {
  fast_.On("POST", "/v1/chat/completions", testsupport::Json(500, R"({"error":"down"})"));
  Settings(R"({"fast":)" + Provider(fast_.url("/v1"), "k1", R"([{"id":"m1"}])") + "}");
  std::ostringstream out, err;
  speedtestFlags flags;
  flags.provider = "fast";
  flags.runs = 1;
  flags.timeout = 10s;
  Status st = runSpeedtest(out, err, flags);
  ASSERT_FALSE(st);
  // The returned status is only a summary; the failure of each pair is found in the progress text.
  EXPECT_EQ(st.error().message(), "all speedtest requests failed");
  EXPECT_NE(err.str().find("err fast/m1: "), std::string::npos) << err.str();

  flags.provider = "nobody";
  EXPECT_EQ(runSpeedtest(out, err, flags).error().message(),
            "no configured provider/model pairs found");
  // Lambdas without captures convert to plain function pointers, so the table needs no
  // std::function. Each one spoils a single field of otherwise valid defaults, so the message can
  // only come from that field's check.
  struct Case {
    void (*set)(speedtestFlags&);
    const char* want;
  } cases[] = {
      {[](speedtestFlags& f) { f.maxTokens = 0; }, "--max-tokens must be greater than 0"},
      {[](speedtestFlags& f) { f.timeout = 0s; }, "--timeout must be greater than 0"},
      {[](speedtestFlags& f) { f.concurrency = -1; }, "--concurrency must be greater than 0"},
      {[](speedtestFlags& f) { f.runs = 0; }, "--runs must be greater than 0"},
  };
  for (const Case& c : cases) {
    speedtestFlags f;
    c.set(f);
    EXPECT_EQ(runSpeedtest(out, err, f).error().message(), c.want);
  }
}

TEST_F(SpeedtestRunTest, NetworkLatencyNeedsAHost) {
  Settings(R"({"fast":)" + Provider(fast_.url("/v1"), "k", "[]") +
           R"(,"nohost":{"api":"openai-chat","baseUrl":"/just/a/path"}})");
  auto settings = config::LoadSettingsFor("");
  ASSERT_TRUE(settings);
  // The server is listening, so the connect succeeds and takes measurable time. A base URL without
  // a host and an unknown provider both give 0, which stands for "not measured" and not for a fast
  // connection.
  EXPECT_GT(measureSpeedtestNetworkLatency(*settings, "fast").count(), 0);
  EXPECT_EQ(measureSpeedtestNetworkLatency(*settings, "nohost").count(), 0);
  EXPECT_EQ(measureSpeedtestNetworkLatency(*settings, "absent").count(), 0);
}

}  // namespace
}  // namespace quarn::cli
