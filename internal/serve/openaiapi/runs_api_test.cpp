// The runs API over a real sessions database that has no room left: a cancel and a retry,
// the writes of each, say what stops them.
#include "internal/serve/openaiapi/runs_api.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/db/timings.hpp"
#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/sqlite_full_disk.hpp"

namespace quarn::serve::openaiapi {
namespace {

using namespace std::chrono_literals;
using httpserver::Request;
using httpserver::ResponseRecorder;

class RunsAPIFullDiskTest : public testing::ServeSessionTest {
 protected:
  void SetUp() override {
    ServeSessionTest::SetUp();
    db::testhooks::SetVfs(testsupport::FullDiskVfsName());
  }
  void TearDown() override {
    testsupport::SetDiskFull(false);
    ServeSessionTest::TearDown();
    db::testhooks::SetVfs("");
  }
  ResponseRecorder Do(const std::string& path, std::string body = "",
                      std::vector<httpserver::HeaderField> headers = {}) {
    Request r;
    r.method = "POST";
    r.path = path;
    r.target = path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    ResponseRecorder w;
    if (path.starts_with("/api/runs/")) {
      HandleRunAPI(server(), w, r);
    } else {
      server().HandleSubmitRun(w, r);
    }
    return w;
  }
  // The request once the session's last run has let the session go: its row may already
  // read as ended while the run is still letting go of the session.
  ResponseRecorder Admitted(const std::string& path, std::string body = "",
                            std::vector<httpserver::HeaderField> headers = {}) {
    ResponseRecorder w;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      w = Do(path, body, headers);
      const std::string& b = w.body();
      if (b.find("session_reserved") == std::string::npos &&
          b.find("session_run_active") == std::string::npos) {
        break;
      }
    }
    return w;
  }
  // A run of session `id`, submitted while there is room: its id.
  std::string Submit(const std::string& id, const std::string& key) {
    auto w = Admitted("/api/sessions/" + id + "/runs", R"({"message":"hello"})",
                      {{"Idempotency-Key", key}});
    EXPECT_EQ(w.code(), 202) << w.body();
    auto doc = ParseJSON(w.body());
    return doc ? doc->value("runId", "") : "";
  }
  // The run's stored status once it is `want`, or the last one seen.
  std::string WaitStatus(const std::string& run_id, const std::string& want) {
    std::string status;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto row = server().GetRun(run_id);
      status = row ? row->Status : "";
      if (status == want) break;
    }
    return status;
  }
};

// The live run is cancelled and the failed one retried: with the disk full each answers 507
// with the full disk as its reason, not a failed cancellation or a conflict; with room again
// the same request goes through.
TEST_F(RunsAPIFullDiskTest, AFullDatabaseIsTheReasonACancelOrARetryGives) {
  testsupport::HttpTestServer upstream;
  // The first run's model call fails at once, the second's is never answered.
  upstream.Enqueue("POST", "/v1/chat/completions", testsupport::Json(400, R"({"error":{}})"));
  upstream.On("POST", "/v1/chat/completions", testsupport::Stall());
  base_url = upstream.url("/v1");
  auto m = quarn::session::Manager::New(project, dir());
  ASSERT_TRUE(m->Init());
  const std::string id = m->GetHeader()->ID;
  const std::string failed = Submit(id, "first");
  ASSERT_EQ(WaitStatus(failed, "failed"), "failed");
  const std::string live = Submit(id, "second");
  ASSERT_TRUE(upstream.WaitForRequests(2, 30s));

  struct Step {
    const char* name;
    std::string path;
    std::vector<httpserver::HeaderField> headers;
    bool full;
    int want;
    const char* then = "";  // the live run's status to wait for before the next step
  };
  const std::vector<httpserver::HeaderField> keyed = {{"Idempotency-Key", "retry-1"}};
  const Step steps[] = {
      {"a cancel", "/api/runs/" + live + "/cancel", {}, true, 507},
      {"a cancel with room", "/api/runs/" + live + "/cancel", {}, false, 202, "cancelled"},
      {"a retry", "/api/runs/" + failed + "/retry", keyed, true, 507},
      {"a retry with room", "/api/runs/" + failed + "/retry", keyed, false, 202},
  };
  for (const auto& step : steps) {
    testsupport::SetDiskFull(step.full);
    auto w = Admitted(step.path, "", step.headers);
    EXPECT_EQ(w.code(), step.want) << step.name << ": " << w.body();
    if (*step.then) {
      EXPECT_EQ(WaitStatus(live, step.then), step.then) << step.name;
    }
    if (!step.full) continue;
    auto doc = ParseJSON(w.body()).value_or(ordered_json::object());
    EXPECT_EQ(doc["error"].value("message", ""), "database or disk is full")
        << step.name << ": " << w.body();
  }
}

}  // namespace
}  // namespace quarn::serve::openaiapi
