/*
 * Serves the statistics page and its JSON data over HTTP. A request passes the Host check in
 * Impl::Handle, then goes to HandleDashboardRequest, which knows nothing of the connection and
 * returns a plain record that Handle writes out. Query results reach JSON through the ToJSON
 * overloads. Listen has to succeed before Serve, because it creates the server that Address, Serve
 * and Shutdown work on.
 */
#include "internal/stats/dashboard_server.hpp"

#include "internal/util/embed.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::stats {

namespace {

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

// Takes the first value of `key` when the whole text is a number above zero, else `fallback`. With
// a fallback of 20, "50" gives 50, while "0", "-3", "5x", an empty text and a number too large for
// 64 bits give 20.
std::int64_t PositiveOr(const QueryValues& values, std::string_view key, std::int64_t fallback) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return fallback;
  const std::string& text = it->second.front();
  std::int64_t v = 0;
  try {
    std::size_t used = 0;
    v = std::stoll(text, &used);
    // std::stoll stops quietly at the first character it cannot use, so "5x" would otherwise pass
    // as 5.
    if (used != text.size()) return fallback;
  } catch (...) {
    return fallback;
  }
  return v > 0 ? v : fallback;
}

// The host part of a Host header or an address: "[::1]:80" -> "::1", "a:1" -> "a".
std::string HostOnly(std::string_view host) {
  host = TrimSpace(host);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1 are taken:
    // "::1". Without a closing bracket the rest of the text is taken.
    return std::string(host.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  auto colon = host.rfind(':');
  // A port is cut off only when there is a single colon. A bare "::1" has several, so its last
  // group is not mistaken for a port.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  std::string out(host);
  // The cast matters: std::tolower is undefined for negative values, which a plain char above 127
  // can be.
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

DashboardReply HandleDashboardRequest(const StatsDB& db, std::string_view method,
                                      std::string_view target) {
  // HEAD takes the same route as GET and gets the same reply record.
  if (method != "GET" && method != "HEAD") {
    return {405, "text/plain; charset=utf-8", "", "405 method not allowed\n", "GET, HEAD"};
  }
  auto qmark = target.find('?');
  std::string_view path = target.substr(0, qmark);
  // "/api/recent?page=2" becomes the path "/api/recent" and the value page=2. Without a "?" the
  // whole target is the path and there are no values.
  QueryValues values = ParseURLQuery(qmark == std::string_view::npos ? std::string_view()
                                                                     : target.substr(qmark + 1));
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
    return QueryReply(
        db.RecentFiltered(q, PositiveOr(values, "page", 1), PositiveOr(values, "pageSize", 20)));
  }
  return NotFound();
}

struct DashboardServer::Impl {
  StatsDB db;
  std::string addr;
  // Empty until Listen fills it with the host in the form HostOnly returns, so the comparison in
  // HostAllowed is between like forms.
  std::string configured_host;
  // Declared last and so destroyed first, while the database that its handler reads still exists.
  std::unique_ptr<httpserver::Server> server;

  Impl(StatsDB d, std::string a) : db(std::move(d)), addr(std::move(a)) {}

  bool HostAllowed(std::string_view host_header) const {
    std::string host = HostOnly(host_header);
    if (host.empty()) return false;
    return IsLoopbackHost(host) || host == configured_host;
  }

  void Handle(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
    DashboardReply reply;
    // Checked before routing, so a refused request never runs a query.
    if (!HostAllowed(r.Header("Host"))) {
      reply = {403, "text/plain; charset=utf-8", "", "403 forbidden host\n", ""};
    } else {
      reply = HandleDashboardRequest(db, r.method, r.target);
    }
    w.SetHeader("Content-Type", reply.contentType);
    if (!reply.cacheControl.empty()) w.SetHeader("Cache-Control", reply.cacheControl);
    if (!reply.allow.empty()) w.SetHeader("Allow", reply.allow);
    w.SetHeader("X-Content-Type-Options", "nosniff");
    // The headers have to be set by now, since the status line and headers go out ahead of the
    // body.
    w.WriteHeader(reply.status);
    w.Write(reply.body);  // the server leaves the body out of a HEAD answer
  }
};

DashboardServer::DashboardServer(StatsDB db, std::string addr)
    : impl_(std::make_unique<Impl>(std::move(db), std::move(addr))) {}

// Ends the server with no grace period; does nothing if Listen never succeeded.
DashboardServer::~DashboardServer() { Shutdown(std::chrono::milliseconds(0)); }

Status DashboardServer::Listen() {
  std::string_view addr = TrimSpace(impl_->addr);
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail(Sprintf("address %s: missing port", addr));
  std::string host = HostOnly(addr);
  if (host.empty()) host = "127.0.0.1";  // loopback unless told otherwise
  impl_->configured_host = host;
  // HostOnly took the brackets off an IPv6 host; they are put back so that the port stays
  // distinct, as in "[::1]:80".
  std::string bind_host = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  httpserver::Options options;
  options.addr = bind_host + std::string(addr.substr(colon));
  options.max_body_bytes = kMaxRequestBytes;
  options.workers = 4;  // a dashboard for one user
  // The handler holds a plain pointer, which stays valid because Impl owns the server and outlives
  // it.
  Impl* impl = impl_.get();
  impl_->server = std::make_unique<httpserver::Server>(
      options,
      [impl](httpserver::ResponseWriter& w, const httpserver::Request& r) { impl->Handle(w, r); });
  if (Status st = impl_->server->Listen(); !st) {
    // Leaves the object as if Listen had not been called: Address is empty, Serve fails and
    // Shutdown does nothing.
    impl_->server.reset();
    return st;
  }
  return Ok();
}

std::string DashboardServer::Address() const {
  return impl_->server ? impl_->server->Address() : "";
}

Status DashboardServer::Serve() {
  if (!impl_->server) return Fail("dashboard server is not listening");
  log::Info("stats", "dashboard listening on http://" + impl_->server->Address());
  return impl_->server->Serve();
}

Status DashboardServer::Start() {
  if (Status st = Listen(); !st) return st;
  return Serve();
}

void DashboardServer::Shutdown(std::chrono::milliseconds grace) {
  // The server object is stopped but not reset, since a Serve call on another thread may still be
  // inside it.
  if (!impl_->server) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), grace);
  (void)impl_->server->Shutdown(ctx);
  cancel();
}

}  // namespace quarn::stats
