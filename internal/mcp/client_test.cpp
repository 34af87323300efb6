/*
 * Checks an MCP client from the outside by comparing exact request bodies, headers, results and
 * error texts. The HTTP and SSE cases run against servers inside the test process, while the stdio
 * cases start real children. Over HTTP a reply comes back in the response to its own POST; over
 * SSE a POST gets only a 202 and the answer travels on the stream held open by the GET. Request
 * ids count up per client from 1, which the handshake uses, so canned replies with a fixed id
 * depend on how many calls went before.
 */
#include "internal/mcp/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/mcp/test_peers.hpp"
#include "internal/tools/tool.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::mcp {
namespace {

using ::testing::HasSubstr;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ResponseWriter;

// Returns an empty string when the body is not a JSON object or has no `method`, so callers fall
// through to their default branch instead of failing on a null body.
std::string BodyMethod(const RecordedRequest& req) {
  auto body = ParseJSON(req.body);
  if (!body || !body->is_object() || !body->contains("method")) return {};
  return (*body)["method"].get<std::string>();
}

// Writes the id back as JSON rather than reading it as a number, so 1 stays `1` and a string would
// keep its quotes; the text can then be spliced straight into a reply. Empty for a notification.
std::string BodyID(const RecordedRequest& req) {
  auto body = ParseJSON(req.body);
  if (!body || !body->is_object() || !body->contains("id")) return {};
  return WriteJSON((*body)["id"]);
}

// Joins raw text without parsing it: `result` must already be valid JSON, and `req` must carry an
// id, since an empty one would leave `"id":,` in the reply.
std::string ResultFor(const RecordedRequest& req, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + BodyID(req) + R"(,"result":)" + std::string(result) + "}";
}

// A streamable-HTTP server whose handshake succeeds; `answer` handles every later request.
void ServeMCP(HttpTestServer& server,
              std::function<void(const RecordedRequest&, ResponseWriter&)> answer) {
  // `answer` is captured by copy because the handler runs long after this function has returned.
  server.On("POST", "/mcp", [answer](const RecordedRequest& req, ResponseWriter& w) {
    std::string method = BodyMethod(req);
    if (method == "initialize") {
      // The blanks around the session id must be gone by the time the client stores it and sends
      // it back; the handshake test compares with plain `sess-1`.
      w.Respond(200, ResultFor(req, R"({"protocolVersion":"2025-11-25","capabilities":{}})"),
                {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "  sess-1  "}});
    } else if (method == "notifications/initialized") {
      // A notification has no id, so there is nothing to answer: an accepted status with an empty
      // body ends the handshake.
      w.Respond(202, "");
    } else {
      // The first request to arrive here has id 2, because `initialize` took 1 and the
      // notification used none.
      answer(req, w);
    }
  });
}

config::MCPServer HTTPEntry(const HttpTestServer& server) {
  config::MCPServer entry;
  entry.Name = "web";
  entry.Type = "http";
  entry.URL = server.url("/mcp");
  // Covers two rules at once: a repeated name keeps its last value, here `two`, and a header with
  // a blank name must not upset the request.
  entry.Headers = {{"X-Team", "one"}, {" ", "dropped"}, {"X-Team", "two"}};
  return entry;
}

TEST(HTTPTransport, HandshakeHeadersAndSession) {
  HttpTestServer server;
  ServeMCP(server, [](const RecordedRequest& req, ResponseWriter& w) {
    w.Respond(200, ResultFor(req, R"({"ok":true})"), {{"Content-Type", "application/json"}});
  });
  auto client = Client::Connect(Context::Background(), {}, HTTPEntry(server));
  ASSERT_TRUE(client) << client.error().message();
  // The operation id travels in the context, not in the call's arguments, and should come out as
  // the Idempotency-Key header.
  Context op = tools::ContextWithOperationID(Context::Background(), "op-42");
  auto result = (*client)->call(op, "custom/thing", R"({"a":1})");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, R"({"ok":true})");

  auto requests = server.requests();
  // Connect accounts for two of these, `initialize` and `notifications/initialized`; the custom
  // call is the third.
  ASSERT_EQ(requests.size(), 3u);
  // Compares the whole body as text, so the order of the members and the absence of whitespace are
  // fixed too, not just the values.
  EXPECT_EQ(
      requests[0].body,
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"loomcrafts","title":"LoomCrafts","version":"dev"}}})");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].Header("X-Team"), "two");
  // The server hands out the session id in its reply to this very request, so the header can only
  // appear from the second request on.
  EXPECT_FALSE(requests[0].HasHeader("Mcp-Session-Id"));
  // Empty params are left out altogether rather than sent as null or `{}`, and there is no id.
  EXPECT_EQ(requests[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(requests[1].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(requests[2].Header("Idempotency-Key"), "op-42");
  // The handshake ran under the background context, which has no operation id, so no key may be
  // made up for it.
  EXPECT_FALSE(requests[1].HasHeader("Idempotency-Key"));
  EXPECT_EQ((*client)->currentSessionID(), "sess-1");
}

TEST(HTTPTransport, RepliesAndTheirFaults) {
  // An empty `want_error` marks a case that must succeed with `want_result`; otherwise only the
  // error text is compared.
  struct Case {
    const char* name;
    testsupport::Handler reply;
    std::string want_result;
    std::string want_error;
  };
  auto json = [](std::string body) { return testsupport::Json(200, std::move(body)); };
  auto sse = [](std::vector<std::string> chunks) {
    return testsupport::SseChunks(std::move(chunks));
  };
  // Ten bytes over the limit before the JSON around it is counted, so the reply is too long
  // however the envelope is measured.
  const std::string big(kMaxMessageBytes + 10, ' ');
  // The canned replies use id 3 because the call under test is the client's third request with an
  // id. Ids must match in type as well: the string `"3"` is refused for the number 3, and the
  // error shows it with its quotes.
  std::vector<Case> cases = {
      {"202 without a body", [](const RecordedRequest&, ResponseWriter& w) { w.Respond(202, ""); },
       "{}", ""},
      {"an empty 200", json(""), "{}", ""},
      {"a wrong id", json(R"({"jsonrpc":"2.0","id":7,"result":{}})"), "",
       "JSON-RPC response id \"7\" does not match request id 3"},
      {"no id", json(R"({"jsonrpc":"2.0","result":{}})"), "",
       "JSON-RPC response id \"\" does not match request id 3"},
      {"a string id", json(R"({"jsonrpc":"2.0","id":"3","result":{}})"), "",
       "JSON-RPC response id \"\\\"3\\\"\" does not match request id 3"},
      {"another version", json(R"({"jsonrpc":"1.0","id":3,"result":{}})"), "",
       "invalid JSON-RPC version \"1.0\""},
      {"a server error",
       json(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"bad"}})"), "", "bad"},
      {"an HTTP failure", testsupport::Text(503, "  down for maintenance \n"), "",
       "HTTP 503: down for maintenance"},
      {"a body over the limit", json(R"({"jsonrpc":"2.0","id":3,"result":")" + big + "\"}"), "",
       "MCP response exceeds 16777216 bytes"},
      {"an event stream: a notification first, then the answer",
       sse({testsupport::SseFrame(R"({"jsonrpc":"2.0","method":"notifications/progress"})"),
            testsupport::SseFrame(R"({"jsonrpc":"2.0","id":3,"result":{"n":1}})", "message")}),
       R"({"n":1})", ""},
      {"an event stream cut before its blank line",
       sse({"data: {\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n"}), "",
       "no RPC response found in SSE stream"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server and client per case restart the ids at 1; sharing a client would shift them
    // and break the replies with a fixed id.
    HttpTestServer server;
    ServeMCP(server, c.reply);
    auto client = Client::Connect(Context::Background(), {}, HTTPEntry(server));
    ASSERT_TRUE(client) << client.error().message();
    (void)(*client)->call(Context::Background(), "first");  // id 2: ids keep counting
    // Gets id 3. The call before it had id 2, so most canned replies did not fit it, which is why
    // its result is thrown away.
    auto result = (*client)->call(Context::Background(), "second");
    if (c.want_error.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, c.want_result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want_error);
    }
  }
}

TEST(HTTPTransport, ServerErrorsKeepTheirCode) {
  HttpTestServer server;
  // The reply has id 2 because, unlike in the table above, the call under test is the first one
  // after the handshake.
  ServeMCP(
      server,
      testsupport::Json(
          200,
          R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"nope","data":{"x":1}}})"));
  auto client = Client::Connect(Context::Background(), {}, HTTPEntry(server));
  ASSERT_TRUE(client);
  auto result = (*client)->call(Context::Background(), "resources/list", "{}");
  ASSERT_FALSE(result);
  // The typed error must survive inside the general one, so that callers can branch on the code
  // instead of parsing the message.
  const RPCError* rpc = result.error().As<RPCError>();
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32601);
  // `Data` holds the raw JSON text of the member, not a parsed value.
  EXPECT_EQ(rpc->Data, R"({"x":1})");
}

// ----- SSE -----

// An SSE server: GET /sse holds the stream (announcing `endpoint` first when not empty) and
// carries the answers to what is posted to /message.
class SSEServer {
 public:
  // The POST handler puts answers into `frames_` and the GET handler takes them out and writes
  // them, so the two requests meet only in that channel.
  explicit SSEServer(std::string endpoint) : endpoint_(std::move(endpoint)) {
    server_.On("GET", "/sse", [this](const RecordedRequest&, ResponseWriter& w) {
      if (!w.WriteHead(200, {{"Content-Type", "text/event-stream"}})) return;
      // Goes out before the loop starts, so the announcement precedes any answer on the stream.
      if (!endpoint_.empty() && !w.Write(testsupport::SseFrame(endpoint_, "endpoint"))) return;
      while (!stop_stream_.load()) {
        // The short wait bounds how long a stop goes unnoticed: with no frames queued, the flag is
        // looked at about every 20 ms.
        auto frame = frames_->RecvFor(std::chrono::milliseconds(20));
        // No frame just means another turn of the loop; a failed write means the reader has gone,
        // and ends the handler.
        if (frame && !w.Write(*frame)) return;
      }
    });
    auto answer = [this](const RecordedRequest& req, ResponseWriter& w) {
      std::string method = BodyMethod(req);
      // Other methods get their 202 but no answer on the stream. The stream-end test relies on
      // this: its `ping` stays pending until the stream ends.
      if (method == "initialize" || method == "tools/list") {
        // Queued before the 202 is sent, so the answer can reach the client while its POST is
        // still under way. The same result serves both methods.
        frames_->Send(testsupport::SseFrame(ResultFor(req, R"({"tools":[]})"), "message"));
      }
      w.Respond(202, "");
    };
    // Both paths behave alike, so a test can tell which one the client chose only from the
    // recorded targets.
    server_.On("POST", "/message", answer);
    server_.On("POST", "/session/message", answer);
  }
  // Lets the GET handler leave its loop; without the flag it would go on until a write failed.
  ~SSEServer() { stop_stream_ = true; }
  config::MCPServer Entry() const {
    config::MCPServer entry;
    entry.Name = "events";
    entry.Type = "sse";
    entry.URL = server_.url("/sse");
    // The address the client falls back on when no usable endpoint is announced.
    entry.MessageURL = server_.url("/message");
    return entry;
  }
  // Targets include the query string, so a lost `sessionId` shows up. The GET that opens the
  // stream is filtered out.
  std::vector<std::string> PostTargets() const {
    std::vector<std::string> out;
    for (const auto& req : server_.requests()) {
      if (req.method == "POST") out.push_back(req.target);
    }
    return out;
  }
  void EndStream() { stop_stream_ = true; }

 private:
  std::string endpoint_;
  std::atomic<bool> stop_stream_{false};
  std::shared_ptr<Channel<std::string>> frames_ = std::make_shared<Channel<std::string>>(64);
  // Declared last and so destroyed first: its handlers capture `this` and use the members above.
  HttpTestServer server_;
};

TEST(SSETransport, PostsGoWhereTheServerAnnouncedOnItsOwnOrigin) {
  // Listens on its own port, which makes it a different origin although the host may be the same.
  HttpTestServer elsewhere;
  struct Case {
    std::string announced;
    std::string want_target;
  };
  // A relative announcement resolves against the stream's URL: `message?sessionId=rel` seen from
  // `/sse` becomes `/message?sessionId=rel`.
  const Case cases[] = {
      {"/session/message?sessionId=abc", "/session/message?sessionId=abc"},
      {"message?sessionId=rel", "/message?sessionId=rel"},
      {elsewhere.url("/message?sessionId=evil"), "/message"},  // another origin: ignored
      {"", "/message"},                                        // no announcement
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    SSEServer server(c.announced);
    auto client = Client::Connect(Context::Background(), {}, server.Entry());
    ASSERT_TRUE(client) << client.error().message();
    auto tools = (*client)->listTools(Context::Background());
    ASSERT_TRUE(tools) << tools.error().message();
    auto targets = server.PostTargets();
    // `initialize`, `notifications/initialized` and `tools/list`. All three must share one target,
    // so the endpoint has to be settled before the first POST.
    ASSERT_EQ(targets.size(), 3u);
    for (const auto& target : targets) EXPECT_EQ(target, c.want_target);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(SSETransport, TheEndOfTheStreamBreaksTheClient) {
  SSEServer server("/session/message?sessionId=abc");
  auto client = Client::Connect(Context::Background(), {}, server.Entry());
  ASSERT_TRUE(client) << client.error().message();
  server.EndStream();
  // Only an upper bound that keeps a hanging call from blocking the test; reaching it counts as a
  // failure.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(20));
  // The first waits for an answer on the stream until the stream ends; the second fails at
  // once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto result = (*client)->call(ctx, "ping");
    ASSERT_FALSE(result);
    // Both attempts expect the same text, whether the call was already waiting when the stream
    // ended or came afterwards.
    EXPECT_EQ(result.error().message(), "MCP server \"events\" sse stream closed");
  }
  EXPECT_FALSE(ctx.IsDone()) << "calls fail at once rather than waiting for their deadline";
}

// ----- entries refused before anything starts -----

TEST(Entries, BadEntriesAreRefusedBeforeAnythingStarts) {
  // Exists to count requests: the SSE entries below point at it, and a refused entry must not have
  // contacted it.
  HttpTestServer server;
  auto entry = [&](std::string name, std::string type) {
    config::MCPServer e;
    e.Name = std::move(name);
    e.Type = std::move(type);
    return e;
  };
  struct Case {
    config::MCPServer server;
    std::string want;
  };
  std::vector<Case> cases;
  // A name made only of blanks counts as missing.
  cases.push_back({entry(" ", ""), "MCP server name is required"});
  // Transport names are case-sensitive, so `HTTP` is not taken for `http`.
  cases.push_back({entry("x", "HTTP"), "unsupported MCP transport \"HTTP\" for server \"x\""});
  // An empty type is treated as stdio, which is why the complaint is about the command.
  cases.push_back({entry("x", ""), "MCP server \"x\" command is required"});
  {
    auto e = entry("x", "stdio");
    e.Command = "definitely-not-a-command-here";
    cases.push_back({e,
                     "resolve MCP server \"x\" command \"definitely-not-a-command-here\": exec: "
                     "\"definitely-not-a-command-here\": executable file not found in $PATH"});
  }
  for (auto [name, want] : {std::pair{"A=B", "invalid environment variable \"A=B\""},
                            std::pair{"  ", "environment variable name is empty"}}) {
    auto e = entry("x", "stdio");
    // A command that can be found, so the check gets past it and reaches the environment.
    e.Command = "sh";
    e.Env = {{name, "v"}};
    cases.push_back({e, std::string("MCP server \"x\" environment: ") + want});
  }
  cases.push_back({entry("x", "http"), "MCP server \"x\" url is required for http transport"});
  {
    auto e = entry("x", "http");
    e.URL = "ftp://127.0.0.1/mcp";
    cases.push_back({e, "MCP server \"x\" url must be a valid http(s) URL"});
  }
  {
    auto e = entry("x", "sse");
    e.URL = server.url("/sse");
    // Copies `e`, so setting `MessageURL` afterwards changes only the next case.
    cases.push_back({e, "MCP server \"x\" messageUrl is required for sse transport"});
    e.MessageURL = "file:///tmp/x";
    cases.push_back({e, "MCP server \"x\" messageUrl must be a valid http(s) URL"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto client = Client::Connect(Context::Background(), {}, c.server);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().message(), c.want);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// ----- stdio -----

TEST(StdioTransport, ASilentServerFailsItsHandshakeAndIsKilled) {
  config::MCPServer quiet;
  quiet.Name = "quiet";
  // Stays alive without ever writing a line, so only the time limit can end the handshake.
  quiet.Command = "sleep";
  quiet.Args = {"60"};
  const int before = testing::ChildCount();
  Limits limits;
  limits.Initialize = std::chrono::milliseconds(300);
  auto client = Client::Connect(Context::Background(), {}, quiet, limits);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "initialize MCP server \"quiet\": context deadline exceeded");
  // The count must be back at once, without polling: the child is killed and reaped before Connect
  // returns its error.
  EXPECT_EQ(testing::ChildCount(), before);
}

TEST(StdioTransport, TheHandshakeLimitIsFifteenSeconds) {
  config::MCPServer quiet;
  quiet.Name = "quiet";
  quiet.Command = "sleep";
  quiet.Args = {"60"};
  auto start = std::chrono::steady_clock::now();
  // Passes no limits, so the defaults apply and the test really takes 15 seconds; the upper bound
  // leaves 10 more for a slow machine.
  auto client = Client::Connect(Context::Background(), {}, quiet);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(), HasSubstr("context deadline exceeded"));
  EXPECT_GE(took, std::chrono::seconds(15));
  EXPECT_LT(took, std::chrono::seconds(25));
}

TEST(StdioTransport, TheEntrysPathFindsTheCommand) {
  if (!testing::PeersInstalled()) GTEST_SKIP() << "run scripts/setup to install the MCP peers";
  testsupport::TempDir tmp;
  // `exec` replaces the shell with the server, so the process the client started, and later kills,
  // is the server itself rather than a wrapper around it.
  auto script = tmp.Write("bin/own-mcp", "#!/bin/sh\nexec " + testing::NodePath() + " " +
                                             (testing::PeersDir() / "test_server.mjs").string() +
                                             " \"$@\"\n");
  // The lookup needs an executable file, and a freshly written one need not have that bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  config::MCPServer entry;
  entry.Name = "own";
  entry.Command = "own-mcp";
  // Replaces PATH as a whole, so `own-mcp` can be found only if the lookup uses the entry's
  // environment and not that of the test process.
  entry.Env = {{"PATH", (tmp / "bin").string()}};
  auto client = Client::Connect(Context::Background(), {}, entry);
  ASSERT_TRUE(client) << client.error().message();
  // The nested braces build the object `{"message":"hi"}`, not an array.
  auto reply = (*client)->callTool(Context::Background(), "echo", {{"message", "hi"}});
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->Content.size(), 1u);
  EXPECT_EQ(reply->Content[0].Text, "Echo: hi");

  // Closing twice is closing once; calls after it fail at once.
  (*client)->Close();
  (*client)->Close();
  auto after = (*client)->call(Context::Background(), "ping");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "MCP client is closed");
}

TEST(Environment, OnlyTheSessionsVariablesAndTheEntrysOwn) {
  std::vector<std::string> parent = {"PATH=/bin",
                                     "HOME=/h",
                                     "LC_ALL=C",
                                     "XDG_CONFIG_HOME=/c",
                                     "https_proxy=http://p",
                                     "OPENAI_API_KEY=sk",
                                     "AWS_SECRET=x",
                                     "TERM=xterm"};
  // Blanks around a name are trimmed, while a value is kept as it is, even with `=` in it: `"
  // TOKEN "` and `v=1` give `TOKEN=v=1`.
  auto merged = mergeMCPEnvironment(DefinedChildEnvironment(parent),
                                    {{" TOKEN ", "v=1"}, {"HOME", "/other"}});
  ASSERT_TRUE(merged);
  // Order counts as well: the variables let through keep the parent's order, an overridden `HOME`
  // stays in its place, and a new name goes to the end.
  EXPECT_EQ(*merged,
            (std::vector<std::string>{"PATH=/bin", "HOME=/other", "LC_ALL=C", "XDG_CONFIG_HOME=/c",
                                      "https_proxy=http://p", "TERM=xterm", "TOKEN=v=1"}));
}

}  // namespace
}  // namespace quarn::mcp
