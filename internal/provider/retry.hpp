// The retry rules every adapter, the agent loop and the execution runtime share: is a failure
// worth another attempt, how long to wait, how the notice reads, and two kinds of provider
// refusal recognised by their text. Pure functions of their arguments; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::provider {

/// True for a context deadline, for an error whose chain reports a time-out, and for texts
/// with "deadline exceeded", "timed out" or "timeout".
bool IsStreamTimeoutError(const std::optional<Error>& err);

/// Whether a failure is worth another attempt. `status` is the HTTP status, 0 for a
/// transport or stream error. Never for a content rejection; for statuses 408, 409, 425, 429
/// and 500 to 599, not for other 4xx; for a cancelled or expired request only when it timed
/// out; otherwise for cut bodies, network failures, the retryable words of the error text,
/// and a status the text names ("API error 503"), judged as that status.
bool IsRetryable(const std::optional<Error>& err, int status);

/// The delay before retry `attempt` (0 for the first): base × 2^attempt ms, at most 30 s; a
/// base below 1 ms means 2000 ms.
std::chrono::milliseconds RetryDelay(int64_t attempt, int64_t base_ms);

/// "Retrying (n/max): <reason> — waiting <delay>...".
std::string FormatRetryMessage(int64_t attempt, int64_t max_retries,
                               std::chrono::milliseconds delay, const std::optional<Error>& err);

/// The short reason of a retry notice ("rate limited (HTTP 429)", "server overloaded", the
/// provider's JSON error message, or "error: <cleaned text>").
std::string classifyRetryError(const std::optional<Error>& err);
/// The same reason, for callers outside the adapters.
std::string RetryErrorDetail(const std::optional<Error>& err);

/// The message of a JSON error body that starts at the text's first "{" and runs to its
/// end ({"error":{"message":...}} or {"message":...}), cleaned and cut to 200 bytes; empty
/// when there is none.
std::string extractJSONErrorMessage(std::string_view text);
/// Control characters and blanks dropped at both ends and collapsed to one blank inside.
std::string sanitizeRetryDetail(std::string_view text);
/// "999ms" below a second, else "3.0s".
std::string formatDelay(std::chrono::nanoseconds delay);

/// The provider refused the content (moderation, data inspection, content policy).
bool IsContentRejectionError(const std::optional<Error>& err);
/// The request did not fit the model's context window.
bool IsContextOverflowError(const std::optional<Error>& err);

}  // namespace quarn::provider
