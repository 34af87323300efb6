// The built executable with an MCP server configured: a print run whose model calls the
// server's echo tool, and the diagnostics listing the server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace e2e_mcp {

using namespace std::chrono_literals;

// The server is an npm package under `testsupport/mcp`, started from its built entry point; SetUp
// skips the tests when it is not installed.
std::filesystem::path EverythingScript() {
  return testsupport::AreaSourceDir().parent_path().parent_path() / "testsupport" / "mcp" /
         "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
}

// Ties three parties together: the binary reads its model provider and its MCP server from two
// files in `config`, the provider is the loopback `provider_`, and the MCP server is a node
// process that the binary is told how to start.
class MCPBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(EverythingScript())) {
      GTEST_SKIP() << "run scripts/setup to install the MCP peers";
    }
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) binary_ = (testsupport::AreaBinaryDir() / "quarn").string();
    tmp_.Write("config/settings.json",
               WriteJSON(e2e::LoopSettings(provider_.url("/v1")), {.indent = 2}));
    // Node is looked up here so that its absence is reported by the fixture, not later as a server
    // that failed to start.
    auto node = LookPath("node", std::getenv("PATH") ? std::getenv("PATH") : "");
    ASSERT_TRUE(node) << node.error().message();
    // The name given here becomes part of the tool name the model sees: `everything` and its
    // `echo` tool make `mcp_everything_echo`.
    ordered_json servers = {{"mcpServers",
                             {{{"name", "everything"},
                               {"command", *node},
                               {"args", {EverythingScript().string(), "stdio"}}}}}};
    tmp_.Write("config/mcp.json", WriteJSON(servers, {.indent = 2}));
    std::filesystem::create_directories(tmp_ / "work");
  }

  ProcessResult Run(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {binary_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = (tmp_ / "work").string();
    o.extra_env = e2e::QuarnEnv(tmp_.path(), std::to_string(43000 + ::getpid() % 9000));
    o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
    o.stdin_data = "";
    o.timeout = 90s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }

  std::string binary_;
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer provider_;
};

TEST_F(MCPBinary, APrintRunCallsTheServersEchoTool) {
  // The order of the queue is the order of the model's turns: the first request is answered with a
  // tool call, and the second, which carries the tool's result, with the final text.
  provider_.Enqueue("POST", "/v1/chat/completions",
                    testsupport::CallTool("mcp_everything_echo", {{"message", "from the model"}}));
  provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("echo done"));
  ProcessResult run = Run({"-P", "--json", "echo something"});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_data;
  EXPECT_NE(run.stdout_data.find("echo done"), std::string::npos) << run.stdout_data;
  EXPECT_NE(run.stdout_data.find("mcp_everything_echo"), std::string::npos) << run.stdout_data;

  auto requests = provider_.requests();
  // Two requests means one for each turn, with no retry or extra turn. The ASSERT also guards the
  // two index accesses below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].body.find(R"("name":"mcp_everything_echo")"), std::string::npos);
  // The tool's answer went back to the model.
  EXPECT_NE(requests[1].body.find("Echo: from the model"), std::string::npos) << requests[1].body;
}

TEST_F(MCPBinary, DoctorListsTheServer) {
  ProcessResult run = Run({"doctor", "--json"});
  auto report = ParseJSON(run.stdout_data);
  ASSERT_TRUE(report) << run.stdout_data << run.stderr_data;
  // The flag is needed because a report without the server would run through the loop without
  // checking anything.
  bool listed = false;
  for (const auto& check : (*report)["checks"]) {
    if (check.value("id", "") == "mcp.everything") {
      listed = true;
      EXPECT_EQ(check.value("status", ""), "ok");
    }
  }
  EXPECT_TRUE(listed) << run.stdout_data;
}

}  // namespace e2e_mcp
}  // namespace quarn::cli
