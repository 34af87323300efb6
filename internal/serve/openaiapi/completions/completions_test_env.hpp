// Test-only: an API server over a real sessions database in a temporary folder whose provider
// is a scripted chat-completions server on a loopback socket.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/completions/endpoint.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/test_server.hpp"
#include "internal/session/session_test_env.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi::completions::testing {

using namespace std::chrono_literals;
// Binding this reference calls Env() during static initialisation, before a test body runs.
// `inline` makes it one shared object however many test files include the header.
inline const auto& kChatSessionEnv = quarn::session::testenv::Env();

// The server is built on first use, so a test can shape it by calling server() with arguments
// before it posts. Post and the session helpers call server() too, and would build it with the
// defaults.
class ChatEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = (root.path() / "project").string();
    std::filesystem::create_directories(project);
    std::ofstream(project + "/a.txt") << "alpha\n";
  }
  // Shuts the server down while the provider and the temporary folders still exist.
  void TearDown() override { openaiapi::testing::ShutDownTestServer(server_, 10s); }

  // The arguments count on the first call only; later calls return the existing server and ignore
  // them.
  Server& server(const std::function<void(config::Config&)>& edit = {}, int64_t run_slots = 0) {
    if (server_) return *server_;
    auto settings = openaiapi::testing::TestProviderSettings(
        "loop", "openai-chat", provider.url("/v1"),
        {{.id = "m1", .name = "m1"}, {.id = "m2", .name = "m2"}});
    settings->sessionDir = sessions.path();
    // Without retries a scripted failure reaches the test at once, and the provider's request
    // count stays predictable.
    settings->retry.enabled = false;
    config::Config cfg = config::DefaultConfig();
    cfg.workingDir = project;
    // Runs after the defaults and the working folder are set, so a test can override either.
    if (edit) edit(cfg);
    Server::Parts p = openaiapi::testing::TestServerParts(settings, std::move(cfg));
    p.runSlots = run_slots;
    server_ = std::make_shared<Server>(std::move(p));
    return *server_;
  }

  // Calls the handler directly, without a socket on the client side. It returns after the handler
  // and its clean-ups have finished, so the recorder holds the whole answer.
  httpserver::ResponseRecorder Post(const std::string& body, const ChatCompletionHooks& hooks = {},
                                    std::string method = "POST") {
    httpserver::Request r;
    r.method = std::move(method);
    r.target = r.path = "/v1/chat/completions";
    r.body = body;
    httpserver::ResponseRecorder rec;
    handleChatCompletions(server(), rec, r, hooks);
    return rec;
  }

  APISessionPtr defaultSession() {
    auto s = server().getOrCreateSession("", project);
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  }
  std::vector<quarn::session::SessionRun> runs() {
    auto listed = server().ListSessionRuns(defaultSession()->ID, 50);
    EXPECT_TRUE(listed) << listed.error().message();
    return listed ? *listed : std::vector<quarn::session::SessionRun>{};
  }
  // A failed lookup gives an empty list without recording a failure, and an event without a type
  // appears as an empty string.
  std::vector<std::string> runEventTypes() {
    auto events = server().GetSessionRunEvents(defaultSession()->ID);
    std::vector<std::string> out;
    if (!events) return out;
    for (const auto& e : *events) out.push_back(e.value("eventType", ""));
    return out;
  }

  // Members are destroyed in reverse order, so `server_` goes first and the folders and provider
  // it uses outlive it.
  testsupport::TempDir root;
  quarn::session::testenv::SessionDir sessions;
  testsupport::HttpTestServer provider;
  std::string project;
  std::shared_ptr<Server> server_;
};

}  // namespace quarn::serve::openaiapi::completions::testing
