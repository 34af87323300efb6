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

#include "internal/serve/openaiapi/auth_state.hpp"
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

/// Bearer token or web UI cookie, while authentication is on; public web UI assets pass. A
/// write signed in by the cookie alone must also come from the server's own origin with a
/// JSON body (403, 415), since a cookie reaches the server from a page on any other port of
/// the same host. A peer whose credentials failed too often waits (429, see
/// AuthFailureThrottle). `state` may be null (a fresh one of its own).
httpserver::Handler AuthMiddlewareForConfig(AuthConfigGetter auth, httpserver::Handler next,
                                            WallClock clock = {},
                                            std::shared_ptr<WebUIAuthState> state = nullptr);
/// The largest sign-in body read; a longer one counts as a wrong password, unread.
inline constexpr size_t kLoginBodyLimit = 16384;

httpserver::Handler WebUILoginHandlerForConfig(AuthConfigGetter auth, WallClock clock = {},
                                               std::shared_ptr<WebUIAuthState> state = nullptr);
httpserver::Handler WebUIAuthStatusHandlerForConfig(
    AuthConfigGetter auth, WallClock clock = {}, std::shared_ptr<WebUIAuthState> state = nullptr);
/// Clears the cookie; a valid one is also recorded as logged out, so that a copy of it no
/// longer signs in.
httpserver::Handler WebUILogoutHandler(AuthConfigGetter auth = {}, WallClock clock = {},
                                       std::shared_ptr<WebUIAuthState> state = nullptr);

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
/// A cookie value that one of `tokens` signed and that has not expired at `now`.
struct WebUISession {
  std::string nonceID;  // SHA-256 of the nonce, in hexadecimal: what a logout records
  std::chrono::system_clock::time_point expires;
};
std::optional<WebUISession> parseWebUISession(const std::vector<std::string>& tokens,
                                              std::string_view cookie_value,
                                              std::chrono::system_clock::time_point now);
/// The address a failure counts against: an IPv6 peer by its /64 network.
std::string ThrottlePeer(std::string_view ip);
bool isPublicWebUIAssetRequest(const httpserver::Request& r);
std::string allowedCORSOrigin(const std::vector<std::string>& allow, std::string_view origin);
/// The first value of cookie `name` in the request's Cookie headers; empty when absent.
std::string RequestCookie(const httpserver::Request& r, std::string_view name);
bool IsLoopbackPeer(std::string_view ip);

}  // namespace quarn::serve::openaiapi
