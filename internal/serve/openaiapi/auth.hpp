// The layers every request of the API server passes before a handler sees it: the guard of a
// server without tokens, authentication by bearer token or web UI cookie, CORS, the access
// log and the concurrency bound; the three web UI authentication routes; the run slots.
// Every layer runs on the request's worker thread and shares nothing mutable but the
// semaphores.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/serve/openaiapi/config/config.hpp"
#include "internal/util/httpserver/server.hpp"

namespace quarn::serve::openaiapi {

using AuthConfigGetter = std::function<config::AuthConfig()>;
/// Wall-clock time for cookie issue and expiry; tests pass their own.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kWebUICookie = "quarn_webui_auth";
inline constexpr std::chrono::seconds kWebUICookieLifetime{7 * 24 * 3600};

/// Guards a server that has no token in force (`unsafe` aside): loopback peers only, a Host
/// that is localhost, under .localhost or an IP literal, and for POST, PUT, PATCH and DELETE
/// a same-origin or listed Origin and a JSON body, so that neither another web page nor a
/// rebound name can drive the server through the user's browser. With tokens the request
/// passes unchanged.
httpserver::Handler LocalAccessGuard(AuthConfigGetter auth, bool unsafe,
                                     std::vector<std::string> allow_origins,
                                     httpserver::Handler next);

/// Bearer token or web UI cookie, while authentication is on; public web UI assets pass.
httpserver::Handler AuthMiddlewareForConfig(AuthConfigGetter auth, httpserver::Handler next,
                                            WallClock clock = {});
httpserver::Handler WebUILoginHandlerForConfig(AuthConfigGetter auth, WallClock clock = {});
httpserver::Handler WebUIAuthStatusHandlerForConfig(AuthConfigGetter auth, WallClock clock = {});
httpserver::Handler WebUILogoutHandler();

/// Sets the CORS headers; answers OPTIONS with 204.
httpserver::Handler CORSMiddleware(config::CORSConfig cors, httpserver::Handler next);
/// Answers only OPTIONS (as CORSMiddleware does) and passes everything else on: a preflight
/// carries no credentials, so it must be answered before authentication.
httpserver::Handler CORSPreflight(config::CORSConfig cors, httpserver::Handler next);
/// One line per request on the process logger: "GET /v1/models 200 3ms" under "[serve]".
httpserver::Handler LoggingMiddleware(httpserver::Handler next);
/// At most `slots` requests at once; others get 429. A stream gives its slot back once it has
/// taken its connection over.
httpserver::Handler ConcurrencyMiddleware(int64_t slots, httpserver::Handler next);

/// A semaphore taken without waiting.
class Semaphore {
 public:
  explicit Semaphore(int64_t slots) : free_(slots) {}
  bool TryAcquire();
  void Release();

 private:
  std::atomic<int64_t> free_;
};

using ReleaseFunc = std::function<void()>;
/// Calls each non-empty release once, in order, the first time it is called.
ReleaseFunc chainReleases(std::vector<ReleaseFunc> releases);

// ---- exposed for tests ----
std::string extractBearerToken(std::string_view header);
bool validToken(const std::vector<std::string>& tokens, std::string_view candidate);
/// The cookie value for `token`, issued at `issued`. Errors: the random source's.
[[nodiscard]] Result<std::string> newWebUISessionValue(
    std::string_view token, std::chrono::system_clock::time_point issued);
bool validWebUISession(const std::vector<std::string>& tokens, std::string_view cookie_value,
                       std::chrono::system_clock::time_point now);
bool isPublicWebUIAssetRequest(const httpserver::Request& r);
std::string allowedCORSOrigin(const std::vector<std::string>& allow, std::string_view origin);
/// The first value of cookie `name` in the request's Cookie headers; empty when absent.
std::string RequestCookie(const httpserver::Request& r, std::string_view name);
bool IsLoopbackPeer(std::string_view ip);

}  // namespace quarn::serve::openaiapi
