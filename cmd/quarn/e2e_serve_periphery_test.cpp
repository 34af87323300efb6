// The periphery of sessions on the built `quarn serve`: the capability overview, slash commands
// typed as a run's message, a session's trajectory and its NDJSON export (with descendants),
// the failed-delivery list and its retry, and the attachment download, over loopback HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/session/delivery_fixture_test.hpp"
#include "internal/session/manager.hpp"
#include "testsupport/chat_frames.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Stores sessions and failed deliveries on disk, starts the built server on the same directories
// and checks what its HTTP endpoints make of them. Data is written through the session package
// before the process starts, while a fake provider stands in for the model and its files API. The
// first test walks one session through commands, reading, export, a real run and a fork, each step
// relying on the state before it. The other two cover a provider-hosted attachment and the retry
// of deliveries. Each test ends with SIGTERM and expects exit code 0.
class ServePeripheryE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here
    // before going on.
    if (IsSkipped()) return;
    WriteTokenConfig();
  }
  // Writes a user and an assistant message per turn, so turns = 2 stores question 0, answer 0,
  // question 1 and answer 1. With zero turns the session is set up but gets no messages. The
  // manager is local and is gone before the caller starts the server. A failed ASSERT ends only
  // this helper, not the calling test.
  void StoredPeripherySession(const std::string& id, int turns) {
    auto mgr = quarn::session::Manager::New((tmp_ / "work").string(),
                                            (tmp_ / "config" / "sessions").string());
    ASSERT_TRUE(mgr->InitWithID(id));
    for (int i = 0; i < turns; ++i) {
      provider::Message q;
      q.Role = "user";
      q.Content = "periphery question " + std::to_string(i);
      provider::Message a;
      a.Role = "assistant";
      a.Content = "periphery answer " + std::to_string(i);
      ASSERT_TRUE(mgr->AppendMessage(q));
      ASSERT_TRUE(mgr->AppendMessage(a));
    }
  }
  // The keys of an object in the order they were written.
  static bool KeysSorted(const ordered_json& obj) {
    // The check relies on ordered_json keeping the order of the text; a plain nlohmann json object
    // sorts its keys and would pass whatever was written. The argument must be an object, since
    // key() throws for other values.
    std::string last;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (!last.empty() && it.key() < last) return false;
      // Nested objects are checked as well: {"a":1,"b":{"d":1,"c":2}} fails because "c" follows
      // "d" inside "b". Arrays are not entered.
      if (it->is_object() && !KeysSorted(*it)) return false;
      last = it.key();
    }
    return true;
  }
};

TEST_F(ServePeripheryE2E, CommandsTrajectoryExportDeliveriesAndAttachments) {
  StoredPeripherySession("per-a", 2);
  // The answer is registered before the commands are sent, so a command that did reach the
  // provider would show in the request count. It is also there for the real turn further down.
  provider_.On("POST", "/v1/chat/completions", testsupport::Answer("unused"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  // The overview and the list.
  auto caps = Call("GET", "/api/capabilities");
  EXPECT_EQ(caps.status, 200) << caps.body;
  EXPECT_TRUE(JSON(caps).is_object()) << caps.body;
  auto listed = Call("GET", "/api/sessions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The quotes belong to the search, so a longer id that merely starts with per-a does not match.
  EXPECT_NE(listed.body.find("\"per-a\""), std::string::npos) << listed.body;

  // Slash commands answer at once, without a run.
  struct Command {
    std::string text;
    bool error;
    // An empty string is found in any message, so such a row checks only the status and the flags.
    std::string contains;
  };
  // The order matters for the two mode rows: "/mode plan" sets the mode, and "/mode PLAN" is then
  // refused for its case and must leave it as it was. The runtime check after the loop sees the
  // result. The blanks before "/status" show that leading space does not hide a command.
  const std::vector<Command> commands = {
      {"/help", false, "/status"},         {"  /status", false, ""},
      {"/mode plan", false, "Mode: PLAN"}, {"/mode PLAN", true, ""},
      {"/nosuchcommand", true, ""},
  };
  for (const auto& c : commands) {
    auto r = Call("POST", "/api/sessions/per-a/runs", WriteJSON({{"message", c.text}}));
    // A command is answered with 200 and its result, while the real turn below gets 202 for a run
    // that goes on after the reply.
    ASSERT_EQ(r.status, 200) << c.text << ": " << r.body;
    ordered_json doc = JSON(r);
    EXPECT_EQ(doc["command"], true) << c.text << ": " << r.body;
    EXPECT_EQ(doc["error"], c.error) << c.text << ": " << r.body;
    EXPECT_NE(doc.value("message", "").find(c.contains), std::string::npos)
        << c.text << ": " << r.body;
  }
  // This has to stand before the real turn, which does call the provider.
  EXPECT_EQ(provider_.request_count(), 0u) << "no command reached the provider";
  auto runtime = JSON(Call("GET", "/api/sessions/per-a/runtime"));
  EXPECT_EQ(runtime.value("mode", ""), "plan") << runtime;

  // The trajectory: one page, its cursor errors, an unknown session.
  auto page = Call("GET", "/api/sessions/per-a/trajectory");
  ASSERT_EQ(page.status, 200) << page.body;
  // The session was stored with two turns, counted from 0, so answer 1 is the newest message.
  EXPECT_NE(page.body.find("periphery answer 1"), std::string::npos) << page.body;
  struct Refused {
    std::string method, path;
    int status;
    std::string error;  // "-": an empty body
  };
  // The cursor "%21%21" decodes to "!!", and no session called ghost was stored. The 405 rows use
  // a wrong method on paths that otherwise exist.
  const std::vector<Refused> refused = {
      {"GET", "/api/sessions/per-a/trajectory?before=%21%21", 400, "invalid trajectory cursor"},
      {"GET", "/api/sessions/ghost/trajectory", 404, "session not found"},
      {"POST", "/api/sessions/per-a/trajectory", 405, "-"},
      {"GET", "/api/sessions/per-a/export?format=csv", 400, "unsupported export format"},
      {"GET", "/api/sessions/per-a/export?include_descendants=maybe", 400,
       "invalid include_descendants"},
      {"POST", "/api/sessions/per-a/export", 405, "-"},
  };
  for (const auto& c : refused) {
    auto r = Call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.error == "-") {
      EXPECT_EQ(r.body, "") << c.path;
    } else {
      // The error may be a plain string or an object with a "message"; both forms are reduced to
      // the text before comparing.
      ordered_json err = JSON(r)["error"];
      EXPECT_EQ(err.is_object() ? err["message"] : err, c.error) << c.path << ": " << r.body;
    }
  }

  // The export: NDJSON lines of sorted keys, the session count on HEAD, a fork as descendant.
  auto exported = Call("GET", "/api/sessions/per-a/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  EXPECT_NE(exported.headers.Get("Content-Disposition").find("per-a"), std::string::npos);
  size_t lines = 0;
  // Walks the body line by line, with or without a final newline. For "{}\n{}" the first line ends
  // at 2 and the second at the body size 5; start then becomes 6 and the loop stops with two
  // lines. A trailing newline does not count as an extra line.
  for (size_t start = 0; start < exported.body.size();) {
    size_t nl = exported.body.find('\n', start);
    if (nl == std::string::npos) nl = exported.body.size();
    auto line = ParseJSON(std::string_view(exported.body).substr(start, nl - start));
    ASSERT_TRUE(line) << exported.body.substr(start, nl - start);
    EXPECT_TRUE(KeysSorted(*line)) << line->dump();
    ++lines;
    start = nl + 1;
  }
  // Two stored turns give four messages, so five lines mean at least one further record beside
  // them.
  EXPECT_GE(lines, 5u) << exported.body;
  EXPECT_NE(exported.body.find("periphery question 0"), std::string::npos);
  // This count is taken before the fork exists, so the 2 expected later comes from the fork alone.
  EXPECT_EQ(Call("HEAD", "/api/sessions/per-a/export").headers.Get("X-Quarn-Session-Count"), "1");
  // A fork takes the last completed turn: the session gets one over a run first.
  auto turn = Call("POST", "/api/sessions/per-a/runs", R"({"message":"a real turn"})");
  ASSERT_EQ(turn.status, 202) << turn.body;
  HttpResponse forked;
  // The run was only accepted, so the fork is tried every 200 ms for up to 60 seconds until a
  // completed turn is there. The sleep is the loop's step, so a successful try leaves without
  // waiting.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
    // Every try carries the same idempotency key, so the repeats stand for one request and not for
    // several forks.
    forked = Call("POST", "/api/sessions/per-a/fork", "", {{"Idempotency-Key", "per-fork"}});
    if (forked.status == 200) break;
  }
  ASSERT_EQ(forked.status, 200) << forked.body;
  const std::string child = JSON(forked).value("sessionId", "");
  auto family = Call("HEAD", "/api/sessions/per-a/export?include_descendants=true");
  // The parent and its one fork make 2; the child's id only serves the failure message.
  EXPECT_EQ(family.headers.Get("X-Quarn-Session-Count"), "2") << child;

  // Deliveries: none failed; a bad limit is refused. Attachments: an unknown id.
  auto failures = Call("GET", "/api/deliveries/failures");
  EXPECT_EQ(failures.status, 200) << failures.body;
  EXPECT_EQ(Call("GET", "/api/deliveries/failures?limit=x").status, 400);
  EXPECT_EQ(Call("GET", "/api/deliveries/retry").status, 405);
  // The session exists, so the 404 is about the attachment id.
  auto attachment = Call("GET", "/api/attachments/no-such-attachment?session_id=per-a");
  EXPECT_EQ(attachment.status, 404) << attachment.body;

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  // The result has to be checked before it is dereferenced, as it is empty when the process has
  // not ended within 15 seconds. Exit code 0 means that the server handled the signal instead of
  // being killed by it.
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

// A file the provider hosts, referenced by a stored session, comes through the binary from the
// provider's files API with the download headers.
TEST_F(ServePeripheryE2E, AHostedAttachmentIsDownloadedFromTheProvider) {
  auto mgr = quarn::session::Manager::New((tmp_ / "work").string(),
                                          (tmp_ / "config" / "sessions").string());
  ASSERT_TRUE(mgr->InitWithID("per-f"));
  provider::Message m;
  m.Role = "assistant";
  m.Content = "the chart";
  // The attachment holds a kind and the provider's reference, with no name or content. The
  // reference therefore serves as its id in the request below and as the file name in the download
  // header.
  m.Attachments.push_back({.Kind = "file", .ProviderRef = "file-e2e"});
  ASSERT_TRUE(mgr->AppendMessage(m));
  // The provider's type carries a parameter, "name=x", which must be gone from the Content-Type
  // the client receives.
  provider_.On("GET", "/v1/files/file-e2e/content",
               testsupport::Text(200, "%PDF-1.7 chart", "application/pdf; name=x"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  auto got = Call("GET", "/api/attachments/file-e2e?session_id=per-f");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "%PDF-1.7 chart");
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/pdf");
  EXPECT_EQ(got.headers.Get("Content-Disposition"), "attachment; filename=\"file-e2e\"");
  // The policy and the next two headers keep a browser from running the file as a page, guessing
  // another type for it or storing it.
  EXPECT_EQ(got.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(got.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.headers.Get("Cache-Control"), "no-store");
  bool asked = false;
  for (const auto& r : provider_.requests()) {
    // Each request to this path overwrites the flag, so the last one decides. It has to carry the
    // provider's key, which shows that the server fetched the file itself.
    if (r.path == "/v1/files/file-e2e/content")
      asked = r.Header("Authorization") == "Bearer sk-loop";
  }
  EXPECT_TRUE(asked);

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

// An IM answer whose sending failed, stored as the delivery store keeps it: the list shows
// which operations may be retried, and a retry reopens a transient failure once.
TEST_F(ServePeripheryE2E, FailedDeliveriesAreListedAndRetriedOnce) {
  StoredPeripherySession("per-d", 1);
  const std::string dir = (tmp_ / "config" / "sessions").string();
  // The three outcomes become operations numbered from the given prefix: per-op1 failed in
  // transport, per-op2 was rejected for its payload and per-op3 is uncertain. They are stored
  // before the server starts.
  Status stored = quarn::session::StoreDeliveryOutcomes(
      dir, "per-d", "per-run", "per-op",
      {{"failed", "transport_error"}, {"failed", "payload_rejected"}, {"uncertain", ""}});
  ASSERT_TRUE(stored) << stored.error().message();
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  auto listed = JSON(Call("GET", "/api/deliveries/failures?session_id=per-d"));
  std::map<std::string, bool> retryable;
  for (const auto& row : listed.value("deliveries", ordered_json::array())) {
    retryable[row.value("operationId", "")] = row.value("retryable", false);
  }
  // Comparing the whole map catches a missing or an additional operation as well as a wrong flag.
  // The uncertain one is listed too, though it cannot be retried.
  EXPECT_EQ(retryable, (std::map<std::string, bool>{
                           {"per-op1", true}, {"per-op2", false}, {"per-op3", false}}))
      << listed.dump();
  // The count follows the limit: three operations are stored, but one row is returned.
  EXPECT_EQ(JSON(Call("GET", "/api/deliveries/failures?limit=1"))["count"], 1);
  EXPECT_EQ(Call("GET", "/api/deliveries/failures?limit=-1").status, 400);

  struct Refusal {
    std::string id;
    int status;
    std::string message;
  };
  // An unknown id gives 404; an operation that exists but is in the wrong state gives 409, with
  // the reason in the message. These refusals come before the retry that succeeds.
  for (const Refusal& c : std::vector<Refusal>{
           {"nope", 404, "delivery operation nope does not exist"},
           {"per-op2", 409, "delivery operation per-op2 failed permanently (payload_rejected)"},
           {"per-op3", 409,
            "delivery operation per-op3 is uncertain, only a failed operation can be retried"}}) {
    auto res = Call("POST", "/api/deliveries/retry", WriteJSON({{"operationId", c.id}}));
    EXPECT_EQ(res.status, c.status) << c.id << ": " << res.body;
    EXPECT_EQ(JSON(res)["error"].value("message", ""), c.message) << c.id;
  }
  auto retried = Call("POST", "/api/deliveries/retry", R"({"operationId":"per-op1"})");
  EXPECT_EQ(retried.status, 200) << retried.body;
  EXPECT_TRUE(JSON(retried).value("retried", false)) << retried.body;
  auto again = Call("POST", "/api/deliveries/retry", R"({"operationId":"per-op1"})");
  // The second attempt may be refused by status or answered with "retried" false; only a second
  // success is wrong.
  EXPECT_FALSE(again.status == 200 && JSON(again).value("retried", false)) << again.body;
  // Reads the operation from the store itself and not through the API. After both requests it has
  // left the failed state and waits for its next attempt.
  auto op = quarn::session::GetDeliveryOperation(Context::Background(), dir, "per-op1");
  ASSERT_TRUE(op) << op.error().message();
  EXPECT_EQ(op->Status, "retry_wait");

  serve.Signal(SIGTERM);
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->exit_code, 0) << serve.Output();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
