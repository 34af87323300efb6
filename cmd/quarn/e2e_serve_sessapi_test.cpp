// Sessions over HTTP from the built `quarn serve`: the session list, the sub-route dispatch,
// deletion, bindings and fork, and supervisor mode whose roles run as durable runs against a
// scripted provider on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

class ServeSessapiE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    WriteTokenConfig();
    sessions_ = (tmp_ / "sessions").string();
    ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
    settings["sessionDir"] = sessions_;
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }

  // A stored session of the work directory with `turns` user/assistant pairs.
  void StoredSession(const std::string& id, int turns, const std::string& word = "plain") {
    auto mgr = quarn::session::Manager::New((tmp_ / "work").string(), sessions_);
    auto made = mgr->InitWithID(id);
    ASSERT_TRUE(made) << (made ? "" : made.error().message());
    for (int i = 0; i < turns; ++i) {
      provider::Message q;
      q.Role = "user";
      q.Content = word + " question " + std::to_string(i);
      provider::Message a;
      a.Role = "assistant";
      a.Content = "answer " + std::to_string(i);
      ASSERT_TRUE(mgr->AppendMessage(q));
      ASSERT_TRUE(mgr->AppendMessage(a));
    }
  }

  HttpResponse Send(const std::string& method, std::string_view path, const std::string& body,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest req;
    req.method = method;
    req.url = URL(path);
    req.proxy = "";
    req.headers.Set("Authorization", "Bearer " + std::string(kToken), true);
    req.headers.Set("Content-Type", "application/json");
    for (auto& [k, v] : headers) req.headers.Set(k, v, true);
    req.body = body;
    req.timeouts.total = 60s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : HttpResponse{};
  }
  static ordered_json JSON(const HttpResponse& r) {
    auto doc = ParseJSON(r.body);
    return doc ? *doc : ordered_json();
  }
  // The objective's status once it is `want` (or the last one seen after the limit).
  std::string WaitESM(const std::string& id, std::string_view want) {
    std::string last;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      last = JSON(Send("GET", "/api/sessions/" + id + "/esm", ""))["status"];
      if (last == want) break;
    }
    return last;
  }

  std::string sessions_;
};

TEST_F(ServeSessapiE2E, ListsDispatchBindingsForkAndDeletion) {
  for (int i = 0; i < 5; ++i) StoredSession("keep-" + std::to_string(i), 1, "foo");
  StoredSession("other", 1, "bar");
  StoredSession("abc def", 2);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  // One page with search and total; a stored session is local.
  ordered_json page = JSON(Send("GET", "/api/sessions?limit=2&offset=1&search=%20foo%20", ""));
  EXPECT_EQ(page["total"], 5) << page;
  ASSERT_EQ(page["sessions"].size(), 2u) << page;
  EXPECT_EQ(page["sessions"][0]["channelType"], "local");
  EXPECT_EQ(page["sessions"][0]["channelLabel"], "Local");
  EXPECT_FALSE(page["sessions"][0].contains("bound"));
  EXPECT_EQ(Send("GET", "/api/sessions?scope=ACTIVE", "").status, 400);
  EXPECT_FALSE(JSON(Send("GET", "/api/sessions?limit=abc", "")).contains("total"));
  EXPECT_EQ(JSON(Send("GET", "/api/session-bindings", "")),
            ordered_json({{"bindings", ordered_json::array()}}));
  auto id1 = JSON(Send("POST", "/api/session-id", "{}"))["sessionId"];
  auto id2 = JSON(Send("POST", "/api/session-id", ""))["sessionId"];
  EXPECT_NE(id1, id2);
  EXPECT_EQ(Send("GET", "/api/session-id", "").status, 405);

  // The dispatch: status and error text per path.
  struct Case {
    std::string method, path;
    int status;
    std::string error;  // "" when not checked; "-" for an empty body
  };
  const std::vector<Case> cases = {
      {"GET", "/api/sessions/abc%2520def/messages", 200, ""},
      {"GET", "/api/sessions/%25zz/messages", 400, "invalid session ID"},
      {"GET", "/api/sessions/abc/stop", 404, "not found"},
      {"GET", "/api/sessions/abc/bindings", 405, "-"},
      {"GET", "/api/sessions/abc/fork", 405, "-"},
      {"PUT", "/api/sessions/abc", 405, "-"},
      {"GET", "/api/sessions/abc/x/y", 404, "not found"},
      {"POST", "/api/sessions/abc/tool-results/x", 405, "-"},
      {"GET", "/api/sessions/abc/tool-results/%25zz", 400, "invalid tool call ID"},
      {"GET", "/api/sessions/keep-0/messages?before=12x", 400, "invalid before seq"},
      {"DELETE", "/api/sessions/nobody", 404, "session not found"},
      {"GET", "/api/sessions/abc/esm/pause", 405, "-"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Send(c.method, c.path, "");
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.error == "-") EXPECT_EQ(r.body, "") << c.path;
    if (!c.error.empty() && c.error != "-") EXPECT_EQ(JSON(r)["error"], c.error) << c.path;
  }
  ordered_json twice = JSON(Send("GET", "/api/sessions/abc%2520def/messages", ""));
  ASSERT_EQ(twice["messages"].size(), 4u) << "the id decoded twice names \"abc def\"";
  EXPECT_EQ(
      JSON(Send("GET", "/api/sessions/abc%2520def/messages?limit=201", ""))["messages"].size(), 4u);
  EXPECT_FALSE(twice.contains("hasMore"));
  EXPECT_TRUE(
      JSON(Send("GET", "/api/sessions/abc%2520def/messages?limit=200", "")).contains("hasMore"));

  // Runs: no runs is a null list.
  EXPECT_EQ(JSON(Send("GET", "/api/sessions/keep-0/runs", "")),
            ordered_json({{"runs", nullptr}, {"sessionId", "keep-0"}}));

  // Bindings: bind, refuse deletion, move, unbind.
  auto bound =
      Send("POST", "/api/sessions/keep-0/bindings", R"({"channelType":"wechat","channelId":"u1"})");
  ASSERT_EQ(bound.status, 200) << bound.body;
  EXPECT_EQ(JSON(bound)["sessionId"], "keep-0");
  auto refused = Send("DELETE", "/api/sessions/keep-0", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(JSON(refused)["error"]["code"], "session_bound");
  EXPECT_EQ(
      Send("POST", "/api/sessions/ghost/bindings", R"({"channelType":"wechat","channelId":"u2"})")
          .status,
      404);
  auto self = Send(
      "PUT", "/api/sessions/x/bindings",
      R"({"channelType":"wechat","channelId":"u1","fromSessionId":"keep-0","toSessionId":"keep-0"})");
  EXPECT_EQ(self.status, 500) << self.body;
  EXPECT_EQ(JSON(self)["error"], "source and target sessions must differ");
  auto moved = Send(
      "PUT", "/api/sessions/x/bindings",
      R"({"channelType":"wechat","channelId":"u1","fromSessionId":"keep-0","toSessionId":"keep-1"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(JSON(moved)["sessionId"], "keep-1");
  ordered_json listed = JSON(Send("GET", "/api/session-bindings", ""));
  ASSERT_EQ(listed["bindings"].size(), 1u);
  EXPECT_EQ(listed["bindings"][0]["sessionId"], "keep-1");
  auto unbound = Send("DELETE", "/api/sessions/keep-1/bindings", "");
  EXPECT_EQ(JSON(unbound),
            ordered_json({{"channelId", ""}, {"channelType", "local"}, {"sessionId", "keep-1"}}));

  // Fork: the key first, then the same key twice gives the same child.
  auto no_key = Send("POST", "/api/sessions/keep-2/fork", "not json");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(JSON(no_key)["code"], "idempotency_key_required");
  EXPECT_EQ(JSON(Send("POST", "/api/sessions/keep-2/fork", "{}",
                      {{"Idempotency-Key", std::string(257, 'k')}}))["code"],
            "idempotency_key_too_long");
  auto fork1 = Send("POST", "/api/sessions/keep-2/fork", "", {{"Idempotency-Key", "f-1"}});
  ASSERT_EQ(fork1.status, 200) << fork1.body;
  auto fork2 = Send("POST", "/api/sessions/keep-2/fork", "", {{"Idempotency-Key", "f-1"}});
  EXPECT_EQ(JSON(fork2)["sessionId"], JSON(fork1)["sessionId"]);
  EXPECT_EQ(JSON(fork1)["parentSessionId"], "keep-2");
  EXPECT_EQ(
      JSON(Send("POST", "/api/sessions/ghost/fork", "", {{"Idempotency-Key", "f-2"}}))["code"],
      "session_not_found");

  // Deletion.
  auto deleted = Send("DELETE", "/api/sessions/keep-3", "");
  EXPECT_EQ(JSON(deleted), ordered_json({{"deleted", true}, {"id", "keep-3"}})) << deleted.body;
  EXPECT_EQ(JSON(Send("GET", "/api/sessions?limit=10&search=foo", ""))["total"], 4);

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

TEST_F(ServeSessapiE2E, SupervisorControlsInPlanMode) {
  StoredSession("plan-s", 1);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string base = "/api/sessions/plan-s/esm";
  EXPECT_EQ(
      JSON(Send("GET", base, "")),
      ordered_json(
          {{"sessionId", "plan-s"}, {"status", "none"}, {"tokensUsed", 0}, {"timeUsedMs", 0}}));
  auto stale = Send("POST", base, R"({"objective":"x","version":"v1"})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(JSON(stale)["error"]["message"], "esm objective changed; reload and try again");
  EXPECT_EQ(Send("POST", base + "/pause", "").status, 404) << "no objective";
  EXPECT_EQ(JSON(Send("POST", base + "/stop", ""))["error"]["message"], "unknown ESM action");
  EXPECT_EQ(JSON(Send("POST", base + "/pause/now", ""))["error"]["message"], "invalid ESM action");
  EXPECT_EQ(Send("POST", base, std::string("{\"objective\":\"") + std::string(1100000, 'a') + "\"}")
                .status,
            400);

  ASSERT_EQ(Send("PATCH", "/api/sessions/plan-s/runtime", R"({"mode":"plan"})").status, 200);
  auto created = Send("POST", base, R"({"objective":"write the docs"})");
  ASSERT_EQ(created.status, 200) << created.body;
  ordered_json snap = JSON(created);
  EXPECT_EQ(snap["status"], "active");
  EXPECT_EQ(snap["version"], snap["updatedAt"]);
  EXPECT_EQ(Send("POST", base, R"({"objective":"again"})").status, 409);
  EXPECT_EQ(JSON(Send("PATCH", base, R"({"objective":"   "})"))["error"]["message"],
            "objective is required");
  auto guided = Send("POST", base + "/guidance",
                     WriteJSON({{"guidance", "short please"}, {"version", snap["version"]}}));
  ASSERT_EQ(guided.status, 200) << guided.body;
  EXPECT_EQ(JSON(guided)["guidance"][0]["guidance"], "short please");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(provider_.requests().size(), 0u) << "a plan session starts no role";
  EXPECT_EQ(JSON(Send("POST", base + "/pause", ""))["status"], "paused");
  EXPECT_EQ(JSON(Send("POST", base + "/resume", ""))["status"], "active");
  ordered_json cleared = JSON(Send("DELETE", base, ""));
  EXPECT_EQ(cleared["status"], "none");
  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

TEST_F(ServeSessapiE2E, SupervisorRolesRunAsDurableRunsToComplete) {
  StoredSession("esm-s", 1);
  provider_.Enqueue(
      "POST", "/v1/chat/completions",
      testsupport::Answer(
          R"({"status":"complete_candidate","summary":"all done","evidence":["docs written"]})"));
  provider_.Enqueue(
      "POST", "/v1/chat/completions",
      testsupport::Answer(
          R"({"verdict":"pass","review":"verified","requirements_checked":["docs -> ok"],"evidence":["read"]})"));
  provider_.Enqueue(
      "POST", "/v1/chat/completions",
      testsupport::Answer(
          R"({"verdict":"pass","review":"verified","requirements_checked":["docs -> ok"],"evidence":["read"]})"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_EQ(Send("POST", "/api/sessions/esm-s/esm", R"({"objective":"write the docs"})").status,
            200);
  EXPECT_EQ(WaitESM("esm-s", "complete"), "complete") << serve.Output();

  ordered_json runs = JSON(Send("GET", "/api/sessions/esm-s/runs", ""));
  ASSERT_TRUE(runs["runs"].is_array()) << runs;
  ASSERT_EQ(runs["runs"].size(), 3u) << runs;
  for (const auto& run : runs["runs"]) {
    EXPECT_EQ(run["Status"], "completed") << run;
    EXPECT_TRUE(run["IntentID"].get<std::string>().starts_with("intent_")) << run;
  }
  std::vector<std::string> keys;
  for (auto it = runs["runs"][0].begin(); it != runs["runs"][0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "ID");
  EXPECT_EQ(keys.back(), "DeliveryPlan");
  ordered_json events = JSON(Send("GET", "/api/sessions/esm-s/run-events", ""));
  int started = 0, finished = 0;
  for (const auto& e : events["events"]) {
    std::string type = e.value("eventType", e.value("type", ""));
    started += type == "esm.role_started";
    finished += type == "esm.role_finished";
  }
  EXPECT_EQ(started, 3) << events;
  EXPECT_EQ(finished, 3) << events;
  ordered_json agents = JSON(Send("GET", "/api/sessions/esm-s/subagents", ""));
  EXPECT_GE(agents["subagents"].size(), 1u) << agents;

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
