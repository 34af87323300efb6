// The client against real peers: the reference server over all three transports, and our own
// SDK-built server for the faults and odd cases.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "internal/mcp/agent_tools.hpp"
#include "internal/mcp/test_peers.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A tool of the registry whose name a server's tool would also get.
class HeldName final : public tools::Tool {
 public:
  explicit HeldName(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "held"; }
  Result<tools::ToolResult> Execute(const Context&, const tools::ToolArgs&) override {
    return tools::ToolResult{};
  }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return "{}"; }
  std::vector<std::string> PromptGuidelines() const override { return {}; }
  std::string PromptSnippet() const override { return {}; }

 private:
  std::string name_;
};

// Each test gets a fresh fixture and so starts with an empty registry. Connect fills registry_
// with the tools of a server, and Run and Names then see only what is registered there, so a test
// has to connect before it runs a tool.
class Peers : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so no test tries to start a
    // peer that is not installed.
    if (!testing::PeersInstalled()) GTEST_SKIP() << "run scripts/setup to install the MCP peers";
  }
  std::shared_ptr<tools::Registry> registry_ =
      std::make_shared<tools::Registry>(std::filesystem::temp_directory_path().string(), nullptr);

  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& tool : registry_->All()) out.push_back(tool->Name());
    return out;
  }
  // An unknown name comes back as an ordinary error, "no tool ...". A test that expects a failure
  // should therefore compare the message too, or a misspelt tool name would satisfy it.
  Result<tools::ToolResult> Run(std::string_view name, ordered_json args = ordered_json::object()) {
    auto tool = registry_->Get(name);
    if (!tool) return Fail("no tool " + std::string(name));
    return tool->Execute(Context::Background(), args);
  }
  // Returns null after recording a non-fatal failure, which is why each caller asserts on the
  // client before going on.
  std::shared_ptr<Client> Connect(const config::MCPServer& server,
                                  const Callbacks& callbacks = {}) {
    auto clients = ConnectServers(Context::Background(), {server}, registry_, callbacks);
    EXPECT_TRUE(clients) << clients.error().message();
    if (!clients || clients->empty()) return nullptr;
    return clients->front();
  }
};

// What every transport must do with the reference server: our names, an answering echo.
void ExpectEverythingWorks(
    Peers& peers, const std::vector<std::string>& names,
    const std::function<Result<tools::ToolResult>(std::string_view, ordered_json)>& run) {
  // A superset match leaves the server free to offer further tools.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"mcp_everything_echo", "mcp_everything_get_env",
                                              "mcp_everything_get_tiny_image"}));
  auto echo = run("mcp_everything_echo", {{"message", "hello"}});
  // A fatal assertion in a helper returns from the helper only; the calling test carries on after
  // it.
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(echo->Text, "Echo: hello");
  (void)peers;
}

TEST_F(Peers, EverythingOverStdio) {
  // Has to be set before Connect starts the child, because the test is about what the child
  // receives from the parent's environment at launch.
  testsupport::ScopedEnv secret("OPENAI_API_KEY", "sk-parent-secret");
  config::MCPServer server = testing::EverythingStdio();
  server.Env = {{"MCP_ENTRY_SETTING", "from-the-entry"}};
  auto client = Connect(server);
  ASSERT_TRUE(client);
  ExpectEverythingWorks(*this, Names(),
                        [&](std::string_view n, ordered_json a) { return Run(n, a); });

  auto image = Run("mcp_everything_get_tiny_image");
  ASSERT_TRUE(image) << image.error().message();
  // Fatal because the lines below index elements 0 and 1.
  ASSERT_GE(image->Contents.size(), 2u);
  EXPECT_EQ(image->Contents[0].Type, "text");
  EXPECT_EQ(image->Contents[1].Type, "image");
  ASSERT_TRUE(image->Contents[1].Image);
  EXPECT_EQ(image->Contents[1].Image->MimeType, "image/png");
  EXPECT_GT(image->Contents[1].Image->Width, 0);
  // The flat text carries a marker for the image, beginning with its MIME type, while the image
  // itself travels in Contents.
  EXPECT_THAT(image->Text, HasSubstr("[Image: image/png "));

  auto env = Run("mcp_everything_get_env");
  ASSERT_TRUE(env) << env.error().message();
  // Finding the entry's own setting proves that the tool really printed an environment, so the two
  // negative checks below cannot pass on empty output.
  EXPECT_THAT(env->Text, HasSubstr("from-the-entry"));
  EXPECT_THAT(env->Text, Not(HasSubstr("sk-parent-secret")));
  EXPECT_THAT(env->Text, Not(HasSubstr("OPENAI_API_KEY")));

  // Its resources and prompts are tools too, and they read.
  std::string resource;
  for (const auto& name : Names()) {
    // Keeps the first match only, so the test does not depend on which resources the server
    // happens to list.
    if (name.starts_with("mcp_everything_resource_") && resource.empty()) resource = name;
  }
  ASSERT_FALSE(resource.empty());
  auto read = Run(resource);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->Text.empty());
  auto names = Names();
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) {
    return n.starts_with("mcp_everything_prompt_");
  })) << ::testing::PrintToString(names);
  for (const auto& name : names) EXPECT_LE(name.size(), kMaxToolNameLength) << name;
}

TEST_F(Peers, EverythingOverStreamableHTTP) {
  testing::EverythingHTTP peer("streamableHttp");
  ASSERT_TRUE(peer.ok());
  config::MCPServer server;
  server.Name = "everything";
  server.Type = "http";
  server.URL = peer.url("/mcp");
  auto client = Connect(server);
  ASSERT_TRUE(client);
  // In this transport the server hands out the session id while the connection is being
  // initialized, so a connected client already holds one here.
  EXPECT_FALSE(client->currentSessionID().empty());
  ExpectEverythingWorks(*this, Names(),
                        [&](std::string_view n, ordered_json a) { return Run(n, a); });
}

TEST_F(Peers, EverythingOverSSE) {
  testing::EverythingHTTP peer("sse");
  ASSERT_TRUE(peer.ok());
  config::MCPServer server;
  server.Name = "everything";
  server.Type = "sse";
  server.URL = peer.url("/sse");
  server.MessageURL = peer.url("/message");  // the server's announcement adds its session
  auto client = Connect(server);
  ASSERT_TRUE(client);
  ExpectEverythingWorks(*this, Names(),
                        [&](std::string_view n, ordered_json a) { return Run(n, a); });
  auto image = Run("mcp_everything_get_tiny_image");
  ASSERT_TRUE(image) << image.error().message();
  ASSERT_GE(image->Contents.size(), 2u);
  EXPECT_EQ(image->Contents[1].Type, "image");
}

TEST_F(Peers, OwnServerNamesResultsAndPaging) {
  // Registered before the server connects, so the name is already taken when the server's tool
  // composes to it. The held tool keeps the name and the newcomer becomes mcp_own_images_2.
  registry_->Register(std::make_shared<HeldName>("mcp_own_images"));
  auto client = Connect(testing::TestServer("own"));
  ASSERT_TRUE(client);
  auto names = Names();
  // "a-b" and "a_b" compose to one name; the second gets a suffix. A 70-character tool name
  // is cut to fit 64 with a hash.
  EXPECT_THAT(names, ::testing::IsSupersetOf(
                         {"mcp_own_a_b", "mcp_own_a_b_2", "mcp_own_echo", "mcp_own_images_2"}));
  for (const auto& name : names) EXPECT_LE(name.size(), kMaxToolNameLength) << name;
  // Only the start of the shortened name is compared, since its end is a hash.
  EXPECT_TRUE(std::any_of(names.begin(), names.end(),
                          [](const std::string& n) { return n.starts_with("mcp_own_xxxx"); }));

  auto boom = Run("mcp_own_boom");
  // A failing tool turns into an error whose message is the server's text alone, without a prefix.
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().message(), "boom");

  // 25 resources over three pages, each one tool.
  int resources = 0;
  // The bool adds 1 for a matching name and 0 otherwise.
  for (const auto& name : names) resources += name.starts_with("mcp_own_resource_doc_");
  EXPECT_EQ(resources, 25);
  auto read = Run("mcp_own_resource_doc_24");
  ASSERT_TRUE(read) << read.error().message();
  // The parts of a resource are joined by a newline, and a binary part is replaced by a marker
  // with its MIME type.
  EXPECT_EQ(read->Text, "contents of test://doc/24\n[binary content: application/pdf]");
  // The tool reads its own resource by default; a uri argument replaces that address for the one
  // call.
  auto other = Run("mcp_own_resource_doc_24", {{"uri", "test://doc/other"}});
  ASSERT_TRUE(other);
  EXPECT_THAT(other->Text, HasSubstr("contents of test://doc/other"));

  auto prompt = Run("mcp_own_prompt_greet");
  ASSERT_TRUE(prompt) << prompt.error().message();
  // Each prompt message is rendered as its role in brackets above its text, with a blank line
  // between messages. Without arguments the server greets with "hi", and the who argument below
  // takes its place.
  EXPECT_EQ(prompt->Text, "[user]\nhi\n\n[assistant]\nok");
  auto with_args = Run("mcp_own_prompt_greet", {{"who", "there"}});
  ASSERT_TRUE(with_args);
  EXPECT_EQ(with_args->Text, "[user]\nthere\n\n[assistant]\nok");

  auto tool = registry_->Get("mcp_own_echo");
  EXPECT_EQ(tool->Description(), "Echoes its message");
  // The snippet pairs the composed name with the name the server itself uses, "echo".
  EXPECT_EQ(tool->PromptSnippet(), R"(mcp_own_echo: MCP tool "echo" from server "own")");
  // Unlike echo, this tool shows a generic description built from the server name and a bare
  // object schema.
  EXPECT_EQ(registry_->Get("mcp_own_boom")->Description(), "Tool provided by MCP server own");
  EXPECT_EQ(registry_->Get("mcp_own_boom")->Parameters(), R"({"type":"object"})");
}

TEST_F(Peers, ListingFailuresAndMissingMethods) {
  // -32601 for resources and prompts: a server of tools only.
  auto tools_only = Connect(testing::TestServer("bare", {"--resources=none", "--prompts=none"}));
  ASSERT_TRUE(tools_only);
  for (const auto& name : Names()) {
    EXPECT_THAT(name, Not(HasSubstr("_resource_")));
    EXPECT_THAT(name, Not(HasSubstr("_prompt_")));
  }

  // -32603 fails the whole call and closes the clients it connected before.
  const int before = testing::ChildCount();
  // "good" comes first in the list so that a connected client already exists when listing the
  // resources of "bad" fails.
  auto failed = ConnectServers(
      Context::Background(),
      {testing::TestServer("good"), testing::TestServer("bad", {"--resources=fail"})}, registry_,
      {});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("list MCP resources for \"bad\": resources are broken"));
  // tools_only is still connected, so the count is compared with the earlier reading and not with
  // zero.
  EXPECT_EQ(testing::ChildCount(), before) << "no child outlives a failed connection";
  // The tools of "good" are still registered after the failure. Run finds this one, and the error
  // comes from its closed client, not from the lookup.
  auto stale = Run("mcp_good_echo", {{"message", "x"}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "MCP client is closed");

  Limits limits;
  // A generous listing time lets the page limit end the endless listing, so the error is about
  // pages and not about time.
  limits.Listing = std::chrono::seconds(60);
  auto endless =
      ConnectServers(Context::Background(), {testing::TestServer("endless", {"--tools=endless"})},
                     registry_, {}, limits);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "list MCP tools for \"endless\": too many pages");

  // The leading space is ignored when names are compared, so " docs" and "docs" clash, and the
  // message shows the trimmed name.
  auto dup =
      ConnectServers(Context::Background(),
                     {testing::TestServer(" docs"), testing::TestServer("docs")}, registry_, {});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "duplicate MCP server name \"docs\"");
  EXPECT_EQ(testing::ChildCount(), before);
}

TEST_F(Peers, ServerRequestsPingAndSampling) {
  auto client = Connect(testing::TestServer("own"));
  ASSERT_TRUE(client);
  // The tool makes the server send a request to the client and returns the client's reply as its
  // text. The server numbers these requests, so the order of calls matters: ping is raw-1 and
  // sampling is raw-2.
  auto ping = Run("mcp_own_raw_request", {{"method", "ping"}});
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_EQ(ping->Text, R"({"jsonrpc":"2.0","id":"raw-1","result":{}})");
  auto sampling = Run("mcp_own_raw_request", {{"method", "sampling/createMessage"}});
  ASSERT_TRUE(sampling) << sampling.error().message();
  EXPECT_EQ(
      sampling->Text,
      R"({"jsonrpc":"2.0","id":"raw-2","error":{"code":-32601,"message":"sampling/createMessage is not enabled in this ACP runtime yet"}})");
  auto caps = Run("mcp_own_client_capabilities");
  ASSERT_TRUE(caps);
  // With no sampling callback set, the client announces no capabilities.
  EXPECT_EQ(caps->Text, "{}");
  auto other = Run("mcp_own_raw_request", {{"method", "roots/list"}});
  ASSERT_TRUE(other);
  EXPECT_THAT(other->Text, HasSubstr(R"("error":{"code":-32601,"message":"method not found"})"));
}

TEST_F(Peers, SamplingGoesToTheCallback) {
  Callbacks callbacks;
  std::string seen_server;
  callbacks.OnSamplingCreateMessage = [&](const Context&, const std::string& server,
                                          const std::string& params) -> Result<std::string> {
    seen_server = server;
    EXPECT_THAT(params, HasSubstr("\"maxTokens\":16"));
    return std::string(
        R"({"role":"assistant","content":{"type":"text","text":"sampled"},"model":"m"})");
  };
  auto client = Connect(testing::TestServer("own"), callbacks);
  ASSERT_TRUE(client);
  auto caps = Run("mcp_own_client_capabilities");
  ASSERT_TRUE(caps);
  // Setting the callback is what makes the client announce sampling; the test without one sees
  // "{}".
  EXPECT_EQ(caps->Text, R"({"sampling":{}})");
  auto sample = Run("mcp_own_sample");
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_THAT(sample->Text, HasSubstr("sampled"));
  // The callback runs while mcp_own_sample is waiting for its answer, so the name has been stored
  // by the time Run returns.
  EXPECT_EQ(seen_server, "own");
}

TEST_F(Peers, AFullInboundQueueAnswersAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Callbacks callbacks;
  // Holds the first request in its handler until the test sets release. The wait gives up mu
  // meanwhile, which lets the test read entered and set release under the same lock.
  callbacks.OnSamplingCreateMessage = [&](const Context&, const std::string&,
                                          const std::string&) -> Result<std::string> {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return std::string("{}");
  };
  auto client = Connect(testing::TestServer("own"), callbacks);
  ASSERT_TRUE(client);
  // Runs on its own thread because the call cannot finish until the handler is released.
  auto blocked = std::async(std::launch::async, [&] {
    return Run("mcp_own_raw_request", {{"method", "sampling/createMessage"}});
  });
  {
    std::unique_lock lock(mu);
    // The burst may start only once the first request is in the handler. Otherwise that request
    // could still occupy a queue place and shift the count of refusals.
    cv.wait(lock, [&] { return entered; });
  }
  // 128 wait behind the handled one; the next two are refused before any of them is answered.
  auto burst = std::async(std::launch::async, [&] {
    return Run("mcp_own_raw_request", {{"method", "ping"}, {"count", 130}, {"expect", 2}});
  });
  // Collected before release is set, which proves that refusals do not wait for the busy handler.
  // Of the 130 pings 128 fill the queue, leaving 130 - 128 = 2 to refuse.
  auto refused = burst.get();
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // Checked only after the release. A fatal failure before it would leave the test while the
  // handler still waits, and the destructor of blocked would then wait for that call forever.
  ASSERT_TRUE(refused) << refused.error().message();
  auto replies = ParseJSON(refused->Text);
  ASSERT_TRUE(replies);
  EXPECT_EQ(replies->size(), 2u);
  for (const auto& reply : *replies) {
    EXPECT_EQ(WriteJSON(reply["error"]),
              R"({"code":-32000,"message":"MCP inbound request queue is full"})");
  }
  ASSERT_TRUE(blocked.get());
}

TEST_F(Peers, ABrokenChildFailsCallsAtOnce) {
  for (const char* how : {"mcp_own_exit", "mcp_own_huge_line"}) {
    SCOPED_TRACE(how);
    // A new registry for each round lets the second "own" server get its plain names again; tools
    // left from the first round would push them to suffixed ones.
    registry_ = std::make_shared<tools::Registry>("/", nullptr);
    auto client = Connect(testing::TestServer("own"));
    ASSERT_TRUE(client);
    // The call that breaks the child fails itself, with the cause as its message.
    auto first = Run(how);
    ASSERT_FALSE(first);
    std::string want = std::string(how) == "mcp_own_exit" ? "MCP server \"own\" exited"
                                                          : "MCP server \"own\" output error: ";
    EXPECT_THAT(first.error().message(), HasSubstr(want));
    // An otherwise valid call made afterwards reports the same cause, so the client remembers why
    // the connection ended.
    auto later = Run("mcp_own_echo", {{"message", "x"}});
    ASSERT_FALSE(later);
    EXPECT_THAT(later.error().message(), HasSubstr(want));
  }
}

}  // namespace
}  // namespace quarn::mcp
