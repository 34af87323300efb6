// Sessions of `quarn acp` as a real editor meets them: the official client SDK drives the
// built binary, once to create a session and again, in a new process, to reopen and fork it;
// and an editor of one folder meeting a session of another.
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

// An editor started in one folder acts on a session made for another the way a load from
// here treats it: naming and deleting it are refused as the load is, while this folder's own
// session is named and deleted. A new session for a folder that is not there is refused.
TEST_F(ACPSessionsSDK, SessionsOfAnotherFolderAreOutOfReachAndMissingFoldersRefused) {
  const std::filesystem::path other = tmp_.path() / "other";
  std::filesystem::create_directories(other);
  ordered_json out = Phase({"scope", other.string()});
  if (!skipped_.empty()) GTEST_SKIP() << skipped_;
  ASSERT_TRUE(out.is_object() && out.contains("newMissing")) << out.dump();
  const std::string here = out["here"], there = out["there"];

  const std::string not_here = "session " + there + " not found for cwd " + work().string();
  struct Refusal {
    const char* step;
    int code;
    std::string message;  // contained in the refusal's message
  } refusals[] = {
      {"loadThere", -32000, "not found for cwd " + work().string()},
      {"titleThere", -32000, not_here},
      {"deleteThere", -32000, not_here},
      {"newMissing", -32602, "cwd " + (work() / "missing").string() + " does not exist"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.step);
    const ordered_json& got = out[r.step];
    EXPECT_EQ(got.value("code", 0), r.code) << got.dump();
    EXPECT_NE(got.value("message", "").find(r.message), std::string::npos) << got.dump();
  }
  EXPECT_EQ(out["titleHere"], ordered_json::object()) << out["titleHere"].dump();
  EXPECT_EQ(out["deleteHere"], ordered_json::object()) << out["deleteHere"].dump();

  // The other folder's session is untouched; this folder's is gone.
  auto kept = Log(there);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->GetHeader()->Cwd, other.string());
  for (const auto& e : kept->GetEntries()) {
    EXPECT_FALSE(std::holds_alternative<session::SessionInfoEntry>(e)) << "not renamed";
  }
  testsupport::ScopedEnv dir("QUARN_DIR", (tmp_.path() / "config").c_str());
  testsupport::ScopedEnv home("HOME", tmp_.path().c_str());
  EXPECT_FALSE(session::OpenByIDExact(platform::SessionDir(), here)) << "deleted";
}

}  // namespace
}  // namespace quarn::cli
