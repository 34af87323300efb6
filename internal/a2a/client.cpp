#include "internal/a2a/client.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::a2a {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(300);

Result<std::string> OptionalString(const ordered_json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return Fail(Sprintf("%s: expected a string, got %s", key, JSONTypeName(*it)));
  return it->get<std::string>();
}

Result<std::vector<MessagePart>> PartsFromJSON(const ordered_json& object) {
  std::vector<MessagePart> parts;
  auto it = object.find("parts");
  if (it == object.end() || it->is_null()) return parts;
  if (!it->is_array()) return Fail(Sprintf("parts: expected a list, got %s", JSONTypeName(*it)));
  for (const auto& part : *it) {
    if (!part.is_object()) return Fail("parts: expected objects");
    parts.push_back(
        {QUARN_TRY(OptionalString(part, "type")), QUARN_TRY(OptionalString(part, "text"))});
  }
  return parts;
}

ordered_json MessageToJSON(const Message& message) {
  ordered_json parts = ordered_json::array();
  for (const MessagePart& part : message.Parts) {
    ordered_json p = {{"type", part.Type}};
    if (!part.Text.empty()) p["text"] = part.Text;
    parts.push_back(std::move(p));
  }
  return {{"role", message.Role}, {"parts", std::move(parts)}};
}

}  // namespace

Result<Task> TaskFromJSON(const ordered_json& value) {
  Task task;
  if (value.is_null()) return task;
  if (!value.is_object())
    return Fail(Sprintf("task: expected an object, got %s", JSONTypeName(value)));
  task.ID = QUARN_TRY(OptionalString(value, "id"));
  if (auto it = value.find("message"); it != value.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("message: expected an object");
    task.Message =
        a2a::Message{QUARN_TRY(OptionalString(*it, "role")), QUARN_TRY(PartsFromJSON(*it))};
  }
  if (auto it = value.find("artifacts"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("artifacts: expected a list");
    for (const auto& artifact : *it) {
      if (!artifact.is_object()) return Fail("artifacts: expected objects");
      task.Artifacts.push_back(
          {QUARN_TRY(OptionalString(artifact, "name")), QUARN_TRY(PartsFromJSON(artifact))});
    }
  }
  return task;
}

Client::Client(std::string base_url, std::string token)
    : base_url_(std::move(base_url)), token_(std::move(token)) {}

Result<Task> Client::SendMessage(const Context& ctx, const std::string& task_id,
                                 const Message& message) const {
  ordered_json params = ordered_json::object();
  if (!task_id.empty()) params["task_id"] = task_id;
  params["message"] = MessageToJSON(message);
  ordered_json rpc = {
      {"jsonrpc", "2.0"}, {"method", "message/send"}, {"params", params}, {"id", 1}};

  HttpRequest req;
  req.method = "POST";
  req.url = base_url_ + "/a2a";
  req.body = WriteJSON(rpc);
  req.timeouts.total = kRequestTimeout;
  req.headers.Set("Content-Type", "application/json");
  if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_, true);
  auto resp = HttpClient::Default().Do(ctx, req);
  if (!resp) return Fail(Errorf("a2a rpc: %w", resp.error()));

  auto reply = ParseJSON(resp->body);
  if (!reply) return Fail(Errorf("decode response: %w", reply.error()));
  if (!reply->is_object()) return Fail(Errorf("decode response: %w", Error("expected an object")));
  if (auto err = reply->find("error"); err != reply->end() && !err->is_null()) {
    auto code =
        err->is_object() && err->contains("code") ? GetInt((*err)["code"]) : Result<int64_t>(0);
    auto text = err->is_object() && err->contains("message") ? GetString((*err)["message"])
                                                             : Result<std::string>("");
    if (!code || !text) return Fail(Errorf("decode response: %w", Error("malformed error")));
    return Fail(Sprintf("a2a error %d: %s", *code, *text));
  }
  auto result = reply->find("result");
  if (result == reply->end()) return Task{};
  return TaskFromJSON(*result);
}

}  // namespace quarn::a2a
