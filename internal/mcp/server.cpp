/*
 * A loop takes one line at a time from the input, decodes it, and writes at most one reply line
 * before it reads the next. Lines that fail to decode, or that have an id but no method, are
 * answered in the loop itself; complete requests go to a dispatcher that picks a branch by method
 * name and asks the handler to list or call tools. Trouble with a single request becomes a reply
 * and the loop goes on, whereas stream failures, an overlong line or an ended context stop it with
 * an error.
 */
#include "internal/mcp/server.hpp"

#include <mutex>

#include "internal/util/strings.hpp"

namespace quarn::mcp {

namespace {

// This is 16 MiB, counted without the line break: a line of exactly this many bytes still passes,
// and one byte more fails.
constexpr std::size_t kMaxServerLineBytes = 16777216;

// Empty text stands for a missing value and becomes null. Other text is embedded as JSON, so an id
// of 7 stays a number and "a1" stays a string.
ordered_json rawOrNull(const std::string& raw) {
  return raw.empty() ? ordered_json(nullptr) : RawJSON(raw);
}

ordered_json replyWithError(const std::string& id, int64_t code, std::string message) {
  RPCError err{code, std::move(message), {}};
  return ordered_json{{"jsonrpc", "2.0"}, {"id", rawOrNull(id)}, {"error", err.ToJSON()}};
}

ordered_json replyWithResult(const std::string& id, ordered_json result) {
  return ordered_json{{"jsonrpc", "2.0"}, {"id", rawOrNull(id)}, {"result", std::move(result)}};
}

// Reads one line of at most the limit; false at the end of input. A longer line is an error.
Result<bool> readServerLine(std::istream& in, std::string& line) {
  line.clear();
  // Peeking tells the end of input from an empty line: "\n" gives true with an empty string, no
  // bytes at all gives false.
  if (in.peek() == std::char_traits<char>::eof()) {
    if (in.bad()) return Fail("input stream failed");
    return false;
  }
  char c;
  while (in.get(c)) {
    if (c == '\n') return true;
    // The rest of the long line stays unread, so the stream now stands in mid-line and the caller
    // has to stop instead of reading on.
    if (line.size() >= kMaxServerLineBytes) return Fail("token too long");
    line.push_back(c);
  }
  if (in.bad()) return Fail("input stream failed");
  return true;  // a last line without a line break
}

}  // namespace

ordered_json ToJSON(const ServerTool& tool) {
  ordered_json j = ordered_json::object();
  j["name"] = tool.Name;
  if (!tool.Description.empty()) j["description"] = tool.Description;
  j["inputSchema"] = rawOrNull(tool.InputSchema);
  return j;
}

ordered_json ToJSON(const ServerToolResult& result) {
  ordered_json j = ordered_json::object();
  if (!result.Content.empty()) {
    ordered_json content = ordered_json::array();
    for (const ServerContent& c : result.Content) {
      ordered_json item{{"type", c.Type}};
      if (!c.Text.empty()) item["text"] = c.Text;
      content.push_back(std::move(item));
    }
    j["content"] = std::move(content);
  }
  if (result.IsError) j["isError"] = true;
  return j;
}

ordered_json serveRequest(const Context& ctx, ServerHandler& handler, const RPCRequest& request) {
  const std::string& method = request.Method;
  if (method == "initialize") {
    // The version asked for in the params is not looked at; a client that sends "1999-01-01" gets
    // this same answer.
    return replyWithResult(
        request.ID,
        ordered_json{{"protocolVersion", "2025-11-25"},
                     {"capabilities", {{"tools", ordered_json::object()}}},
                     {"serverInfo", {{"name", "quarn-knowledge"}, {"version", "dev"}}}});
  }
  if (method == "ping") return replyWithResult(request.ID, ordered_json::object());
  if (method == "tools/list") {
    Result<std::vector<ServerTool>> tools = handler.ListTools(ctx);
    if (!tools) return replyWithError(request.ID, -32000, tools.error().message());
    ordered_json list = ordered_json::array();
    for (const ServerTool& t : *tools) list.push_back(ToJSON(t));
    return replyWithResult(request.ID, ordered_json{{"tools", std::move(list)}});
  }
  if (method == "tools/call") {
    std::string name;
    std::string arguments = "{}";
    bool decoded = false;
    if (Result<ordered_json> params = ParseJSON(request.Params.empty() ? "{}" : request.Params);
        params && params->is_object()) {
      decoded = true;
      if (auto it = params->find("name"); it != params->end()) {
        if (it->is_string()) {
          name = std::string(TrimSpace(it->get_ref<const std::string&>()));
        } else if (!it->is_null()) {
          // A null name counts as missing, while a number or other type lands here; both end in
          // the -32602 reply below.
          decoded = false;
        }
      }
      if (auto it = params->find("arguments"); it != params->end() && !it->is_null()) {
        // With HTML escaping off, an argument such as "<x>" reaches the tool as it was sent.
        arguments = WriteJSON(*it, {.escape_html = false});
      }
    }
    if (!decoded || name.empty()) {
      return replyWithError(request.ID, -32602, "tools/call requires a tool name");
    }
    ServerToolResult result;
    if (Result<ServerToolResult> called = handler.CallTool(ctx, name, arguments); called) {
      result = std::move(*called);
    } else {
      // A failed call is still a JSON-RPC result, with the message as text content and isError
      // set; a failed listing is a -32000 error instead.
      result.Content = {ServerContent{"text", called.error().message()}};
      result.IsError = true;
    }
    return replyWithResult(request.ID, ToJSON(result));
  }
  return replyWithError(request.ID, -32601, "method not found");
}

Status ServeStdio(const Context& ctx, std::istream& in, std::ostream& out, ServerHandler* handler) {
  if (handler == nullptr) return Fail("MCP server handler is required");
  std::mutex write_mu;
  auto write = [&](const ordered_json& reply) -> Status {
    std::lock_guard lock(write_mu);
    out << WriteJSON(reply) << '\n';
    // Flush per reply, because a peer may wait for this answer before it sends its next line.
    out.flush();
    if (!out) return Fail("write MCP stdio reply: output stream failed");
    return {};
  };
  std::string line;
  line.reserve(4096);
  for (;;) {
    Result<bool> got = readServerLine(in, line);
    if (!got) return Fail(Wrap(got.error(), "read MCP stdio request"));
    if (!*got) return {};
    if (ctx.IsDone()) return Fail(*ctx.Err());
    Result<RPCRequest> request = DecodeRPCRequest(line);
    if (!request) {
      if (Status st = write(replyWithError("", -32700, "parse error")); !st) return st;
      continue;
    }
    const bool has_id = !request->ID.empty();
    if (!TrimSpace(request->Method).empty()) {
      // Without an id nothing is dispatched, so a tools/call sent as a notification does not run
      // the tool.
      if (!has_id) continue;  // a notification
      if (Status st = write(serveRequest(ctx, *handler, *request)); !st) return st;
    } else if (has_id) {
      if (Status st = write(replyWithError(request->ID, -32600, "invalid request")); !st) return st;
    }
  }
}

}  // namespace quarn::mcp
