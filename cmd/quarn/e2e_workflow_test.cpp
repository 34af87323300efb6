// Workflows through the built binary: the model runs a two-phase workflow whose workers answer
// from the same loopback provider, and the run leaves its record and the project skill.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::CallTool;

// result("scan.api") names a task as phase.task and puts its answer into the second prompt, so
// check cannot be built before api is done. The same keys, scan.api and verify.check, index the
// results in the run file below.
constexpr std::string_view kSource = R"(workflow("Two Phase", [
  phase("scan", [agent("api", {prompt: "Count the handlers.", tools: ["read"]})]),
  phase("verify", [agent("check", {prompt: ["Confirm:", result("scan.api")]})])
]))";

// Keeps the lines that parse as JSON and drops the rest without an error. For "{}\n\nx" the pieces
// are "{}", an empty one and "x", and only the first is kept.
std::vector<ordered_json> NDJSONLines(const std::string& out) {
  std::vector<ordered_json> lines;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a line feed still counts: it ends at the end of the text, and start then
    // moves past the size and stops the loop.
    if (end == std::string::npos) end = out.size();
    if (auto j = ParseJSON(std::string_view(out).substr(start, end - start))) {
      lines.push_back(*j);
    }
    start = end + 1;
  }
  return lines;
}

TEST(E2EWorkflow, TheModelRunsATwoPhaseWorkflowWithWorkersFromTheSameProvider) {
  const std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::TempDir tmp;
  testsupport::HttpTestServer server;
  // The configuration and the working directory are siblings, so what the run writes to its
  // configuration and what it writes to the project can be checked apart.
  tmp.Write("config/settings.json", WriteJSON(e2e::LoopSettings(server.url("/v1")), kIndentedJSON));
  tmp.Write("work/notes.txt", "three handlers\n");

  // Workers are told their task in their prompt; the lead gets the run's result back.
  server.On("POST", "/v1/chat/completions",
            [](const testsupport::RecordedRequest& r, testsupport::ResponseWriter& w) {
              // The handler keeps no state and picks the answer from the request body alone. The
              // two worker tests come before the tool-message test, so a worker request that also
              // held a tool message would still get its worker answer.
              if (r.body.find("Workflow task: check") != std::string::npos) {
                return Answer("verified: 3 handlers")(r, w);
              }
              if (r.body.find("Workflow task: api") != std::string::npos) {
                return Answer("api worker found 3 handlers")(r, w);
              }
              // A tool message in the history means the lead already has the workflow's result, so
              // it gets plain text and its loop can end. Without this case each lead turn would be
              // told to start the workflow again.
              if (r.body.find("\"role\":\"tool\"") != std::string::npos) {
                return Answer("The workflow finished.")(r, w);
              }
              return CallTool("workflow_run", {{"source", kSource}, {"timeoutSeconds", 120}})(r, w);
            });

  ProcessOptions o;
  o.argv = {binary, "-P", "--json", "--workflows", "run", "the", "workflow"};
  o.cwd = (tmp / "work").string();
  o.extra_env = e2e::QuarnEnv(tmp.path(), std::to_string(41000 + ::getpid() % 9000));
  // Takes effect only in a build with AddressSanitizer, where a leak makes the process exit
  // non-zero and so fails the exit check below.
  o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
  o.stdin_data = "";
  o.timeout = 120s;
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->stderr_data << r->stdout_data;

  // The tools were offered, and the workers answered from the provider in order.
  ASSERT_GE(server.request_count(), 4u);
  // Nothing else can ask the provider before the lead does, so request 0 is the lead's. The search
  // includes the quotes, so a longer name that merely contains a tool's name does not match.
  const std::string first = server.requests().at(0).body;
  for (const char* tool : {"workflow_lint", "workflow_run", "workflow_status", "workflow_cancel"}) {
    EXPECT_NE(first.find(std::string("\"") + tool + "\""), std::string::npos) << tool;
  }
  bool check_saw_api = false;
  for (const auto& req : server.requests()) {
    if (req.body.find("Workflow task: check") != std::string::npos) {
      // The api answer can be in this prompt only if result("scan.api") was replaced by the
      // worker's actual text.
      check_saw_api = req.body.find("api worker found 3 handlers") != std::string::npos;
    }
  }
  EXPECT_TRUE(check_saw_api);

  // The stream shows the run's progress under "workflow:<id>".
  std::string run_id;
  std::vector<std::string> progress;
  for (const auto& line : NDJSONLines(r->stdout_data)) {
    if (line.value("type", "") != "status") continue;
    const std::string id = line.value("id", "");
    if (!id.starts_with("workflow:")) continue;
    // "workflow:" is 9 characters long, so "workflow:two-phase-x" leaves "two-phase-x", which also
    // names the run file read below.
    run_id = id.substr(9);
    progress.push_back(line.value("status_message", ""));
  }
  ASSERT_FALSE(run_id.empty()) << r->stdout_data;
  // The title "Two Phase" shows up in the id in lower case with a hyphen, followed by a further
  // part that the test does not fix.
  EXPECT_TRUE(run_id.starts_with("two-phase-")) << run_id;
  EXPECT_NE(std::find(progress.begin(), progress.end(), "phase \"scan\" started"), progress.end());
  EXPECT_NE(std::find(progress.begin(), progress.end(), "task verify.check done"), progress.end());

  // The run file holds both phases done and both results.
  auto text = ReadFile(tmp / "config" / "workflows" / "runs" / (run_id + ".json"));
  ASSERT_TRUE(text) << text.error().message();
  auto record = ParseJSON(*text);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["status"], "done");
  // The size is asserted first because the loop after it would pass without checking anything on
  // an empty list.
  ASSERT_EQ((*record)["phases"].size(), 2u);
  for (const auto& phase : (*record)["phases"]) EXPECT_EQ(phase["status"], "done");
  EXPECT_EQ((*record)["results"]["scan.api"]["result"], "api worker found 3 handlers");
  EXPECT_EQ((*record)["results"]["verify.check"]["result"], "verified: 3 handlers");

  // The lead got the run result, and the project got its skill.
  bool lead_saw_result = false;
  for (const auto& req : server.requests()) {
    // The result reaches the lead as JSON inside a JSON string, so its quotes arrive with
    // backslashes; the raw literal matches those backslashes exactly.
    if (req.body.find(R"(\"status\":\"done\")") != std::string::npos &&
        req.body.find("verify.check") != std::string::npos) {
      lead_saw_result = true;
    }
  }
  EXPECT_TRUE(lead_saw_result);
  // The skill belongs to the project, so it is looked for under the working directory and not
  // under config.
  const fs::path skill = tmp / "work" / ".skills" / "workflow-javascript";
  EXPECT_TRUE(fs::exists(skill / "SKILL.md"));
  EXPECT_TRUE(fs::exists(skill / "references" / "08-governance-checkpoints.md"));
}

}  // namespace
}  // namespace quarn::cli
