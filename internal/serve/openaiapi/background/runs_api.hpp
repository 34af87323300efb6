// "/api/responses/runs/{runId}[/op]?session_id=…": one remote background run of one session,
// read (refreshed from the provider), cancelled, reconnected to its local run, or closed after
// an interruption by abandoning its hanging tool calls or recovering them into a new run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/session/run.hpp"
#include "internal/session/tool_executions.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi::background {

/// Recovery takes at most this many tool calls, and cuts each one's arguments to this size.
inline constexpr size_t kMaxRecoveryToolCalls = 32;
inline constexpr size_t kMaxRecoveryArgumentBytes = 16384;

/// The handler of the prefix; runs on the HTTP server's thread of the request.
void HandleResponsesRunAPI(Server& server, httpserver::ResponseWriter& w,
                           const httpserver::Request& r);

/// The local run that owns remote turn `local_turn_id`: of the session's 500 newest runs,
/// those whose id is the turn id or its part before a ":" (whatever their source), the
/// longest id, then the newest. None for a blank argument. Error: the listing's.
[[nodiscard]] Result<std::optional<quarn::session::SessionRun>> responsesBackgroundParentRun(
    Server& server, const std::string& session_id, const std::string& local_turn_id);

/// The message of the run that retries the confirmed calls.
std::string responsesRecoveryAgentMessage(
    const std::vector<quarn::session::ToolExecutionRecord>& records,
    const std::vector<provider::ToolCallBlock>& calls, const quarn::session::SessionRun& parent,
    const quarn::session::ResponseRun& remote);
/// Arguments without blanks, cut to 16384 bytes plus "..."; empty when absent or invalid.
std::string compactRecoveryArguments(std::string_view raw);
/// "responses-recover-" and the hex fingerprint of session, run and the sorted call ids, so
/// a repeated recovery meets the run submission's idempotency.
std::string responsesRecoverySubmissionKey(
    const std::string& session_id, const std::string& run_id,
    const std::vector<quarn::session::ToolExecutionRecord>& records);

/// Catches the answer of an in-process handler: the first status wins, a write without one
/// is 200, and copyTo hands the whole answer on to a real writer.
class bufferedHTTPResponse final : public httpserver::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string value) override;
  void AddHeader(std::string_view name, std::string value) override;
  std::string GetHeader(std::string_view name) const override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  int Status() const override { return status_; }
  std::shared_ptr<httpserver::Stream> TakeOver() override { return nullptr; }

  void copyTo(httpserver::ResponseWriter& w) const;
  const std::string& body() const { return body_; }

 private:
  int status_ = 0;
  std::string body_;
  std::vector<httpserver::HeaderField> headers_;
};

}  // namespace quarn::serve::openaiapi::background
