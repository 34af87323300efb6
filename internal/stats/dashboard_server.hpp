// The statistics dashboard: a small local HTTP server with the built-in page, its logo and
// icon, and five JSON endpoints over the usage statistics. It answers GET (and HEAD) only
// and refuses a Host header that is neither loopback nor the configured address, so a web
// page elsewhere cannot read the statistics through a rebound name.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/stats/stats_queries.hpp"
#include "internal/util/error.hpp"

namespace quarn::stats {

/// One answer of the dashboard, independent of the transport (the server writes it).
struct DashboardReply {
  int status = 200;
  std::string contentType;
  std::string cacheControl;
  std::string body;
  std::string allow;  // for 405
};

/// Routes one request: `target` is the request target ("/api/recent?page=2").
DashboardReply HandleDashboardRequest(const StatsDB& db, std::string_view method,
                                      std::string_view target);

/// The built-in page, logo (PNG) and icon (ICO).
std::string_view DashboardPage();
std::string_view DashboardLogo();
std::string_view DashboardIcon();

/// Percent-decoded URL query values ("+" is a space); malformed escapes are kept as written.
using quarn::ParseURLQuery;

/// The server, on the program's HTTP server. Listen binds the address; Serve answers until
/// Shutdown (from any thread), which stops accepting, ends the connections and joins the
/// server's threads. The StatsDB is shared by every request.
class DashboardServer {
 public:
  DashboardServer(StatsDB db, std::string addr);
  ~DashboardServer();
  DashboardServer(const DashboardServer&) = delete;
  DashboardServer& operator=(const DashboardServer&) = delete;

  /// Binds `addr` ("host:port"; an empty host is 127.0.0.1; port 0 picks a free port).
  /// Errors: the address's parse or bind error ("listen tcp 127.0.0.1:7878: bind: address
  /// already in use").
  Status Listen();
  /// The bound "host:port" (after Listen).
  std::string Address() const;
  /// Logs "[stats] dashboard listening on http://<address>" and serves until Shutdown;
  /// success after a shutdown, the accept error otherwise.
  Status Serve();
  /// Listen, then Serve.
  Status Start();
  /// Stops accepting and ends every connection; in-flight answers get up to `grace`.
  void Shutdown(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::stats
