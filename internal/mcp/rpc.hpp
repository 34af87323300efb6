// JSON-RPC 2.0 records shared by the MCP client and the protocol servers: the decoded form of
// every incoming message and the error object that travels in replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::mcp {

/// The JSON-RPC error object. As an Error (ToError) its text is its message and the record
/// rides along as the payload, so callers test the code with `err.As<RPCError>()`.
struct RPCError {
  int64_t Code = 0;
  std::string Message;
  /// Raw JSON text of `data`; empty when absent.
  std::string Data;

  /// The error value: text `Message`, this record as its payload.
  Error ToError() const;
  /// `{"code":…,"message":…,"data":…}` with `data` only when present.
  ordered_json ToJSON() const;
};

/// Decodes an error object; nothing when `raw` is not an object with an integer `code` (when
/// present) and a text `message`.
std::optional<RPCError> DecodeRPCError(std::string_view raw);

/// Every incoming message, decoded. The raw members hold the JSON text as received
/// (re-encoded compactly) and are empty when the member was absent.
struct RPCRequest {
  std::string JSONRPC;
  std::string ID;
  std::string Method;
  std::string Params;
  std::string Result;
  std::string Error;

  /// A request or notification from the peer (it names a method).
  bool IsCall() const { return !Method.empty(); }
  bool IsNotification() const { return !Method.empty() && ID.empty(); }
  /// A response to one of our requests: an id and no method.
  bool IsResponse() const { return Method.empty() && !ID.empty(); }
};

/// Decodes one message. Errors: the JSON parse error, "JSON-RPC message is not an object",
/// "JSON-RPC member \"method\" is not a text".
Result<RPCRequest> DecodeRPCRequest(std::string_view text);

/// Compact texts of outgoing messages. `params` and `id` are raw JSON; empty leaves
/// `params` out. A reply copies the request's id text exactly.
std::string EncodeRequest(int64_t id, std::string_view method, std::string_view params);
std::string EncodeNotification(std::string_view method, std::string_view params);
std::string EncodeResult(std::string_view id, std::string_view result);
std::string EncodeErrorReply(std::string_view id, const RPCError& error);

}  // namespace quarn::mcp
