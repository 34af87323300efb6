// A scripted HTTP/1.1 server on 127.0.0.1 for tests and benchmarks: routes answered by
// handlers that can stream, stall, delay, cut or reset, and a record of every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// A request as the server received it.
struct RecordedRequest {
  std::string method;
  /// As sent: "/v1/x?y=1", or "http://host/v1/x" when the server is used as a proxy.
  std::string target;
  /// The target's path without the query ("/v1/x"), for either form.
  std::string path;
  /// The query without "?"; empty when none.
  std::string query;
  HeaderList headers;
  std::string body;
  /// Which TCP connection (1, 2, ... in accept order) carried it.
  int connection = 0;

  /// The first value of a header, names compared without regard to case; empty if absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

/// Writes one response from a handler. Every call blocks the handler's connection thread
/// only; each returns false once the client has gone or the server is stopping, so
/// handlers can loop `while (w.Write(...) && w.Sleep(...))`.
class ResponseWriter {
 public:
  struct Impl;
  explicit ResponseWriter(Impl& impl) : impl_(impl) {}

  /// A whole response with a Content-Length.
  bool Respond(int status, std::string_view body, const HeaderList& headers = {});
  /// The status line and headers. Without a Content-Length header the body is sent with
  /// chunked transfer encoding.
  bool WriteHead(int status, const HeaderList& headers = {});
  /// Body bytes: one chunk of a chunked body, raw bytes otherwise. Sends a 200 head with
  /// chunked encoding first when none was written.
  bool Write(std::string_view data);
  /// Ends a chunked body with its final chunk. Done automatically when the handler returns.
  bool Finish();
  /// Waits; false as soon as the client hangs up or the server stops.
  bool Sleep(std::chrono::milliseconds d);
  /// Waits until the client hangs up or the server stops.
  void StallForever();
  /// Closes the connection without ending the body (the client sees a body cut short).
  void Cut();
  /// Resets the connection (the client sees "connection reset by peer").
  void Reset();

 private:
  Impl& impl_;
};

using Handler = std::function<void(const RecordedRequest&, ResponseWriter&)>;

/// Listens on 127.0.0.1 with a port the system picks; one thread accepts and one thread per
/// connection runs the handlers. Routes and queues may be changed from any thread while it
/// runs. The destructor wakes sleeping and stalled handlers, closes every connection and
/// joins every thread.
class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const;
  /// "http://127.0.0.1:PORT", and the same followed by `path`.
  std::string url() const;
  std::string url(std::string_view path) const;

  /// Answers every request for `method` ("*": any) and exact `path` with `handler`,
  /// replacing an earlier handler of the same route.
  void On(std::string method, std::string path, Handler handler);
  /// Answers the next request of that route once; queued handlers go before On's.
  void Enqueue(std::string method, std::string path, Handler handler);
  /// Answers the next request of any route once, before route handlers.
  void Enqueue(Handler handler);

  /// Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  /// Waits until at least `n` requests have arrived; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  /// TCP connections accepted so far.
  int connection_count() const;

  /// Stops as the destructor does; later calls do nothing.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

/// A JSON response: `Content-Type: application/json`.
Handler Json(int status, std::string body, HeaderList headers = {});
/// A plain response with the given content type.
Handler Text(int status, std::string body, std::string content_type = "text/plain; charset=utf-8");
/// A `text/event-stream` body sent chunk by chunk, `delay` between chunks, then ended.
Handler SseChunks(std::vector<std::string> chunks,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                  HeaderList headers = {});
/// A redirect to `location`.
Handler Redirect(int status, std::string location);
/// Never answers: the headers never come.
Handler Stall();
/// Runs `handler` after `delay` (the headers come late); nothing if the client leaves first.
Handler Delayed(std::chrono::milliseconds delay, Handler handler);

/// One SSE frame: an optional "event:" line, one "data:" line per line of `data`, a blank line.
std::string SseFrame(std::string_view data, std::string_view event = {});
/// `data` compressed in the gzip format.
std::string Gzip(std::string_view data);

}  // namespace quarn::testsupport
