// The classification of a failed operation or run and the JSON-RPC error an editor gets for it.
#pragma once

#include <optional>
#include <string_view>

#include "internal/acp/rpc/message.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/util/error.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::acp::server {

/// A prior record with a non-blank display message wins; else `err` classified for `phase`.
agentruntime::execution::ErrorInfo acpFailureInfo(
    const std::optional<Error>& err, const std::optional<agentruntime::execution::ErrorInfo>& prior,
    std::string_view phase);

/// Start-up and provider-mismatch errors keep their own codes; everything else is -32000 with
/// the classified record in `data`, every member written.
rpc::RPCError acpFailureRPCError(const Error& err,
                                 const std::optional<agentruntime::execution::ErrorInfo>& prior,
                                 std::string_view phase);

/// One line of the server's log.
template <typename... Args>
void acpLogf(std::string_view format, const Args&... args) {
  // The component names the server already; the texts keep their own prefix for grep.
  std::string text = Sprintf(format, args...);
  if (text.starts_with("[acp] ")) text.erase(0, 6);
  log::Info("acp", text);
}

}  // namespace quarn::acp::server
