/*
 * Checks what the debug log writes, where it writes it and what it masks. The fixture moves the
 * process into a temporary directory and points standard error at a file there, so the tests can
 * read both copies back through LogFile and Stderr. Directory, environment and descriptor belong
 * to the whole process, so these tests must not run side by side in one process.
 */
#include "internal/provider/debug.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/temp_dir.hpp"

namespace quarn::provider {
namespace {

// Runs the test body inside a fresh current directory with stderr sent to a file, and puts
// both back afterwards.
class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // Flushed first, so text buffered before the test does not land in the captured file.
    fflush(stderr);
    // A duplicate keeps the real standard error open while descriptor 2 points at the file;
    // TearDown puts it back.
    saved_stderr_ = dup(STDERR_FILENO);
    int fd = ::open((dir_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
    setenv("LOOMCRAFTS_DEBUG", "1", 1);
    unsetenv("LOOMCRAFTS_DEBUG_LOG_ONLY");
  }
  void TearDown() override {
    fflush(stderr);
    dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    unsetenv("LOOMCRAFTS_DEBUG");
    unsetenv("LOOMCRAFTS_DEBUG_LOG_ONLY");
    // The directory is left here, before dir_ is destroyed along with the fixture.
    std::filesystem::current_path(old_cwd_);
  }
  std::string LogFile() const { return dir_.Read("debug.log"); }
  std::string Stderr() const { return dir_.Read("stderr.txt"); }

  testsupport::TempDir dir_;
  std::filesystem::path old_cwd_;
  int saved_stderr_ = -1;
};

TEST_F(DebugLogTest, LineGoesToTheFileAndStderrUnlessLogOnly) {
  DebugLogf("turn %d of %s", 3, "run");
  EXPECT_EQ(LogFile(), "[DEBUG] diagnostic: turn 3 of run\n");
  EXPECT_EQ(Stderr(), "[DEBUG] diagnostic: turn 3 of run\n");
  struct stat st {};
  ASSERT_EQ(::stat("debug.log", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // From here the file gains a second line while standard error keeps only the first.
  setenv("LOOMCRAFTS_DEBUG_LOG_ONLY", "yes", 1);
  DebugJSON("OpenAI request JSON", R"({"model":"m"})");
  EXPECT_EQ(LogFile(),
            "[DEBUG] diagnostic: turn 3 of run\n[DEBUG] OpenAI request JSON: {\"model\":\"m\"}\n");
  EXPECT_EQ(Stderr(), "[DEBUG] diagnostic: turn 3 of run\n");

  unsetenv("LOOMCRAFTS_DEBUG");
  DebugLogf("dropped");
  DebugJSON("x", "y");
  EXPECT_EQ(LogFile().find("dropped"), std::string::npos);
  EXPECT_EQ(LogFile().find("x: y"), std::string::npos);
}

TEST_F(DebugLogTest, UnwritableLogKeepsTheStderrCopy) {
  std::filesystem::create_directory("debug.log");  // cannot be opened as a file, even by root
  DebugLogf("still here");
  EXPECT_EQ(Stderr(), "[DEBUG] diagnostic: still here\n");
}

TEST_F(DebugLogTest, SecretsNeverReachTheLog) {
  DebugJSON("OpenAI Responses request JSON",
            R"({"model":"m","max_tokens":5,"tools":[{"type":"mcp","server_url":"https://x",)"
            R"("headers":{"Authorization":"Bearer sk-live-123"},"authorization":"tok-9"}],)"
            R"("api_key":"k1","prompt_cache_key":"keep","input":"use Bearer abc.def please"})");
  std::string log = LogFile();
  for (std::string_view secret : {"sk-live-123", "tok-9", "k1\"", "abc.def"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
  }
  EXPECT_NE(log.find(R"("prompt_cache_key":"keep")"), std::string::npos) << log;
  // Names that merely resemble credentials keep their values: "max_tokens" does not end in
  // "_token".
  EXPECT_NE(log.find(R"("max_tokens":5)"), std::string::npos) << log;
  // The Authorization header is masked whole, without its "Bearer" word, so this text can only
  // come from the token inside "input".
  EXPECT_NE(log.find("Bearer [REDACTED]"), std::string::npos) << log;

  DebugLogf("header %s", "Authorization: Bearer xyz");
  EXPECT_EQ(LogFile().find("xyz"), std::string::npos);
  // Text without secrets keeps its exact bytes.
  EXPECT_EQ(RedactSecrets("{ \"a\" : 1 }"), "{ \"a\" : 1 }");
}

TEST_F(DebugLogTest, CompleteResponseAsJSONOrAsDumpWhenArgumentsAreBroken) {
  DebugResponse r;
  r.Provider = "openai";
  r.API = "chat-completions";
  r.Content = "hi";
  r.StopReason = "stop";
  r.ToolCalls = {ToolCallBlock{.ID = "c1", .Name = "read", .Arguments = R"({"p":1})"}};
  DebugCompleteResponse(r);
  // The valid arguments appear as a nested object, not as a quoted string, and the empty
  // reasoning, error and usage leave no key.
  EXPECT_EQ(LogFile(),
            "[DEBUG] Response JSON: {\"provider\":\"openai\",\"api\":\"chat-completions\","
            "\"content\":\"hi\",\"toolCalls\":[{\"id\":\"c1\",\"name\":\"read\",\"arguments\":{"
            "\"p\":1}}],"
            "\"stopReason\":\"stop\"}\n");

  // The next record makes a new file, so the log then holds that record alone.
  std::filesystem::remove("debug.log");
  // No longer valid JSON, which sends the record down the dump path.
  r.ToolCalls[0].Arguments = "{bad";
  r.Usage = Usage{.Input = 1, .Output = 2, .TotalTokens = 3};
  DebugCompleteResponse(r);
  std::string log = LogFile();
  ASSERT_TRUE(log.starts_with("[DEBUG] Response JSON marshal error: {\"error\":")) << log;
  // Everything before the first brace is the label; the rest is the JSON document.
  auto doc = ParseJSON(log.substr(log.find('{')));
  ASSERT_TRUE(doc) << log;
  EXPECT_EQ((*doc)["response"].get<std::string>(),
            "provider=\"openai\" api=\"chat-completions\" content=\"hi\" reasoning=\"\" "
            "stopReason=\"stop\" usage=&{Input:1 Output:2 Reasoning:0 CacheRead:0 CacheWrite:0 "
            "TotalTokens:3 Cost:{Input:0 Output:0 CacheRead:0 CacheWrite:0 Total:0}} error=\"\" "
            "toolCall[0]={id=\"c1\" name=\"read\" arguments=\"{bad\" invalidArguments=\"\" "
            "thoughtSignature=\"\"}");
}

// A plain TEST, since building the dump touches neither files nor environment.
TEST(DebugResponseDump, AbsentUsagePrintsNil) {
  DebugResponse r;
  EXPECT_NE(debugResponseDump(r).find("usage=<nil>"), std::string::npos);
}

}  // namespace
}  // namespace quarn::provider
