// The debug log: request and response bodies and diagnostic lines, appended to "debug.log"
// in the current directory (mode 0600) and copied to standard error while LOOMCRAFTS_DEBUG
// is set (LOOMCRAFTS_DEBUG_LOG_ONLY keeps them off standard error). Secrets (API keys,
// authorization values, tokens, passwords) are redacted before a line is written.
//
// Safe from any thread: one lock keeps lines whole. Nothing here reports a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::provider {

/// True while LOOMCRAFTS_DEBUG is not empty (read at every call).
bool DebugEnabled();

/// Writes "[DEBUG] <label>: <data>\n" when debug output is on; otherwise costs one
/// environment lookup.
void DebugJSON(std::string_view label, std::string_view data);

/// DebugJSON with the label "diagnostic" and the formatted text.
template <class... Args>
void DebugLogf(std::string_view format, const Args&... args) {
  if (!DebugEnabled()) return;
  DebugJSON("diagnostic", Sprintf(format, args...));
}

/// The assembled result of one streamed chat.
struct DebugResponse {
  std::string Provider{};
  std::string API{};
  std::string Content{};
  std::string Reasoning{};
  std::vector<ToolCallBlock> ToolCalls{};
  std::string StopReason{};
  std::optional<provider::Usage> Usage{};
  std::string Error{};
};

void to_json(ordered_json& j, const DebugResponse& v);

/// Logs the response as compact JSON ("Response JSON"); when a tool call's raw arguments
/// are not valid JSON, logs {"error", "response"} with the plain dump instead ("Response
/// JSON marshal error").
void DebugCompleteResponse(const DebugResponse& response);

/// provider=%q api=%q content=%q reasoning=%q stopReason=%q usage=%+v error=%q, then one
/// " toolCall[i]={...}" per tool call.
std::string debugResponseDump(const DebugResponse& response);

/// `data` with secret values replaced by "[REDACTED]": members of JSON objects whose names
/// mark credentials, and "Bearer <token>" anywhere in the text.
std::string RedactSecrets(std::string_view data);

}  // namespace quarn::provider
