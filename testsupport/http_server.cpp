/*
 * Runs a loopback HTTP/1.1 server with blocking sockets: an acceptor thread starts one thread per
 * connection, and that thread reads requests in turn, records each, picks a handler and runs it.
 * The handler answers through a ResponseWriter whose state tells the connection loop afterwards
 * whether to complete the response, keep the connection or close it. Routes, queues, records and
 * open descriptors are shared under one mutex. Stopping wakes sleeping threads through an eventfd
 * and blocked reads by shutting down their sockets, then joins them all.
 */
#include "testsupport/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

// After <utility>: Boost 1.74's Asio uses std::exchange without including it.
// clang-format off
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
// clang-format on

namespace quarn::testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Gives the first header of that name, ignoring case. The pointer leads into the list and is valid
// only while the list is unchanged.
const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return &v;
  }
  return nullptr;
}

// Splits a request target into path and query; an absolute-form target (a proxied
// request) loses its scheme and authority.
void SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (size_t scheme = target.find("://");
      scheme != std::string_view::npos && target.find('/') > scheme) {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  size_t q = target.find('?');
  path = target.substr(0, q);
  query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  if (path.empty()) path = "/";
}

}  // namespace

// A missing header and an empty one both give an empty string; HasHeader tells them apart.
std::string RecordedRequest::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return FindHeader(headers, name) != nullptr;
}

// ---- server -------------------------------------------------------------------------------

struct HttpTestServer::Impl {
  // Needed to construct the sockets only: the operations are blocking calls and the context is
  // never run.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  int stop_fd = -1;  // an eventfd, readable once the server stops

  mutable std::mutex mu;
  mutable std::condition_variable requests_cv;
  bool stopping = false;                                                            // guarded by mu
  std::vector<RecordedRequest> received;                                            // guarded by mu
  std::map<std::pair<std::string, std::string>, Handler> routes;                    // guarded by mu
  // Handlers queued here or in any_queue serve one request each, while those in routes stay.
  std::map<std::pair<std::string, std::string>, std::deque<Handler>> route_queues;  // mu
  std::deque<Handler> any_queue;                                                    // guarded by mu
  // What Stop shuts down. A descriptor leaves the set under mu before it is closed, since the
  // system may give its number to something else right after.
  std::set<int> open_fds;                                                           // guarded by mu
  int connections = 0;                                                              // guarded by mu

  struct Conn {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  // A list, because each thread keeps a reference to its own entry, which must not move when
  // others are added or erased.
  std::list<Conn> conns;  // acceptor thread only, until Stop joins it
  std::thread acceptor_thread;
  bool stopped = false;  // owner thread only

  void AcceptLoop();
  void Serve(tcp::socket sock, int id);
  Handler Pick(const RecordedRequest& req);
  void ReapFinished();
};

// The state of one response, living on the connection thread's stack for one request. Handlers
// change it through the ResponseWriter, and Serve reads it once they return.
struct ResponseWriter::Impl {
  HttpTestServer::Impl& server;
  tcp::socket& sock;
  bool head_sent = false;
  bool chunked = false;
  bool finished = false;
  // Also set when a write fails, with the socket still open, so that later writes fail at once and
  // Serve ends the connection.
  bool closed = false;
  bool head_request = false;
  // -1 means that the head carried no Content-Length.
  int64_t content_length = -1;
  // Body bytes only, without the chunk framing, so it can be compared with content_length.
  int64_t body_sent = 0;

  bool Send(std::string_view data) {
    if (closed) return false;
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(data.data(), data.size()), ec);
    if (ec) {
      closed = true;
      return false;
    }
    return true;
  }

  void Close(bool reset) {
    // Both conditions are needed: after a failed write closed is set but the socket still has to
    // be closed.
    if (closed && !sock.is_open()) return;
    closed = true;
    int fd = sock.native_handle();
    // Held until the socket is closed, so Stop, which goes through open_fds under the same lock,
    // can't shut down a number that has been reused.
    std::lock_guard lock(server.mu);
    server.open_fds.erase(fd);
    boost::system::error_code ec;
    if (reset) {
      // Lingering for zero seconds makes close drop unsent data and send a reset; the other branch
      // ends the stream in the ordinary way.
      sock.set_option(asio::socket_base::linger(true, 0), ec);
    } else {
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
    sock.close(ec);
  }

  // Waits up to `d` (forever when negative); false when the client hung up or the server
  // is stopping.
  bool Wait(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    for (;;) {
      if (closed) return false;
      int timeout = -1;
      if (d.count() >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        timeout = int(left.count());
      }
      // Watches for the client closing its side, not for data, so a further request already sent
      // doesn't end the wait.
      pollfd fds[2] = {{sock.native_handle(), POLLRDHUP, 0}, {server.stop_fd, POLLIN, 0}};
      int n = ::poll(fds, 2, timeout);
      // The time left is computed again on the next round, so a signal doesn't lengthen the wait.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (fds[1].revents) return false;
      if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return false;
      if (n == 0) return true;
    }
  }
};

// Chooses how the body is delimited: by the Content-Length given, else by chunked encoding, else,
// for statuses that have no body, not at all.
bool ResponseWriter::WriteHead(int status, const HeaderList& headers) {
  auto& w = impl_;
  // Thrown inside a handler, this reaches Serve, which cuts the connection because a head is
  // already out.
  if (w.head_sent) throw std::logic_error("response head written twice");
  w.head_sent = true;
  auto reason = http::obsolete_reason(http::int_to_status(status));
  std::string head =
      fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
  bool has_length = false;
  for (const auto& [k, v] : headers) {
    head += k + ": " + v + "\r\n";
    if (EqualFold(k, "Content-Length")) {
      has_length = true;
      // Taken as given even if the body turns out different; Serve compares the two afterwards.
      w.content_length = std::stoll(v);
    }
  }
  // 1xx, 204 and 304 responses have no body by the standard, so the response counts as finished
  // with its head.
  bool no_body = status < 200 || status == 204 || status == 304;
  if (!has_length && !no_body) {
    head += "Transfer-Encoding: chunked\r\n";
    w.chunked = true;
  }
  if (no_body) w.finished = true;
  head += "\r\n";
  return w.Send(head);
}

bool ResponseWriter::Respond(int status, std::string_view body, const HeaderList& headers) {
  HeaderList all = headers;
  // A length from the caller is kept, so a test can announce more than it sends.
  if (!FindHeader(all, "Content-Length"))
    all.emplace_back("Content-Length", std::to_string(body.size()));
  if (!WriteHead(status, all)) return false;
  // The answer to a HEAD request states the length of the body but leaves the body out.
  if (!impl_.head_request && !body.empty() && !Write(body)) return false;
  impl_.finished = true;
  return true;
}

bool ResponseWriter::Write(std::string_view data) {
  auto& w = impl_;
  if (!w.head_sent && !WriteHead(200)) return false;
  // An empty piece must not be sent: in chunked encoding a chunk of size 0 ends the body.
  if (data.empty() || w.head_request) return !w.closed;
  w.body_sent += int64_t(data.size());
  if (!w.chunked) return w.Send(data);
  // The size is in hexadecimal, so 26 bytes start with "1a".
  std::string chunk = fmt::format("{:x}\r\n", data.size());
  chunk.append(data).append("\r\n");
  return w.Send(chunk);
}

// May be called again without harm. It sends the closing chunk of a chunked body; a body with a
// stated length needs nothing more.
bool ResponseWriter::Finish() {
  auto& w = impl_;
  if (!w.head_sent && !WriteHead(200)) return false;
  if (w.finished) return !w.closed;
  w.finished = true;
  if (w.chunked && !w.head_request) return w.Send("0\r\n\r\n");
  return !w.closed;
}

bool ResponseWriter::Sleep(std::chrono::milliseconds d) {
  // Raised to at least 0, because Wait takes a negative time as no limit.
  return impl_.Wait(std::max(d, std::chrono::milliseconds(0)));
}

void ResponseWriter::StallForever() { impl_.Wait(std::chrono::milliseconds(-1)); }

void ResponseWriter::Cut() { impl_.Close(false); }

void ResponseWriter::Reset() { impl_.Close(true); }

HttpTestServer::HttpTestServer() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (s.stop_fd < 0) throw std::runtime_error("eventfd failed");
  // Port 0 lets the system pick a free one, read back below once the socket is bound.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  // Started last, as the thread uses stop_fd and the listening socket. A client that connects
  // before it runs waits in the listen queue.
  s.acceptor_thread = std::thread([&s] { s.AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

void HttpTestServer::Stop() {
  Impl& s = *impl_;
  if (s.stopped) return;
  s.stopped = true;
  {
    std::lock_guard lock(s.mu);
    // Set under the same lock as the shutdowns. AcceptLoop checks it and adds its descriptor in
    // one locked step, so a new connection is either shut down here or never served.
    s.stopping = true;
    // Wakes blocking reads of every connection.
    for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  uint64_t one = 1;
  // Nobody reads the eventfd, so it stays readable and wakes every thread that polls it, now or
  // later.
  [[maybe_unused]] auto n = ::write(s.stop_fd, &one, sizeof one);
  // Joined before conns is touched, because until then that list belongs to the acceptor thread.
  // mu is free during the joins, as connection threads need it to close their sockets.
  s.acceptor_thread.join();
  for (auto& c : s.conns) c.thread.join();
  s.conns.clear();
  boost::system::error_code ec;
  s.acceptor.close(ec);
  ::close(s.stop_fd);
}

// Runs on the acceptor thread at each new connection, so finished threads don't pile up. done is
// set after Serve returns, so the join hardly waits.
void HttpTestServer::Impl::ReapFinished() {
  for (auto it = conns.begin(); it != conns.end();) {
    if (it->done) {
      it->thread.join();
      it = conns.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpTestServer::Impl::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{acceptor.native_handle(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    boost::system::error_code ec;
    tcp::socket sock(io);
    acceptor.accept(sock, ec);
    if (ec) continue;
    // Small writes, such as single event-stream chunks, leave at once instead of being held back
    // to be merged.
    sock.set_option(tcp::no_delay(true), ec);
    ReapFinished();
    int id;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      id = ++connections;
      open_fds.insert(sock.native_handle());
    }
    // The entry exists before its thread starts, since the thread sets done through this
    // reference.
    auto& conn = conns.emplace_back();
    conn.thread = std::thread([this, &conn, s = std::move(sock), id]() mutable {
      Serve(std::move(s), id);
      conn.done = true;
    });
  }
}

// Looks in the queue of the route, then the general queue, then the fixed routes, trying the exact
// method before "*" for queue and route alike. A queued handler is removed and used once. A fixed
// one is copied, so it runs without the lock and can be replaced meanwhile.
Handler HttpTestServer::Impl::Pick(const RecordedRequest& req) {
  std::lock_guard lock(mu);
  for (const std::string& method : {req.method, std::string("*")}) {
    auto q = route_queues.find({method, req.path});
    if (q != route_queues.end() && !q->second.empty()) {
      Handler h = std::move(q->second.front());
      q->second.pop_front();
      return h;
    }
  }
  if (!any_queue.empty()) {
    Handler h = std::move(any_queue.front());
    any_queue.pop_front();
    return h;
  }
  for (const std::string& method : {req.method, std::string("*")}) {
    auto r = routes.find({method, req.path});
    if (r != routes.end()) return r->second;
  }
  return [](const RecordedRequest& r, ResponseWriter& w) {
    w.Respond(404, "no handler for " + r.method + " " + r.path + "\n",
              {{"Content-Type", "text/plain; charset=utf-8"}});
  };
}

void HttpTestServer::Impl::Serve(tcp::socket sock, int id) {
  // Kept across requests: bytes read beyond the end of one request are the start of the next.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // 256 MiB, well above the library's own default, so that large uploads get through.
    parser.body_limit(std::uint64_t{256} << 20);
    boost::system::error_code ec;
    http::read(sock, buffer, parser, ec);
    // The client's close, a malformed request and the shutdown from Stop all end the loop here.
    if (ec) break;
    const auto& msg = parser.get();

    RecordedRequest rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    SplitTarget(rec.target, rec.path, rec.query);
    for (const auto& field : msg) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = msg.body();
    rec.connection = id;
    bool keep_alive = msg.keep_alive();
    {
      std::lock_guard lock(mu);
      // Recorded before the handler runs, so WaitForRequests can return while the response is
      // still to be written.
      received.push_back(rec);
    }
    requests_cv.notify_all();

    Handler handler = Pick(rec);
    ResponseWriter::Impl w{*this, sock};
    w.head_request = rec.method == "HEAD";
    ResponseWriter writer(w);
    try {
      handler(rec, writer);
    } catch (const std::exception& e) {
      // Before the head is out, the failure can still be reported as a 500. After it, cutting the
      // connection is what shows the client that the response is broken.
      if (!w.head_sent) {
        writer.Respond(500, std::string("handler failed: ") + e.what() + "\n");
      } else {
        writer.Cut();
      }
    }
    if (w.closed) break;
    if (!w.head_sent) writer.Respond(500, "handler wrote no response\n");
    if (w.chunked && !w.finished) writer.Finish();
    // With a Content-Length of 10 and 4 bytes written, the client would take the next response for
    // the missing 6, so the connection is closed instead.
    bool incomplete = w.content_length >= 0 && w.body_sent < w.content_length && !w.head_request;
    if (w.closed || incomplete || !keep_alive) break;
  }
  // The writer state of the last request is gone by now. Close does nothing if a handler has
  // already cut or reset the connection.
  ResponseWriter::Impl closer{*this, sock};
  closer.Close(false);
}

uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string HttpTestServer::url(std::string_view path) const { return url() + std::string(path); }

void HttpTestServer::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void HttpTestServer::Enqueue(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->route_queues[{std::move(method), std::move(path)}].push_back(std::move(handler));
}

void HttpTestServer::Enqueue(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->any_queue.push_back(std::move(handler));
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

size_t HttpTestServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received.size();
}

// n counts from the server's start, so requests received before the call are included.
bool HttpTestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->requests_cv.wait_for(lock, timeout, [&] { return impl_->received.size() >= n; });
}

int HttpTestServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

// ---- helpers ------------------------------------------------------------------------------

Handler Json(int status, std::string body, HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  return [status, body = std::move(body), headers = std::move(headers)](
             const RecordedRequest&, ResponseWriter& w) { w.Respond(status, body, headers); };
}

Handler Text(int status, std::string body, std::string content_type) {
  return [status, body = std::move(body), ct = std::move(content_type)](const RecordedRequest&,
                                                                        ResponseWriter& w) {
    w.Respond(status, body, {{"Content-Type", ct}});
  };
}

Handler SseChunks(std::vector<std::string> chunks, std::chrono::milliseconds delay,
                  HeaderList headers) {
  headers.emplace_back("Content-Type", "text/event-stream");
  headers.emplace_back("Cache-Control", "no-cache");
  return [chunks = std::move(chunks), delay, headers = std::move(headers)](const RecordedRequest&,
                                                                           ResponseWriter& w) {
    // No length is given, so the body is chunked and each element goes out as a chunk of its own.
    if (!w.WriteHead(200, headers)) return;
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The pause falls between chunks only: 3 chunks with a delay of 100 ms take about 200 ms. A
      // client that hangs up ends the sequence.
      if (i > 0 && delay.count() > 0 && !w.Sleep(delay)) return;
      if (!w.Write(chunks[i])) return;
    }
    w.Finish();
  };
}

Handler Redirect(int status, std::string location) {
  return [status, location = std::move(location)](const RecordedRequest&, ResponseWriter& w) {
    w.Respond(status, "", {{"Location", location}});
  };
}

Handler Stall() {
  return [](const RecordedRequest&, ResponseWriter& w) { w.StallForever(); };
}

Handler Delayed(std::chrono::milliseconds delay, Handler handler) {
  return [delay, handler = std::move(handler)](const RecordedRequest& r, ResponseWriter& w) {
    // The handler is skipped if the client hangs up or the server stops during the delay.
    if (w.Sleep(delay)) handler(r, w);
  };
}

// Each line of the data gets its own "data: " prefix and an empty line ends the frame, so "a\nb"
// becomes "data: a\ndata: b\n\n". Empty data still gives one data line.
std::string SseFrame(std::string_view data, std::string_view event) {
  std::string out;
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  size_t start = 0;
  for (;;) {
    size_t nl = data.find('\n', start);
    out.append("data: ").append(data.substr(start, nl - start)).append("\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out += "\n";
  return out;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip header and trailer instead of its
  // own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case, so one deflate call with Z_FINISH can take the whole input; any other
  // result is an error.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

}  // namespace quarn::testsupport
