/*
 * Puts wrappers around request handlers that let a request through, refuse it or count it, and
 * answers the web UI's login, status and logout routes. A login turns a configured token into a
 * signed cookie; later requests are checked against that signature, the cookie's age and the
 * record of logouts. The login, status, logout and authentication handlers meet in one
 * WebUIAuthState, which holds the failure throttle and the logout record, so they need the same
 * pointer to see each other's failures and logouts. The auth settings are fetched anew for each
 * request, so a changed token list takes effect without rebuilding the handlers.
 */
#include "internal/serve/openaiapi/auth.hpp"

#include <arpa/inet.h>
#include <time.h>

#include <mutex>

#include "internal/serve/openaiapi/replies.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/id.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

using httpserver::Handler;
using httpserver::Request;
using httpserver::ResponseWriter;
using SystemTime = std::chrono::system_clock::time_point;

namespace {

constexpr size_t kNonceBytes = 32;
// The nonce is 24 random bytes and the issue time (8 bytes, big-endian Unix seconds), so the
// signature covers the time and an old cookie cannot be renewed by editing it.
constexpr size_t kRandomBytes = 24;

SystemTime Now(const WallClock& clock) {
  return clock ? clock() : std::chrono::system_clock::now();
}

// Drops the padding and swaps the two characters outside the URL-safe alphabet. A 32-byte input
// gives 44 characters, 43 once its single '=' is gone; the nonce and the signature both have that
// size, so a cookie value is 43 + 1 + 43 = 87 characters.
std::string Base64URL(std::string_view bytes) {
  std::string s = Base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Strict inverse of Base64URL: padding, blanks, '+' and '/' are refused instead of skipped, and
// the padding is put back before decoding.
std::optional<std::string> DecodeBase64URL(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      s.push_back(c);
    } else if (c == '-') {
      s.push_back('+');
    } else if (c == '_') {
      s.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  // One character left over after groups of four holds 6 bits, less than a byte, so no input
  // encodes to such a length. Otherwise 43 characters get one '=' and 42 get two.
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4 != 0) s.push_back('=');
  auto out = Base64Decode(s);
  if (!out) return std::nullopt;
  return *out;
}

// The token is the key and the raw nonce the message, so a cookie stops verifying once the token
// that signed it leaves the configuration.
std::string signWebUISession(std::string_view token, std::string_view nonce) {
  return HmacSha256(token, nonce);
}

// Decides only whether a cookie gets the Secure attribute. The value must be exactly "https" after
// trimming and lowercasing; a list such as "https, http" counts as not HTTPS.
bool requestIsHTTPS(const Request& r) {
  return ToLowerASCII(TrimSpace(r.Header("X-Forwarded-Proto"))) == "https";
}

bool hasConfiguredTokens(const config::AuthConfig& auth) { return !auth.tokens.empty(); }

// kNone means nothing was shown, which costs the peer nothing; kRejected means something was shown
// but failed, or was not looked at because the peer must wait.
enum class Credential { kNone, kBearer, kCookie, kRejected };

// What signs the request in. Credentials that were shown and failed count against the peer,
// which waits (`wait`) once it has failed too often; its attempts are then not looked at.
struct Verdict {
  Credential credential = Credential::kNone;
  // Set only together with kRejected; AuthMiddlewareForConfig tests it first to choose 429 over
  // 401.
  std::optional<std::chrono::seconds> wait;
};

// Tries the bearer token first and falls back to the cookie, so a wrong bearer beside a good
// cookie still signs in. A request whose credentials all fail counts as one failure, even when it
// showed both kinds.
Verdict Authenticate(const config::AuthConfig& auth, const Request& r, SystemTime now,
                     const WebUIAuthState& state) {
  std::string bearer = extractBearerToken(r.Header("Authorization"));
  std::string cookie = RequestCookie(r, kWebUICookie);
  // Must come before the throttle: a request without credentials is neither counted nor made to
  // wait.
  if (bearer.empty() && cookie.empty()) return {};
  std::string peer = ThrottlePeer(r.remote_ip);
  // Looked up before any comparison, so a waiting peer learns nothing about whether its credential
  // was right.
  if (auto wait = state.throttle->Wait(peer, now)) return {Credential::kRejected, wait};
  if (validToken(auth.tokens, bearer)) return {Credential::kBearer, {}};
  // A cookie with a good signature that has been logged out falls through to the failure count
  // below, like a forged one.
  if (auto session = parseWebUISession(auth.tokens, cookie, now);
      session && !state.logouts->IsRevoked(session->nonceID, now)) {
    return {Credential::kCookie, {}};
  }
  state.throttle->Failed(peer, now);
  return {Credential::kRejected, {}};
}

bool SignedIn(const Verdict& v) {
  return v.credential == Credential::kBearer || v.credential == Credential::kCookie;
}

void TooManyFailures(ResponseWriter& w, std::chrono::seconds wait) {
  w.SetHeader("Retry-After", std::to_string(wait.count()));
  writeError(w, 429,
             Sprintf("too many failed sign-in attempts; retry in %ds",
                     static_cast<int64_t>(wait.count())),
             "rate_limit_error");
}

// Runs once, when a handler is built, not per request. A handler given null gets a state of its
// own, so its failures and logouts stay unknown to the others.
std::shared_ptr<WebUIAuthState> OrFresh(std::shared_ptr<WebUIAuthState> state) {
  return state ? std::move(state) : WebUIAuthState::New();
}

// Formats in UTC as cookies expect: Unix time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The
// reentrant gmtime_r is needed because handlers run on several worker threads.
std::string HTTPDate(SystemTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

void MethodNotAllowed(ResponseWriter& w, std::string allow) {
  w.SetHeader("Allow", std::move(allow));
  w.WriteHeader(405);
}

// The methods held to the origin and JSON checks, in LocalAccessGuard as well as for cookies. The
// comparison is case-sensitive, as HTTP methods are.
bool IsUnsafeMethod(std::string_view m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// "Host: [::1]:7872" -> "::1"; "Host: LocalHost:1" -> "localhost".
std::string HostName(std::string_view host) {
  host = TrimSpace(host);
  if (host.starts_with('[')) {
    auto close = host.find(']');
    // An unclosed bracket gives an empty name, which HostAllowedWithoutToken refuses.
    if (close == std::string_view::npos) return "";
    return ToLowerASCII(host.substr(1, close - 1));
  }
  auto colon = host.rfind(':');
  // Only a single colon marks a port. A bare IPv6 address such as "::1" has several and is kept
  // whole.
  if (colon != std::string_view::npos && host.find(':') == colon) host = host.substr(0, colon);
  return ToLowerASCII(host);
}

// An address in Host involves no name lookup, so there is no name that could be rebound.
bool IsIPLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// A missing or malformed Host is refused. The dot in ".localhost" matters: without it
// "notlocalhost" would pass as well.
bool HostAllowedWithoutToken(std::string_view host_header) {
  std::string host = HostName(host_header);
  if (host.empty()) return false;
  // Names under .localhost never resolve elsewhere; any other name may be rebound.
  return host == "localhost" || host.ends_with(".localhost") || IsIPLiteral(host);
}

bool SameOrigin(std::string_view origin, std::string_view host_header) {
  std::string o = ToLowerASCII(TrimSpace(origin));
  std::string_view rest = o;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  return !rest.empty() && rest == ToLowerASCII(TrimSpace(host_header));
}

// Parameters are cut off first, so "application/json; charset=utf-8" passes.
bool IsJSONContentType(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  return ToLowerASCII(TrimSpace(media)) == "application/json";
}

// Whether the request carries a body, also while only its headers are in.
bool HasBody(const Request& r) {
  if (!r.body.empty() || r.HasHeader("Transfer-Encoding")) return true;
  // Kept in a named string because the trimmed view points into it.
  std::string header = r.Header("Content-Length");
  std::string_view length = TrimSpace(header);
  // Any digit other than 0 announces a body; "0" and "000" do not.
  return !length.empty() && length.find_first_not_of('0') != std::string_view::npos;
}

// A body that is not JSON, or a type without a body that is not JSON: the forms a page of
// another origin can send without asking (text/plain, form fields, no type at all).
bool NotJSON(const Request& r) {
  // A write with neither a body nor a Content-Type passes, so an empty POST needs no header.
  return (HasBody(r) || r.HasHeader("Content-Type")) && !IsJSONContentType(r.Header("Content-Type"));
}

// A write that only the web UI cookie signs in. The browser sends the cookie with requests
// from any page of the host, whatever its port, so the request must show it comes from the
// server's own origin, and a JSON body, which no page of another origin sends unasked.
bool CookieWriteRefused(ResponseWriter& w, const Request& r) {
  // True means the refusal is already written and the caller must stop. Unlike LocalAccessGuard,
  // this check also refuses a write that has no Origin at all.
  if (!IsUnsafeMethod(r.method)) return false;
  if (!r.HasHeader("Origin") || !SameOrigin(r.Header("Origin"), r.Header("Host"))) {
    writeError(w, 403, "forbidden origin", "forbidden");
    return true;
  }
  if (NotJSON(r)) {
    writeError(w, 415, "Content-Type must be application/json", "invalid_request_error");
    return true;
  }
  return false;
}

// Records the status for the access log; everything else passes through.
class LoggingWriter final : public ResponseWriter {
 public:
  explicit LoggingWriter(ResponseWriter& inner) : inner_(inner) {}
  void SetHeader(std::string_view n, std::string v) override { inner_.SetHeader(n, std::move(v)); }
  void AddHeader(std::string_view n, std::string v) override { inner_.AddHeader(n, std::move(v)); }
  std::string GetHeader(std::string_view n) const override { return inner_.GetHeader(n); }
  void WriteHeader(int status) override {
    // Kept before forwarding; when a handler sets the status more than once, the log shows the
    // last one.
    status_ = status;
    inner_.WriteHeader(status);
  }
  void Write(std::string_view data) override { inner_.Write(data); }
  int Status() const override { return inner_.Status(); }
  std::shared_ptr<httpserver::Stream> TakeOver() override { return inner_.TakeOver(); }
  int status() const { return status_; }

 private:
  // Borrowed: the wrapper lives on the middleware's stack and must not be used after the handler
  // returns.
  ResponseWriter& inner_;
  // What the log shows when a handler writes a body, or takes the connection over, without setting
  // a status.
  int status_ = 200;
};

// Gives the concurrency slot back when the handler takes its connection over for a stream.
class SlotWriter final : public ResponseWriter {
 public:
  // `release` must tolerate repeated calls, since the middleware calls it again when the handler
  // returns.
  SlotWriter(ResponseWriter& inner, std::function<void()> release)
      : inner_(inner), release_(std::move(release)) {}
  void SetHeader(std::string_view n, std::string v) override { inner_.SetHeader(n, std::move(v)); }
  void AddHeader(std::string_view n, std::string v) override { inner_.AddHeader(n, std::move(v)); }
  std::string GetHeader(std::string_view n) const override { return inner_.GetHeader(n); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  void Write(std::string_view data) override { inner_.Write(data); }
  int Status() const override { return inner_.Status(); }
  std::shared_ptr<httpserver::Stream> TakeOver() override {
    auto s = inner_.TakeOver();
    // A null stream means the connection was not taken over, so the slot stays held until the
    // handler ends.
    if (s) release_();
    return s;
  }

 private:
  ResponseWriter& inner_;
  std::function<void()> release_;
};

}  // namespace

std::string ThrottlePeer(std::string_view ip) {
  std::string h(ip);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return h;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &v6.s6_addr[12], text, sizeof text);
    return text;
  }
  // One holder of a /64 has all its addresses: counted as one peer.
  for (int i = 8; i < 16; ++i) v6.s6_addr[i] = 0;
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/64";
}

bool IsLoopbackPeer(std::string_view ip) {
  std::string h(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  }
  return false;
}

// The scheme must be spelled "Bearer " exactly. Another scheme, or no text after the space, gives
// an empty string, which Authenticate treats as no bearer shown and not as a failed one.
std::string extractBearerToken(std::string_view header) {
  if (header.size() <= 6 || !header.starts_with("Bearer ")) return "";
  return std::string(TrimSpace(header.substr(7)));
}

bool validToken(const std::vector<std::string>& tokens, std::string_view candidate) {
  if (candidate.empty()) return false;
  bool ok = false;
  for (const std::string& t : tokens) {  // no early exit: timing shows nothing
    // A blank entry in the token list is skipped, and an empty candidate was refused above, so an
    // empty configured token cannot sign anyone in.
    if (!t.empty() && t.size() == candidate.size() && ConstantTimeEquals(t, candidate)) ok = true;
  }
  return ok;
}

// Builds "<nonce>.<signature>", both parts in URL-safe Base64. The server keeps no list of
// sessions: all that parseWebUISession needs is in the value and the token list.
Result<std::string> newWebUISessionValue(std::string_view token, SystemTime issued) {
  auto random = RandomBytes(kRandomBytes);
  if (!random) return Fail(random.error());
  std::string nonce = *random;
  uint64_t secs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(issued.time_since_epoch()).count());
  // Highest byte first, matching the loop in parseWebUISession. A time of 258 (0x0102) ends in the
  // bytes 1 and 2, read back as (1 << 8) | 2 = 258.
  for (int i = 7; i >= 0; --i) nonce.push_back(static_cast<char>((secs >> (i * 8)) & 0xff));
  return Base64URL(nonce) + "." + Base64URL(signWebUISession(token, nonce));
}

// Checks shape, then signature, then age; the issue time is read only after the signature holds,
// because until then it is the client's own claim. Logouts are not consulted here: Authenticate
// does that with the returned nonceID.
std::optional<WebUISession> parseWebUISession(const std::vector<std::string>& tokens,
                                              std::string_view value, SystemTime now) {
  auto dot = value.find('.');
  // Exactly one dot is accepted; the encoded parts cannot contain one.
  if (dot == std::string_view::npos || value.find('.', dot + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto nonce = DecodeBase64URL(value.substr(0, dot));
  auto sig = DecodeBase64URL(value.substr(dot + 1));
  if (!nonce || !sig || nonce->size() != kNonceBytes || sig->size() != 32) return std::nullopt;
  bool ok = false;
  for (const std::string& t : tokens) {
    // Each configured token is tried, since the cookie does not say which one signed it.
    if (!t.empty() && ConstantTimeEquals(signWebUISession(t, *nonce), *sig)) ok = true;
  }
  if (!ok) return std::nullopt;
  uint64_t issued = 0;
  for (size_t i = kRandomBytes; i < kNonceBytes; ++i) {
    issued = (issued << 8) | static_cast<unsigned char>((*nonce)[i]);
  }
  // Compared in whole seconds before any conversion: a time point of nanoseconds holds only
  // some 292 years, so a large issue time would overflow on the way there.
  const int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const int64_t lifetime = kWebUICookieLifetime.count();
  // A clock before 1970 would turn into a huge number in the unsigned cast below and let any issue
  // time through.
  if (now_secs < 0) return std::nullopt;
  // A minute of leeway for a clock set back a little; beyond that, a forged future time.
  if (issued > static_cast<uint64_t>(now_secs) + 60) return std::nullopt;
  // Expiry is exact to the second: issued at 1000000 with a lifetime of 604800, a cookie works at
  // 1604799 and is refused at 1604800. The cast cannot overflow, since the line above bounds the
  // issue time by the current one.
  if (static_cast<int64_t>(issued) <= now_secs - lifetime) return std::nullopt;
  auto issued_at = SystemTime(std::chrono::seconds(static_cast<int64_t>(issued)));
  // Each login draws a new random nonce, so its hash names one cookie, and logging that one out
  // leaves the user's other sessions alone.
  return WebUISession{Sha256Hex(*nonce), issued_at + kWebUICookieLifetime};
}

bool validWebUISession(const std::vector<std::string>& tokens, std::string_view value,
                       SystemTime now) {
  return parseWebUISession(tokens, value, now).has_value();
}

// Header names match in any case, the cookie name only exactly. Pairs without '=' are skipped, the
// first match wins, and one pair of surrounding quotes is removed: `a=1; b="x"` gives x for b.
std::string RequestCookie(const Request& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (ToLowerASCII(h.name) != "cookie") continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view pair = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      // Splits at the first '=' only, so a value may contain more of them.
      auto eq = pair.find('=');
      if (eq == std::string_view::npos || TrimSpace(pair.substr(0, eq)) != name) continue;
      std::string_view v = TrimSpace(pair.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return "";
}

// The page and its assets must load before anyone can sign in, so they pass
// AuthMiddlewareForConfig without credentials, for reads only.
bool isPublicWebUIAssetRequest(const Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  return r.path == "/" || r.path == "/index.html" || r.path == "/quarn-small.ico" ||
         r.path.starts_with("/assets/");
}

// The value for Access-Control-Allow-Origin, or empty for no such header. An empty list allows
// every origin, as does a "*" entry; otherwise an entry must equal the origin exactly.
std::string allowedCORSOrigin(const std::vector<std::string>& allow, std::string_view origin) {
  if (allow.empty()) return "*";
  for (const std::string& entry : allow) {
    if (entry == "*") return "*";
    if (!origin.empty() && entry == origin) return entry;
  }
  // Without an Origin header a single configured entry is still announced; with several there is
  // no telling which one to name.
  if (origin.empty() && allow.size() == 1) return allow.front();
  return "";
}

Handler LocalAccessGuard(AuthConfigGetter auth, bool unsafe, std::vector<std::string> origins,
                         Handler next) {
  // The checks run from peer to Host to Origin to body type, and the first that fails answers.
  // They apply only while no token is in force, which is asked again for each request.
  return [auth = std::move(auth), unsafe, origins = std::move(origins), next = std::move(next)](
             ResponseWriter& w, const Request& r) {
    if (unsafe || config::TokensInForce(auth ? auth() : config::AuthConfig{})) return next(w, r);
    if (!IsLoopbackPeer(r.remote_ip)) return writeError(w, 403, "forbidden peer", "forbidden");
    if (!HostAllowedWithoutToken(r.Header("Host"))) {
      return writeError(w, 403, "forbidden host: configure an API token to serve other names",
                        "forbidden");
    }
    if (IsUnsafeMethod(r.method)) {
      std::string origin = r.Header("Origin");
      // A write without Origin goes on, so clients other than browsers can work; they still face
      // the JSON check.
      if (r.HasHeader("Origin")) {
        // A "*" entry does not count as listed: opening CORS to every origin does not let every
        // page write to a server without tokens.
        bool listed = std::any_of(origins.begin(), origins.end(),
                                  [&](const std::string& o) { return o != "*" && o == origin; });
        if (!listed && !SameOrigin(origin, r.Header("Host"))) {
          return writeError(w, 403, "forbidden origin", "forbidden");
        }
      }
      if (NotJSON(r)) {
        return writeError(w, 415, "Content-Type must be application/json", "invalid_request_error");
      }
    }
    next(w, r);
  };
}

Handler AuthMiddlewareForConfig(AuthConfigGetter auth, Handler next, WallClock clock,
                                std::shared_ptr<WebUIAuthState> state) {
  return [auth = std::move(auth), next = std::move(next), clock = std::move(clock),
          state = OrFresh(std::move(state))](ResponseWriter& w, const Request& r) {
    // One copy serves the whole request, so the checks below agree even if the settings change
    // meanwhile.
    config::AuthConfig a = auth ? auth() : config::AuthConfig{};
    if (!a.enabled || isPublicWebUIAssetRequest(r)) return next(w, r);
    // Refuses instead of letting everyone in when authentication is on but the token list is
    // empty.
    if (!hasConfiguredTokens(a)) {
      return writeError(w, 401, "authentication is enabled but no API tokens are configured",
                        "authentication_error");
    }
    Verdict v = Authenticate(a, r, Now(clock), *state);
    if (v.wait) return TooManyFailures(w, *v.wait);
    // A bearer token skips the origin and JSON checks: a browser attaches cookies by itself but
    // not this header.
    if (v.credential == Credential::kBearer) return next(w, r);
    if (v.credential == Credential::kCookie) {
      if (CookieWriteRefused(w, r)) return;
      return next(w, r);
    }
    writeError(w, 401, "missing or invalid authentication credentials", "authentication_error");
  };
}

// The password is one of the configured tokens, and the same token then signs the cookie. With
// authentication off the route reports success and sets no cookie.
Handler WebUILoginHandlerForConfig(AuthConfigGetter auth, WallClock clock,
                                   std::shared_ptr<WebUIAuthState> state) {
  return [auth = std::move(auth), clock = std::move(clock), state = OrFresh(std::move(state))](
             ResponseWriter& w, const Request& r) {
    if (r.method != "POST") return MethodNotAllowed(w, "POST");
    config::AuthConfig a = auth ? auth() : config::AuthConfig{};
    if (!a.enabled) return writeJSON(w, 200, {{"authenticated", true}, {"authEnabled", false}});
    SystemTime now = Now(clock);
    std::string peer = ThrottlePeer(r.remote_ip);
    // Shares its count with AuthMiddlewareForConfig when both hold the same state, and comes
    // before the body is parsed.
    if (auto wait = state->throttle->Wait(peer, now)) return TooManyFailures(w, *wait);
    std::string password;
    bool decoded = false;
    if (r.body.size() <= kLoginBodyLimit) {
      if (auto doc = ParseJSON(r.body); doc && doc->is_object()) {
        const ordered_json* p = FindKeyFold(*doc, "password");
        // A missing or null password decodes as an empty one, which validToken refuses, so it ends
        // in the same 401 as a wrong one.
        if (!p || p->is_null()) {
          decoded = true;
        } else if (p->is_string()) {
          password = p->get<std::string>();
          decoded = true;
        }
      }
    }
    if (!decoded || !validToken(a.tokens, password)) {
      // Malformed and oversized bodies count as failures too, as does an empty one, unlike a
      // request without credentials in Authenticate.
      state->throttle->Failed(peer, now);
      return writeError(w, 401, "invalid password", "authentication_error");
    }
    auto value = newWebUISessionValue(password, now);
    if (!value) return writeError(w, 500, "create login session", "server_error");
    std::string cookie = std::string(kWebUICookie) + "=" + *value +
                         "; Path=/; Expires=" + HTTPDate(now + kWebUICookieLifetime) +
                         "; Max-Age=" + std::to_string(kWebUICookieLifetime.count()) + "; HttpOnly";
    if (requestIsHTTPS(r)) cookie += "; Secure";
    cookie += "; SameSite=Strict";
    w.AddHeader("Set-Cookie", cookie);
    writeJSON(w, 200, {{"authenticated", true}, {"authEnabled", true}});
  };
}

// Answers 200 whether or not the caller is signed in; a peer that must wait is simply reported as
// not authenticated. With authentication on but no tokens configured the answer is false.
Handler WebUIAuthStatusHandlerForConfig(AuthConfigGetter auth, WallClock clock,
                                        std::shared_ptr<WebUIAuthState> state) {
  return [auth = std::move(auth), clock = std::move(clock), state = OrFresh(std::move(state))](
             ResponseWriter& w, const Request& r) {
    if (r.method != "GET") return MethodNotAllowed(w, "GET");
    config::AuthConfig a = auth ? auth() : config::AuthConfig{};
    // The answer tells a valid credential from a wrong one, so it counts as an attempt.
    bool authenticated =
        !a.enabled || (hasConfiguredTokens(a) && SignedIn(Authenticate(a, r, Now(clock), *state)));
    writeJSON(w, 200, {{"authenticated", authenticated}, {"authEnabled", a.enabled}});
  };
}

Handler WebUILogoutHandler(AuthConfigGetter auth, WallClock clock,
                           std::shared_ptr<WebUIAuthState> state) {
  return [auth = std::move(auth), clock = std::move(clock), state = OrFresh(std::move(state))](
             ResponseWriter& w, const Request& r) {
    if (r.method != "POST") return MethodNotAllowed(w, "POST");
    config::AuthConfig a = auth ? auth() : config::AuthConfig{};
    // Only a cookie this server signed is recorded: the route needs no credentials, and
    // anything else would let anyone fill the record.
    if (a.enabled) {
      SystemTime now = Now(clock);
      // An expired or forged cookie yields no session, so nothing is recorded for it. The expiry
      // goes along with the nonceID and shows until when the cookie could still be used.
      if (auto session = parseWebUISession(a.tokens, RequestCookie(r, kWebUICookie), now)) {
        // A failure to record is only logged; the browser's cookie is cleared either way.
        if (Status st = state->logouts->Revoke(session->nonceID, session->expires, now); !st) {
          log::Warn("serve", Sprintf("record web UI logout: %s", st.error().message()));
        }
      }
    }
    // Browsers identify a cookie by name, domain and path, so Path must equal the one used at
    // login or the old cookie would stay. Max-Age=0 makes it expire at once.
    std::string cookie = std::string(kWebUICookie) + "=; Path=/; Max-Age=0; HttpOnly";
    if (requestIsHTTPS(r)) cookie += "; Secure";
    cookie += "; SameSite=Strict";
    w.AddHeader("Set-Cookie", cookie);
    writeJSON(w, 200, {{"authenticated", false}});
  };
}

namespace {
void SetCORSHeaders(ResponseWriter& w, const config::CORSConfig& cors, const Request& r) {
  std::string origin = allowedCORSOrigin(cors.allowOrigins, r.Header("Origin"));
  // An origin that is not allowed gets no Allow-Origin header, and the browser then keeps the
  // response from the page.
  if (!origin.empty()) w.SetHeader("Access-Control-Allow-Origin", origin);
  w.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  w.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization");
}
}  // namespace

Handler CORSMiddleware(config::CORSConfig cors, Handler next) {
  return [cors = std::move(cors), next = std::move(next)](ResponseWriter& w, const Request& r) {
    SetCORSHeaders(w, cors, r);
    // OPTIONS ends here for every path and never reaches `next`.
    if (r.method == "OPTIONS") return w.WriteHeader(204);
    next(w, r);
  };
}

// Other methods pass without CORS headers, so an inner layer has to add them to the real
// responses.
Handler CORSPreflight(config::CORSConfig cors, Handler next) {
  return [cors = std::move(cors), next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (r.method != "OPTIONS") return next(w, r);
    SetCORSHeaders(w, cors, r);
    w.WriteHeader(204);
  };
}

Handler LoggingMiddleware(Handler next) {
  return [next = std::move(next)](ResponseWriter& w, const Request& r) {
    auto start = std::chrono::steady_clock::now();
    LoggingWriter lw(w);
    next(lw, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Adding half a millisecond before truncating rounds to the nearest: 2.6 ms becomes 3.1 and is
    // logged as 3ms.
    auto rounded = std::chrono::duration_cast<std::chrono::milliseconds>(
        elapsed + std::chrono::microseconds(500));
    log::Info("serve",
              Sprintf("%s %s %d %s", r.method, r.path, lw.status(), FormatDuration(rounded)));
  };
}

// A failed exchange reloads `cur`, so the loop tests the fresh count and never takes it below
// zero. When two threads want the last slot, the loser reads 0 and gives up.
bool Semaphore::TryAcquire() {
  int64_t cur = free_.load();
  while (cur > 0) {
    if (free_.compare_exchange_weak(cur, cur - 1)) return true;
  }
  return false;
}

// Call once per successful TryAcquire; there is no upper limit, so an extra call would raise the
// bound for good.
void Semaphore::Release() { free_.fetch_add(1); }

Handler ConcurrencyMiddleware(int64_t slots, Handler next) {
  // Made once per middleware and shared by copies of the handler. With zero or fewer slots every
  // request gets 429.
  auto sem = std::make_shared<Semaphore>(slots);
  return [sem, next = std::move(next)](ResponseWriter& w, const Request& r) {
    if (!sem->TryAcquire()) {
      return writeError(w, 429, "server is at capacity, please retry later", "rate_limit_error");
    }
    // One flag per request: the slot can be given back by a takeover, by the normal return or by
    // an exception, and only the first of these may count.
    auto released = std::make_shared<std::once_flag>();
    auto release = [sem, released] { std::call_once(*released, [&] { sem->Release(); }); };
    SlotWriter sw(w, release);
    try {
      next(sw, r);
    } catch (...) {
      // Without this a throwing handler would keep its slot forever.
      release();
      throw;
    }
    release();
  };
}

ReleaseFunc chainReleases(std::vector<ReleaseFunc> releases) {
  // The flag and the list are shared, so copies of the returned function still run the releases
  // once between them. The releases should not throw: call_once would leave the flag unset, and a
  // later call would start the list again from the beginning.
  auto once = std::make_shared<std::once_flag>();
  auto list = std::make_shared<std::vector<ReleaseFunc>>(std::move(releases));
  return [once, list] {
    std::call_once(*once, [&] {
      for (auto& r : *list) {
        if (r) r();
      }
    });
  };
}

}  // namespace quarn::serve::openaiapi
