// The built executable in a fresh git project: a print run with a configured MCP server, the
// worktree commands over a repository cloned from a bare origin, `pure --prune-unreferenced`,
// and a fork of the session the run left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/expert.hpp"
#include "internal/config/settings.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/listings.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "internal/worktree/test_repo.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace hub = agentruntime::session;

// The two newlines end one server-sent event; without the blank line they make, neighbouring
// chunks would run together into a single event.
std::string WiringChunk(const ordered_json& j) { return "data: " + WriteJSON(j) + "\n\n"; }

// Streams the whole text as one content delta, then an empty delta whose finish_reason "stop"
// closes the choice, then the [DONE] marker. That marker is not JSON, so it is written out by hand
// and does not go through WiringChunk.
testsupport::Handler WiringAnswer(std::string text) {
  return testsupport::SseChunks(
      {WiringChunk({{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}),
       WiringChunk(
           {{"choices",
             {{{"index", 0}, {"delta", ordered_json::object()}, {"finish_reason", "stop"}}}}}),
       "data: [DONE]\n\n"});
}

// Gives each test its own repository, settings file and loopback server. SetUp writes the server's
// address into config/settings.json and Run points QUARN_DIR at that directory, so the executable
// finds the fake provider without any flag.
class WiringBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    // The skip returns from SetUp before any settings are written, and gtest then does not enter
    // the test body.
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    ordered_json settings = e2e::LoopSettings(server_.url("/v1"));
    // Keeps the session store under the temporary root, where the tests can open or plant files
    // through the same sessions() path.
    settings["sessionDir"] = sessions();
    repo_.tmp.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }
  std::string sessions() const { return repo_.root + "/sessions"; }

  // Starts a new process on every call, so one command passes state to the next only through files
  // in the temporary tree. A failed launch is recorded as a non-fatal failure and yields a default
  // ProcessResult; the caller still has to check exit_code itself.
  ProcessResult Run(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {binary_};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.cwd = repo_.repo;
    // HOME and the two git settings keep the user's and the machine's own configuration out of the
    // run, and the proxy exceptions let requests reach the loopback server directly. The bus port
    // lies between 41000 and 49999: process 12345 gives 12345 % 9000 = 3345, so port 44345. It
    // depends on the test's process id, so every Run of one test process uses the same port.
    o.extra_env = {"QUARN_DIR=" + repo_.root + "/config",
                   "HOME=" + repo_.root,
                   "LOOMCRAFTS_NO_UPDATE_CHECK=1",
                   "NO_PROXY=127.0.0.1",
                   "no_proxy=127.0.0.1",
                   "GIT_CONFIG_NOSYSTEM=1",
                   "GIT_CONFIG_GLOBAL=/dev/null",
                   "QUARN_RUNTIME_BUS_PORT=" + std::to_string(41000 + ::getpid() % 9000)};
    o.stdin_data = "";
    o.timeout = 60s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }

  std::string binary_;
  worktree::testing::Repo repo_;
  testsupport::HttpTestServer server_;
};

TEST_F(WiringBinary, APrintRunsSessionForks) {
  server_.On("POST", "/v1/chat/completions", WiringAnswer("Hello from the loop"));
  ProcessResult run = Run({"-P", "say", "hello"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_data;
  EXPECT_NE(run.stdout_data.find("Hello from the loop"), std::string::npos) << run.stdout_data;

  // The child has exited by now, so its session is read back from disk in the test process.
  // Exactly one is expected because the directory was new and only one run was made.
  auto listed = session::ListAll(sessions());
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  const std::string source = session::sessionFileID((*listed)[0].Path);
  // The fork needs only the session directory from the settings, so a bare Settings object stands
  // for the file the child read. The fork runs in the test process, not through the executable.
  auto settings = std::make_shared<config::Settings>();
  settings->sessionDir = sessions();
  auto services = hub::ComposeRuntimeServices(settings);
  hub::ForkOptions options;
  options.SourceSessionID = source;
  options.RequestID = "e2e-fork";
  auto forked = hub::ForkWithExpert(*services, Context::Background(), sessions(), "", options);
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(forked->ParentSessionID, source);
  // The listing and the fork work on the store inside this process, so its databases are closed
  // before the fixture is torn down.
  ASSERT_TRUE(db::CloseAll());
}

TEST_F(WiringBinary, WorktreeCommandsAndPureWorkFromTheCommandLine) {
  const std::string root = repo_.worktrees;
  ProcessResult created = Run({"worktree", "create", "--name", "feat", "--root", root, "--json"});
  ASSERT_EQ(created.exit_code, 0) << created.stderr_data << created.stdout_data;
  auto record = ParseJSON(created.stdout_data);
  ASSERT_TRUE(record) << created.stdout_data;
  EXPECT_EQ((*record)["status"], "ready");
  // The id and directory come from the command's own JSON and drive the later steps; the
  // conversion to string throws if either is missing or not a string.
  const std::string id = (*record)["id"];
  const std::string dir = (*record)["directory"];
  EXPECT_TRUE(fs::exists(dir + "/a.txt"));

  ProcessResult listed = Run({"worktree", "list", "--root", root});
  ASSERT_EQ(listed.exit_code, 0) << listed.stderr_data;
  EXPECT_NE(listed.stdout_data.find(id), std::string::npos) << listed.stdout_data;

  // The temporary directory's Write takes a path relative to its root, while the command reported
  // a full one, hence the conversion. The edit leaves the worktree with a change for the reset to
  // deal with.
  repo_.tmp.Write(fs::relative(dir, repo_.root).string() + "/a.txt", "edited\n");
  ProcessResult reset = Run({"worktree", "reset", "--root", root, id});
  ASSERT_EQ(reset.exit_code, 0) << reset.stderr_data;
  EXPECT_EQ(reset.stdout_data, "reset\n");
  ProcessResult removed = Run({"worktree", "remove", "--root", root, id});
  ASSERT_EQ(removed.exit_code, 0) << removed.stderr_data;
  EXPECT_FALSE(fs::exists(dir));

  repo_.tmp.Write("sessions/artifacts/00000000000000dd/content", "old bytes");
  // 24 * 30 is 720 hours, so the planted attachment looks thirty days old instead of just written.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(sessions() + "/artifacts/00000000000000dd/content", old);
  // Creating the content file also stamped its directory with the current time, so the directory
  // has to be back-dated as well, and only after the write.
  fs::last_write_time(sessions() + "/artifacts/00000000000000dd", old);
  ProcessResult pure = Run({"pure", "--prune-unreferenced"});
  ASSERT_EQ(pure.exit_code, 0) << pure.stderr_data << pure.stdout_data;
  // No session was made in this test, so nothing refers to the planted directory and the count is
  // exactly 1.
  EXPECT_NE(pure.stdout_data.find("Reclaimed 1 unreferenced attachment directory"),
            std::string::npos)
      << pure.stdout_data;
  EXPECT_FALSE(fs::exists(sessions() + "/artifacts/00000000000000dd"));
}

}  // namespace
}  // namespace quarn::cli
