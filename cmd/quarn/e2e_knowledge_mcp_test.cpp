// The built executable serving knowledge search over MCP: a base indexed by a durable index
// run is searched through `quarn knowledge-mcp serve`, by raw lines and by the official client.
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
#include "testsupport/fixture_paths.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli {
namespace e2e_knowledge_mcp {

using namespace std::chrono_literals;
namespace kb = agentruntime::knowledge;

// The tool's input schema exactly as the server writes it.
constexpr const char* kSchema =
    R"({"type":"object","additionalProperties":false,"required":["knowledgeBaseId","query"],)"
    R"("properties":{"knowledgeBaseId":{"type":"string","description":"One configured )"
    R"(knowledge base ID."},"query":{"type":"string","description":"Question, terms, )"
    R"(symbol, or path to search for."},"limit":{"type":"integer","minimum":1,"maximum":8,)"
    R"("description":"Maximum evidence chunks to return."}}})";

// Two parents up from the area's source folder is the root that holds `testsupport`.
std::filesystem::path KnowledgeClientScript() {
  return testsupport::AreaSourceDir().parent_path().parent_path() / "testsupport" / "mcp" /
         "knowledge_client.mjs";
}

// SetUp makes two bases over the same project folder but indexes only `allowed_`. The tests then
// start the server with that one ID and ask for both, so a refusal of `refused_` comes from the
// server's list of enabled bases and not from a different folder.
class KnowledgeMCPBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    // Without the variable the build tree's own binary is used, so these tests run where the
    // print-mode fixture would skip.
    if (binary_.empty()) binary_ = (testsupport::AreaBinaryDir() / "quarn").string();
    tmp_.Write("project/docs/retry.md",
               "# Retry policy\nThe retry policy doubles the wait after each failure.\n");
    tmp_.Write("project/src/backoff.go",
               "package src\n\n// Backoff doubles the retry wait.\n"
               "func Backoff(n int) int { return n * 2 }\n");
    // The child's QUARN_DIR points at this folder. It stays empty, as no provider settings are
    // needed to serve searches.
    std::filesystem::create_directories(tmp_ / "config");
    // Set this before the first createBase, which reads it. The folder is outside `config`, so the
    // server has to be told of it by argument.
    sessions_ = (tmp_ / "sessions").string();
    allowed_ = createBase("Project docs");
    refused_ = createBase("Other");
    auto service =
        kb::NewKnowledgeBaseServiceWithProviderFactory(sessions_, 5000, 2097152, 6000, nullptr, {});
    ASSERT_TRUE(service);
    auto indexed = (*service)->IndexDurable(Context::Background(), allowed_, "cli");
    ASSERT_TRUE(indexed) << indexed.error().message();
    // The index must be complete before a server is started, since the searches read what this run
    // stored. Exactly one finished run is expected from the single call above.
    auto runs = (*service)->IndexRuns(Context::Background(), allowed_, 10);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].Status, "completed");
    // The test process lets go of its databases before the child opens the same session folder.
    ASSERT_TRUE(dao::CloseDatabases());
  }

  std::string createBase(std::string name) {
    session::KnowledgeBaseSpec spec;
    spec.Name = std::move(name);
    spec.RootDir = (tmp_ / "project").string();
    spec.PreprocessProfile = "mixed";
    spec.Enabled = true;
    auto base = session::CreateKnowledgeBase(Context::Background(), sessions_, spec);
    // A fatal gtest assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the caller gets an empty ID.
    EXPECT_TRUE(base) << base.error().message();
    return base ? base->ID : "";
  }

  // Takes the whole command line, program included, because one test starts the binary itself and
  // the other starts node, which is handed the binary's path.
  ProcessResult Run(std::vector<std::string> argv, std::string input) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.cwd = (tmp_ / "project").string();
    o.extra_env = e2e::QuarnEnv(tmp_.path(), std::to_string(44000 + ::getpid() % 9000));
    // In a build with AddressSanitizer this turns on the leak check at exit, which makes a leak
    // show up as a failed exit code; other builds ignore the variable.
    o.extra_env.push_back("ASAN_OPTIONS=detect_leaks=1");
    o.stdin_data = std::move(input);
    o.timeout = 90s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ProcessResult{};
  }

  std::string binary_;
  testsupport::TempDir tmp_;
  std::string sessions_;
  std::string allowed_;
  std::string refused_;
};

TEST_F(KnowledgeMCPBinary, AnswersLineByLineAndKeepsServingAfterBadInput) {
  // Six lines go in and five replies come out. The notification has no id and gets no reply, while
  // the line that is not JSON gets an error reply and must not stop the three requests after it.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "this is not json\n"
      R"({"jsonrpc":"2.0","id":"two","method":"tools/call","params":{"name":"search_knowledge_base","arguments":{"knowledgeBaseId":")" +
      allowed_ +
      R"(","query":"retry policy"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"search_knowledge_base","arguments":{"knowledgeBaseId":")" +
      refused_ +
      R"(","query":"retry"}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})"
      "\n";
  ProcessResult run = Run(
      {binary_, "knowledge-mcp", "serve", "--knowledge-base", allowed_, "--session-dir", sessions_},
      input);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_data;
  std::vector<ordered_json> replies;
  // Every stdout line has to parse, so stray log text fails the test. For `a\nb\n` the view
  // shrinks to `b\n` and then to nothing; a last line without a break is parsed whole and ends the
  // loop.
  for (std::string_view rest = run.stdout_data; !rest.empty();) {
    const std::size_t nl = rest.find('\n');
    auto parsed = ParseJSON(rest.substr(0, nl));
    ASSERT_TRUE(parsed) << run.stdout_data;
    replies.push_back(*parsed);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(replies.size(), 5u) << run.stdout_data;
  // The raw text is searched because parsing would lose the spacing that this check is about.
  EXPECT_NE(run.stdout_data.find(std::string(R"("inputSchema":)") + kSchema), std::string::npos)
      << "the schema is sent compact and in its own member order";
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-11-25");
  // -32700 is JSON-RPC's code for a parse error.
  EXPECT_EQ(replies[1]["error"]["code"], -32700);
  // An id sent as a string has to come back as a string, not as a number.
  EXPECT_EQ(replies[2]["id"], "two");
  // The tool's result is JSON carried as text inside the reply, so it needs a second parse.
  auto found = ParseJSON(replies[2]["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(found);
  ASSERT_FALSE((*found)["evidence"].empty());
  EXPECT_EQ((*found)["evidence"][0]["citations"][0]["path"], "docs/retry.md");
  // The refusal is a normal tool result marked as an error, not a JSON-RPC error, so the model can
  // read the reason.
  EXPECT_EQ(replies[3]["result"]["isError"], true);
  EXPECT_EQ(replies[3]["result"]["content"][0]["text"],
            "knowledge base \"" + refused_ + "\" is not enabled for this MCP server");
}

TEST_F(KnowledgeMCPBinary, TheOfficialClientSearchesWithinTheBudget) {
  const std::filesystem::path sdk = testsupport::AreaSourceDir().parent_path().parent_path() /
                                    "testsupport" / "mcp" / "node_modules" /
                                    "@modelcontextprotocol" / "sdk";
  if (!std::filesystem::exists(sdk)) GTEST_SKIP() << "run scripts/setup to install the MCP SDK";
  // getenv may return null, which must not be turned into a string; an unset PATH becomes an empty
  // one.
  auto node = LookPath("node", std::getenv("PATH") ? std::getenv("PATH") : "");
  ASSERT_TRUE(node) << node.error().message();
  // The script reads its arguments by position: binary, session folder, enabled base, refused
  // base, query. It gets no stdin, as it starts and talks to the server itself.
  ProcessResult run = Run({*node, KnowledgeClientScript().string(), binary_, sessions_, allowed_,
                           refused_, "retry policy backoff"},
                          "");
  ASSERT_EQ(run.exit_code, 0) << run.stdout_data << run.stderr_data;
  auto out = ParseJSON(TrimSpace(run.stdout_data));
  ASSERT_TRUE(out) << run.stdout_data;
  EXPECT_EQ((*out)["serverInfo"]["name"], "quarn-knowledge");
  EXPECT_TRUE((*out)["capabilities"].contains("tools"));
  EXPECT_TRUE((*out)["ping"].is_object());
  ASSERT_EQ((*out)["tools"].size(), 1u);
  const ordered_json& tool = (*out)["tools"][0];
  EXPECT_EQ(tool["name"], "search_knowledge_base");
  // Both sides become plain nlohmann::json, which sorts object keys, so member order does not
  // count here. The line-by-line test is the one that holds the server to its order.
  EXPECT_EQ(nlohmann::json(tool["inputSchema"]), nlohmann::json::parse(kSchema))
      << "the client reads the schema as sent";

  const ordered_json& found = (*out)["found"];
  // The flag may be left out of a successful result, and a missing flag counts as false.
  EXPECT_FALSE(found.value("isError", false));
  auto result = ParseJSON(found["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["knowledgeBaseId"], allowed_);
  std::size_t bytes = 0;
  // A set, because several chunks of evidence may come from the same file.
  std::set<std::string> paths;
  for (const ordered_json& item : (*result)["evidence"]) {
    bytes += item["text"].get<std::string>().size();
    ASSERT_EQ(item["citations"].size(), 1u);
    paths.insert(item["citations"][0]["path"].get<std::string>());
  }
  // The bound is on the summed bytes of the evidence texts; citations and JSON syntax are not
  // counted.
  EXPECT_LE(bytes, 4800u);
  // The query has words from both files: "retry policy" is in the Markdown one and "backoff" in
  // the Go one, so a good search returns both.
  EXPECT_TRUE(paths.contains("docs/retry.md"));
  EXPECT_TRUE(paths.contains("src/backoff.go"));

  const ordered_json& refused = (*out)["refused"];
  EXPECT_EQ(refused["isError"], true);
  EXPECT_NE(
      refused["content"][0]["text"].get<std::string>().find("is not enabled for this MCP server"),
      std::string::npos);
}

}  // namespace e2e_knowledge_mcp
}  // namespace quarn::cli
