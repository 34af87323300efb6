// The remote-agent list and dispatching through it to a loopback A2A peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/a2a/client.hpp"
#include "internal/a2a/manager.hpp"
#include "internal/tools/builtin.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::a2a {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpTestServer;
using testsupport::Json;

const Context kBg = Context::Background();

// Wraps raw JSON text as the `result` of a JSON-RPC reply. The text goes in unescaped, so it must
// itself be valid JSON; "null" gives a reply whose result is null.
std::string Reply(std::string_view result) {
  return R"({"jsonrpc":"2.0","id":1,"result":)" + std::string(result) + "}";
}

// Runs one table of replies through the same route, registering each reply just before its
// dispatch, so the test relies on a later On taking over from the earlier one. Afterwards it
// inspects the recorded requests to check what was sent.
TEST(A2AManager, SendsMessageSendAndJoinsTheReplyTexts) {
  HttpTestServer peer;
  // Both agents live on one test server. "open" has a path in its base URL and no token, so a
  // single peer shows both how URLs are joined and when the Authorization header appears.
  A2AManager manager(
      AgentListConfig{{{"reviewer", peer.url(), "secret-token"}, {"open", peer.url("/open"), ""}}});
  struct Case {
    std::string result;
    std::string want;
  };
  // The first case fixes the order of preference: artifacts win over the task's message, which is
  // read only in the second case, where there are no artifacts. Empty texts and parts of another
  // type add nothing, not even a blank line, so "a", "", a data part and "b" give "a\nb" across
  // two artifacts.
  const Case cases[] = {
      {R"({"id":"t1","state":"completed","artifacts":[
           {"name":"response","parts":[{"type":"text","text":"a"},{"type":"text","text":""}]},
           {"parts":[{"type":"data","text":"skip"},{"type":"text","text":"b"}]}],
          "message":{"role":"user","parts":[{"type":"text","text":"ignored"}]}})",
       "a\nb"},
      {R"({"id":"t2","message":{"role":"user","parts":[{"type":"text","text":"x"},
                                                        {"type":"text","text":"y"}]}})",
       "x\ny"},
      {R"({"id":"t3","artifacts":[{"parts":[]}]})", "(no text response from agent)"},
      // An incomplete run still answers with what it produced.
      {R"({"id":"t4","state":"incomplete","artifacts":[{"parts":[{"type":"text","text":"part"}]}]})",
       "part"},
      {"null", "(no text response from agent)"},
  };
  for (const auto& c : cases) {
    peer.On("POST", "/a2a", Json(200, Reply(c.result)));
    auto text = manager.Dispatch(kBg, "reviewer", "please review");
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want) << c.result;
  }
  // Neither result nor error: an empty task.
  peer.On("POST", "/a2a", Json(200, R"({"jsonrpc":"2.0","id":1})"));
  EXPECT_EQ(*manager.Dispatch(kBg, "reviewer", "m"), "(no text response from agent)");

  // The first recorded request is the one that carried "please review"; the last dispatch above
  // sent "m", so taking the newest request here would break the body check.
  auto req = peer.requests().front();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.Header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_THAT(req.Header("Accept"), ::testing::Not(HasSubstr("event-stream")));  // a plain answer
  // Both sides are parsed, so whitespace does not count, but an additional key would fail the
  // comparison. This also pins that a dispatch sends no task_id and so asks for a new task.
  EXPECT_EQ(*ParseJSON(req.body), *ParseJSON(R"({"jsonrpc":"2.0","method":"message/send",
                           "params":{"message":{"role":"user",
                                                "parts":[{"type":"text","text":"please review"}]}},
                           "id":1})"));

  // A base URL is used as given; an empty token sends no header.
  peer.On("POST", "/open/a2a",
          Json(200, Reply(R"({"artifacts":[{"parts":[{"type":"text","text":"ok"}]}]})")));
  // The base URL's own path is kept, so the request arrives at "/open/a2a" and not at "/a2a".
  EXPECT_EQ(*manager.Dispatch(kBg, "open", "m"), "ok");
  EXPECT_FALSE(peer.requests().back().HasHeader("Authorization"));
}

// Covers the ways a dispatch can fail: a name not in the list, a bad or negative reply, and a peer
// that is down. Errors after the name lookup carry the prefix "dispatch to 'r': ", which tells the
// user which agent failed.
TEST(A2AManager, Failures) {
  HttpTestServer peer;
  A2AManager manager(AgentListConfig{{{"r", peer.url(), ""}}});
  size_t before = peer.request_count();
  auto unknown = manager.Dispatch(kBg, "x", "m");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "agent 'x' not found in a2a-list");
  // An unchanged count proves that an unknown name is turned down before anything goes over the
  // network.
  EXPECT_EQ(peer.request_count(), before);

  const std::pair<testsupport::Handler, std::string> cases[] = {
      {Json(
           200,
           R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no text content in message"}})"),
       "dispatch to 'r': a2a error -32000: no text content in message"},
      // A plain-text refusal is no JSON-RPC answer: it is told as the server's refusal.
      {testsupport::Text(401, "unauthorized\n"),
       "dispatch to 'r': server refused the request (HTTP 401)"},
      {testsupport::Text(200, "<html>not a peer</html>"),
       "dispatch to 'r': decode response: invalid JSON"},
      {Json(200, Reply(R"({"artifacts":"x"})")), "dispatch to 'r': artifacts: expected a list"},
      // A failed or cancelled task is no answer, even though its message is the prompt.
      {Json(200, Reply(R"({"id":"t","state":"failed","error":{"code":-32000,"message":"boom"},
                         "message":{"role":"user","parts":[{"type":"text","text":"m"}]}})")),
       "dispatch to 'r': remote task failed: boom"},
      {Json(200, Reply(R"({"id":"t","state":"canceled",
                         "message":{"role":"user","parts":[{"type":"text","text":"m"}]}})")),
       "dispatch to 'r': remote task canceled: no reason given"},
  };
  for (const auto& [handler, want] : cases) {
    peer.On("POST", "/a2a", handler);
    auto r = manager.Dispatch(kBg, "r", "m");
    ASSERT_FALSE(r);
    // Only the beginning is compared, because a decoding error may go on with details from the
    // JSON parser.
    EXPECT_THAT(r.error().message(), StartsWith(want));
  }
  // With the server stopped, the same agent now fails in transport, which has the "a2a rpc: "
  // prefix instead of a decoding or status error. The system's own wording after it is left
  // unchecked.
  peer.Stop();
  auto down = manager.Dispatch(kBg, "r", "m");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(), StartsWith("dispatch to 'r': a2a rpc: "));
}

// Separates two steps: the loader keeps the entries as the file has them, while the manager
// resolves repeated names. It then checks files that are empty, missing, malformed or wrongly
// typed.
TEST(AgentList, LoadsInFileOrderWithTheLastOfARepeatedName) {
  testsupport::TempDir tmp;
  auto path = tmp.Write("a2a-list.json", R"({"agents":[
      {"name":"dup","url":"http://u1"},{"name":"b","url":"http://b","auth_token":"t"},
      {"name":"dup","url":"http://u2"}]})");
  auto config = LoadAgentList(path.string());
  ASSERT_TRUE(config) << config.error().message();
  // All three entries survive loading, including both named "dup"; nothing is merged at this
  // stage.
  ASSERT_EQ(config->Agents.size(), 3u);
  EXPECT_EQ(config->Agents[1].AuthToken, "t");
  A2AManager manager(*config);
  auto list = manager.List();
  ASSERT_EQ(list.size(), 3u);
  // Positions follow the file, but each "dup" position shows the last entry of that name. The list
  // therefore reads u2, b, u2 and not u1, b, u2.
  EXPECT_EQ(list[0].URL, "http://u2");
  EXPECT_EQ(list[1].Name, "b");
  EXPECT_EQ(list[2].URL, "http://u2");

  // A document without "agents" and one where it is null both load as an empty list rather than as
  // an error.
  for (const char* empty : {"{}", R"({"agents":null})"}) {
    tmp.Write("empty.json", empty);
    auto e = LoadAgentList((tmp / "empty.json").string());
    ASSERT_TRUE(e) << empty;
    EXPECT_TRUE(A2AManager(*e).List().empty());
  }
  // A manager can also be built with no configuration at all; it then lists no agents.
  EXPECT_TRUE(A2AManager(std::nullopt).List().empty());

  auto missing = LoadAgentList((tmp / "none.json").string());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("read a2a-list.json: open "));
  tmp.Write("bad.json", "{");
  EXPECT_THAT(LoadAgentList((tmp / "bad.json").string()).error().message(),
              StartsWith("parse a2a-list.json: invalid JSON"));
  tmp.Write("typed.json", R"({"agents":[{"name":5}]})");
  EXPECT_EQ(LoadAgentList((tmp / "typed.json").string()).error().message(),
            "parse a2a-list.json: agents: name must be a string");
}

// Follows the template through its life: first creation, forced regeneration, refusal to replace a
// user's file, and forced replacement of that file.
TEST(AgentList, TemplateIsPrivateLoadableAndNotOverwrittenWithoutForce) {
  testsupport::TempDir tmp;
  const std::filesystem::path dir = tmp / "cfg";
  // Points the configuration folder into the temporary directory, so the test never touches the
  // real one. It must stay in scope for the whole test, since the path is looked up again on later
  // calls.
  testsupport::ScopedEnv env("QUARN_DIR", dir.c_str());
  const std::string path = (dir / "a2a-list.json").string();
  EXPECT_EQ(AgentListConfigPath(), path);

  auto written = InitA2AMasterConfig(false);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type bits; the mask leaves just the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto list = LoadAgentList(path);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->Agents.size(), 2u);
  EXPECT_EQ(list->Agents[0].Name, "code-reviewer");
  EXPECT_EQ(list->Agents[0].URL, "http://127.0.0.1:8093");
  EXPECT_EQ(list->Agents[0].AuthToken, "");
  EXPECT_EQ(list->Agents[1].Name, "ci-agent");
  EXPECT_EQ(list->Agents[1].URL, "http://ci.example.invalid:8093");
  // No shipped secret: each template gets a token of its own.
  EXPECT_EQ(list->Agents[1].AuthToken.size(), 64u);
  ASSERT_TRUE(InitA2AMasterConfig(true));
  // `list` was loaded before the forced rewrite and still holds the first token, so a difference
  // shows that the second run generated a new one.
  EXPECT_NE(LoadAgentList(path)->Agents[1].AuthToken, list->Agents[1].AuthToken);

  // The user's file has one agent and the template two, so the sizes checked below tell which of
  // them is on disk: 1 after the refusal, 2 after the forced write.
  tmp.Write("cfg/a2a-list.json", R"({"agents":[{"name":"mine","url":"http://x"}]})");
  auto again = InitA2AMasterConfig(false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "a2a-list.json already exists: " + path);
  EXPECT_EQ(LoadAgentList(path)->Agents.size(), 1u);  // the user's list is untouched
  ASSERT_TRUE(InitA2AMasterConfig(true));
  EXPECT_EQ(LoadAgentList(path)->Agents.size(), 2u);
}

TEST(AgentList, SavesPrivatelyAndReadsBack) {
  testsupport::TempDir tmp;
  const auto path = (tmp / "new" / "a2a-list.json").string();
  AgentListConfig config{{{"a", "http://a", "secret"}, {"b", "http://b", ""}}};
  ASSERT_TRUE(SaveAgentList(path, config));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compares the exact text: two-space indentation, keys in a fixed order, no newline at the end,
  // and no "auth_token" key for agent "b", whose token is empty.
  EXPECT_EQ(tmp.Read("new/a2a-list.json"), R"({
  "agents": [
    {
      "name": "a",
      "url": "http://a",
      "auth_token": "secret"
    },
    {
      "name": "b",
      "url": "http://b"
    }
  ]
})");
  EXPECT_EQ(ProjectAgentListConfigPath(), ".quarn/a2a-list.json");
}

// The client is given a token here, yet the card request must arrive without an Authorization
// header. The second reply is valid JSON but an array, which has to fail as a decoding error.
TEST(A2AClient, CardStatusIsAnError) {
  HttpTestServer peer;
  peer.On("GET", "/.well-known/agent.json", testsupport::Text(404, "nope"));
  auto card = Client(peer.url(), "tok").GetAgentCard(kBg);
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error().message(), "get agent card: status 404");
  EXPECT_FALSE(peer.requests().back().HasHeader("Authorization"));
  peer.On("GET", "/.well-known/agent.json", Json(200, "[1]"));
  EXPECT_THAT(Client(peer.url(), "").GetAgentCard(kBg).error().message(),
              StartsWith("decode agent card: "));
}

// Checks the tool on top of a real manager: the agents appear in its parameter description, a
// reply's text becomes the result, and the manager's error for an unknown name comes through
// unchanged.
TEST(A2AManager, DrivesTheDispatchTool) {
  HttpTestServer peer;
  peer.On("POST", "/a2a",
          Json(200, Reply(R"({"artifacts":[{"parts":[{"type":"text","text":"LGTM"}]}]})")));
  auto manager = std::make_shared<A2AManager>(AgentListConfig{{{"reviewer", peer.url(), ""}}});
  auto tool = tools::NewA2ADispatchTool(manager);
  // Parameters() is JSON text, so the line break after each agent appears as a backslash followed
  // by "n", hence the doubled backslash here.
  EXPECT_THAT(tool->Parameters(), HasSubstr("  - reviewer (" + peer.url() + ")\\n"));
  auto result = tool->Execute(kBg, *ParseJSON(R"({"agent_name":"reviewer","message":"diff"})"));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Text, "LGTM");
  auto unknown = tool->Execute(kBg, *ParseJSON(R"({"agent_name":"nobody","message":"diff"})"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "agent 'nobody' not found in a2a-list");
}

}  // namespace
}  // namespace quarn::a2a
