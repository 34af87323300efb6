// Test-only: the ground both background-run suites stand on: a scripted Responses provider on
// a loopback socket, a real sessions database in a temporary folder, a project folder, and an
// API server over them whose provider runs Responses in background mode.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/serve/channels/background.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/test_server.hpp"
#include "internal/session/session_test_env.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/responses_script.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi::testing {

class BackgroundServerTest : public ::testing::Test {
 protected:
  explicit BackgroundServerTest(std::string session) : session_id(std::move(session)) {}

  void SetUp() override {
    project = (root.path() / "project").string();
    std::filesystem::create_directories(project);
  }
  void TearDown() override { ShutDownTestServer(server_, std::chrono::seconds(20)); }

  /// The server, made on first use with `edit` applied to its configuration and `run_slots`
  /// (0: the default) slots for runs.
  Server& server(const std::function<void(config::Config&)>& edit = {}, int64_t run_slots = 0) {
    if (server_) return *server_;
    auto settings = TestProviderSettings("resp", "openai-responses", provider.url("/v1"),
                                         {{.id = "m1", .name = "m1"}});
    settings->providers["resp"].responses.background = true;
    settings->sessionDir = sessions.path();
    settings->retry.enabled = false;
    config::Config cfg = config::DefaultConfig();
    cfg.workingDir = project;
    if (edit) edit(cfg);
    Server::Parts p = TestServerParts(settings, std::move(cfg));
    p.runSlots = run_slots;
    p.responsesRuns = responsesRunsFor(p.provider, settings->GetSessionDir());
    server_ = std::make_shared<Server>(std::move(p));
    return *server_;
  }

  /// A submission of `text` in the session and the project folder.
  channels::BackgroundRequest request(std::string text) {
    channels::BackgroundRequest r;
    r.context = Context::Background();
    r.SessionID = session_id;
    r.WorkDir = project;
    r.Platform = "test";
    r.Input.Text = std::move(text);
    return r;
  }

  /// The stored run once it has ended (and its thread has given everything back).
  quarn::session::SessionRun waitEnded(const std::string& run_id) {
    quarn::session::SessionRun last;
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      auto run = server().GetRun(run_id);
      if (run) last = *run;
      auto session = server().pool().getExact(session_id);
      bool idle = session && *session && !(*session)->isInUse();
      if (run && isTerminalRunStatus(run->Status) && idle) return last;
    }
    ADD_FAILURE() << "run " << run_id << " did not end; last status " << last.Status;
    return last;
  }

  /// The session's run events of `run_id`, in order.
  std::vector<ordered_json> events(const std::string& run_id) {
    std::vector<ordered_json> out;
    auto all = server().GetSessionRunEvents(session_id);
    if (!all) return out;
    for (const auto& e : *all) {
      if (e.value("runId", "") == run_id) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> eventTypes(const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& e : events(run_id)) out.push_back(e.value("eventType", ""));
    return out;
  }

  testsupport::TempDir root;
  quarn::session::testenv::SessionDir sessions;
  testsupport::HttpTestServer provider;
  testsupport::ResponsesScript script{provider, {}};
  std::string project;
  std::string session_id;
  std::shared_ptr<Server> server_;
};

}  // namespace quarn::serve::openaiapi::testing
