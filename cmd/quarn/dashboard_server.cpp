/*
 * Serves a statistics dashboard over HTTP with one blocking thread per connection. Listen binds
 * the socket; Serve then accepts connections and starts a thread for each, which reads requests in
 * a loop, checks the Host header and lets HandleDashboardRequest turn method and target into a
 * reply. Serve and the connection threads share the stop flag, the open descriptors and the busy
 * count with Shutdown under one mutex. Shutdown is meant to be called while Serve blocks in
 * another thread, and its first call joins the connection threads.
 */
#include <utility>  // Asio of Boost 1.74 needs it first under C++23

#include "cmd/quarn/dashboard_server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <atomic>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "internal/util/embed.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Applied to the header and to the body separately, so one request may bring up to 64 KiB of each.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

DashboardReply NotFound() {
  return {404, "text/plain; charset=utf-8", "", "404 page not found\n", ""};
}

DashboardReply JSONReply(int status, const ordered_json& body) {
  return {status, "application/json", "", WriteJSON(body, {.trailing_newline = true}), ""};
}

// A failed query is a server error, not a partial answer: 500 with the error's text.
template <class T>
DashboardReply QueryReply(const Result<T>& result) {
  if (!result) return JSONReply(500, {{"error", result.error().message()}});
  return JSONReply(200, ToJSON(*result));
}

// Reads the first value of `key` as a positive number. Missing, empty, zero, negative or
// overflowing text gives the fallback, and so does a number with a tail: in "20x" stoll uses 2 of
// 3 characters.
std::int64_t PositiveOr(const QueryValues& values, std::string_view key, std::int64_t fallback) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return fallback;
  const std::string& text = it->second.front();
  std::int64_t v = 0;
  try {
    std::size_t used = 0;
    v = std::stoll(text, &used);
    if (used != text.size()) return fallback;
  } catch (...) {
    return fallback;
  }
  return v > 0 ? v : fallback;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes '+' to a space and %XX to its byte: "%2F" is 2 * 16 + 15 = 47, a slash. A '%' without
// two hex digits after it is kept as it stands, so malformed input is not refused.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The host part of a Host header or an address: "[::1]:80" -> "::1", "a:1" -> "a".
std::string HostOnly(std::string_view host) {
  host = TrimSpace(host);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  auto colon = host.rfind(':');
  // A port is cut off only when there is a single colon; a bare IPv6 address such as "::1" has
  // several and stays whole.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

std::string_view DashboardPage() { return QUARN_EMBEDDED(dashboard_page); }
std::string_view DashboardLogo() { return QUARN_EMBEDDED(dashboard_logo); }
std::string_view DashboardIcon() { return QUARN_EMBEDDED(dashboard_icon); }

// Splits first and decodes afterwards, so an encoded '&' or '=' stays part of its key or value.
// Repeated keys collect their values in order: "a=1&a=2&b" gives a the values 1 and 2, and b one
// empty value.
QueryValues ParseURLQuery(std::string_view query) {
  QueryValues out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = Unescape(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    out[key].push_back(std::move(value));
  }
  return out;
}

// The method is checked before the path, so a POST gets 405 even for an unknown path. HEAD gets
// the same reply as GET, body included; HandleConnection leaves the body out when sending.
DashboardReply HandleDashboardRequest(const StatsDB& db, std::string_view method,
                                      std::string_view target) {
  if (method != "GET" && method != "HEAD") {
    return {405, "text/plain; charset=utf-8", "", "405 method not allowed\n", "GET, HEAD"};
  }
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  QueryValues values =
      ParseURLQuery(qmark == std::string_view::npos ? std::string_view() : target.substr(qmark + 1));
  if (path == "/") {
    return {200, "text/html; charset=utf-8", "", std::string(DashboardPage()), ""};
  }
  if (path == "/quarn.png") {
    return {200, "image/png", "public, max-age=86400", std::string(DashboardLogo()), ""};
  }
  if (path == "/quarn-small.ico") {
    return {200, "image/x-icon", "public, max-age=86400", std::string(DashboardIcon()), ""};
  }
  StatsQuery q = ParseQueryParams(values);
  if (path == "/api/summary") return QueryReply(db.Summary(q));
  if (path == "/api/timeseries") return QueryReply(db.TimeSeries(q));
  if (path == "/api/by-provider") return QueryReply(db.ByProvider(q));
  if (path == "/api/by-model") return QueryReply(db.ByModel(q));
  if (path == "/api/recent") {
    return QueryReply(db.RecentFiltered(q, PositiveOr(values, "page", 1),
                                        PositiveOr(values, "pageSize", 20)));
  }
  return NotFound();
}

struct DashboardServer::Impl {
  StatsDB db;
  std::string addr;
  std::string bound;
  // Written in Listen before Serve starts a connection thread, so HostAllowed reads it without the
  // lock.
  std::string configured_host;
  asio::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::mutex mu;  // guards everything below
  bool stopping = false;
  std::set<int> open_fds;
  int busy = 0;  // requests read and not yet answered
  struct Connection {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Connection> connections;

  // Joins the threads of connections that have ended. Call with `mu` held.
  void ReapFinished() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done->load()) {
        // Erasing destroys the jthread, which joins it. That cannot deadlock with `mu` held,
        // because `done` is set after HandleConnection has released the lock for the last time.
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  Impl(StatsDB d, std::string a) : db(std::move(d)), addr(std::move(a)) {}

  // The port plays no part: "localhost:8080" is compared as "localhost". A missing Host header
  // gives an empty host and is refused.
  bool HostAllowed(std::string_view host_header) const {
    std::string host = HostOnly(host_header);
    if (host.empty()) return false;
    return IsLoopbackHost(host) || host == configured_host;
  }

  void HandleConnection(tcp::socket socket) {
    // The buffer lives as long as the connection, since a read may already take in bytes of the
    // next request; the parser handles one message and is made anew each round.
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxRequestBytes);
      parser.body_limit(kMaxRequestBytes);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      {
        std::lock_guard lock(mu);
        // Counted from after the read until after the write, so an idle connection waiting in
        // http::read does not hold up Shutdown.
        ++busy;
      }
      DashboardReply reply;
      if (!HostAllowed(std::string_view(req[http::field::host].data(),
                                        req[http::field::host].size()))) {
        reply = {403, "text/plain; charset=utf-8", "", "403 forbidden host\n", ""};
      } else {
        reply = HandleDashboardRequest(
            db, std::string_view(req.method_string().data(), req.method_string().size()),
            std::string_view(req.target().data(), req.target().size()));
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status),
                                             req.version()};
      res.set(http::field::content_type, reply.contentType);
      if (!reply.cacheControl.empty()) res.set(http::field::cache_control, reply.cacheControl);
      if (!reply.allow.empty()) res.set(http::field::allow, reply.allow);
      res.set("X-Content-Type-Options", "nosniff");
      res.keep_alive(req.keep_alive());
      if (req.method() == http::verb::head) {
        // HEAD announces the length GET would have but sends no body, so the length is set by
        // hand; prepare_payload would derive it from the empty body.
        res.content_length(reply.body.size());
      } else {
        res.body() = std::move(reply.body);
        res.prepare_payload();
      }
      http::serializer<false, http::string_body> sr{res};
      http::write(socket, sr, ec);
      {
        std::lock_guard lock(mu);
        --busy;
      }
      if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    // Erase and close happen under one lock: after the close the system may give the same number
    // to another descriptor, and Shutdown must not hit that one.
    std::lock_guard lock(mu);
    open_fds.erase(socket.native_handle());
    socket.close(ec);
  }
};

DashboardServer::DashboardServer(StatsDB db, std::string addr)
    : impl_(std::make_unique<Impl>(std::move(db), std::move(addr))) {}

DashboardServer::~DashboardServer() { Shutdown(std::chrono::milliseconds(0)); }

Status DashboardServer::Listen() {
  std::string_view addr = TrimSpace(impl_->addr);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Sprintf("address %s: missing port", addr));
  std::string host = HostOnly(addr);
  if (host.empty()) host = "127.0.0.1";  // loopback unless told otherwise
  std::string port(addr.substr(colon + 1));
  impl_->configured_host = host;
  beast::error_code ec;
  tcp::resolver resolver(impl_->io);
  auto results = resolver.resolve(host, port, asio::ip::resolver_base::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail(Sprintf("listen tcp %s: %s", addr, ec ? ec.message() : "no address"));
  }
  tcp::endpoint ep = results.begin()->endpoint();
  auto acceptor = std::make_unique<tcp::acceptor>(impl_->io);
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Sprintf("listen tcp %s: %s", addr, ec.message()));
  // Asked from the socket, so that port 0 shows up as the port the system picked. IPv6 addresses
  // get brackets to keep their colons apart from the port.
  tcp::endpoint local = acceptor->local_endpoint(ec);
  impl_->bound = local.address().is_v6() ? "[" + local.address().to_string() + "]:" +
                                               std::to_string(local.port())
                                         : local.address().to_string() + ":" +
                                               std::to_string(local.port());
  impl_->acceptor = std::move(acceptor);
  return Ok();
}

std::string DashboardServer::Address() const { return impl_->bound; }

Status DashboardServer::Serve() {
  if (!impl_->acceptor) return Fail("dashboard server is not listening");
  log::Info("stats", "dashboard listening on http://" + impl_->bound);
  for (;;) {
    tcp::socket socket(impl_->io);
    beast::error_code ec;
    impl_->acceptor->accept(socket, ec);
    // The lock spans the stop check and the registration, so a connection is either seen by
    // Shutdown in open_fds or dropped here. `stopping` is tested before `ec` because Shutdown
    // makes accept fail on purpose, which counts as a normal end.
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return Ok();
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::connection_aborted) continue;
      return Fail("accept: " + ec.message());
    }
    impl_->open_fds.insert(socket.native_handle());
    // Finished connection threads are joined as new connections arrive.
    impl_->ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    impl_->connections.push_back(
        {done, std::jthread([impl = impl_.get(), done, s = std::move(socket)]() mutable {
           impl->HandleConnection(std::move(s));
           done->store(true);
         })});
  }
}

Status DashboardServer::Start() {
  if (Status st = Listen(); !st) return st;
  return Serve();
}

// A later call returns at once, so the destructor adds nothing after a finished Shutdown. With a
// grace of zero, as in the destructor, the wait loop is skipped and open connections are cut off.
void DashboardServer::Shutdown(std::chrono::milliseconds grace) {
  std::list<Impl::Connection> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Wakes a Serve blocked in accept while leaving the descriptor open for that thread.
    if (impl_->acceptor) ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  }
  // Let answers in flight finish, then end every connection (idle ones at once).
  auto until = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->busy == 0) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  {
    std::lock_guard lock(impl_->mu);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
    // The list is moved out so that the join below runs without `mu`; the ending threads need that
    // lock to remove their descriptors.
    threads.swap(impl_->connections);
  }
  threads.clear();  // joins
}

}  // namespace quarn::cli
