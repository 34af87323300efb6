// The project's HTTP/1.1 server: a few Asio threads do all socket I/O, handlers run on a
// bounded pool of worker threads, and a request beyond the pool's queue is answered 503 with
// `Retry-After: 1` at once. Every request carries a Context that ends when the client goes
// away, when its response time runs out or when the server stops. A handler may take the
// connection over for a long stream, which then holds no worker while it idles.
//
// Beast stays inside server.cpp; handlers see only the small types below.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::httpserver {

struct HeaderField {
  std::string name;
  std::string value;
};

/// One request as read from the wire; the server owns it for the handler's call.
struct Request {
  std::string method;
  std::string target;  // as sent: "/v1/models?x=1"
  std::string path;    // the target without its query
  std::string query;   // without "?"
  int version = 11;    // 10 or 11
  std::vector<HeaderField> headers;
  std::string body;
  std::string remote_ip;    // "127.0.0.1", "::1"
  std::string remote_addr;  // "127.0.0.1:41000", "[::1]:41000"
  /// Ends when the client closes its side, the response deadline passes or the server stops.
  Context ctx;

  /// The first value of a header (names without regard to case); empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

/// A connection a handler has taken over: the response head (if the handler set a status)
/// went out first, and from then on the handler writes raw bytes. Safe from any thread;
/// owned jointly by the handler and the server, which closes it when it stops.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Queues bytes for the client without blocking; false once the connection has ended.
  virtual bool Send(std::string data) = 0;
  /// Writes what is queued, then closes the connection.
  virtual void Close() = 0;
  /// Ends when the connection ends (client gone, deadline, Close, server stop).
  virtual const Context& Done() const = 0;
  /// Receives the bytes the client sends (on an I/O thread; must not block). Set once.
  virtual void OnData(std::function<void(std::string_view)> fn) = 0;
};

/// The response side of one request. Used by one handler thread at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  /// Replaces every header of that name.
  virtual void SetHeader(std::string_view name, std::string value) = 0;
  virtual void AddHeader(std::string_view name, std::string value) = 0;
  virtual std::string GetHeader(std::string_view name) const = 0;
  /// The status; the first call wins. A handler that writes a body without it sends 200.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  /// The status written so far; 0 before any.
  virtual int Status() const = 0;
  /// Takes the connection over (see Stream); null where the writer has no connection.
  virtual std::shared_ptr<Stream> TakeOver() = 0;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

/// A whole response sent in place of reading a request's body.
struct EarlyReply {
  int status = 0;
  std::vector<HeaderField> headers;
  std::string body;
};
/// Looks at a request whose headers are in and whose body is not read yet (`body` is empty).
/// Runs on an I/O thread, so it must not block. A reply ends the request: it is sent, the
/// body is never read and the connection closes; no reply lets the request go on.
using AdmitFunc = std::function<std::optional<EarlyReply>(const Request& head)>;

/// A writer that keeps the response in memory, for in-process callers and tests.
class ResponseRecorder final : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string value) override;
  void AddHeader(std::string_view name, std::string value) override;
  std::string GetHeader(std::string_view name) const override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  int Status() const override { return status_; }
  std::shared_ptr<Stream> TakeOver() override { return nullptr; }

  /// The status as a client would see it (200 when the handler wrote none).
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  const std::vector<HeaderField>& headers() const { return headers_; }

 private:
  int status_ = 0;
  std::string body_;
  std::vector<HeaderField> headers_;
};

struct Options {
  /// "host:port"; an empty host is all interfaces, port 0 picks a free port.
  std::string addr = "127.0.0.1:0";
  /// Reading one request, body included.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};
  /// From the end of the request to the end of its response (taken-over streams included).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(1810)};
  /// A kept-alive connection waiting for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  /// Zero: the defaults (I/O threads min(4, cores); workers max(16, 4 x cores); a queue of
  /// four times the workers).
  size_t io_threads = 0;
  size_t workers = 0;
  size_t queue = 0;
  size_t max_header_bytes = 64 * 1024;       // larger: 431
  size_t max_body_bytes = 64 * 1024 * 1024;  // larger: 413
  /// Request body bytes all connections together may hold; a body that would pass it is
  /// answered 503 with `Retry-After: 1`. Zero: no bound.
  size_t max_body_bytes_in_flight = 128 * 1024 * 1024;
  /// Asked before each body is read; unset admits every request.
  AdmitFunc admit{};
  /// Requests whose handler never waits (a health probe): served on the I/O thread that read
  /// them, skipping the worker queue, so they are answered even when every worker is busy.
  std::function<bool(const Request&)> run_inline{};
};

/// The server. Listen and Serve run on one thread (Serve blocks it, lending it to the I/O
/// pool); Shutdown may be called from any thread. The handler must be safe from many threads.
class Server {
 public:
  Server(Options options, Handler handler);
  /// Stops at once (as Shutdown with an ended context) and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Binds. Errors: "listen tcp 127.0.0.1:7872: bind: address already in use" and the like.
  [[nodiscard]] Status Listen();
  /// The bound "host:port" after Listen.
  std::string Address() const;
  /// Serves until Shutdown; no error then, else the I/O failure.
  [[nodiscard]] Status Serve();
  /// Closes the listener now; requests already accepted go on. Any thread.
  void StopAccepting();
  /// Stops accepting at once, closes idle connections and taken-over streams, lets requests
  /// in flight finish until `ctx` ends, then cancels and closes the rest. Errors: the
  /// context's ("context deadline exceeded") when connections had to be cut.
  [[nodiscard]] Status Shutdown(const Context& ctx);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

/// Routes by path: a pattern ending in "/" matches its whole subtree, any other only that
/// exact path; the most specific pattern wins (exact, then the longest subtree). A path that
/// is not clean ("//", "/./", "/../") is redirected (301) to its clean form. Unmatched: 404.
/// Build before serving; Serve is then safe from many threads.
class Mux {
 public:
  void Handle(std::string pattern, Handler handler);
  /// The pattern that would serve `path`, or empty.
  std::string Match(std::string_view path) const;
  void Serve(ResponseWriter& w, const Request& r) const;
  /// Every registered pattern, in registration order.
  std::vector<std::string> Patterns() const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* find(std::string_view path) const;
  std::vector<Route> routes_;
};

/// The reason phrase of a status ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

}  // namespace quarn::httpserver
