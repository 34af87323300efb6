// The runs API's pieces that tests and other handlers read: the JSON view of a run, the error
// record a retry goes by, and which stored statuses may be retried.
#pragma once

#include <string>
#include <string_view>

#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/session/run.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi {

/// "failed", "expired", "canceled", "cancelled", "timed_out", "incomplete" (trimmed, any case).
bool retryableRunStatus(std::string_view status);
/// The run's stored record when it has a code (ids filled in), else one classified from its
/// status and error text, where "automatic" becomes "decision_required".
agentruntime::execution::ErrorInfo retryErrorInfo(const quarn::session::SessionRun* row);
/// The view of a run. Error: the read of its highest event number.
[[nodiscard]] Result<ordered_json> runAPIResponse(const std::string& session_dir,
                                                  const quarn::session::SessionRun& row);

}  // namespace quarn::serve::openaiapi
