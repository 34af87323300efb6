/*
 * Drives the stdio server over in-memory streams, with a recording handler in place of a real tool
 * provider. The table test compares replies as exact text, so key order, omitted fields and the
 * closing line break all count. The other tests cover a session that goes on after a bad line, and
 * the ways in which serving ends.
 */
#include "internal/mcp/server.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace quarn::mcp {
namespace {

// Records what reached it; fails calls to the tool named "boom".
class recordingHandler final : public ServerHandler {
 public:
  Result<ServerToolResult> CallTool(const Context&, std::string_view name,
                                    std::string_view arguments) override {
    // Recorded before the failure check, so a call to "boom" is kept too. Name and arguments are
    // joined by a space, as in "echo {}".
    calls.push_back(std::string(name) + " " + std::string(arguments));
    if (name == "boom") return Fail("the tool broke");
    return ServerToolResult{{{"text", "ok"}}, false};
  }
  Result<std::vector<ServerTool>> ListTools(const Context&) override {
    if (failList) return Fail("listing failed");
    // The description is empty so that the "list" row can show its key being left out of the
    // reply.
    return std::vector<ServerTool>{{"echo", "", R"({"type":"object"})"}};
  }
  std::vector<std::string> calls;
  bool failList = false;
};

std::string serveLines(const std::string& input, recordingHandler& handler) {
  std::istringstream in(input);
  std::ostringstream out;
  // Serving must end without an error here, so this helper suits only input that runs to its end;
  // refused handlers and ended contexts are tested without it.
  EXPECT_TRUE(ServeStdio(Context::Background(), in, out, &handler));
  return out.str();
}

TEST(StdioServer, AnswersEachLineAsTheProtocolAsks) {
  struct Case {
    std::string name;
    std::string line;
    std::string reply;  // empty: no reply at all
  };
  const std::vector<Case> cases = {
      {"empty line", "",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"garbage", "{nope",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
      {"string id kept",
       R"({"jsonrpc":"2.0","id":"a1","method":"initialize","params":{"protocolVersion":"1999-01-01"}})",
       R"({"jsonrpc":"2.0","id":"a1","result":{"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"quarn-knowledge","version":"dev"}}})"},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"id without method", R"({"jsonrpc":"2.0","id":3})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"invalid request"}})"},
      {"neither id nor method", R"({"jsonrpc":"2.0"})", ""},
      {"unknown method", R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found"}})"},
      {"blank tool name",
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"  "}})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"tools/call requires a tool name"}})"},
      {"params not an object", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"tools/call requires a tool name"}})"},
      {"tool error is a result",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"boom","arguments":{"a":1}}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"type":"text","text":"the tool broke"}],"isError":true}})"},
      {"list", R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":9,"result":{"tools":[{"name":"echo","inputSchema":{"type":"object"}}]}})"},
  };
  for (const Case& c : cases) {
    recordingHandler handler;
    // A row without a reply expects no bytes at all, not even a line break.
    const std::string want = c.reply.empty() ? "" : c.reply + "\n";
    // The added line break turns the "empty line" row into one real, empty line; with no bytes the
    // server would just end and send no parse error.
    EXPECT_EQ(serveLines(c.line + "\n", handler), want) << c.name;
  }
}

TEST(StdioServer, PassesTrimmedNamesAndEmptyArgumentsAndKeepsServing) {
  recordingHandler handler;
  // The bad middle line must not end the session, and the last request has no line break, so it
  // also checks that an unterminated line is served.
  const std::string out = serveLines(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":" echo "}})"
      "\n"
      "not json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"q":"<x>"}}})",
      handler);
  // The blanks around " echo " are gone, the missing arguments became {}, and "<x>" was not
  // escaped.
  EXPECT_EQ(handler.calls, (std::vector<std::string>{"echo {}", R"(echo {"q":"<x>"})"}));
  // One reply for each input line: two results and, between them, one parse error.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3) << out;

  handler.failList = true;
  EXPECT_EQ(serveLines(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", handler),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"listing failed"}})"
            "\n");
}

TEST(StdioServer, EndsOnInputEndContextAndMissingHandler) {
  std::istringstream none;
  std::ostringstream out;
  EXPECT_EQ(ServeStdio(Context::Background(), none, out, nullptr).error().message(),
            "MCP server handler is required");

  recordingHandler handler;
  EXPECT_EQ(serveLines("", handler), "") << "end of input is a clean end";

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A line has to be waiting, because the context is checked only after a successful read; on
  // empty input the server would end without an error.
  std::istringstream in(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                        "\n");
  Status ended = ServeStdio(ctx, in, out, &handler);
  ASSERT_FALSE(ended);
  EXPECT_EQ(out.str(), "") << "an ended context answers nothing more";
}

}  // namespace
}  // namespace quarn::mcp
