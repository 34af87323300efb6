// Sessions of `quarn acp` as a real editor meets them: the official client SDK drives the
// built binary, once to create a session and again, in a new process, to reopen and fork it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_sdk_script.hpp"
#include "internal/platform/platform.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;

class ACPSessionsSDK : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    std::filesystem::create_directories(work());
    ordered_json models = {{{"id", "m1"}, {"name", "Loop Model"}, {"reasoning", true}}};
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1"), models), {.indent = 2}));
  }
  std::filesystem::path work() { return tmp_.path() / "work"; }

  // One phase of the SDK script; the parsed last line of its output.
  ordered_json Phase(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "node", (testsupport::AreaSourceDir() / "../../testsupport/acp/sessions.mjs").string(),
        binary_, work().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = e2e::QuarnEnv(tmp_.path(), bus_port_);
    env.push_back("ASAN_OPTIONS=detect_leaks=1");
    return e2e::RunSDKScript(std::move(argv), std::move(env), 120s, skipped_);
  }

  // The session's log as the binary left it, read with this process's own session layer.
  std::unique_ptr<session::Manager> Log(const std::string& id) {
    testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
    testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
    auto m = session::OpenByIDExact(platform::SessionDir(), id);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }
  std::string EntryCounts(const std::string& id) {
    int model = 0, mode = 0, thinking = 0;
    for (const auto& e : Log(id)->GetEntries()) {
      if (std::holds_alternative<session::ModelChangeEntry>(e)) ++model;
      if (std::holds_alternative<session::ModeChangeEntry>(e)) ++mode;
      if (std::holds_alternative<session::ThinkingLevelChangeEntry>(e)) ++thinking;
    }
    return Sprintf("model=%d mode=%d thinking=%d", model, mode, thinking);
  }

  std::string binary_;
  std::string skipped_;
  std::string bus_port_ = std::to_string(42000 + ::getpid() % 9000);
  testsupport::HttpTestServer provider_;
  testsupport::TempDir tmp_;
};

TEST_F(ACPSessionsSDK, CreatedSessionsReopenWithTheirBindingsAndFork) {
  ordered_json made = Phase({"new"});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(made.contains("sessionId")) << made.dump();
  const std::string id = made["sessionId"];
  // The three bindings once at creation, then one entry per change (mode, thinking level).
  EXPECT_EQ(EntryCounts(id), "model=1 mode=2 thinking=2");

  // A finished turn to fork from, written under the session's lease as a prompt of another
  // front end would leave it.
  {
    testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
    testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
    auto guard = session::lease::AcquireMutation(platform::SessionDir(), id);
    ASSERT_TRUE(guard) << guard.error().message();
    auto log = Log(id);
    Status started = log->StartConversationTurn(id + "-t1", "intent-t1", "run-t1");
    ASSERT_TRUE(started) << started.error().message();
    ASSERT_TRUE(log->AppendMessage(provider::NewUserMessage("hello")));
    ASSERT_TRUE(log->AppendMessage(
        provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "hi"}})));
    ASSERT_TRUE(log->EndConversationTurn(id + "-t1", "completed", "stop"));
    (*guard)->Release();
  }

  ordered_json reopened = Phase({"reopen", id});
  ASSERT_TRUE(reopened.contains("child")) << reopened.dump();
  EXPECT_EQ(EntryCounts(id), "model=1 mode=2 thinking=2") << "reopening writes nothing";
  auto child = Log(reopened["child"]);
  EXPECT_EQ(child->GetHeader()->ParentSession, id);
  EXPECT_EQ(child->GetLatestModeChange()->Mode, "agent") << "the child was changed on its own";
  EXPECT_EQ(Log(id)->GetLatestModeChange()->Mode, "plan");
  EXPECT_EQ(provider_.request_count(), 0u) << "no session method calls the provider";
}

}  // namespace
}  // namespace quarn::cli
