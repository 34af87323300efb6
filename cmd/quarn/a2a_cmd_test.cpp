/*
 * Checks the agent commands and the serve and knowledge commands against a temporary configuration
 * and a local HTTP server. Client tests script a reply on the server, run the command into a
 * string stream, then compare the exact output and the request that arrived. Start-up is checked
 * through prepareA2AStart, which loads settings without opening a port, and the commands that
 * would serve forever get a lambda in place of their server.
 */
#include "cmd/quarn/a2a_cmd.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "cmd/quarn/serve_cmd.hpp"
#include "internal/config/test_fixture.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cli {
namespace {

// GoogleTest builds a new fixture for each test, so scripted routes and recorded requests do not
// carry over from one test to the next.
class A2ATest : public config::testing::ConfigTest {
 protected:
  testsupport::HttpTestServer server_;
};

// The input mixes a colour sequence, a title sequence ended by BEL, DEL, and C2 9B, the two-byte
// form of U+009B. Their printable remains stay, as do line feed, tab and the two-byte é.
TEST(StripControlCharacters, KeepsTextDropsEscapes) {
  EXPECT_EQ(stripControlCharacters("ok\x1b[31mred\x1b]0;t\x07\n\ttab\x7f\xc2\x9bz é"),
            "ok[31mred]0;t\n\ttabz é");
}

TEST(A2ACard, BuiltinCardJSON) {
  std::ostringstream out;
  runA2ACard(out, "1.2.3");
  auto doc = ParseJSON(out.str());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["name"], "LoomCrafts");
  EXPECT_EQ((*doc)["url"], "http://127.0.0.1:8093/a2a");
  EXPECT_EQ((*doc)["version"], "1.2.3");
  EXPECT_EQ((*doc)["capabilities"]["streaming"], true);
  EXPECT_EQ((*doc)["skills"].size(), 3u);
  EXPECT_EQ((*doc)["skills"][1]["tags"], *ParseJSON(R"(["terminal"])"));
  EXPECT_EQ((*doc)["defaultInputModes"], *ParseJSON(R"(["text/plain"])"));
  // Parsing hides layout, so the raw text is checked too: two-space indentation, with the name as
  // the first key.
  EXPECT_TRUE(out.str().starts_with("{\n  \"name\""));
}

TEST_F(A2ATest, StatusStopAndDiscover) {
  std::ostringstream err;
  // Nothing is expected to listen on port 1, so the probe fails at once instead of using up its
  // two seconds.
  ASSERT_TRUE(runA2AStatus(err, "http://127.0.0.1:1"));
  EXPECT_EQ(err.str(),
            "A2A server is not running (cannot reach http://127.0.0.1:1/.well-known/agent.json)\n");
  // The same finding is a success with a printed line for status, but an error without the
  // trailing newline for stop.
  Status stop = runA2AStop(err, "http://127.0.0.1:1");
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(),
            "A2A server is not running (cannot reach http://127.0.0.1:1/.well-known/agent.json)");

  server_.On("GET", "/.well-known/agent.json",
             testsupport::Json(200, R"({"name":"Peer\u001b[2J","version":"9",
               "skills":[{"id":"a","name":"A","description":"does \u001b]52;c;x\u0007a"}]})"));
  std::ostringstream status;
  ASSERT_TRUE(runA2AStatus(status, server_.url()));
  // The description loses ESC and BEL but keeps what lies between them, which gives "does
  // ]52;c;xa".
  EXPECT_EQ(status.str(),
            "A2A server is running at 127.0.0.1:" + std::to_string(server_.port()) +
                "\n  Name: Peer[2J\n  Version: 9\n  Skills: 1\n    - A: does ]52;c;xa\n");
  std::ostringstream card;
  ASSERT_TRUE(runA2ADiscover(Context::Background(), card, server_.url()));
  // Discover prints JSON, so the ESC shows as the six characters of its escape and not as a raw
  // byte.
  EXPECT_NE(card.str().find("\"name\": \"Peer\\u001b[2J\""), std::string::npos) << card.str();
  // Discover passes an empty token, which must leave the header out rather than send an empty one.
  EXPECT_FALSE(server_.requests().back().HasHeader("Authorization"));

  // Scripting the same route again replaces the earlier reply.
  server_.On("GET", "/.well-known/agent.json", testsupport::Json(404, "{}"));
  auto missing = runA2ADiscover(Context::Background(), card, server_.url());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "discover: get agent card: status 404");
}

TEST_F(A2ATest, SendJoinsWordsAndPrintsArtifactsFirst) {
  // The reply carries a message as well as artifacts, so the output proves which one wins: "from
  // message" must not appear, and the file part between the two texts adds no blank line.
  server_.On("POST", "/a2a", testsupport::Json(200, R"({"jsonrpc":"2.0","id":1,"result":{"id":"t1",
               "message":{"role":"agent","parts":[{"type":"text","text":"from message"}]},
               "artifacts":[{"name":"a","parts":[{"type":"text","text":"one\u001b[0m"},{"type":"file"},
               {"type":"text","text":"two"}]}]}})"));
  std::ostringstream out;
  ASSERT_TRUE(runA2ASend(Context::Background(), out, {"hello", "world"}, server_.url(), "tok"));
  EXPECT_EQ(out.str(), "one[0m\ntwo\n");
  auto req = server_.requests().back();
  EXPECT_EQ(req.Header("Authorization"), "Bearer tok");
  auto body = ParseJSON(req.body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["params"]["message"]["parts"][0]["text"], "hello world");

  // The HTTP status is 200, so the failure has to come from the error member of the JSON-RPC body.
  server_.On(
      "POST", "/a2a",
      testsupport::Json(200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})"));
  auto failed = runA2ASend(Context::Background(), out, {"x"}, server_.url(), "");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("send message: ")) << failed.error().message();
}

TEST_F(A2ATest, InitConfigGeneratesASecretAndStartPreparesWithoutAServer) {
  std::ostringstream out;
  auto path = InitA2AConfig(false, out);
  ASSERT_TRUE(path) << path.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // The file holds the token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto doc = ParseJSON(Read(*path));
  ASSERT_TRUE(doc);
  const std::string token = (*doc)["auth_token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(out.str().find(token), std::string::npos);
  EXPECT_EQ((*doc)["port"], 8093);
  // Without the force argument an existing file is refused; with it, the file is rewritten with a
  // new token.
  auto again = InitA2AConfig(false, out);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a2a.json already exists: " + *path);
  auto forced = InitA2AConfig(true, out);
  ASSERT_TRUE(forced);
  EXPECT_NE(ParseJSON(Read(*path)).value()["auth_token"], token);

  // Gives the two defaults different names from the flag, so the checks below can tell where a
  // value came from.
  Write(global_file(), R"({"defaultProvider":"dp","defaultModel":"dm"})");
  a2aStartFlags flags;
  flags.provider = "other";
  flags.workDir = ".";
  auto prepared = prepareA2AStart(flags);
  ASSERT_TRUE(prepared) << prepared.error().message();
  EXPECT_EQ(prepared->first.Port, 8093);
  EXPECT_EQ(prepared->first.WorkDir, std::filesystem::current_path().string());
  EXPECT_EQ(prepared->second.provider, "other");
  EXPECT_EQ(prepared->second.model, "");  // --provider without --model: the provider's default
  // With no provider flag the default provider is used, and its default model dm comes with it.
  flags.provider.clear();
  EXPECT_EQ(prepareA2AStart(flags)->second.model, "dm");

  // Each task's agent comes from the factory; a provider it cannot make fails the task.
  auto factory_config = prepareA2AStart(flags)->second;
  factory_config.provider = "missing";
  simpleAgentFactory factory(factory_config);
  // The provider is made first, so this fails before a session runtime is built. The empty
  // directory stands for the configured one.
  auto agent = factory.CreateForA2A("", "yolo");
  ASSERT_FALSE(agent);
  EXPECT_THAT(agent.error().message(), ::testing::StartsWith("create provider: "));
}

TEST_F(A2ATest, ServeInitConfigAndKnowledgeMCP) {
  std::ostringstream err;
  // An unknown scope is rejected with a message that names the accepted ones; further down, an
  // empty scope list writes the global file.
  EXPECT_EQ(runServeInitConfig(err, {"team"}, false).error().message(),
            "invalid scope \"team\": expected global or project");
  ASSERT_TRUE(runServeInitConfig(err, {"project"}, false));
  const auto project_file = project() / ".quarn" / "serve.json";
  ASSERT_TRUE(std::filesystem::exists(project_file));
  EXPECT_NE(err.str().find("Created serve config: "), std::string::npos);
  // The generated file must not hold the placeholder token that the later warning is about.
  EXPECT_EQ(Read(project_file).find(kServePlaceholderToken), std::string::npos);
  ASSERT_TRUE(runServeInitConfig(err, {}, false));
  EXPECT_TRUE(std::filesystem::exists(config_dir() / "serve.json"));

  // Overwrites the global file with one that still has the placeholder, to show that the refusal
  // to replace it also warns about the token.
  Write(config_dir() / "serve.json", std::string(R"({"api":{"auth":{"tokens":[")") +
                                         std::string(kServePlaceholderToken) + "\"]}}}");
  std::ostringstream warn;
  Status exists = runServeInitConfig(warn, {"global"}, false);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().message(),
            "serve.json already exists: " + (config_dir() / "serve.json").string());
  EXPECT_NE(warn.str().find("holds the placeholder API token"), std::string::npos);

  // Arguments are split at commas and trimmed, and empty pieces are dropped: "a, b" gives a and b,
  // " " gives nothing, and "c,," gives c.
  EXPECT_EQ(knowledgeBaseIDs({"a, b", " ", "c,,"}), (std::vector<std::string>{"a", "b", "c"}));
  std::istringstream in;
  std::ostringstream out;
  std::string seen_dir;
  KnowledgeMCPRunner knowledge = [&](const std::string& dir, const std::vector<std::string>& ids,
                                     std::istream&, std::ostream&) {
    seen_dir = dir;
    EXPECT_EQ(ids, (std::vector<std::string>{"kb1"}));
    return Ok();
  };
  // A blank ID counts as none, so the command fails with its own message.
  EXPECT_EQ(runKnowledgeMCPServe({"  "}, "", in, out, knowledge).error().message(),
            "at least one knowledge base ID is required");
  // A blank directory falls back to the sessions directory under the configuration directory.
  ASSERT_TRUE(runKnowledgeMCPServe({"kb1"}, " ", in, out, knowledge));
  EXPECT_EQ(seen_dir, (config_dir() / "sessions").string());

  cliFlags flags;
  flags.servePort = "8080";
  flags.autopilotMode = true;
  ServeRunOptions opts = serveRunOptions(flags);
  EXPECT_EQ(opts.Port, "8080");
  EXPECT_TRUE(opts.Autopilot);
  ServeRunOptions handed;
  // The lambda takes the place of the server and records its options, which shows that the flags
  // and the version reach it.
  ASSERT_TRUE(runServe(flags, "1", [&](const std::string& version, const ServeRunOptions& o) {
    EXPECT_EQ(version, "1");
    handed = o;
    return Ok();
  }));
  EXPECT_EQ(handed.Port, "8080");
}

}  // namespace
}  // namespace quarn::cli
