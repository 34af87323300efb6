// The built executable against a loopback provider whose answer is built to exhaust the
// renderer: print mode still shows it and exits cleanly.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::e2e_hostile {
namespace {

using namespace std::chrono_literals;

std::string SseData(const ordered_json& j) { return "data: " + WriteJSON(j) + "\n\n"; }

testsupport::Handler AnswerWith(std::string_view text) {
  return testsupport::SseChunks(
      {SseData({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}),
       SseData({{"choices",
                 {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "stop"}}}}}),
       SseData({{"choices", ordered_json::array()},
                {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}),
       "data: [DONE]\n\n"});
}

TEST(QuarnBinaryHostileAnswer, DeeplyNestedQuotesArePrinted) {
  const std::string bin = e2e::QuarnBinary();
  if (bin.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::HttpTestServer server;
  testsupport::TempDir tmp;
  ordered_json settings = e2e::LoopSettings(server.url("/v1"));
  tmp.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  tmp.Write("work/README", "x\n");
  // Before nesting was capped this answer overflowed the stack of print mode.
  const std::string answer = std::string(20000, '>') + " deepest words";
  server.On("POST", "/v1/chat/completions", AnswerWith(answer));

  ProcessOptions o;
  o.argv = {bin, "-P", "hi"};
  o.cwd = (tmp / "work").string();
  o.extra_env = e2e::QuarnEnv(tmp.path(), std::to_string(41000 + ::getpid() % 9000));
  o.stdin_data = "";
  o.timeout = 60s;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->stderr_data;
  EXPECT_NE(r->stdout_data.find("deepest"), std::string::npos);
  EXPECT_NE(r->stdout_data.find("words"), std::string::npos);
  // The markers past the allowed depth are shown as text.
  size_t shown = 0;
  for (char c : r->stdout_data) shown += c == '>';
  EXPECT_GE(shown, 20000u - 64u);
}

}  // namespace
}  // namespace quarn::cli::e2e_hostile
