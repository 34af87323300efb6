// Chat completions with "x_background" against the built `quarn serve`: the OpenAI SDK as the
// client, a scripted background Responses provider on loopback, and the session read back over
// the management API once the run has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/responses_script.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Takes one background completion from submission to the stored answer. SetUp writes settings that
// send the server to the fixture's loopback provider, so it has to finish before a server starts.
// Submit posts through a node script, and GetJSON reads the management API with the same token.
// The test keeps one server and one provider script throughout, because the repeated key and the
// final count of created responses only mean something against the same state.
class ServeBackgroundE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it has to be checked
    // again before the fixture is used.
    if (IsSkipped()) return;
    peers_ = testsupport::AreaSourceDir() / "../../testsupport/serve";
    ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
    settings["providers"]["loop"]["api"] = "openai-responses";
    settings["providers"]["loop"]["responses"] = {{"background", true}};
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
    WriteTokenConfig();
  }

  ordered_json Submit(const std::string& key, const std::string& message) {
    ProcessOptions o;
    o.argv = {"node",     (peers_ / "background_completion.mjs").string(),
              URL("/v1"), std::string(kToken),
              key,        message};
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    o.timeout = 90s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    // When node could not be run, a failed Result stands in, so the check below reports it and the
    // caller gets null JSON.
    auto doc = r ? ParseJSON(r->stdout_data) : Result<ordered_json>(Fail("no run"));
    EXPECT_TRUE(doc) << (r ? r->stdout_data + r->stderr_data : "");
    return doc ? *doc : ordered_json();
  }

  ordered_json GetJSON(const std::string& path) {
    auto res = Get(path, std::string(kToken));
    auto doc = ParseJSON(res.body);
    EXPECT_TRUE(doc) << res.status << " " << res.body;
    return doc ? *doc : ordered_json();
  }

  std::filesystem::path peers_;
};

TEST_F(ServeBackgroundE2E, BackgroundCompletionIsQueuedIdempotentAndAnswersIntoTheSession) {
  ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"))
      << "run scripts/setup for the SDK";
  testsupport::ResponsesScript script(
      provider_, {{{"polls", 1},
                   {"status", "completed"},
                   {"output", ordered_json::array(
                                  {testsupport::ResponsesMessage("the background answer")})}}});
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  ordered_json first = Submit("key-1", "work on it later");
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  EXPECT_EQ(first["status"], 202);
  const ordered_json& body = first["body"];
  EXPECT_EQ(body["object"], "chat.completion");
  EXPECT_EQ(body["status"], "queued");
  EXPECT_EQ(body["id"], body["runId"]);
  const std::string run_id = body.value("runId", "");
  const std::string session_id = body.value("sessionId", "");
  ASSERT_FALSE(run_id.empty());

  ordered_json again = Submit("key-1", "work on it later");
  ASSERT_EQ(again.value("ok", false), true) << again.dump();
  EXPECT_EQ(again["body"].value("runId", ""), run_id);

  // Same key, different message: the refusal arrives as "ok" false with status 409 in the script's
  // JSON. The script must still exit 0, since Submit expects that of each call.
  ordered_json other = Submit("key-1", "something else entirely");
  EXPECT_EQ(other.value("ok", true), false);
  EXPECT_EQ(other["status"], 409) << other.dump();
  EXPECT_EQ(other["type"], "idempotency_conflict") << other.dump();

  std::string status;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    ordered_json runs = GetJSON("/api/sessions/" + session_id + "/runs");
    // Accepts a bare array or an object holding "runs", and either spelling of the field names. A
    // "failed" status also ends the wait, so a broken run is reported without using up the 60
    // seconds.
    for (const auto& run : runs.is_array() ? runs : runs.value("runs", ordered_json::array())) {
      if (run.value("ID", run.value("id", "")) == run_id) {
        status = run.value("Status", run.value("status", ""));
      }
    }
    if (status == "completed" || status == "failed") break;
  }
  EXPECT_EQ(status, "completed") << serve.Output();
  std::string log = GetJSON("/api/sessions/" + session_id + "/messages").dump();
  EXPECT_NE(log.find("the background answer"), std::string::npos) << log;
  // Three submissions, one provider response: neither the repeat nor the conflict started work of
  // its own.
  EXPECT_EQ(script.created().size(), 1u);
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
