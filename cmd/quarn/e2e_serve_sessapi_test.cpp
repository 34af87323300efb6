// Sessions over HTTP from the built `quarn serve`: the session list, the sub-route dispatch,
// deletion, bindings and fork, and supervisor mode whose roles run as durable runs against a
// scripted provider on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/websocket/websocket.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Every management event of the server's /ws/logs, read on a thread of its own.
class SessapiLogReader {
 public:
  // A failed dial is recorded as a test failure, and the object stays usable: conn_ is null and
  // reader_ was not started. Of then returns nothing, WaitFor runs to its limit, and the
  // destructor has neither a transport to close nor a thread to join.
  explicit SessapiLogReader(int port) {
    websocket::DialOptions o;
    o.headers = {{"Origin", "http://127.0.0.1:" + std::to_string(port)},
                 {"Authorization", "Bearer " + std::string(kToken)}};
    auto conn = websocket::Conn::Dial(Context::Background(),
                                      "ws://127.0.0.1:" + std::to_string(port) + "/ws/logs", o);
    EXPECT_TRUE(conn) << (conn ? "" : conn.error().message());
    if (!conn) return;
    conn_ = std::move(*conn);
    // The thread ends at the first read that fails, which is how the destructor stops it. Text
    // that does not parse as JSON is skipped. The lock is taken after Read has returned, so a test
    // can copy events while the thread waits for the next one.
    reader_ = std::thread([this] {
      for (;;) {
        auto text = conn_->Read();
        if (!text) return;
        auto doc = ParseJSON(*text);
        if (!doc) continue;
        std::lock_guard lock(mu_);
        events_.push_back(*doc);
      }
    });
  }
  ~SessapiLogReader() {
    // Close before join: the thread may be blocked in Read and leaves its loop when a read fails.
    // Joining first could wait for good, and destroying a joinable std::thread would terminate the
    // process.
    if (conn_) conn_->CloseTransport();
    if (reader_.joinable()) reader_.join();
  }
  // The events of `type` seen so far.
  std::vector<ordered_json> Of(std::string_view type) {
    std::lock_guard lock(mu_);
    std::vector<ordered_json> out;
    // Gives copies of the "data" parts in order of arrival, so callers can index them without the
    // lock. An event without "data" yields null.
    for (const auto& e : events_) {
      if (e.value("type", "") == type) out.push_back(e.value("data", ordered_json()));
    }
    return out;
  }
  // Waits until `n` events of `type` arrived; the ones seen.
  std::vector<ordered_json> WaitFor(std::string_view type, size_t n) {
    // Polls every 50ms for up to 20s. Running out of time is not an error here: the result may
    // hold fewer than `n` events, or more when several came at once, so callers check the size
    // themselves.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (Of(type).size() >= n) break;
    }
    return Of(type);
  }

 private:
  std::unique_ptr<websocket::Conn> conn_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<ordered_json> events_;
};

// The report that both review turns give in the tests where the objective reaches "complete".
constexpr std::string_view kSessapiReviewPass =
    R"({"verdict":"pass","review":"verified","requirements_checked":["docs -> ok"],"evidence":["listed"]})";

// Stores sessions straight into the directory that the served settings name, then drives the
// server over HTTP. The helpers that wait poll until a limit and hand back the last thing seen, so
// a timeout shows up as a failed expectation in the test.
class ServeSessapiE2E : public ServeE2E {
 protected:
  // One role's turns at the provider: a tool call, then its report.
  void EnqueueRole(const std::string& tool, const ordered_json& args, std::string_view report) {
    // A role makes two requests, so two answers are queued: the tool call for the first, the
    // report for the second. The answers carry no role name, which means the calls of EnqueueRole
    // have to follow the order in which the roles run.
    provider_.Enqueue("POST", "/v1/chat/completions", testsupport::CallTool(tool, args));
    provider_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer(std::string(report)));
  }
  void SetUp() override {
    ServeE2E::SetUp();
    // A skip in the base SetUp returns from that function alone, so this one has to stop by itself
    // before it touches the configuration.
    if (IsSkipped()) return;
    WriteTokenConfig();
    // The same path goes to the server through "sessionDir" and to StoredSession through the
    // manager. If the two differed, the server would not see the sessions a test prepares.
    sessions_ = (tmp_ / "sessions").string();
    ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
    settings["sessionDir"] = sessions_;
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }

  // A stored session of the work directory with `turns` user/assistant pairs.
  void StoredSession(const std::string& id, int turns, const std::string& word = "plain") {
    // Writes with a manager inside the test process, without going through the server. With
    // `turns` 2 and the default word the session holds "plain question 0", "answer 0", "plain
    // question 1" and "answer 1". A failed ASSERT here leaves this helper only, and the calling
    // test goes on.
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

  // One run of the session answered by the provider, until its stored status is "completed".
  void CompletedTurn(const std::string& id) {
    // The submission is answered with 202 before the run has ended, so its runId is looked up in
    // the session's run list until the status changes. A null list simply gives no iterations, and
    // a run that ends in another status is reported after the 60s limit.
    auto submitted = Send("POST", "/api/sessions/" + id + "/runs", R"({"message":"a turn"})");
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    const std::string run_id = JSON(submitted).value("runId", "");
    std::string status;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until && status != "completed";
         std::this_thread::sleep_for(100ms)) {
      const ordered_json runs = JSON(Send("GET", "/api/sessions/" + id + "/runs", ""))["runs"];
      for (const auto& run : runs) {
        if (run.value("ID", "") == run_id) status = run.value("Status", "");
      }
    }
    ASSERT_EQ(status, "completed");
  }
  // A request that the end of a run may still meet (its lease goes last), tried again then.
  HttpResponse SendWhenIdle(const std::string& method, std::string_view path,
                            const std::string& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpResponse r;
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      r = Send(method, path, body, headers);
      // Any answer but 409 ends the loop, errors included. A conflict that lasts is returned as it
      // is after 30s, so the caller's status check fails with the real response.
      if (r.status != 409) break;
    }
    return r;
  }
  // The objective's status once it is `want` (or the last one seen after the limit).
  std::string WaitESM(const std::string& id, std::string_view want) {
    std::string last;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      // Statuses are sampled every 100ms and a short one can fall between two samples, so `want`
      // should be one that the objective stays in, such as "paused" or "complete".
      last = JSON(Send("GET", "/api/sessions/" + id + "/esm", ""))["status"];
      if (last == want) break;
    }
    return last;
  }

  std::string sessions_;
};

TEST_F(ServeSessapiE2E, ListsDispatchBindingsForkAndDeletion) {
  // Seven sessions in all: five whose question contains "foo", one with "bar", and "abc def" with
  // two turns, whose space in the id serves the decoding checks below.
  for (int i = 0; i < 5; ++i) StoredSession("keep-" + std::to_string(i), 1, "foo");
  StoredSession("other", 1, "bar");
  StoredSession("abc def", 2);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  // One page with search and total; a stored session is local.
  ordered_json page = JSON(Send("GET", "/api/sessions?limit=2&offset=1&search=%20foo%20", ""));
  // The search arrives as " foo " with its spaces, yet finds messages that begin with "foo
  // question", so it is trimmed first. The total counts all five matches, while the page holds the
  // two that the limit allows.
  EXPECT_EQ(page["total"], 5) << page;
  ASSERT_EQ(page["sessions"].size(), 2u) << page;
  EXPECT_EQ(page["sessions"][0]["channelType"], "local");
  EXPECT_EQ(page["sessions"][0]["channelLabel"], "Local");
  EXPECT_FALSE(page["sessions"][0].contains("bound"));
  // An unaccepted scope fails the request with 400. For a limit that is no number the check is
  // just that the reply carries no total.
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
  // "%2520" is "%20" after one decoding and a space after the second, so the first row reaches
  // "abc def". "%25zz" becomes "%zz", which is no valid escape, hence the 400. No session "abc" is
  // stored, so its 405 rows show that the method is refused without the session having to exist.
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
    // An empty body is compared as text, since there is no JSON in it to parse.
    if (c.error == "-") {
      EXPECT_EQ(r.body, "") << c.path;
    } else if (!c.error.empty()) {
      EXPECT_EQ(JSON(r)["error"], c.error) << c.path;
    }
  }
  ordered_json twice = JSON(Send("GET", "/api/sessions/abc%2520def/messages", ""));
  ASSERT_EQ(twice["messages"].size(), 4u) << "the id decoded twice names \"abc def\"";
  // Two turns make four messages, and a limit of 201 still returns them all. With 200 the reply
  // also has "hasMore", which the request without a limit lacks.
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
  // keep-0 is bound now, so deletion is refused until the binding has gone elsewhere. Here "error"
  // is an object with a code, unlike the plain text of the 404 rows above.
  auto refused = Send("DELETE", "/api/sessions/keep-0", "");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(JSON(refused)["error"]["code"], "session_bound");
  EXPECT_EQ(
      Send("POST", "/api/sessions/ghost/bindings", R"({"channelType":"wechat","channelId":"u2"})")
          .status,
      404);
  // The "x" in the path names no stored session: for a move, the body says which session gives the
  // binding up and which takes it. Equal ends are refused, and the move after it still finds the
  // binding on keep-0.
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
  // The reply describes the session as it is after unbinding: back to the "local" channel with an
  // empty channel id.
  auto unbound = Send("DELETE", "/api/sessions/keep-1/bindings", "");
  EXPECT_EQ(JSON(unbound),
            ordered_json({{"channelId", ""}, {"channelType", "local"}, {"sessionId", "keep-1"}}));

  // Fork: the key first, then the same key twice gives the same child. A fork takes the
  // last completed turn, so the source gets one first.
  provider_.On("POST", "/v1/chat/completions", testsupport::Answer("forkable answer"));
  CompletedTurn("keep-2");
  // The body is not JSON either, but the error is about the missing key, so the key is checked
  // before the body. A key of 257 characters is refused with a code of its own.
  auto no_key = Send("POST", "/api/sessions/keep-2/fork", "not json");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(JSON(no_key)["code"], "idempotency_key_required");
  EXPECT_EQ(JSON(Send("POST", "/api/sessions/keep-2/fork", "{}",
                      {{"Idempotency-Key", std::string(257, 'k')}}))["code"],
            "idempotency_key_too_long");
  // The run can be listed as "completed" while its lease is still held, so the first fork may meet
  // a 409 and is sent again. Repeating it is harmless because the key stays "f-1".
  auto fork1 = SendWhenIdle("POST", "/api/sessions/keep-2/fork", "", {{"Idempotency-Key", "f-1"}});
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
  // Five stored with "foo", the fork of keep-2 copies its messages, keep-3 is gone.
  EXPECT_EQ(JSON(Send("GET", "/api/sessions?limit=10&search=foo", ""))["total"], 5);

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  // Wait yields nothing if the server has not exited in 15s, so this has to be asserted before the
  // exit code is read.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

TEST_F(ServeSessapiE2E, SupervisorControlsInPlanMode) {
  // No provider answer is scripted in this test, since a plan session is expected to make no
  // request.
  StoredSession("plan-s", 1);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  const std::string base = "/api/sessions/plan-s/esm";
  EXPECT_EQ(
      JSON(Send("GET", base, "")),
      ordered_json(
          {{"sessionId", "plan-s"}, {"status", "none"}, {"tokensUsed", 0}, {"timeUsedMs", 0}}));
  // A version sent while there is no objective cannot match, so it is treated as a stale page
  // (409) and nothing is created: the pause below still finds no objective.
  auto stale = Send("POST", base, R"({"objective":"x","version":"v1"})");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(JSON(stale)["error"]["message"], "esm objective changed; reload and try again");
  EXPECT_EQ(Send("POST", base + "/pause", "").status, 404) << "no objective";
  // Two different refusals: "stop" is one path segment but no known action, while "pause/now" has
  // a segment too many and is called invalid.
  EXPECT_EQ(JSON(Send("POST", base + "/stop", ""))["error"]["message"], "unknown ESM action");
  EXPECT_EQ(JSON(Send("POST", base + "/pause/now", ""))["error"]["message"], "invalid ESM action");
  // A body of about 1.1 million bytes is refused with 400, although it is well-formed JSON.
  EXPECT_EQ(Send("POST", base, std::string("{\"objective\":\"") + std::string(1100000, 'a') + "\"}")
                .status,
            400);

  // The mode has to be set before the objective is created. Otherwise a role could start at once
  // and send the provider a request that the count below would find.
  ASSERT_EQ(Send("PATCH", "/api/sessions/plan-s/runtime", R"({"mode":"plan"})").status, 200);
  auto created = Send("POST", base, R"({"objective":"write the docs"})");
  ASSERT_EQ(created.status, 200) << created.body;
  ordered_json snap = JSON(created);
  EXPECT_EQ(snap["status"], "active");
  EXPECT_EQ(snap["version"], snap["updatedAt"]);
  EXPECT_EQ(Send("POST", base, R"({"objective":"again"})").status, 409);
  EXPECT_EQ(JSON(Send("PATCH", base, R"({"objective":"   "})"))["error"]["message"],
            "objective is required");
  // This sends the version from the creation. It is still accepted, so the refused second
  // objective and the refused blank edit in between did not change the stored one.
  auto guided = Send("POST", base + "/guidance",
                     WriteJSON({{"guidance", "short please"}, {"version", snap["version"]}}));
  ASSERT_EQ(guided.status, 200) << guided.body;
  EXPECT_EQ(JSON(guided)["guidance"][0]["guidance"], "short please");
  // Absence can't be waited for, so a role that was wrongly started gets one second to reach the
  // provider.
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
  // Each role inspects with a tool before it reports: a report without one is refused.
  EnqueueRole(
      "bash", {{"command", "echo worker-checked"}},
      R"({"status":"complete_candidate","summary":"all done","evidence":["docs written"]})");
  // Two reviews follow the worker's "complete_candidate", and both have to find their answers in
  // the queue. That makes three roles with two requests each, six answers in all, queued before
  // the server starts.
  EnqueueRole("ls", ordered_json::object(), kSessapiReviewPass);
  EnqueueRole("ls", ordered_json::object(), kSessapiReviewPass);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_EQ(Send("POST", "/api/sessions/esm-s/esm", R"({"objective":"write the docs"})").status,
            200);
  EXPECT_EQ(WaitESM("esm-s", "complete"), "complete") << serve.Output();

  ordered_json runs = JSON(Send("GET", "/api/sessions/esm-s/runs", ""));
  ASSERT_TRUE(runs["runs"].is_array()) << runs;
  // One run for each role: the worker and the two reviews. Each carries an intent id, and the
  // event counts below have to agree with the same three.
  ASSERT_EQ(runs["runs"].size(), 3u) << runs;
  for (const auto& run : runs["runs"]) {
    EXPECT_EQ(run["Status"], "completed") << run;
    EXPECT_TRUE(run["IntentID"].get<std::string>().starts_with("intent_")) << run;
  }
  std::vector<std::string> keys;
  // ordered_json keeps the keys in the order of the response text, so looking at the first and
  // last key checks the field order the server writes.
  for (auto it = runs["runs"][0].begin(); it != runs["runs"][0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "ID");
  EXPECT_EQ(keys.back(), "DeliveryPlan");
  ordered_json events = JSON(Send("GET", "/api/sessions/esm-s/run-events", ""));
  int started = 0, finished = 0;
  for (const auto& e : events["events"]) {
    // The event's name is taken from "eventType", or from "type" when that is absent. The
    // comparisons below add 0 or 1 to the counters.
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

// Another process runs in "held" and holds its lease: every lifecycle change of it is refused
// and changes nothing; the refusals publish nothing and each success publishes one event.
// A model that answers in prose never gives a worker report the pass can use. The passes
// are rejected one after the other until five in a row pause the objective with its reason;
// an accepted pass between them starts the count again.
TEST_F(ServeSessapiE2E, FiveRejectedPassesInARowPauseTheObjective) {
  StoredSession("esm-prose", 1);
  StoredSession("esm-mixed", 1);
  const std::string prose = "I had a look and all seems fine.";
  const std::string progress =
      R"({"status":"continue","summary":"half way","remaining_work":["rest"]})";
  // Each session's worker requests in order, answered from its own list (prose once it ends).
  std::mutex mu;
  // Both sessions run at once against one provider route, so requests are told apart by the
  // objective's text in their body. For "tidy the mixed" the first prose is rejection 1, the
  // progress report is accepted and clears it, and the five that follow reach the limit: 7
  // requests.
  std::map<std::string, std::vector<std::string>> answers = {
      {"tidy the prose", {}},
      {"tidy the mixed", {prose, progress, prose, prose, prose, prose, prose}}};
  std::map<std::string, int> asked;
  provider_.On("POST", "/v1/chat/completions",
               [&](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
                 std::string reply = prose;
                 {
                   std::lock_guard lock(mu);
                   for (auto& [objective, list] : answers) {
                     if (req.body.find(objective) == std::string::npos) continue;
                     // `n` is the zero-based number of this request for its objective. An empty
                     // list, or one that has run out, leaves the prose reply in place. The lock is
                     // needed because the test reads the counters while requests are being served.
                     const auto n = static_cast<std::size_t>(asked[objective]++);
                     if (n < list.size()) reply = list[n];
                   }
                 }
                 testsupport::Answer(reply)(req, w);
               });
  auto asked_of = [&](const std::string& objective) {
    std::lock_guard lock(mu);
    return asked[objective];
  };
  ProcessOptions o = Options(ServeArgs());
  // Shortens the wait after a rejected pass, so that five in a row fit easily into the 60s of
  // WaitESM.
  o.extra_env.push_back("QUARN_TEST_ESM_REJECTION_PAUSE=20ms");
  ServeProcess serve(o);
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  ASSERT_EQ(Send("POST", "/api/sessions/esm-prose/esm", R"({"objective":"tidy the prose"})").status,
            200);
  ASSERT_EQ(Send("POST", "/api/sessions/esm-mixed/esm", R"({"objective":"tidy the mixed"})").status,
            200);
  ASSERT_EQ(WaitESM("esm-prose", "paused"), "paused") << serve.Output();
  ASSERT_EQ(WaitESM("esm-mixed", "paused"), "paused") << serve.Output();
  // The counts are exact, so a pass that wrongly starts after the pause needs a moment to show up
  // as an extra request.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(asked_of("tidy the prose"), 5) << "no request after the pause";
  EXPECT_EQ(asked_of("tidy the mixed"), 7) << "the accepted second pass started the count again";

  for (const char* id : {"esm-prose", "esm-mixed"}) {
    SCOPED_TRACE(id);
    const ordered_json snap = JSON(Send("GET", std::string("/api/sessions/") + id + "/esm", ""));
    EXPECT_EQ(snap["pauseReason"], "5 rejected passes in a row") << snap;
    // The mixed session had six rejections in total but reports 5, because the one before the
    // accepted pass no longer counts.
    EXPECT_EQ(snap["rejectionCount"], 5) << snap;
  }
  // "/esm" sent as a message is answered with the status text in the reply itself. It adds no
  // request for this objective, or the count of 10 at the end would be off.
  const ordered_json status =
      JSON(SendWhenIdle("POST", "/api/sessions/esm-prose/runs", R"({"message":"/esm"})"));
  const std::string said = status.value("message", "");
  EXPECT_NE(said.find("Status: paused\nPaused because: 5 rejected passes in a row"),
            std::string::npos)
      << status;

  // Resume clears the count and the reason: five more passes, then the pause again.
  const ordered_json resumed = JSON(SendWhenIdle("POST", "/api/sessions/esm-prose/esm/resume", ""));
  EXPECT_EQ(resumed["status"], "active") << resumed;
  EXPECT_FALSE(resumed.contains("pauseReason")) << resumed;
  // Waits for the tenth request, which is the fifth after the resume (5 + 5). A count or reason
  // left over from before would pause the objective earlier and leave the number short.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && asked_of("tidy the prose") < 10;
       std::this_thread::sleep_for(50ms)) {
  }
  ASSERT_EQ(WaitESM("esm-prose", "paused"), "paused") << serve.Output();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(asked_of("tidy the prose"), 10);

  serve.Signal(SIGTERM);
  auto exited = serve.Wait(15s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 0) << serve.Output();
}

// Between passes the coordinator still holds the session; a note written then goes under its
// lease (not under the ended role's) and wakes the next pass, which reads it.
TEST_F(ServeSessapiE2E, GuidanceWhileTheCoordinatorWaitsBetweenPassesIsTakenAtOnce) {
  StoredSession("esm-wait", 1);
  std::mutex mu;
  std::vector<std::string> bodies;
  provider_.On("POST", "/v1/chat/completions",
               [&](const testsupport::RecordedRequest& req, testsupport::ResponseWriter& w) {
                 {
                   std::lock_guard lock(mu);
                   // Request bodies are kept in order of arrival, so a position in this list tells
                   // whether a request came before or after the note.
                   bodies.push_back(req.body);
                 }
                 testsupport::Answer("I had a look and all seems fine.")(req, w);
               });
  auto asked = [&] {
    std::lock_guard lock(mu);
    return bodies.size();
  };
  ProcessOptions o = Options(ServeArgs());
  o.extra_env.push_back("QUARN_TEST_ESM_REJECTION_PAUSE=10m");  // only the note ends the wait
  ServeProcess serve(o);
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  ASSERT_EQ(Send("POST", "/api/sessions/esm-wait/esm", R"({"objective":"tidy the wait"})").status,
            200);
  ordered_json snap = ordered_json::object();
  // The first rejection marks the moment the test needs: the role has ended and the coordinator is
  // in its ten-minute wait. The count must then be exactly 1, since no second pass can have run.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && snap.value("rejectionCount", 0) < 1;
       std::this_thread::sleep_for(50ms)) {
    snap = JSON(Send("GET", "/api/sessions/esm-wait/esm", ""));
  }
  ASSERT_EQ(snap.value("rejectionCount", 0), 1) << snap << serve.Output();
  // Taken before the note is sent, so the search below looks just at requests that came later.
  // With the long wait in force, such a request means the note woke the coordinator.
  const std::size_t before = asked();

  HttpResponse noted = Send("POST", "/api/sessions/esm-wait/esm/guidance",
                            R"({"guidance":"look at the wait note"})");
  ASSERT_EQ(noted.status, 200) << noted.body;
  bool read = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until && !read; std::this_thread::sleep_for(50ms)) {
    // The lock is released at the end of the loop body, before the sleep in the loop header, so
    // the provider's handler can add the next request meanwhile.
    std::lock_guard lock(mu);
    for (std::size_t i = before; i < bodies.size(); ++i) {
      read = read || bodies[i].find("look at the wait note") != std::string::npos;
    }
  }
  EXPECT_TRUE(read) << "the next pass reads the note";

  serve.Signal(SIGTERM);
  auto exited = serve.Wait(15s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 0) << serve.Output();
}

TEST_F(ServeSessapiE2E, LifecycleAgainstASecondProcessHoldingTheLease) {
  StoredSession("held", 1);
  StoredSession("idle-a", 1);
  StoredSession("idle-b", 1);
  // The provider leaves requests unanswered, which keeps the second process inside its run, and so
  // in possession of the lease on "held", for as long as the test needs.
  provider_.On("POST", "/v1/chat/completions", testsupport::Stall());
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  // Connected before the first change, because the event counts below are exact and include the
  // very first binding.
  SessapiLogReader logs(port_);

  ServeProcess print(Options({"-P", "--session", "held", "stall here"}));
  // The request at the provider proves that the second process is in its run. Without this wait
  // the refusals could be tried before the lease is taken.
  ASSERT_TRUE(provider_.WaitForRequests(1, 30s)) << print.Output();

  struct Refusal {
    std::string method, path, body;
    int status;
    std::string code;  // the conflict code, or the plain error text of a 404
  };
  const std::string bind_u9 = R"({"channelType":"wechat","channelId":"u9"})";
  // Each change of "held" meets the lease, also when it is merely the target of a move. The same
  // kinds of change on "ghost" give 404, so a session that does not exist is told apart from one
  // that is busy.
  const std::vector<Refusal> refusals = {
      {"DELETE", "/api/sessions/held", "", 409, "session_running"},
      {"POST", "/api/sessions/held/bindings", bind_u9, 409, "session_running"},
      {"DELETE", "/api/sessions/held/bindings", "", 409, "session_running"},
      {"PUT", "/api/sessions/x/bindings",
       R"({"channelType":"wechat","channelId":"u9","fromSessionId":"idle-a","toSessionId":"held"})",
       409, "session_running"},
      {"DELETE", "/api/sessions/ghost", "", 404, "session not found"},
      {"POST", "/api/sessions/ghost/bindings", bind_u9, 404, "session not found"},
      {"DELETE", "/api/sessions/ghost/bindings", "", 404, "session not found"},
  };
  for (const auto& c : refusals) {
    HttpResponse r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    ordered_json err = JSON(r)["error"];
    // A conflict has an object with a code under "error" and a 404 has plain text there, so one
    // column of the table serves both.
    EXPECT_EQ(err.is_object() ? err["code"] : err, c.code) << c.method << " " << c.path;
  }
  EXPECT_EQ(JSON(Send("GET", "/api/session-bindings", ""))["bindings"].size(), 0u);

  // A bound session is not deleted; the refusal publishes nothing.
  ASSERT_EQ(
      Send("POST", "/api/sessions/idle-a/bindings", R"({"channelType":"wechat","channelId":"u1"})")
          .status,
      200);
  // Waiting for the first event gives a known starting point: this binding is changes[0], and the
  // race below may add just one more.
  ASSERT_EQ(logs.WaitFor("binding_changed", 1).size(), 1u);
  auto bound = Send("DELETE", "/api/sessions/idle-a", "");
  EXPECT_EQ(bound.status, 409);
  EXPECT_EQ(JSON(bound)["error"]["code"], "session_bound");
  auto self = Send(
      "PUT", "/api/sessions/x/bindings",
      R"({"channelType":"wechat","channelId":"u1","fromSessionId":"idle-a","toSessionId":"idle-a"})");
  EXPECT_NE(self.status, 200) << self.body;

  // Unbinding idle-a while its identity moves to idle-b: one of them changes the binding.
  HttpResponse unbind, transfer;
  // The two requests overlap, and either may win. Each thread writes a response of its own, and
  // these are read after both joins.
  std::thread a([&] { unbind = Send("DELETE", "/api/sessions/idle-a/bindings", ""); });
  std::thread b([&] {
    transfer = Send(
        "PUT", "/api/sessions/x/bindings",
        R"({"channelType":"wechat","channelId":"u1","fromSessionId":"idle-a","toSessionId":"idle-b"})");
  });
  a.join();
  b.join();
  ordered_json after = JSON(Send("GET", "/api/session-bindings", ""))["bindings"];
  // If the move won, the identity is on idle-b and the unbinding of idle-a, whatever it answered,
  // did not remove it. If not, the unbinding must have succeeded and no binding is left.
  if (transfer.status == 200) {
    ASSERT_EQ(after.size(), 1u) << after;
    EXPECT_EQ(after[0]["sessionId"], "idle-b");
  } else {
    EXPECT_EQ(unbind.status, 200) << unbind.body;
    EXPECT_EQ(after.size(), 0u) << after;
  }
  // Gives a surplus event time to arrive. Exactly two are expected: the first binding and the
  // winner's change, whose "toSessionId" is "idle-b" for the move and empty for the unbinding.
  std::this_thread::sleep_for(500ms);
  auto changes = logs.Of("binding_changed");
  ASSERT_EQ(changes.size(), 2u) << WriteJSON(ordered_json(changes)) << "\nunbind " << unbind.body
                                << "\ntransfer " << transfer.body;
  EXPECT_EQ(changes[1]["toSessionId"], transfer.status == 200 ? "idle-b" : "");

  // Once the other process ends, the session is deleted, with one event.
  print.Signal(SIGTERM);
  print.Wait(30s);
  HttpResponse deleted;
  // The lease may outlast the signal for a while, so a 409 is tried again for up to 60s. These
  // refusals must not publish either, or the single "session_deleted" event below would not be the
  // only one.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
    deleted = Send("DELETE", "/api/sessions/held", "");
    if (deleted.status != 409) break;
  }
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  auto gone = logs.WaitFor("session_deleted", 1);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["sessionId"], "held");

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

// In an "agent" session the worker's bash call waits for the user like a run's: it is listed
// as a pending approval and answered over HTTP, and the objective goes on to complete.
TEST_F(ServeSessapiE2E, AnAgentWorkersApprovalIsAnsweredOverHTTP) {
  StoredSession("esm-agent", 1);
  EnqueueRole("bash", {{"command", "echo worker-approved"}},
              R"({"status":"complete_candidate","summary":"done","evidence":["echo ran"]})");
  EnqueueRole("ls", ordered_json::object(), kSessapiReviewPass);
  EnqueueRole("ls", ordered_json::object(), kSessapiReviewPass);
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  // Set before the objective exists, so that the worker already runs in "agent" mode when it makes
  // its bash call. In the default mode of the earlier test the same kind of call went through
  // without an answer from the user.
  ASSERT_EQ(Send("PATCH", "/api/sessions/esm-agent/runtime", R"({"mode":"agent"})").status, 200);
  ASSERT_EQ(Send("POST", "/api/sessions/esm-agent/esm", R"({"objective":"run the echo"})").status,
            200);

  std::string approval;
  // The approval appears once the worker has asked the provider and received its tool call, so the
  // runtime is polled until an id is listed. The worker's report stays queued meanwhile.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       approval.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    ordered_json rt = JSON(Send("GET", "/api/sessions/esm-agent/runtime", ""));
    if (rt.contains("pendingApprovals") && !rt["pendingApprovals"].empty()) {
      approval = rt["pendingApprovals"][0].value("approvalId", "");
    }
  }
  ASSERT_FALSE(approval.empty()) << serve.Output();
  auto answered =
      Send("POST", "/api/sessions/esm-agent/approvals/" + approval, R"({"action":"approve_once"})");
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(JSON(answered)["status"], "resolved");
  EXPECT_EQ(WaitESM("esm-agent", "complete"), "complete") << serve.Output();
  bool echoed = false;
  // Tool output goes back to the model in the next request, so the requests recorded by the
  // provider show whether the command really ran.
  for (const auto& req : provider_.requests()) {
    // The command's output, not its text: "worker-approved" and a line feed, JSON-escaped.
    echoed = echoed || req.body.find("worker-approved\\n") != std::string::npos;
  }
  EXPECT_TRUE(echoed) << "the approved command ran and its output went back to the worker";
  // The approval was used up by the first answer, so the same id again is a conflict and not a
  // second permission.
  auto late =
      Send("POST", "/api/sessions/esm-agent/approvals/" + approval, R"({"action":"approve_once"})");
  EXPECT_EQ(late.status, 409) << late.body;

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
