// The attempt loop that the Messages and Gemini adapters share: send one encoded request,
// decode a status-200 answer, and retry transport failures, refused statuses and streams that
// failed before any output, with the retry notices of the chat-completions adapter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/provider/chat.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/stream_event.hpp"
#include "internal/provider/stream_threads.hpp"
#include "internal/provider/transport.hpp"
#include "internal/util/context.hpp"
#include "internal/util/http.hpp"

namespace quarn::provider::attempts {

using openai::DecodeResult;
using openai::EventSink;

/// Decodes one status-200 body into events (sent through the sink) and reports whether it
/// produced output and why it failed, if it did. An abort seen by the decoder is sent by the
/// decoder and reported without an error.
using Decoder =
    std::function<DecodeResult(const Context&, const AbortSignal&, ReadCloser&, const EventSink&)>;

/// One chat's wire exchange, as an adapter prepares it before any network activity.
struct Exchange {
  std::string url{};
  /// Encoded once; every attempt sends the same bytes.
  std::string body{};
  /// Sets the adapter's own and configured headers on each attempt's request.
  std::function<void(HttpRequest&)> set_headers{};
  std::shared_ptr<Transport> client{};
  /// Absent or disabled: one attempt.
  std::optional<RetryConfig> retry{};
  std::chrono::nanoseconds idle_timeout{kStreamIdleTimeout};
  /// Template of a transport failure that is not retried ("send: %w").
  std::string send_error_format{};
  /// Debug label of a refused answer's body ("Anthropic response JSON").
  std::string response_debug_label{};
  Decoder decode{};
};

/// Runs the attempts of one chat on the calling (stream) thread and sends exactly one closing
/// event: the decoder's done (or abort) event, or one error event. Attempts stop at once when
/// `ctx` ends or `params.Abort` closes, before an attempt, during a request and during a retry
/// wait, with stop reason "aborted".
void Run(const Exchange& exchange, const ChatParams& params, const Context& ctx,
         const EventSink& send);

/// Starts `job` on a stream thread owned by `threads` and returns its channel (capacity 100),
/// which is closed after the job returns. The job's sink waits for room while the consumer
/// reads; once the owner is being destroyed it no longer waits, so the closing event still
/// lands where there is room.
StreamChannel Start(StreamThreads& threads, const Context& ctx,
                    std::function<void(const Context&, const EventSink&)> job);

}  // namespace quarn::provider::attempts
