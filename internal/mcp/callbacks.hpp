// What the owner of MCP clients answers for their servers: kept apart from the client so that
// the session's service bundle can name it cheaply.
#pragma once

#include <functional>
#include <string>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::mcp {

/// The owner's handlers for what a server sends on its own. Either may be empty. They run on
/// the client's inbound thread, one message at a time.
struct Callbacks {
  /// Server name, method, raw JSON params.
  std::function<void(const std::string& server, const std::string& method,
                     const std::string& params)>
      OnNotification;
  /// Answers "sampling/createMessage": the raw JSON result, or an error whose RPCError
  /// payload (when it has one) becomes the reply's error object.
  std::function<Result<std::string>(const Context& ctx, const std::string& server,
                                    const std::string& params)>
      OnSamplingCreateMessage;
};

}  // namespace quarn::mcp
