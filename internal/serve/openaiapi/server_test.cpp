#include "internal/serve/openaiapi/server.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "internal/agentruntime/session/composition.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/auth.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/run.hpp"
#include "internal/serve/openaiapi/test_server.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;
using namespace std::chrono_literals;
using SystemTime = std::chrono::system_clock::time_point;

ordered_json Body(const ResponseRecorder& w) {
  auto doc = ParseJSON(w.body());
  return doc ? *doc : ordered_json();
}

// A server over an in-memory provider: the handlers under test only list its models.
std::shared_ptr<Server> NewServer(config::Config cfg, std::string logout_record = {}) {
  auto settings = testing::TestProviderSettings(
      "loop", "openai-chat", "http://127.0.0.1:9",
      {{.id = "m1", .name = "Model One", .input = {"text", "image"}}});
  Server::Parts p = testing::TestServerParts(settings, std::move(cfg));
  p.logoutRecordPath = std::move(logout_record);
  return std::make_shared<Server>(std::move(p));
}

// The routes the serve layer mounts over the API server (chat completions, background runs,
// the management API, the log stream, the web UI), each answering 200 with its name, so that a
// request shows where the chain delivered it.
void MountServeLayer(APIRunOptions& options) {
  const auto named = [](std::string route) -> httpserver::Handler {
    return [route](httpserver::ResponseWriter& w, const Request&) {
      writeJSON(w, 200, {{"route", route}});
    };
  };
  options.ChatCompletions = [named](Server&) { return named("chat completions"); };
  options.ResponsesRunAPI = [named](Server&) { return named("Responses background runs"); };
  options.ExtraRoutes = [named](Server&, httpserver::Mux& mux) {
    mux.Handle("/api/", named("the management API"));
    mux.Handle("/ws/logs", named("the log WebSocket"));
    mux.Handle("/", named("the web UI"));
  };
}

// The whole handler chain of a server, driven in process.
struct Chain {
  std::shared_ptr<Server> server;
  APIRunOptions options;
  httpserver::Mux api, outer;
  httpserver::Handler handler;
  SystemTime now = std::chrono::system_clock::now();

  explicit Chain(config::Config cfg, bool unsafe = false, std::string logout_record = {})
      : server(NewServer(std::move(cfg), std::move(logout_record))) {
    options.Unsafe = unsafe;
    MountServeLayer(options);
    handler = BuildHandler(*server, options, api, outer, [this] { return now; });
  }

  ResponseRecorder Do(Request r) {
    if (r.path.empty()) r.path = r.target.substr(0, r.target.find('?'));
    if (r.remote_ip.empty()) r.remote_ip = "127.0.0.1";
    if (!r.HasHeader("Host")) r.headers.push_back({"Host", "127.0.0.1:7872"});
    ResponseRecorder w;
    handler(w, r);
    return w;
  }
  ResponseRecorder Do(std::string method, std::string path,
                      std::vector<httpserver::HeaderField> headers = {}, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.target = path;
    r.path = path;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return Do(std::move(r));
  }
};

config::Config WithTokens(std::vector<std::string> tokens) {
  config::Config cfg = config::DefaultConfig();
  cfg.auth = {true, std::move(tokens)};
  return cfg;
}

TEST(RepliesTest, WriteErrorClassifiesByStatus) {
  struct Case {
    int status;
    std::string message, type;
    std::string code, key, failure_class, retry_mode, phase;
    bool retryable;
  } cases[] = {
      {400, "bad", "invalid_request_error", "invalid_request", "run.error.invalidRequest",
       "validation", "none", "admission", false},
      {401, "who", "authentication_error", "unauthorized", "run.error.unauthorized", "validation",
       "none", "admission", false},
      {403, "no", "forbidden", "forbidden", "run.error.forbidden", "validation", "none",
       "admission", false},
      {404, "session not found", "not_found", "not_found", "run.error.notFound", "validation",
       "none", "admission", false},
      {405, "method not allowed", "invalid_request_error", "method_not_allowed",
       "run.error.methodNotAllowed", "validation", "none", "admission", false},
      {409, "c", "conflict_error", "conflict", "run.error.conflict", "validation", "none",
       "admission", false},
      {413, "big", "invalid_request_error", "request_too_large", "run.error.requestTooLarge",
       "validation", "none", "admission", false},
      {415, "t", "invalid_request_error", "unsupported_media_type",
       "run.error.unsupportedMediaType", "validation", "none", "admission", false},
      {429, "slow down", "rate_limit_error", "rate_limited", "run.error.rateLimited", "transient",
       "automatic", "admission", true},
      {500, "boom", "server_error", "provider_unavailable", "run.error.providerUnavailable",
       "transient", "automatic", "persistence", true},
  };
  for (const auto& c : cases) {
    ResponseRecorder w;
    writeError(w, c.status, c.message, c.type);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    ordered_json e = Body(w)["error"];
    EXPECT_EQ(e["message"], c.message) << c.status;
    EXPECT_EQ(e["type"], c.type) << c.status;
    EXPECT_EQ(e["code"], c.code) << c.status;
    EXPECT_EQ(e["messageKey"], c.key) << c.status;
    EXPECT_EQ(e["failureClass"], c.failure_class) << c.status;
    EXPECT_EQ(e["retryMode"], c.retry_mode) << c.status;
    EXPECT_EQ(e["phase"], c.phase) << c.status;
    EXPECT_EQ(e.value("retryable", false), c.retryable) << c.status;
    EXPECT_EQ(e["sideEffectState"], "none");
  }
  ResponseRecorder blank;
  writeError(blank, 400, "   ", "invalid_request_error");
  EXPECT_EQ(Body(blank)["error"]["message"], "The run could not be completed.");
  EXPECT_FALSE(Body(blank)["error"].contains("detail"));

  ResponseRecorder secret;
  writeError(secret, 400, "login failed: password=hunter2", "invalid_request_error");
  EXPECT_EQ(secret.body().find("hunter2"), std::string::npos) << secret.body();
}

TEST(RepliesTest, RetryAfterRoundsUpToWholeSeconds) {
  struct Case {
    int64_t ms;
    std::string header;
  } cases[] = {{1500, "2"}, {1000, "1"}, {1, "1"}, {0, ""}};
  for (const auto& c : cases) {
    agentruntime::execution::ErrorInfo info;
    info.Message = "later";
    info.RetryAfterMS = c.ms;
    ResponseRecorder w;
    writeErrorInfo(w, 503, info);
    EXPECT_EQ(w.GetHeader("Retry-After"), c.header) << c.ms;
    EXPECT_EQ(Body(w)["error"]["type"], "server_error");
  }
}

TEST(GuardTest, WithoutATokenOnlyTheLocalUserGetsIn) {
  Chain chain(config::DefaultConfig());
  using H = std::vector<httpserver::HeaderField>;
  struct Case {
    std::string name, method, path, peer;
    H headers;
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"curl without Origin", "GET", "/v1/models", "", {}, "", 200, ""},
      {"health too", "GET", "/health", "", {}, "", 200, ""},
      {"foreign peer", "GET", "/health", "10.1.2.3", {}, "", 403, "forbidden peer"},
      {"rebound name",
       "GET",
       "/v1/models",
       "",
       {{"Host", "evil.example:7872"}},
       "",
       403,
       "forbidden host: configure an API token to serve other names"},
      {"localhost", "GET", "/v1/models", "", {{"Host", "localhost:7872"}}, "", 200, ""},
      {"under .localhost", "GET", "/v1/models", "", {{"Host", "app.localhost"}}, "", 200, ""},
      {"IPv6 literal", "GET", "/v1/models", "", {{"Host", "[::1]:7872"}}, "", 200, ""},
      {"foreign Origin",
       "POST",
       "/api/provider/models",
       "",
       {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}},
       "{}",
       403,
       "forbidden origin"},
      {"null Origin",
       "POST",
       "/api/provider/models",
       "",
       {{"Origin", "null"}, {"Content-Type", "application/json"}},
       "{}",
       403,
       "forbidden origin"},
      {"text/plain body",
       "POST",
       "/api/provider/models",
       "",
       {{"Content-Type", "text/plain"}},
       "{}",
       415,
       "Content-Type must be application/json"},
      {"form body",
       "DELETE",
       "/api/x",
       "",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       "a=1",
       415,
       "Content-Type must be application/json"},
      {"same-origin JSON",
       "POST",
       "/api/provider/models",
       "",
       {{"Origin", "http://127.0.0.1:7872"}, {"Content-Type", "application/json; charset=utf-8"}},
       "{}",
       400,
       "api and baseUrl are required"},
  };
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.target = c.path;
    r.remote_ip = c.peer;
    r.headers = c.headers;
    r.body = c.body;
    auto w = chain.Do(r);
    EXPECT_EQ(w.code(), c.status) << c.name << ": " << w.body();
    if (!c.message.empty()) {
      EXPECT_EQ(Body(w)["error"]["message"], c.message) << c.name;
    }
  }

  // With a token in force the names and origins are the token's business.
  Chain with_token(WithTokens({"tok"}));
  auto w = with_token.Do("GET", "/v1/models",
                         {{"Host", "evil.example"}, {"Authorization", "Bearer tok"}});
  EXPECT_EQ(w.code(), 200);
  // --unsafe keeps its meaning: no guard.
  Chain unsafe(config::DefaultConfig(), true);
  Request far;
  far.method = "GET";
  far.target = "/health";
  far.remote_ip = "10.1.2.3";
  EXPECT_EQ(unsafe.Do(far).code(), 200);
}

TEST(AuthTest, BearerAndCookieForms) {
  Chain chain(WithTokens({"first-token", "second-token"}));
  struct Case {
    std::string authorization;
    int status;
  } cases[] = {{"Bearer second-token", 200},
               {"Bearer  second-token ", 200},
               {"bearer second-token", 401},
               {"Bearer", 401},
               {"Bearer ", 401},
               {"Bearer secon", 401},
               {"Basic c2Vjb25kLXRva2Vu", 401},
               {"", 401}};
  for (const auto& c : cases) {
    auto w = chain.Do("GET", "/v1/models", {{"Authorization", c.authorization}});
    EXPECT_EQ(w.code(), c.status) << "'" << c.authorization << "'";
    if (c.status == 401) {
      EXPECT_EQ(Body(w)["error"]["message"], "missing or invalid authentication credentials");
    }
  }

  auto bad_login = chain.Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                            R"({"password": "nope"})");
  EXPECT_EQ(bad_login.code(), 401);
  EXPECT_EQ(Body(bad_login)["error"]["message"], "invalid password");
  auto login = chain.Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                        R"({"password": "second-token"})");
  ASSERT_EQ(login.code(), 200) << login.body();
  std::string set_cookie = login.GetHeader("Set-Cookie");
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(set_cookie.find("; Max-Age=604800"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  EXPECT_EQ(chain.Do("GET", "/v1/models", {{"Cookie", "a=b; " + cookie}}).code(), 200);
  auto status = chain.Do("GET", "/api/auth/status", {{"Cookie", cookie}});
  EXPECT_EQ(Body(status), (ordered_json{{"authenticated", true}, {"authEnabled", true}}));

  // Forged shapes, each from a peer of its own so that the failure throttle stays out of it.
  std::string value = cookie.substr(cookie.find('=') + 1);
  int peer = 10;
  for (std::string forged : {value + ".x", value.substr(0, value.find('.')) + ".AAAA",
                             "." + value.substr(value.find('.') + 1), std::string("x")}) {
    Request r;
    r.method = "GET";
    r.target = "/v1/models";
    r.remote_ip = "127.0.0." + std::to_string(peer++);
    r.headers = {{"Cookie", "quarn_webui_auth=" + forged}};
    EXPECT_EQ(chain.Do(r).code(), 401) << forged;
  }

  // The cookie ends seven days after login, by the server's clock.
  chain.now += std::chrono::hours(24 * 7) - 1s;
  EXPECT_EQ(chain.Do("GET", "/v1/models", {{"Cookie", cookie}}).code(), 200);
  chain.now += 2s;
  EXPECT_EQ(chain.Do("GET", "/v1/models", {{"Cookie", cookie}}).code(), 401);

  // A removed token ends its cookies at once.
  auto now = std::chrono::system_clock::now();
  auto fresh = newWebUISessionValue("second-token", now);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(validWebUISession({"first-token", "second-token"}, *fresh, now));
  EXPECT_FALSE(validWebUISession({"first-token"}, *fresh, now));
  EXPECT_FALSE(validWebUISession({"second-token"}, *fresh, now - std::chrono::hours(1)))
      << "issued in the future";

  Chain no_tokens(WithTokens({}));
  auto w = no_tokens.Do("GET", "/v1/models", {{"Authorization", "Bearer x"}});
  EXPECT_EQ(Body(w)["error"]["message"],
            "authentication is enabled but no API tokens are configured");
}

// The cookie value the server would sign for `issued` Unix seconds, made by hand so that any
// issue time can be given (a time point of nanoseconds cannot hold the large ones).
std::string CookieIssuedAt(std::string_view token, uint64_t issued) {
  std::string nonce(24, 'n');
  for (int i = 7; i >= 0; --i) nonce.push_back(static_cast<char>((issued >> (i * 8)) & 0xff));
  auto url = [](std::string b) {
    while (!b.empty() && b.back() == '=') b.pop_back();
    for (char& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return b;
  };
  return url(Base64Encode(nonce)) + "." + url(Base64Encode(HmacSha256(token, nonce)));
}

std::string LoginCookie(Chain& chain, std::string_view token) {
  auto login = chain.Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                        WriteJSON(ordered_json{{"password", token}}));
  EXPECT_EQ(login.code(), 200) << login.body();
  std::string set_cookie = login.GetHeader("Set-Cookie");
  return set_cookie.substr(0, set_cookie.find(';'));
}

TEST(AuthTest, AnIssueTimeBeyondTheClockIsRefusedWithoutOverflow) {
  auto now = std::chrono::system_clock::now();
  uint64_t now_secs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  struct Case {
    uint64_t issued;
    bool valid;
  } cases[] = {{now_secs, true},
               {now_secs - 3600, true},
               {now_secs + 30, true},  // a clock set back a little
               {now_secs + 3600, false},
               {(uint64_t{1} << 33) + 1, false},
               {uint64_t{1} << 40, false},
               {(uint64_t{1} << 63) + 5, false},
               {UINT64_MAX, false},
               {0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(validWebUISession({"tok"}, CookieIssuedAt("tok", c.issued), now), c.valid)
        << c.issued;
  }
}

// A cookie reaches the server from a page on any port of the host: a write it alone signs in
// must come from the server's own origin with a JSON body. The bearer header cannot be sent
// by another page unasked, so it needs neither.
TEST(AuthTest, ACookieWriteMustComeFromTheServersOwnOriginWithJSON) {
  Chain chain(WithTokens({"cookie-token-0123456789"}));
  std::string cookie = LoginCookie(chain, "cookie-token-0123456789");
  using H = std::vector<httpserver::HeaderField>;
  const std::string self = "http://127.0.0.1:7872";
  struct Case {
    std::string name, method;
    H headers;
    std::string body;
    int status;
  } cases[] = {
      {"same origin, JSON", "POST", {{"Origin", self}, {"Content-Type", "application/json"}}, "{}",
       400},
      {"another port", "POST",
       {{"Origin", "http://127.0.0.1:5173"}, {"Content-Type", "application/json"}}, "{}", 403},
      {"another host", "PUT",
       {{"Origin", "http://localhost:7872"}, {"Content-Type", "application/json"}}, "{}", 403},
      {"no Origin", "POST", {{"Content-Type", "application/json"}}, "{}", 403},
      {"null Origin", "POST", {{"Origin", "null"}, {"Content-Type", "application/json"}}, "{}",
       403},
      {"text/plain from itself", "POST", {{"Origin", self}, {"Content-Type", "text/plain"}}, "{}",
       415},
      {"a form from itself", "DELETE",
       {{"Origin", self}, {"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", 415},
      {"a body without a type", "PATCH", {{"Origin", self}}, "{}", 415},
      {"a read from another port", "GET", {{"Origin", "http://127.0.0.1:5173"}}, "", 200},
  };
  for (const auto& c : cases) {
    H headers = c.headers;
    headers.push_back({"Cookie", cookie});
    std::string path = c.method == "GET" ? "/v1/models" : "/api/provider/models";
    auto w = chain.Do(c.method, path, headers, c.body);
    EXPECT_EQ(w.code(), c.status) << c.name << ": " << w.body();
  }
  // The bearer header: no Origin needed, and another origin is the CORS layer's business.
  for (H headers : {H{{"Content-Type", "application/json"}},
                    H{{"Origin", "http://127.0.0.1:5173"}, {"Content-Type", "application/json"}}}) {
    headers.push_back({"Authorization", "Bearer cookie-token-0123456789"});
    EXPECT_EQ(chain.Do("POST", "/api/provider/models", headers, "{}").code(), 400);
  }
}

TEST(AuthTest, ALoggedOutCookieStaysOutAcrossARestart) {
  testsupport::TempDir tmp;
  const std::string record = (tmp.path() / "webui-logouts.json").string();
  auto read_record = [&] {
    auto text = quarn::ReadFile(record);
    return text ? *text : std::string();
  };
  auto start = [&](std::unique_ptr<Chain>& chain) {
    chain = std::make_unique<Chain>(WithTokens({"logout-token-0123456789"}), false, record);
  };
  std::unique_ptr<Chain> chain;
  start(chain);
  std::string kept = LoginCookie(*chain, "logout-token-0123456789");
  std::string leaving = LoginCookie(*chain, "logout-token-0123456789");
  ASSERT_EQ(chain->Do("GET", "/v1/models", {{"Cookie", leaving}}).code(), 200);
  auto out = chain->Do("POST", "/api/auth/logout", {{"Cookie", leaving}});
  EXPECT_EQ(out.code(), 200);
  EXPECT_NE(out.GetHeader("Set-Cookie").find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(chain->Do("GET", "/v1/models", {{"Cookie", leaving}}).code(), 401);
  EXPECT_EQ(Body(chain->Do("GET", "/api/auth/status", {{"Cookie", leaving}}))["authenticated"],
            false);
  EXPECT_EQ(chain->Do("GET", "/v1/models", {{"Cookie", kept}}).code(), 200) << "only that one";
  struct stat st {};
  ASSERT_EQ(::stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string stored = read_record();

  // A cookie no token signed is not recorded: the route needs no credentials.
  chain->Do("POST", "/api/auth/logout",
            {{"Cookie", "quarn_webui_auth=" + CookieIssuedAt("someone-else", 1)}});
  EXPECT_EQ(read_record(), stored);

  start(chain);  // a restart reads the record
  EXPECT_EQ(chain->Do("GET", "/v1/models", {{"Cookie", leaving}}).code(), 401);
  EXPECT_EQ(chain->Do("GET", "/v1/models", {{"Cookie", kept}}).code(), 200);

  // Entries go once their cookie would have expired anyway.
  chain->now += kWebUICookieLifetime + std::chrono::hours(1);
  std::string later = LoginCookie(*chain, "logout-token-0123456789");
  chain->Do("POST", "/api/auth/logout", {{"Cookie", later}});
  auto doc = ParseJSON(read_record());
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["revoked"].size(), 1u) << doc->dump();
}

// Four failures are free; from the fifth the peer waits, twice as long each time, and while
// it waits not even the right token is looked at. Other peers are not held up.
TEST(AuthTest, RepeatedFailuresSlowThePeerDown) {
  Chain chain(WithTokens({"right-token-0123456789"}));
  auto attempt = [&](std::string_view token, std::string peer = "127.0.0.1") {
    Request r;
    r.method = "GET";
    r.target = "/v1/models";
    r.remote_ip = std::move(peer);
    r.headers = {{"Authorization", "Bearer " + std::string(token)}};
    return chain.Do(r);
  };
  auto login = [&](std::string_view password) {
    return chain.Do("POST", "/api/auth/login", {{"Content-Type", "application/json"}},
                    WriteJSON(ordered_json{{"password", password}}));
  };
  for (int i = 0; i < 2; ++i) EXPECT_EQ(attempt("wrong").code(), 401) << i;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(login("wrong").code(), 401) << i;
  EXPECT_EQ(attempt("wrong").code(), 401) << "the fifth failure is still answered";
  auto held = attempt("right-token-0123456789");
  EXPECT_EQ(held.code(), 429) << held.body();
  EXPECT_EQ(held.GetHeader("Retry-After"), "1");
  EXPECT_EQ(login("right-token-0123456789").code(), 429);
  EXPECT_EQ(Body(chain.Do("GET", "/api/auth/status",
                          {{"Authorization", "Bearer right-token-0123456789"}}))["authenticated"],
            false);
  EXPECT_EQ(attempt("right-token-0123456789", "127.0.0.9").code(), 200) << "another peer";
  EXPECT_EQ(chain.Do("GET", "/health").code(), 200) << "no credentials, no wait";

  chain.now += 1s;
  EXPECT_EQ(attempt("right-token-0123456789").code(), 200) << "the wait is over";
  EXPECT_EQ(attempt("wrong").code(), 401);
  chain.now += 1s;
  EXPECT_EQ(attempt("right-token-0123456789").code(), 429) << "the sixth failure doubles it";
  chain.now += 1s;
  EXPECT_EQ(attempt("right-token-0123456789").code(), 200);
  chain.now += AuthFailureThrottle::kForgetAfter;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(attempt("wrong").code(), 401) << "forgotten, " << i;
  EXPECT_EQ(attempt("right-token-0123456789").code(), 200);

  struct Peer {
    std::string ip, key;
  } peers[] = {{"127.0.0.1", "127.0.0.1"},
               {"::ffff:10.0.0.7", "10.0.0.7"},
               {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
               {"2001:db8:1:2::1", "2001:db8:1:2::/64"}};
  for (const auto& p : peers) EXPECT_EQ(ThrottlePeer(p.ip), p.key) << p.ip;
}

TEST(AdmissionTest, TheHeadersAloneDecideBeforeAnyBodyIsRead) {
  config::Config cfg = WithTokens({"admit-token-0123456789"});
  Chain chain(cfg);
  std::string cookie = LoginCookie(chain, "admit-token-0123456789");
  auto admit = BuildAdmission(*chain.server, chain.options, chain.outer,
                              [&chain] { return chain.now; });
  using H = std::vector<httpserver::HeaderField>;
  const H sixty_mib = {{"Content-Length", "62914560"}, {"Content-Type", "application/json"}};
  struct Case {
    std::string name, method, path;
    H headers;
    int status;  // 0: admitted
  } cases[] = {
      {"no credentials", "POST", "/v1/chat/completions", sixty_mib, 401},
      {"a wrong token", "POST", "/v1/chat/completions",
       {{"Authorization", "Bearer nope"}, {"Content-Length", "62914560"}}, 401},
      {"the token", "POST", "/v1/chat/completions",
       {{"Authorization", "Bearer admit-token-0123456789"}, {"Content-Length", "62914560"}}, 0},
      {"the cookie from another port", "POST", "/v1/chat/completions",
       {{"Cookie", cookie}, {"Origin", "http://127.0.0.1:5173"}, {"Content-Length", "9"}}, 403},
      {"the cookie with text/plain", "POST", "/v1/chat/completions",
       {{"Cookie", cookie},
        {"Origin", "http://127.0.0.1:7872"},
        {"Content-Type", "text/plain"},
        {"Content-Length", "9"}},
       415},
      {"the cookie from the web UI", "POST", "/v1/chat/completions",
       {{"Cookie", cookie},
        {"Origin", "http://127.0.0.1:7872"},
        {"Content-Type", "application/json"},
        {"Content-Length", "9"}},
       0},
      {"a sign-in", "POST", "/api/auth/login", {{"Content-Length", "40"}}, 0},
      {"a sign-in too long to be one", "POST", "/api/auth/login", sixty_mib, 401},
      {"a public asset", "GET", "/assets/app.js", {}, 0},
  };
  for (const auto& c : cases) {
    Request head;
    head.method = c.method;
    head.target = c.path;
    head.path = c.path;
    head.remote_ip = "127.0.0.1";
    head.headers = c.headers;
    head.headers.push_back({"Host", "127.0.0.1:7872"});
    auto reply = admit(head);
    EXPECT_EQ(reply ? reply->status : 0, c.status) << c.name;
  }
}

TEST(RoutesTest, EveryRouteNeedsCredentialsButThePublicSet) {
  config::Config cfg = WithTokens({"tok"});
  cfg.cors.enabled = true;
  cfg.cors.allowOrigins = {"http://app.localhost:5173"};
  Chain chain(cfg);
  std::vector<std::string> paths = chain.api.Patterns();
  for (const auto& p : chain.outer.Patterns()) paths.push_back(p);
  paths.insert(paths.end(), {"/index.html", "/assets/app.js", "/quarn-small.ico", "/health/",
                             "/api/sessions/s1/runs", "/api/sessions/s1/approvals/a1",
                             "/api/sessions/s1/questions/q1"});
  ASSERT_GE(paths.size(), 18u);
  const std::set<std::string> outer_exact = {"/health", "/api/auth/login", "/api/auth/status",
                                             "/api/auth/logout"};
  for (const std::string& path : paths) {
    for (std::string method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
      auto w = chain.Do(method, path, {{"Content-Type", "application/json"}});
      bool asset = (method == "GET" || method == "HEAD") &&
                   (path == "/" || path == "/index.html" || path == "/quarn-small.ico" ||
                    path.starts_with("/assets/"));
      int want = 401;
      if (outer_exact.contains(path)) {
        static const std::map<std::string, std::string> allowed = {{"/health", "GET"},
                                                                   {"/api/auth/login", "POST"},
                                                                   {"/api/auth/status", "GET"},
                                                                   {"/api/auth/logout", "POST"}};
        want = method != allowed.at(path) ? 405 : path == "/api/auth/login" ? 401 : 200;
      } else if (method == "OPTIONS") {
        want = 204;  // preflight before authentication
      } else if (asset) {
        want = 200;  // the web UI, reached without credentials
      }
      EXPECT_EQ(w.code(), want) << method << " " << path << ": " << w.body();
      if (want == 204) {
        EXPECT_EQ(w.GetHeader("Access-Control-Allow-Origin"), "http://app.localhost:5173");
      }
      if (want == 401) {
        EXPECT_EQ(w.GetHeader("Access-Control-Allow-Origin"), "");
      }
    }
  }
  // With the token, each route reaches its own handler.
  auto chat = chain.Do("POST", "/v1/chat/completions",
                       {{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}});
  EXPECT_EQ(chat.code(), 200);
  EXPECT_EQ(Body(chat)["route"], "chat completions");
}

TEST(RoutesTest, CORSOriginsAndTheOpenAISwitch) {
  struct Case {
    std::vector<std::string> allow;
    std::string origin, want;
  } cases[] = {{{"A"}, "", "A"},       {{"A"}, "B", ""}, {{"A", "*"}, "B", "*"},
               {{"A", "*"}, "A", "A"}, {{}, "B", "*"},   {{"A", "C"}, "", ""}};
  for (const auto& c : cases) EXPECT_EQ(allowedCORSOrigin(c.allow, c.origin), c.want);

  auto server = NewServer(config::DefaultConfig());
  APIRunOptions off;
  MountServeLayer(off);
  off.DisableOpenAIAPI = true;
  httpserver::Mux mux;
  registerRoutes(mux, *server, off);
  EXPECT_EQ(mux.Match("/v1/models"), "/") << "the web UI gets it";
  EXPECT_EQ(mux.Match("/v1/chat/completions"), "/");
  EXPECT_EQ(mux.Match("/api/runs/r1"), "/api/");
  EXPECT_EQ(mux.Match("/api/provider/test"), "/api/provider/test");
}

TEST(EndpointsTest, HealthModelsCatalogueAndLogLines) {
  log::CaptureForTest logs;
  Chain chain(WithTokens({"tok-secret-1"}));
  auto health = chain.Do("GET", "/health");
  EXPECT_EQ(Body(health), (ordered_json{{"status", "ok"}, {"version", "v-test"}, {"sessions", 0}}));
  auto post_health = chain.Do("POST", "/health", {{"Content-Type", "application/json"}});
  EXPECT_EQ(post_health.code(), 405);
  EXPECT_EQ(Body(post_health)["error"]["message"], "method not allowed");

  auto models = chain.Do("GET", "/v1/models", {{"Authorization", "Bearer tok-secret-1"}});
  ASSERT_EQ(models.code(), 200);
  ordered_json m = Body(models)["data"][0];
  EXPECT_EQ(m["id"], "m1");
  EXPECT_EQ(m["name"], "Model One");
  EXPECT_EQ(m["object"], "model");
  EXPECT_EQ(m["owned_by"], "loomcrafts");
  EXPECT_EQ(m["input"], (ordered_json{"text", "image"}));
  EXPECT_EQ(m["contextWindow"], 64000);
  EXPECT_TRUE(m.contains("reasoning"));

  auto catalog = chain.Do("GET", "/api/models/catalog", {{"Authorization", "Bearer tok-secret-1"}});
  ordered_json c = Body(catalog);
  EXPECT_EQ(c["providers"], (ordered_json{"loop"}));
  EXPECT_EQ(c["defaultProvider"], "loop");
  EXPECT_EQ(c["data"][0]["provider"], "loop");
  EXPECT_EQ(c["modelDefaults"]["contextWindow"], 256000);
  EXPECT_EQ(c["modelDefaults"]["input"], (ordered_json{"text"}));
  EXPECT_FALSE(c["modelDefaults"].contains("maxTokens"));

  auto probe =
      chain.Do("POST", "/api/provider/models",
               {{"Authorization", "Bearer tok-secret-1"}, {"Content-Type", "application/json"}},
               R"({"api": " ", "baseUrl": "http://x"})");
  EXPECT_EQ(probe.code(), 400);
  EXPECT_EQ(Body(probe)["error"]["message"], "api and baseUrl are required");
  auto cut =
      chain.Do("POST", "/api/provider/test",
               {{"Authorization", "Bearer tok-secret-1"}, {"Content-Type", "application/json"}},
               R"({"api": "openai-chat", "baseUrl": ")" + std::string(2 << 20, 'a') + R"("})");
  EXPECT_EQ(cut.code(), 400);
  EXPECT_TRUE(Body(cut)["error"]["message"].get<std::string>().starts_with(
      "invalid JSON at line 1, column "))
      << cut.body();

  std::string text = logs.Text();
  EXPECT_NE(text.find("[serve] GET /v1/models 200 "), std::string::npos) << text;
  EXPECT_NE(text.find("[serve] POST /health 405 "), std::string::npos) << text;
  EXPECT_EQ(text.find("tok-secret-1"), std::string::npos) << "no token in any log line";
  EXPECT_EQ(text.find("GET /v1/models 401"), std::string::npos)
      << "a request refused by authentication is not logged";
}

TEST(EndpointsTest, ConcurrencyBoundAndRunSlots) {
  config::Config cfg = config::DefaultConfig();
  cfg.maxConcurrentRequests = 1;
  auto sem_handler =
      ConcurrencyMiddleware(1, [](httpserver::ResponseWriter& w, const Request&) { w.Write("x"); });
  // A handler holding the only slot: the second request is refused without Retry-After.
  std::function<void(httpserver::ResponseWriter&, const Request&)> inner;
  ResponseRecorder second;
  auto nested = ConcurrencyMiddleware(1, [&](httpserver::ResponseWriter& w, const Request& r) {
    if (r.path == "/outer") {
      Request again;
      again.path = "/inner";
      inner(second, again);
    }
    w.Write("ok");
  });
  inner = nested;
  Request outer;
  outer.path = "/outer";
  ResponseRecorder first;
  nested(first, outer);
  EXPECT_EQ(first.code(), 200);
  EXPECT_EQ(second.code(), 429);
  EXPECT_EQ(Body(second)["error"]["message"], "server is at capacity, please retry later");
  EXPECT_EQ(Body(second)["error"]["type"], "rate_limit_error");
  EXPECT_EQ(second.GetHeader("Retry-After"), "");

  auto server = NewServer(cfg);
  // NewServer ignores runSlots; a server with one slot:
  Server::Parts p;
  p.cfg = std::make_shared<config::Config>(cfg);
  p.runSlots = 1;
  Server limited(std::move(p));
  auto [release, ok] = limited.acquireRunSlot();
  EXPECT_TRUE(ok);
  EXPECT_FALSE(limited.acquireRunSlot().second);
  release();
  release();  // idempotent
  auto [again, ok2] = limited.acquireRunSlot();
  EXPECT_TRUE(ok2);
  EXPECT_FALSE(limited.acquireRunSlot().second) << "a double release gave back two slots";
  again();

  int calls = 0;
  auto chained = chainReleases({[&] { ++calls; }, nullptr, [&] { calls += 10; }});
  chained();
  chained();
  EXPECT_EQ(calls, 11);
}

}  // namespace
}  // namespace quarn::serve::openaiapi

namespace quarn::serve::openaiapi {
namespace {

TEST(ServerStateTest, SettingsAndConfigUpdates) {
  auto server = NewServer(config::DefaultConfig());
  auto before = server->Provider();
  EXPECT_FALSE(server->IsWebSearchAvailable());

  auto broken = std::make_shared<quarn::config::Settings>(*server->Settings());
  broken->defaultProvider = "nope";
  broken->defaultModel = "";
  Status st = server->ApplySettings(broken);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("create provider: unknown provider: nope"))
      << st.error().message();
  EXPECT_EQ(server->Provider(), before) << "a failed update changes nothing";

  auto web = std::make_shared<quarn::config::Settings>(*server->Settings());
  web->webSearch.enabled = true;
  ASSERT_TRUE(server->ApplySettings(web));
  EXPECT_TRUE(server->IsWebSearchAvailable());
  EXPECT_NE(server->Provider(), before);
  EXPECT_FALSE(server->hasResponsesRuns()) << "a chat-completions provider has no driver";

  // Token edits apply to the next request.
  auto cfg = std::make_shared<config::Config>(*server->Config());
  cfg->auth = {true, {"new-token"}};
  ASSERT_TRUE(server->ApplyServeConfig(cfg));
  EXPECT_EQ(server->authConfig().tokens, std::vector<std::string>{"new-token"});
}

}  // namespace
}  // namespace quarn::serve::openaiapi
