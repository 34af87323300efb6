// Test-only: an API server over a real sessions database in a temporary folder, with a
// provider that is never called unless base_url names a stand-in, for the session factory,
// capability, event and attachment tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/test_server.hpp"
#include "internal/session/session_test_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi::testing {

// The binary's own configuration folder and bus port, inherited by its child processes.
inline const auto& kServeSessionEnv = quarn::session::testenv::Env();

class ServeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project = (root / "project").string();
    other = (root / "other").string();
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(other);
  }

  /// The server; `edit` changes the API configuration first.
  Server& server(const std::function<void(config::Config&)>& edit = {}) {
    if (server_) return *server_;
    server_ = std::make_shared<Server>(parts(edit));
    return *server_;
  }

  /// What server() is made of; a second server from them is the same one after a restart.
  Server::Parts parts(const std::function<void(config::Config&)>& edit = {}) {
    auto settings =
        TestProviderSettings("loop", "openai-chat", base_url, {{.id = "m1", .name = "Model One"}});
    settings->sessionDir = sessions.path();
    config::Config cfg = config::DefaultConfig();
    cfg.workingDir = project;
    if (edit) edit(cfg);
    Server::Parts p = TestServerParts(settings, std::move(cfg));
    p.allow = allow;
    return p;
  }

  void TearDown() override { ShutDownTestServer(server_, std::chrono::seconds(10)); }

  std::string dir() const { return sessions.path(); }

  testsupport::TempDir root;
  quarn::session::testenv::SessionDir sessions;
  std::string project, other;
  /// The server's allow list when set before server(); else the current folder's.
  std::shared_ptr<quarn::config::AllowConfig> allow;
  /// The provider's API root when set before server(); by default nothing listens there.
  std::string base_url = "http://127.0.0.1:9";
  std::shared_ptr<Server> server_;
};

}  // namespace quarn::serve::openaiapi::testing
