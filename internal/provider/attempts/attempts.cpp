/*
 * Carries one chat from request to closing event. Start puts a job on a stream thread and gives it
 * a sink over the chat's channel. Run makes the requests on the calling thread, hands a status-200
 * body to the decoder and judges every failure, and sendRetryEventAndWait announces a retry and
 * sleeps before the next pass. The closing event comes from Run, from the decoder or from the
 * wait, so a caller of Run must not add another.
 */
#include "internal/provider/attempts/attempts.hpp"

#include "internal/provider/debug.hpp"
#include "internal/provider/retry.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::provider::attempts {

StreamEvent AbortedEvent(const Context& ctx, const AbortSignal& abort) {
  StreamEvent ev;
  ev.Type = StreamEventType::kError;
  // A closed abort wins when the context has ended too; the context is asked for its error only
  // when the abort is still open.
  ev.Error = abort.IsClosed() ? Error(kAborted) : ContextError(ctx);
  ev.StopReason = "aborted";
  return ev;
}

bool sendRetryEventAndWait(const Context& ctx, const AbortSignal& abort, const EventSink& send,
                           int64_t attempt, int64_t max_retries, int64_t base_delay_ms,
                           const std::optional<Error>& err, std::optional<Error> cause) {
  auto delay = RetryDelay(attempt, base_delay_ms);
  StreamEvent ev;
  ev.Type = StreamEventType::kRetry;
  // `attempt` counts from 0 but the notice from 1: with three retries allowed, the first notice
  // says 1 of 3.
  ev.RetryAttempt = attempt + 1;
  ev.RetryMax = max_retries;
  ev.RetryMaxAttempts = max_retries;
  ev.RetryAfterMS = delay.count();
  ev.Error = Error(FormatRetryMessage(attempt, max_retries, delay, err));
  ev.RetryDetail = err ? classifyRetryError(err) : "";
  ev.RetryCause = cause ? std::move(cause) : err;
  send(std::move(ev));
  // The abort signal ends the wait too, so a stop takes effect at once.
  auto [wait_ctx, cancel] = Context::WithCancel(ctx);
  CancelRegistration on_abort = abort.Done().OnCancel([cancel] { cancel(); });
  bool ended = wait_ctx.WaitFor(delay);
  // Called after `ended` is taken, so this cancel cannot pass for a stop.
  cancel();
  if (ended && (abort.IsClosed() || ctx.IsDone())) {
    send(AbortedEvent(ctx, abort));
    return false;
  }
  return true;
}

void Run(const Exchange& ex, const ChatParams& params, const Context& ctx, const EventSink& send) {
  // Without enabled retry settings `max_retries` stays 0: the first failure closes the chat and
  // the delay goes unused.
  int64_t max_retries = 0, base_delay = 2000;
  if (ex.retry && ex.retry->Enabled) {
    max_retries = ex.retry->MaxRetries;
    base_delay = ex.retry->BaseDelayMs;
  }
  // Requests are bound to a context that the abort signal ends too, so that a stop also ends
  // a blocked connect or read at once.
  auto [req_ctx, cancel_req] = Context::WithCancel(ctx);
  CancelRegistration on_abort;
  if (ex.abort_ends_request) {
    on_abort = params.Abort.Done().OnCancel([cancel = cancel_req] { cancel(); });
  }
  auto stopped = [&] { return params.Abort.IsClosed() || ctx.IsDone(); };
  auto aborted = [&] { send(AbortedEvent(ctx, params.Abort)); };
  // Before and during a request: the abort counts only where it ends the request too.
  auto request_stopped = [&] { return ex.abort_ends_request ? stopped() : ctx.IsDone(); };
  auto request_aborted = [&] {
    if (ex.abort_ends_request) return aborted();
    send(ErrorEvent(ContextError(ctx), "aborted"));
  };

  std::string body = ex.body;
  bool resent = false;
  // `max_retries` counts repeats, not requests: 2 allows attempts 0, 1 and 2. A resend adds a
  // request without moving `attempt`.
  for (int64_t attempt = 0; attempt <= max_retries;) {
    if (request_stopped()) return request_aborted();
    HttpRequest req;
    req.method = "POST";
    req.url = ex.url;
    req.body = body;
    if (ex.set_headers) ex.set_headers(req);

    std::optional<Error> retry_error, cause;
    auto stream = ex.client->Stream(req_ctx, req);
    if (!stream) {
      // A stop also surfaces as a failed send, so it is checked first; otherwise it would be
      // reported or retried as a transport error.
      if (request_stopped()) return request_aborted();
      cause = Errorf(ex.send_error_format, stream.error());
      if (attempt < max_retries && IsRetryable(stream.error(), 0)) {
        retry_error = stream.error();
      } else {
        send(ErrorEvent(*cause));
        return;
      }
    } else if ((*stream)->status() == 200) {
      if (auto wrong = CheckEventStream(**stream)) {
        (*stream)->Close();
        send(ErrorEvent(*wrong));
        return;
      }
      auto reader = NewIdleTimeoutReadCloser(NewHTTPBody(std::move(*stream)), ex.idle_timeout);
      DecodeResult result = ex.decode(ctx, params.Abort, *reader, send);
      reader->Close();
      if (!result.err) return;
      // A read cut short by a stop returns an error too, and must close as aborted. Here the abort
      // counts even when `abort_ends_request` is false.
      if (stopped()) return aborted();
      cause = Errorf("stream read error: %w", *result.err);
      // Once output has reached the consumer, another attempt would repeat it, so only a stream
      // that failed before any output is retried.
      if (attempt < max_retries && !result.output && IsRetryable(result.err, 0)) {
        retry_error = result.err;
      } else {
        send(ErrorEvent(*cause, "error"));
        return;
      }
    } else {
      int status = (*stream)->status();
      auto all = (*stream)->ReadAll();
      // A body that cannot be read counts as empty; the status alone then decides.
      std::string text = all ? std::move(*all) : std::string();
      (*stream)->Close();
      DebugJSON(ex.response_debug_label, text);
      if (ex.resend && !resent) {
        // `resent` is set only when new bytes come back, so the body is replaced at most once.
        // Later attempts keep the replacement.
        if (std::optional<std::string> again = ex.resend(status, text)) {
          body = std::move(*again);
          resent = true;
          continue;  // the same attempt again, at once
        }
      }
      Error http_error(Sprintf("HTTP %d: %s", status, text));
      cause = Error(Sprintf("API error %d: %s", status, text));
      if (attempt < max_retries && IsRetryable(http_error, status)) {
        retry_error = http_error;
      } else {
        send(ErrorEvent(*cause));
        return;
      }
    }
    if (!sendRetryEventAndWait(ctx, params.Abort, send, attempt, max_retries, base_delay,
                               retry_error, cause)) {
      return;
    }
    ++attempt;
  }
  // With `attempt` equal to `max_retries` every failure above has already returned, so this is
  // reached only when `max_retries` is negative and no request was made.
  send(ErrorEvent(Error(Sprintf("all %d retry attempts exhausted", max_retries))));
}

StreamChannel Start(StreamThreads& threads, const Context& ctx,
                    std::function<void(const Context&, const EventSink&)> job) {
  auto ch = MakeStreamChannel();
  Context lifetime = threads.Lifetime();
  // The closure outlives this call, so it holds the channel and the lifetime by value. The sink
  // refers to them and is valid only while the job runs.
  threads.Start(ctx, [ch, lifetime, job = std::move(job)](const Context& run_ctx) {
    // Sends wait for room while the consumer reads; once the owner is gone they no longer
    // wait, so the closing event still lands where there is room.
    EventSink send = [&](StreamEvent ev) {
      if (lifetime.IsDone()) return ch->TrySend(std::move(ev));
      return ch->Send(std::move(ev), lifetime);
    };
    job(run_ctx, send);
    ch->Close();
  });
  return ch;
}

}  // namespace quarn::provider::attempts
