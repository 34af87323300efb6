/*
 * Turns JSON-RPC text into records and builds the texts that go out. DecodeRPCRequest checks only
 * the outer shape and keeps id, params, result and error as JSON text; DecodeRPCError takes that
 * error text apart in a second step. The encoders paste such raw texts in unparsed, so callers
 * must pass valid JSON. The functions share no state.
 */
#include "internal/mcp/rpc.hpp"

#include "internal/util/sprintf.hpp"

namespace quarn::mcp {
namespace {

// An absent member gives empty text but an explicit null gives "null", so callers can tell them
// apart. A string keeps its quotes.
std::string rpcRawMember(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  return WriteJSON(*it);
}

}  // namespace

Error RPCError::ToError() const { return Error(Message).WithPayload(*this); }

ordered_json RPCError::ToJSON() const {
  ordered_json out = ordered_json::object();
  out["code"] = Code;
  out["message"] = Message;
  // Inserted as JSON, not as a quoted string.
  if (!Data.empty()) out["data"] = RawJSON(Data);
  return out;
}

std::optional<RPCError> DecodeRPCError(std::string_view raw) {
  auto parsed = ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RPCError out;
  // A missing code stays 0; one of the wrong type rejects the whole object.
  if (auto code = parsed->find("code"); code != parsed->end()) {
    auto value = GetInt(*code);
    if (!value) return std::nullopt;
    out.Code = *value;
  }
  if (auto message = parsed->find("message"); message != parsed->end()) {
    if (!message->is_string()) return std::nullopt;
    out.Message = message->get<std::string>();
  }
  out.Data = rpcRawMember(*parsed, "data");
  return out;
}

Result<RPCRequest> DecodeRPCRequest(std::string_view text) {
  auto parsed = QUARN_TRY(ParseJSON(text));
  if (!parsed.is_object()) return Fail("JSON-RPC message is not an object");
  RPCRequest out;
  for (auto [key, field] : {std::pair{"jsonrpc", &out.JSONRPC}, std::pair{"method", &out.Method}}) {
    auto it = parsed.find(key);
    if (it == parsed.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("JSON-RPC member %q is not a text", key));
    *field = it->get<std::string>();
  }
  out.ID = rpcRawMember(parsed, "id");
  // A null id counts as absent, so a message with a method and "id":null is a notification.
  if (out.ID == "null") out.ID.clear();
  out.Params = rpcRawMember(parsed, "params");
  out.Result = rpcRawMember(parsed, "result");
  out.Error = rpcRawMember(parsed, "error");
  // Params and Result keep an explicit "null", but a null error means no error.
  if (out.Error == "null") out.Error.clear();
  return out;
}

std::string EncodeRequest(int64_t id, std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":)";
  out += QuoteJSON(method);
  if (!params.empty()) {
    out += R"(,"params":)";
    out += params;
  }
  out += '}';
  return out;
}

std::string EncodeNotification(std::string_view method, std::string_view params) {
  std::string out = R"({"jsonrpc":"2.0","method":)" + QuoteJSON(method);
  if (!params.empty()) {
    out += R"(,"params":)";
    out += params;
  }
  out += '}';
  return out;
}

std::string EncodeResult(std::string_view id, std::string_view result) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  // An id is mandatory in a reply, so an empty one is written as null.
  out += id.empty() ? std::string_view("null") : id;
  out += R"(,"result":)";
  out += result.empty() ? std::string_view("{}") : result;
  out += '}';
  return out;
}

std::string EncodeErrorReply(std::string_view id, const RPCError& error) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id.empty() ? std::string_view("null") : id;
  out += R"(,"error":)";
  out += WriteJSON(error.ToJSON());
  out += '}';
  return out;
}

}  // namespace quarn::mcp
