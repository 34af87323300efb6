// The answer of an accepted chat completion. The run executor consumes the agent's events on a
// thread of its own and publishes them to the session's broker; the request's thread reads that
// subscription and writes chunks or collects one document. Events already queued when the
// outcome arrives are written first; when the broker dropped the subscription for falling
// behind, the answer says so (stream) or is rebuilt from the session log (single document),
// never cut short silently.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/event.hpp"
#include "internal/serve/openaiapi/completions/sse.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi::completions {

struct OutputOutcome {
  CompletionUsage Usage;
  std::string Status = "failed";
  std::string Error;
};

struct OutputRequest {
  Server* server = nullptr;
  APISessionPtr session{};
  std::string runID{};
  std::string modelID{};
  RunExecutor* executor = nullptr;
  std::shared_ptr<agent::Agent> agent{};
  agent::EventChannel events{};
  /// The stream's writer when the caller owns it (streamed answers only); else one is made.
  SSEWriter* sse = nullptr;
  /// Called on the request's thread once the subscription exists (tests inject faults here).
  std::function<void(broker::Subscription&)> onSubscribed{};
};

OutputOutcome handleStreamingViaBroker(httpserver::ResponseWriter& w, const OutputRequest& req);
OutputOutcome handleNonStreamingViaBroker(httpserver::ResponseWriter& w, const OutputRequest& req);

/// What a run appended to its conversation after its user entry: the main agent's text and,
/// when `tool_blocks`, one finished-tool block per tool result (rendered with `detail`).
std::string answerFromRunHistory(const std::vector<provider::Message>& messages,
                                 const std::vector<std::string>& entry_ids,
                                 const std::string& run_id, bool tool_blocks,
                                 const std::string& detail);

/// "the answer stream fell behind; read the full answer in session <id>"
std::string fellBehindMessage(const std::string& session_id);

}  // namespace quarn::serve::openaiapi::completions
