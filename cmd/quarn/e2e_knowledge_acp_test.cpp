// A prompt through `quarn acp` that names a knowledge base: the model receives the base's
// cited evidence in one runtime-managed block, and a required base that cannot contribute
// refuses the prompt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/knowledge_bases.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "internal/util/strings.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace e2e_knowledge_acp {

using namespace std::chrono_literals;
namespace kb = agentruntime::knowledge;

// The base is created and indexed inside the test process, then a node script drives the binary
// over the same session folder. The script reports both prompts as one JSON line, and the recorded
// provider request shows what the model was given.
TEST(KnowledgeACPPrompt, TheModelGetsTheCitedBlockAndAMissingRequiredBaseRefuses) {
  std::string binary = e2e::QuarnBinary();
  if (binary.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
  testsupport::HttpTestServer provider;
  testsupport::TempDir tmp;
  const std::string sessions = (tmp.path() / "sessions").string();
  ordered_json settings = e2e::LoopSettings(provider.url("/v1"));
  // The binary must look where the test stores its base, so the setting and the calls below share
  // this one path.
  settings["sessionDir"] = sessions;
  tmp.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  tmp.Write("work/docs/retry.md", "# Retry policy\nThe retry policy doubles the wait.\n");

  session::KnowledgeBaseSpec spec;
  spec.Name = "Docs";
  spec.RootDir = (tmp.path() / "work" / "docs").string();
  spec.PreprocessProfile = "notes";
  spec.Enabled = true;
  auto base = session::CreateKnowledgeBase(Context::Background(), sessions, spec);
  ASSERT_TRUE(base) << base.error().message();
  {
    // The inner scope destroys the service before the databases are closed below, and the closing
    // comes before the child process opens the same folder.
    auto service =
        kb::NewKnowledgeBaseServiceWithProviderFactory(sessions, 5000, 2097152, 6000, nullptr, {});
    ASSERT_TRUE(service);
    ASSERT_TRUE((*service)->IndexDurable(Context::Background(), base->ID, "acp"));
  }
  ASSERT_TRUE(dao::CloseDatabases());

  // One answer is queued because only the first prompt should reach the provider.
  provider.Enqueue(testsupport::Answer("It doubles the wait."));
  ProcessOptions o;
  o.argv = {"node",
            (testsupport::AreaSourceDir() / "../../testsupport/acp/knowledge_prompt.mjs").string(),
            binary, (tmp.path() / "work").string(), base->ID};
  // The port lies between 45000 and 53999 and follows the process id, so that test processes
  // running side by side seldom meet: pid 12345 leaves 3345 and gives 48345.
  o.extra_env = e2e::QuarnEnv(tmp.path(), std::to_string(45000 + ::getpid() % 9000));
  o.timeout = 120s;
  auto r = RunProcess(Context::Background(), o);
  if (!r) GTEST_SKIP() << "node is not available: " << r.error().message();
  // The script uses exit code 77 to say that its SDK is missing, which skips the test where other
  // nonzero codes fail it.
  if (r->exit_code == 77) GTEST_SKIP() << "the ACP SDK is not installed";
  ASSERT_EQ(r->exit_code, 0) << r->stdout_data << r->stderr_data;
  const std::string out(TrimSpace(r->stdout_data));
  // Only the last output line is the report. With the trimmed text `log\n{}` the break is at 3 and
  // parsing starts at 4; without a break it starts at 0.
  auto parsed =
      ParseJSON(out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1));
  ASSERT_TRUE(parsed) << out;
  EXPECT_EQ((*parsed)["answered"], "end_turn") << out;
  // The same mapping as the knowledge-base management methods.
  EXPECT_EQ((*parsed)["refused"]["code"], -32602) << out;
  EXPECT_EQ((*parsed)["refused"]["message"], "knowledge base was not found") << out;

  auto requests = provider.requests();
  ASSERT_EQ(requests.size(), 1u) << "the refused prompt never reached the model";
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find("[Runtime-managed knowledge-base references]"), std::string::npos) << body;
  // The pattern stops after the dash, so the last line of the chunk is left open.
  EXPECT_NE(body.find("Source: retry.md (lines 1-"), std::string::npos) << body;
  // The raw request body is searched, and there a quote inside a message is written as a backslash
  // and a quote; the literal spells out both characters.
  EXPECT_NE(body.find("snapshot=\\\""), std::string::npos) << body;
}

}  // namespace e2e_knowledge_acp
}  // namespace quarn::cli
