/*
 * Sends requests to one remote agent over HTTP and turns the replies into tasks or agent cards.
 * SendMessage builds the JSON-RPC envelope, doRPC posts it and sorts transport, HTTP and protocol
 * failures into distinct errors, and the bare `result` is then decoded as a task. GetAgentCard
 * bypasses doRPC, because the card is a plain document fetched without the token.
 */
#include "internal/a2a/client.hpp"

#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::a2a {
namespace {

constexpr auto kClientTimeout = std::chrono::seconds(300);

}  // namespace

Client::Client(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {}

Result<ordered_json> Client::doRPC(const Context& ctx, const ordered_json& request) const {
  HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + "/a2a";
  req.body = WriteJSON(request);
  req.timeouts.total = kClientTimeout;
  req.headers.Set("Content-Type", "application/json");
  if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_, true);
  auto resp = HttpClient::Default().Do(ctx, req);
  if (!resp) return Fail(Errorf("a2a rpc: %w", resp.error()));

  // The body is parsed before the status is looked at, so a JSON-RPC error sent with status 400 or
  // above still reports its own code and message.
  auto reply = ParseJSON(resp->body);
  // A refusal (a token the server does not take) comes as plain text, not as JSON-RPC.
  if (!reply && resp->status >= 400) {
    return Fail(Sprintf("server refused the request (HTTP %d)", resp->status));
  }
  if (!reply) return Fail(Errorf("decode response: %w", reply.error()));
  if (!reply->is_object()) return Fail(Errorf("decode response: %w", Error("expected an object")));
  if (auto err = reply->find("error"); err != reply->end() && !err->is_null()) {
    // Absent members get defaults: an error of {} reads "a2a error 0: ". Members of the wrong type
    // make the reply malformed instead.
    auto code =
        err->is_object() && err->contains("code") ? GetInt((*err)["code"]) : Result<int64_t>(0);
    auto text = err->is_object() && err->contains("message") ? GetString((*err)["message"])
                                                             : Result<std::string>("");
    if (!code || !text) return Fail(Errorf("decode response: %w", Error("malformed error")));
    return Fail(Sprintf("a2a error %d: %s", *code, *text));
  }
  auto result = reply->find("result");
  if (result == reply->end()) return ordered_json(nullptr);
  return *result;
}

Result<Task> Client::SendMessage(const Context& ctx, const std::string& task_id,
                                 const Message& message) const {
  ordered_json params = ordered_json::object();
  if (!task_id.empty()) params["task_id"] = task_id;
  params["message"] = ToJSON(message);
  // The id can be constant because each call is its own HTTP exchange, and doRPC does not compare
  // ids.
  ordered_json rpc = {
      {"jsonrpc", "2.0"}, {"method", "message/send"}, {"params", params}, {"id", 1}};
  auto result = QUARN_TRY(doRPC(ctx, rpc));
  return TaskFromJSON(result);
}

Result<AgentCard> Client::GetAgentCard(const Context& ctx) const {
  HttpRequest req;
  req.url = base_url_ + "/.well-known/agent.json";
  req.timeouts.total = kClientTimeout;
  auto resp = HttpClient::Default().Do(ctx, req);
  if (!resp) return Fail(Errorf("get agent card: %w", resp.error()));
  // Anything but exactly 200 is an error, other 2xx codes included, and the body is then not
  // parsed.
  if (resp->status != 200) return Fail(Sprintf("get agent card: status %d", resp->status));
  auto doc = ParseJSON(resp->body);
  if (!doc) return Fail(Errorf("decode agent card: %w", doc.error()));
  if (!doc->is_object()) {
    return Fail(Errorf("decode agent card: %w", Error("expected a JSON object")));
  }
  return AgentCardFromJSON(*doc);
}

}  // namespace quarn::a2a
