// What every adapter's chats share: the sink that hands events to the consumer, the attempt
// loop (send one encoded request, decode a status-200 answer, retry transport failures,
// refused statuses and streams that failed before any output, with the retry notices), the
// stream thread that runs a chat, and the closing event of a stopped stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/provider/chat.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/stream_event.hpp"
#include "internal/provider/stream_threads.hpp"
#include "internal/provider/transport.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"

namespace quarn::provider::attempts {

/// Hands one event to the consumer; false when nobody will take it any more.
using EventSink = std::function<bool(StreamEvent)>;

/// What decoding one status-200 body gave.
struct DecodeResult {
  /// Text, thinking or tool-call output was produced (or usage arrived, on success).
  bool output = false;
  /// Why the reading failed: a read error, a stream "error" record, a line over 1 MiB, or
  /// a body that ended before the answer was complete. None on success or abort.
  std::optional<Error> err;
};

/// The closing event of a stopped stream: "aborted" when `abort` was closed, else the
/// context's error; stop reason "aborted".
StreamEvent AbortedEvent(const Context& ctx, const AbortSignal& abort);

/// Sends the retry notice for retry `attempt` (0 for the first) and waits its delay. `err`
/// is the failure as the retry rules judge it ("HTTP 503: ..."); `cause` the error the chat
/// would have ended with ("API error 503: ..."), carried as RetryCause. False when `ctx`
/// ended or `abort` was closed first; the closing "aborted" event was then sent.
bool sendRetryEventAndWait(const Context& ctx, const AbortSignal& abort, const EventSink& send,
                           int64_t attempt, int64_t max_retries, int64_t base_delay_ms,
                           const std::optional<Error>& err, std::optional<Error> cause = {});

/// Decodes one status-200 body into events (sent through the sink) and reports whether it
/// produced output and why it failed, if it did. An abort seen by the decoder is sent by the
/// decoder and reported without an error.
using Decoder =
    std::function<DecodeResult(const Context&, const AbortSignal&, ReadCloser&, const EventSink&)>;

/// One chat's wire exchange, as an adapter prepares it before any network activity.
struct Exchange {
  std::string url{};
  /// Encoded once; every attempt sends the same bytes (unless `resend` gives others).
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
  /// Asked once a chat, for a refused answer (its status and body): the bytes to send again
  /// at once, in the same attempt, when the service refused only a detail of the request;
  /// none to judge the refusal as usual.
  std::function<std::optional<std::string>(int status, const std::string& text)> resend{};
  /// Whether the abort signal also stops an attempt before and during its request; without
  /// it only the context does (with the context's error), and an abort is the decoder's.
  bool abort_ends_request = true;
};

/// Runs the attempts of one chat on the calling (stream) thread and sends exactly one closing
/// event: the decoder's done (or abort) event, or one error event. Attempts stop at once when
/// `ctx` ends or `params.Abort` closes (see abort_ends_request), before an attempt, during a
/// request and during a retry wait, with stop reason "aborted".
void Run(const Exchange& exchange, const ChatParams& params, const Context& ctx,
         const EventSink& send);

/// Starts `job` on a stream thread owned by `threads` and returns its channel (capacity 100),
/// which is closed after the job returns. The job's sink waits for room while the consumer
/// reads; once the owner is being destroyed it no longer waits, so the closing event still
/// lands where there is room.
StreamChannel Start(StreamThreads& threads, const Context& ctx,
                    std::function<void(const Context&, const EventSink&)> job);

}  // namespace quarn::provider::attempts
