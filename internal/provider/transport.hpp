// The HTTP pieces every adapter sends with: the two client kinds, configured headers, and the
// idle guard on a streamed response body.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/sse.hpp"

namespace quarn::provider {

/// Idle limit of every streamed chat response: 30 minutes without data ends it.
inline constexpr std::chrono::seconds kStreamIdleTimeout{1800};

/// An HTTP client as an adapter holds it: a shared connection pool plus the proxy, the
/// HTTP/1.1 switch and the time limits applied to every request it sends. Built once per
/// provider and shared by all its chats; safe from any thread.
class Transport {
 public:
  /// No proxy but the environment's, HTTP/2 allowed, the given limits.
  explicit Transport(HttpTimeouts timeouts = {}, std::string proxy = {}, bool force_http11 = false);

  /// Sends `req` with this client's settings (they replace the request's own) and returns
  /// once the response headers have arrived.
  Result<std::unique_ptr<HttpStream>> Stream(const Context& ctx, HttpRequest req) const;
  /// The same, reading the whole body.
  Result<HttpResponse> Do(const Context& ctx, HttpRequest req) const;

  const HttpTimeouts& timeouts() const { return timeouts_; }
  const std::string& proxy() const { return proxy_; }
  bool force_http11() const { return force_http11_; }

 private:
  void Apply(HttpRequest& req) const;

  std::shared_ptr<HttpClient> client_;
  HttpTimeouts timeouts_;
  std::string proxy_;  // empty: HTTP_PROXY, HTTPS_PROXY and NO_PROXY of the environment
  bool force_http11_;
};

/// A client for short requests: `timeout` bounds each whole request. The proxy URL, when
/// not blank, must have a scheme and a host ("proxy URL must include scheme and host"; a
/// URL that does not parse fails with the parser's error) and replaces the environment's.
Result<std::shared_ptr<Transport>> NewHTTPClientWithOptions(std::chrono::milliseconds timeout,
                                                            std::string_view proxy,
                                                            bool force_http11);
/// A client for streamed chats: 30 s to connect, 120 s for the response headers after the
/// request was sent (QUARN_TEST_HEADER_TIMEOUT, a duration such as "300ms", shortens it for
/// tests of the built program), no overall limit (the idle guard and the caller's context
/// bound a stream). Same proxy rules.
Result<std::shared_ptr<Transport>> NewStreamHTTPClientWithOptions(std::string_view proxy,
                                                                  bool force_http11);

/// Lays configured headers over a request: each trimmed, non-empty name replaces every
/// earlier value of that header (names compare without regard to case and are stored in
/// canonical form). Call after setting the adapter's own headers.
void ApplyHeaders(HttpRequest& req, const std::map<std::string, std::string>& headers);

/// A readable, closable response body. Read returns 0 at the end; Close may be called from
/// another thread to end a blocked Read.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual Result<size_t> Read(std::span<char> buffer) = 0;
  virtual void Close() = 0;
};

/// The lines of a body, ended by LF or CRLF, read in chunks; a last line without its end is
/// returned too. Not thread-safe.
class BodyLineReader {
 public:
  explicit BodyLineReader(ReadCloser& body, size_t max_line = size_t{1} << 20,
                          size_t chunk = size_t{64} << 10)
      : body_(body), lines_(max_line), chunk_(chunk) {}

  /// The next line, valid until the next call; false at the end of the body or when a read
  /// or an over-long line failed (then `failure` tells why).
  bool Next(std::string_view& line);
  std::optional<Error> failure() const { return failure_; }

 private:
  ReadCloser& body_;
  LineDecoder lines_;
  std::vector<char> chunk_;
  bool eof_ = false;
  std::optional<Error> failure_;
};

/// Checks that a status-200 answer to a streaming request is an event stream. None when its
/// Content-Type is "text/event-stream" (parameters aside) or absent; otherwise reads at most
/// 80 bytes of the body and returns "expected text/event-stream, got <type>: <those bytes>"
/// (control characters and blank runs shown as one blank), so that an HTML page or a plain
/// JSON answer is named rather than decoded into an empty stream.
std::optional<Error> CheckEventStream(HttpStream& stream);

/// The body of a streamed HTTP response.
std::unique_ptr<ReadCloser> NewHTTPBody(std::unique_ptr<HttpStream> stream);
/// A body that yields `data` (tests and benchmarks).
std::unique_ptr<ReadCloser> NewStringBody(std::string data);

/// Wraps `body` so that it is closed when no read returns data for `idle`; the pending read
/// then fails with the context deadline error ("context deadline exceeded"), which the
/// retry rules treat as a time-out. The idle time runs from the end of the last read that
/// returned data to the end of the next read, so time the consumer spends between reads
/// counts too. Without a body, or with `idle` of zero or less, `body` comes back unchanged.
std::unique_ptr<ReadCloser> NewIdleTimeoutReadCloser(std::unique_ptr<ReadCloser> body,
                                                     std::chrono::nanoseconds idle);

}  // namespace quarn::provider
