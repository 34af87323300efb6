// The run road of the web UI: POST /api/sessions/{id}/runs admits a run once (idempotency key,
// execution admission lease, run slot, session lock), begins it durably and hands it to a
// background thread that builds the agent, lets the run executor consume its events and
// finishes the run. The HTTP reply only says the run is queued.
//
// Ownership across threads: the submission takes the session lock and the combined release
// (admission lease, then run slot); after the 202 both belong to the background thread, which
// gives the lock back exactly once and runs the release exactly once, last.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/util/context.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi {

/// What a retry of an earlier run hands the submission inside the process.
struct retryRunContext {
  quarn::session::ExecutionIntent Intent;
  std::string RetryOf;
  int64_t MinimumAttempt = 0;
};
inline const ContextKey<retryRunContext> retryRunContextKey{"serve.retryRun"};
/// Set by in-process callers that must run the agent loop whatever the provider offers.
inline const ContextKey<bool> forceAgentLoopContextKey{"serve.forceAgentLoop"};

std::optional<retryRunContext> retryRunFromRequest(const httpserver::Request* r);
bool forceAgentLoopFromRequest(const httpserver::Request* r);

/// The part between "/api/sessions/" and `suffix`; empty when the path does not have both.
std::string extractSessionIDFromPath(std::string_view path, std::string_view suffix);

/// A function that runs its body at most once, from any thread.
class onceRelease {
 public:
  explicit onceRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() {
    std::call_once(once_, [this] {
      if (fn_) fn_();
      fn_ = nullptr;
    });
  }

 private:
  std::once_flag once_;
  std::function<void()> fn_;
};
using combinedRelease = std::shared_ptr<onceRelease>;

/// What a background run is started with besides its session and ids.
struct backgroundRunOptions {
  provider::ModelPtr Model;  // a private copy
  std::string ProviderName;
  std::string Source;
  std::string Mode;
  provider::Message UserMessage;
  bool Transcript = false;
  /// The durable run's context (ended by a stop of the session); the run adds its time limit.
  Context RunContext;
};

/// The submission's error record: classified from `err` with the row's fields, then the row's
/// failure class, retry mode and retryable flag, side effects "none".
agentruntime::execution::ErrorInfo submitErrorInfo(
    const std::optional<Error>& err, int status, std::string_view code, std::string_view type,
    std::string_view failure_class, std::string_view phase, std::string_view message_key,
    std::string_view message, std::string_view retry_mode, bool retryable);
/// A constant error record: no classification, no side-effect state.
agentruntime::execution::ErrorInfo fixedErrorInfo(std::string code, std::string type,
                                                  std::string failure, std::string phase,
                                                  std::string key, std::string message,
                                                  std::string retry_mode, bool retryable);
/// The status and record of a refused execution admission, from the session's execution
/// snapshot (read afresh); `cause` is the admission's own error.
std::pair<int, agentruntime::execution::ErrorInfo> executionAdmissionError(
    const std::string& session_dir, const std::string& session_id, const Error& cause);
void writeSubmitError(httpserver::ResponseWriter& w, int status, const std::optional<Error>& err,
                      std::string_view code, std::string_view type, std::string_view failure_class,
                      std::string_view phase, std::string_view message_key,
                      std::string_view message, std::string_view retry_mode, bool retryable);

}  // namespace quarn::serve::openaiapi
