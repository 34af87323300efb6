// `quarn serve` from the built binary against hostile JSON bodies on every route that reads
// one: deep nesting, bytes after the value, a flat object of many keys.
#include <gtest/gtest.h>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli::e2e_serve {
namespace {

struct JSONRoute {
  std::string method;
  std::string path;
  int refused = 400;  // the status of a body that does not decode
};

// Every route that reads a JSON body. "{sid}" is a session of this serve.
const std::vector<JSONRoute>& JSONRoutes() {
  static const std::vector<JSONRoute> routes = {
      {"POST", "/v1/chat/completions"},
      {"POST", "/api/auth/login", 401},  // a login that does not decode is a wrong one
      {"POST", "/api/provider/models"},
      {"POST", "/api/provider/test"},
      {"POST", "/api/deliveries/retry"},
      {"PUT", "/api/serve/config"},
      {"PATCH", "/api/serve/config/channels/feishu"},
      {"PATCH", "/api/serve/config/channels/wechat"},
      {"PUT", "/api/settings"},
      {"PUT", "/api/mcp"},
      {"PUT", "/api/env"},
      {"PATCH", "/api/env"},
      {"PUT", "/api/memory"},
      {"POST", "/api/cron"},
      {"POST", "/api/knowledge-bases"},
      {"POST", "/api/projects"},
      {"POST", "/api/select-directory"},
      {"POST", "/api/skillhub/install"},
      {"POST", "/api/skillhub/uninstall"},
      {"POST", "/api/skillhub/skillset"},
      {"POST", "/api/sessions/{sid}/runs"},
      {"POST", "/api/sessions/{sid}/esm"},
      {"PATCH", "/api/sessions/{sid}/esm"},
      {"POST", "/api/sessions/{sid}/esm/guidance"},
      {"POST", "/api/sessions/{sid}/title"},
      {"PATCH", "/api/sessions/{sid}/metadata"},
      {"PATCH", "/api/sessions/{sid}/runtime"},
      {"POST", "/api/sessions/{sid}/fork"},
      {"POST", "/api/sessions/{sid}/bindings"},
      {"PUT", "/api/sessions/{sid}/channel-tools"},
      {"POST", "/api/sessions/{sid}/approvals/a1"},
      {"POST", "/api/sessions/{sid}/questions/q1"},
      {"PUT", "/api/sessions/{sid}/mcp"},
  };
  return routes;
}

class ServeBodiesE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (binary_.empty()) return;
    tmp_.Write("work/.quarn/serve.json",
               WriteJSON({{"api", {{"auth", {{"enabled", true}, {"tokens", {kToken}}}}}},
                          {"features", {{"cron", true}}}},
                         {.indent = 2}));
  }
  // A session of this serve, made by one chat completion.
  std::string Session() {
    provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("hello"));
    auto chat = Send("POST", "/v1/chat/completions",
                     WriteJSON({{"messages", {{{"role", "user"}, {"content", "hi"}}}}}));
    EXPECT_EQ(chat.status, 200) << chat.body;
    std::string id = Query("SELECT DISTINCT session_id FROM session_runs WHERE id LIKE 'run_%'");
    while (!id.empty() && id.back() == '\n') id.pop_back();
    EXPECT_FALSE(id.empty());
    return id;
  }
  static std::string WithSession(std::string path, const std::string& sid) {
    if (auto at = path.find("{sid}"); at != std::string::npos) path.replace(at, 5, sid);
    return path;
  }
};

// A body nested 200,000 levels deep is refused with 400 on every route, and serve goes on.
TEST_F(ServeBodiesE2E, ADeepBodyIsRefusedOnEveryJSONRoute) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string sid = Session();
  const std::size_t depth = 200000;
  const std::string deep =
      R"({"text": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  for (const JSONRoute& route : JSONRoutes()) {
    const std::string path = WithSession(route.path, sid);
    SCOPED_TRACE(route.method + " " + path);
    auto r = Send(route.method, path, deep);
    EXPECT_EQ(r.status, route.refused) << r.body.substr(0, 300);
    ASSERT_EQ(Get("/health").status, 200) << serve.Output().substr(0, 4000);
  }
  Stop(serve);
}

// A body that does not decode is refused on every route with the parser's words said once:
// never "invalid JSON: invalid JSON at line ...".
TEST_F(ServeBodiesE2E, ABodyThatDoesNotDecodeIsNamedInvalidJSONOnce) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string sid = Session();
  for (const std::string& body : {std::string(R"({"text": )"), std::string(R"({"a" 1})")}) {
    for (const JSONRoute& route : JSONRoutes()) {
      const std::string path = WithSession(route.path, sid);
      SCOPED_TRACE(route.method + " " + path + " " + body);
      auto r = Send(route.method, path, body);
      EXPECT_EQ(r.status, route.refused) << r.body.substr(0, 300);
      EXPECT_EQ(r.body.find("JSON: invalid JSON"), std::string::npos) << r.body.substr(0, 300);
    }
  }
  Stop(serve);
}

// Bytes after the value are refused as the same body without them would be: a NUL byte hides
// nothing.
TEST_F(ServeBodiesE2E, ABodyWithBytesAfterItsValueIsRefused) {
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string body =
      R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})" + std::string(1, '\0') +
      "{{{";
  auto r = Send("POST", "/v1/chat/completions", body);
  EXPECT_EQ(r.status, 400) << r.body;
  auto garbage = Send("POST", "/v1/chat/completions",
                      R"({"model":"m1","messages":[{"role":"user","content":"hi"}]}{{{)");
  EXPECT_EQ(garbage.status, 400) << garbage.body;
  Stop(serve);
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
