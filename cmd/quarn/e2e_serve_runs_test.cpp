// Runs submitted over HTTP to the built `quarn serve`: admitted once, begun durably, executed
// in the background against a loopback provider, answered into the session and titled.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/projects.hpp"
#include "internal/session/run_events.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

// Starts the built server as a child process, submits runs to it over HTTP and checks the outcome
// through the API and by reading the sessions directory from the test process. The scripted
// provider_ plays the model, so replies are queued in the order in which requests are expected. A
// submission is answered with 202 and a run id at once while the work goes on in the background,
// and the helpers poll until the stored state shows it. Configuration is written before the server
// starts, and each test keeps to its own session id, so run counts cover its own submissions.
class ServeRunsE2E : public ServeE2E {
 protected:
  std::string Sessions() const { return (tmp_ / "config" / "sessions").string(); }

  // A failed transport is recorded as a test failure and yields a default HttpResponse, so callers
  // go on to fail on the status. An empty key sends no Idempotency-Key header, and with_token set
  // to false leaves out the Authorization header, which is how the 401 case is made.
  HttpResponse Post(std::string_view path, const std::string& body, std::string key = "",
                    bool with_token = true) {
    HttpRequest req;
    req.method = "POST";
    req.url = URL(path);
    req.proxy = "";
    req.body = body;
    req.headers.Set("Content-Type", "application/json", true);
    if (with_token) req.headers.Set("Authorization", "Bearer " + std::string(kToken), true);
    if (!key.empty()) req.headers.Set("Idempotency-Key", key, true);
    req.timeouts.total = 20s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : HttpResponse{};
  }
  // A submission right after a run ends may still meet that run's lease, which the run gives
  // back last (the session reads as running, or reserved once the run is terminal): a client
  // retries as the retry mode "user" of those answers says.
  HttpResponse PostWhenFree(std::string_view path, const std::string& body) {
    HttpResponse r;
    // Pauses 100 ms between tries, for about 30 s at most. When the time runs out the last 409 is
    // returned as it is, so the caller's status check can print the refusing body.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      r = Post(path, body, "");
      // The lookup works on an answer without an error, where a missing key reads as null. It
      // would throw where error is a plain boolean or string, as in the replies to slash commands
      // and late approvals, so this helper is for submissions that start a run.
      const auto code = Doc(r)["error"]["code"];
      // Just the two codes that pass by themselves are retried. Another answer ends the loop, even
      // a 409 with session_run_owned_elsewhere.
      if (r.status != 409 || (code != "session_run_active" && code != "session_reserved")) break;
    }
    return r;
  }
  // A body that is not JSON is recorded as a failure and becomes a null document. Looking up a key
  // with [] on that copy gives null again, but value() throws on anything that is not an object,
  // so the status is best checked before a runId is taken.
  static ordered_json Doc(const HttpResponse& r) {
    auto d = ParseJSON(r.body);
    EXPECT_TRUE(d) << r.body;
    return d ? *d : ordered_json();
  }

  // The stored status of the run, once it stops changing into `want` (or the last seen).
  std::string WaitRunStatus(const std::string& session_id, const std::string& run_id,
                            std::string_view want, std::chrono::seconds limit = 60s) {
    std::string last;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      HttpResponse r = Get("/api/sessions/" + session_id + "/runs", std::string(kToken));
      if (r.status != 200) continue;
      ordered_json runs = Doc(r)["runs"];
      if (!runs.is_array()) continue;
      for (const auto& run : runs) {
        const auto* id = FindKeyFold(run, "id");
        const auto* status = FindKeyFold(run, "status");
        if (id && status && *id == run_id) last = status->get<std::string>();
      }
      // The loop ends early on the wanted status alone. A run that ends as failed while completed
      // is wanted uses up the whole limit, 60 s by default, and then failed is returned for the
      // caller's comparison to show.
      if (last == want) break;
    }
    return last;
  }

  // The first pending approval of the session's active run, once there is one.
  std::string WaitApproval(const std::string& session_id) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
      HttpResponse r = Get("/api/sessions/" + session_id + "/runtime", std::string(kToken));
      if (r.status != 200) continue;
      auto doc = Doc(r);
      if (doc.contains("pendingApprovals") && !doc["pendingApprovals"].empty()) {
        return doc["pendingApprovals"][0].value("approvalId", "");
      }
    }
    return "";
  }

  std::vector<std::string> RunEventTypes(const std::string& run_id) {
    auto events = session::ListRunEvents(Context::Background(), Sessions(), run_id);
    // The text after << is evaluated when the check fails and not otherwise, so error() is touched
    // only if there is one. The test goes on after a failure, and the callers' ASSERT_FALSE then
    // catches the empty list.
    EXPECT_TRUE(events) << events.error().message();
    std::vector<std::string> types;
    if (events) {
      for (const auto& e : *events) types.push_back(e.EventType);
    }
    return types;
  }
};

TEST_F(ServeRunsE2E, ARunIsQueuedAnswersIntoTheSessionIsTitledAndRepeatsIdempotently) {
  WriteTokenConfig();
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("Hello from the loop."));
  // The quotes belong to the model's reply. The stored title is expected without them.
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("\"Greeting the loop\""));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  const std::string body = R"({"message":"say hello"})";
  EXPECT_EQ(Post("/api/sessions/web-1/runs", body, "", false).status, 401);
  HttpResponse first = Post("/api/sessions/web-1/runs", body, "key-1");
  ASSERT_EQ(first.status, 202) << first.body;
  auto doc = Doc(first);
  EXPECT_EQ(doc["sessionId"], "web-1");
  EXPECT_EQ(doc["status"], "queued");
  EXPECT_EQ(doc["attempt"], 1);
  const std::string run_id = doc.value("runId", "");
  const std::string intent_id = doc.value("intentId", "");
  EXPECT_TRUE(run_id.starts_with("run_")) << run_id;
  EXPECT_TRUE(intent_id.starts_with("intent_")) << intent_id;

  // Waiting for the end first gives the repeat below its meaning: it has to report completed, the
  // state the run has now, and not the queued of the first answer.
  ASSERT_EQ(WaitRunStatus("web-1", run_id, "completed"), "completed") << serve.Output();

  // The same key and body answer from the record; another body with that key is refused.
  HttpResponse again = Post("/api/sessions/web-1/runs", body, "key-1");
  ASSERT_EQ(again.status, 202) << again.body;
  auto again_doc = Doc(again);
  EXPECT_EQ(again_doc["runId"], run_id);
  EXPECT_EQ(again_doc["intentId"], intent_id);
  EXPECT_EQ(again_doc["idempotent"], true);
  EXPECT_EQ(again_doc["status"], "completed");
  HttpResponse other = Post("/api/sessions/web-1/runs", R"({"message":"say bye"})", "key-1");
  EXPECT_EQ(other.status, 409) << other.body;
  EXPECT_EQ(Doc(other)["error"]["code"], "idempotency_conflict");
  HttpResponse too_long = Post("/api/sessions/web-1/runs", body, std::string(257, 'k'));
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(Doc(too_long)["error"]["code"], "idempotency_key_too_long");
  EXPECT_EQ(Post("/api/sessions/web-1/runs", "{", "").status, 400);
  auto empty = Post("/api/sessions/web-1/runs", R"({"message":"  "})", "");
  EXPECT_EQ(Doc(empty)["error"]["code"], "message_required");
  auto bad_id = Post("/api/sessions/bad$id/runs", body, "");
  EXPECT_EQ(bad_id.status, 400);
  EXPECT_EQ(Doc(bad_id)["error"]["code"], "invalid_session_id");
  EXPECT_EQ(Doc(bad_id)["error"]["messageKey"], "run.error.invalidSessionID");

  // The title comes from the second provider call.
  std::string title;
  // Up to 300 tries of 100 ms, about 30 s. The title may be written after the run is reported as
  // completed, so it needs its own wait, and a title from a source other than auto is passed over.
  for (int i = 0; i < 300 && title.empty(); ++i) {
    auto t = session::LatestSessionTitle(Sessions(), "web-1");
    if (t && t->Source == "auto") title = t->Title;
    if (title.empty()) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(title, "Greeting the loop") << serve.Output();

  // What a later reader of the sessions database finds.
  auto runs = session::ListSessionRuns(Sessions(), "web-1", 10);
  ASSERT_TRUE(runs) << runs.error().message();
  // Of the submissions to web-1 just the first with key-1 made a run. The repeat was answered from
  // it, and the refused ones stored nothing.
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].IntentID, intent_id);
  EXPECT_EQ((*runs)[0].Attempt, 1);
  auto types = RunEventTypes(run_id);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "started");
  EXPECT_EQ(types.back(), "finished");
  auto opened = session::OpenByIDExact(Sessions(), "web-1");
  ASSERT_TRUE(opened) << opened.error().message();
  bool user_entry = false, answer = false;
  for (const auto& e : (*opened)->GetEntries()) {
    if (session::BaseOf(e).ID == "run-user-" + run_id) user_entry = true;
    if (const auto* m = std::get_if<session::MessageEntry>(&e)) {
      std::string text = m->Message.Content;
      for (const auto& block : m->Message.Contents) text += block.Text;
      if (m->Message.Role == "assistant" &&
          text.find("Hello from the loop.") != std::string::npos) {
        answer = true;
      }
    }
  }
  EXPECT_TRUE(user_entry);
  EXPECT_TRUE(answer);
  opened->reset();
  (void)db::CloseAll();
  EXPECT_EQ(serve.Output().find(kToken), std::string::npos) << "no token in the log";
}

// The run is held at an approval that nobody answers. A second submission to the session is then
// refused, not queued, and stopping the server has to end the waiting run as cancelled, with the
// end of the approval stored as well.
TEST_F(ServeRunsE2E, ASecondRunWaitsItsTurnAndAStopDuringAnApprovalCancelsTheRun) {
  WriteTokenConfig();
  // A bash call that needs approval in agent mode; the run waits on it.
  provider_.Enqueue("POST", "/v1/chat/completions",
                    ts::CallTool("bash", {{"command", "echo e2e-approved"}}));
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("Done."));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  HttpResponse first =
      Post("/api/sessions/web-2/runs", R"({"message":"run it","mode":"agent"})", "");
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string run_id = Doc(first).value("runId", "");
  // A pending approval proves that the run is active and waiting, which makes the refusal of the
  // second submission certain and not a matter of timing.
  const std::string approval_id = WaitApproval("web-2");
  ASSERT_FALSE(approval_id.empty()) << serve.Output();
  HttpResponse second =
      Post("/api/sessions/web-2/runs", R"({"message":"run it","mode":"agent"})", "");
  // The body is the same and no key is sent, so the 409 comes from the active run and not from an
  // idempotency conflict.
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(Doc(second)["error"]["code"], "session_run_active");

  auto start = std::chrono::steady_clock::now();
  serve.Signal(SIGTERM);
  // The store is read after the process has gone, when it can no longer change the run. The wait
  // allows 15 s, but the check below wants the stop done in less than 11 s.
  auto status = serve.Wait(15s);
  ASSERT_TRUE(status) << serve.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
  auto runs = session::ListSessionRuns(Sessions(), "web-2", 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ((*runs)[0].Status, "cancelled") << serve.Output();
  auto events = session::ListRunEvents(Context::Background(), Sessions(), run_id);
  ASSERT_TRUE(events);
  bool cancelled_resolution = false;
  for (const auto& e : *events) {
    if (e.EventType == "approval_resolved" && e.Data.find("cancelled") != std::string::npos) {
      cancelled_resolution = true;
    }
  }
  EXPECT_TRUE(cancelled_resolution) << "the approval's end is stored";
  (void)db::CloseAll();
}

TEST_F(ServeRunsE2E, AnApprovalAnsweredOverHTTPIsRememberedAndAnsweredOnce) {
  WriteTokenConfig();
  provider_.Enqueue("POST", "/v1/chat/completions",
                    ts::CallTool("bash", {{"command", "echo e2e-remembered"}}));
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("It ran."));
  provider_.On("POST", "/v1/chat/completions", ts::Answer("Title"));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  HttpResponse run = Post("/api/sessions/web-3/runs", R"({"message":"go","mode":"agent"})", "");
  ASSERT_EQ(run.status, 202) << run.body;
  const std::string run_id = Doc(run).value("runId", "");
  const std::string approval_id = WaitApproval("web-3");
  ASSERT_FALSE(approval_id.empty()) << serve.Output();
  HttpResponse answer =
      Post("/api/sessions/web-3/approvals/" + approval_id, R"({"action":"remember_command"})");
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(Doc(answer)["status"], "resolved");
  EXPECT_EQ(WaitRunStatus("web-3", run_id, "completed"), "completed") << serve.Output();
  HttpResponse late =
      Post("/api/sessions/web-3/approvals/" + approval_id, R"({"action":"approve_once"})");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(Doc(late)["error"], "approval \"" + approval_id + "\" is no longer pending");

  std::ifstream allow(tmp_ / "work" / ".quarn" / "allow.json");
  // A missing file reads as empty text, so the check below fails and nothing throws.
  std::string text((std::istreambuf_iterator<char>(allow)), {});
  EXPECT_NE(text.find("echo e2e-remembered"), std::string::npos) << text;
}

// Three runs follow one another in one session: cut off, timed out, completed. The third can be
// taken only if the first two gave the session back after their different ends.
TEST_F(ServeRunsE2E, FailedRunsEndDurablyAndFreeTheSession) {
  // The 8 s limit has to fit both failures. The cut streams are retried after 1 s and 2 s, about 3
  // s in all, and so end as failed before the limit, while the stalled request runs into it and
  // ends as timed_out.
  WriteServeConfig(
      {{"auth", {{"enabled", true}, {"tokens", {kToken}}}}, {"requestTimeoutSeconds", 8}});
  // 1. Every stream is cut before its end, the agent's own retries (1 s, 2 s) included.
  provider_.On("POST", "/v1/chat/completions",
               [](const ts::RecordedRequest&, ts::ResponseWriter& w) {
                 if (!w.WriteHead(200, {{"Content-Type", "text/event-stream"}})) return;
                 w.Write(ts::TextChunk("partial answer"));
                 w.Cut();
               });
  ProcessOptions options = Options(ServeArgs());
  // Three rounds of up to 30 s to submit and 60 s to finish add up to 270 s, which this limit
  // outlasts.
  options.timeout = 300s;
  ServeProcess serve(options);
  ASSERT_TRUE(Ready(serve)) << serve.Output();

  auto submit = [&](std::string body) {
    HttpResponse r = PostWhenFree("/api/sessions/web-4/runs", body);
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? Doc(r).value("runId", "") : std::string();
  };
  std::string cut = submit(R"({"message":"one"})");
  EXPECT_EQ(WaitRunStatus("web-4", cut, "failed"), "failed") << serve.Output();
  // 2. A provider that never answers: the time limit ends the run.
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Stall());
  // The queued stall is expected to be served ahead of the standing handler that cuts streams;
  // otherwise this run would end as failed. The same holds for the queued answer of the third run.
  std::string stalled = submit(R"({"message":"two"})");
  EXPECT_EQ(WaitRunStatus("web-4", stalled, "timed_out"), "timed_out") << serve.Output();
  // 3. The session takes the next run.
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("Recovered."));
  std::string next = submit(R"({"message":"three"})");
  EXPECT_EQ(WaitRunStatus("web-4", next, "completed"), "completed") << serve.Output();
  auto types = RunEventTypes(stalled);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "started");
  (void)db::CloseAll();
}

// Slash commands go to the same path as messages but are answered with 200 and a reply, where a
// run gets 202. Their effect is then looked for in the capabilities, the event list, the stored
// entries and the next run.
TEST_F(ServeRunsE2E, CommandsAfterACompletedRunAreAnsweredAndStored) {
  WriteTokenConfig();
  provider_.On("POST", "/v1/chat/completions", ts::Answer("Done here."));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  HttpResponse first = Post("/api/sessions/web-8/runs", R"({"message":"say hello"})");
  ASSERT_EQ(first.status, 202) << first.body;
  ASSERT_EQ(WaitRunStatus("web-8", Doc(first).value("runId", ""), "completed"), "completed")
      << serve.Output();

  // The run has let the session go: each command holds it for its own change, at once.
  struct Command {
    std::string text, reply;
  };
  const std::vector<Command> commands = {
      {"/mode plan", "Mode: PLAN"},
      {"/delegate on", "Delegation mode: ON"},
      {"/compact", "✅ Context compacted."},
  };
  for (const auto& c : commands) {
    // Post is used and not PostWhenFree, so a single 409 fails the test: a command has to get the
    // session on the first try. WriteJSON does the quoting of the text.
    HttpResponse r = Post("/api/sessions/web-8/runs", WriteJSON({{"message", c.text}}));
    ASSERT_EQ(r.status, 200) << c.text << ": " << r.body;
    EXPECT_EQ(Doc(r)["message"], c.reply) << c.text << ": " << r.body;
    EXPECT_EQ(Doc(r)["error"], false) << c.text << ": " << r.body;
  }
  ordered_json caps = Doc(Call("GET", "/api/sessions/web-8/capabilities"));
  EXPECT_EQ(caps["mode"], "plan") << caps;
  EXPECT_EQ(caps["delegateMode"], true) << caps;
  std::vector<std::string> changes;
  const ordered_json events = Doc(Call("GET", "/api/sessions/web-8/capability-events"));
  for (const auto& e : events["events"]) {
    changes.push_back(e.value("source", "") + " " + e.value("capability", "") + " " +
                      e.value("newValue", ""));
  }
  // An exact list: /compact adds no capability event, and the new value of the boolean
  // delegateMode appears as the text true.
  EXPECT_EQ(changes,
            (std::vector<std::string>{"slash_mode mode plan", "slash_delegate delegateMode true"}));
  EXPECT_EQ(Query("SELECT count(*) FROM entries WHERE session_id = 'web-8' AND "
                  "type = 'compaction'"),
            "1\n");

  // The stored session takes its next run in the mode it was given.
  HttpResponse next = PostWhenFree("/api/sessions/web-8/runs", R"({"message":"and now"})");
  ASSERT_EQ(next.status, 202) << next.body;
  const std::string next_id = Doc(next).value("runId", "");
  EXPECT_EQ(WaitRunStatus("web-8", next_id, "completed"), "completed") << serve.Output();
  EXPECT_EQ(Query("SELECT mode FROM session_runs WHERE id = '" + next_id + "'"), "plan\n");
  Stop(serve);
  (void)db::CloseAll();
}

// The server first completes a run in the session, then a second process in print mode takes the
// session and stalls. From then on a submission to the server has to be refused with a code that
// tells a foreign owner from a run of its own.
TEST_F(ServeRunsE2E, ARunOfAnotherProcessRefusesTheSubmission) {
  WriteTokenConfig();
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("First."));
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("Title"));
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Stall());
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  HttpResponse first = Post("/api/sessions/web-5/runs", R"({"message":"hi"})", "");
  ASSERT_EQ(first.status, 202) << first.body;
  ASSERT_EQ(WaitRunStatus("web-5", Doc(first).value("runId", ""), "completed"), "completed");
  // The title is written under the session's lease too: print mode starts once it is in.
  bool titled = false;
  for (int i = 0; i < 300 && !titled; ++i) {
    auto t = session::LatestSessionTitle(Sessions(), "web-5");
    titled = t && !t->Title.empty();
    if (!titled) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(titled) << serve.Output();
  // The title being readable does not yet mean that the lease is back, so half a second is left
  // for that.
  std::this_thread::sleep_for(500ms);

  // Print mode on the same session, stalled at its provider. It starts again when it met the
  // last lease of the server on its way out.
  std::unique_ptr<ServeProcess> print;
  // The server has made two requests, its answer and its title, so a count of 3 means that print
  // mode has reached the provider. Each of the up to 5 attempts waits 10 s for that.
  for (int attempt = 0; attempt < 5 && provider_.request_count() < 3; ++attempt) {
    if (print) print->Wait(10s);
    print = std::make_unique<ServeProcess>(Options({"-P", "--session", "web-5", "stall here"}));
    provider_.WaitForRequests(3, 10s);
  }
  ASSERT_GE(provider_.request_count(), 3u) << print->Output();
  bool refused = false;
  HttpResponse last;
  for (int i = 0; i < 300 && !refused; ++i) {
    std::this_thread::sleep_for(100ms);
    if (provider_.request_count() < 3) continue;
    last = Post("/api/sessions/web-5/runs", R"({"message":"now"})", "");
    refused = last.status == 409 && Doc(last)["error"]["code"] == "session_run_owned_elsewhere";
    // Other refusals are tried again, but a 202 means the server has taken the session itself. The
    // loop then ends and the check below fails with that answer.
    if (last.status == 202) break;
  }
  EXPECT_TRUE(refused) << last.status << " " << last.body << "\n" << serve.Output();
  print->Signal(SIGKILL);
  print->Wait(10s);
}

// The first server is killed in the middle of an answer, which leaves a run that nobody can
// finish. The second server, on the same directory, has to mark that run as failed, record why and
// let the session take a new run.
TEST_F(ServeRunsE2E, ARunLeftByAKilledServerIsFailedByTheNextOne) {
  WriteTokenConfig();
  // A stream that starts and then hangs: the run is mid-answer when the server dies.
  provider_.Enqueue("POST", "/v1/chat/completions",
                    ts::SseChunks({ts::TextChunk("half"), ts::TextChunk(" an answer")}, 600s));
  provider_.Enqueue("POST", "/v1/chat/completions", ts::Answer("After the restart."));
  provider_.On("POST", "/v1/chat/completions", ts::Answer("Title"));
  std::string run_id;
  ProcessOptions options = Options(ServeArgs());
  options.extra_env.push_back(e2e::kShortLeaseEnv);
  {
    ServeProcess serve(options);
    ASSERT_TRUE(Ready(serve)) << serve.Output();
    HttpResponse r = Post("/api/sessions/web-6/runs", R"({"message":"long one"})", "");
    ASSERT_EQ(r.status, 202) << r.body;
    run_id = Doc(r).value("runId", "");
    ASSERT_TRUE(provider_.WaitForRequests(1, 30s));
    std::this_thread::sleep_for(1s);
    // SIGKILL cannot be handled, so no shutdown code gets to end the run or give back the lease.
    serve.Signal(SIGKILL);
    ASSERT_TRUE(serve.Wait(10s));
  }
  // Once the (4 s) lease of the dead server has run out, a new server takes the directory over.
  std::this_thread::sleep_for(5s);
  ServeProcess serve(options);
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  std::string status;
  std::string reason;
  for (int i = 0; i < 300 && status != "failed"; ++i) {
    auto row = session::GetSessionRunContext(Context::Background(), Sessions(), run_id);
    // Two levels: the read can fail, and it can succeed without finding the run. Both count as not
    // yet.
    if (row && *row) {
      status = (**row).Status;
      reason = (**row).Error + " " + (**row).ErrorInfo;
    }
    if (status != "failed") std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "failed") << serve.Output();
  EXPECT_NE(reason.find("server restarted while run was active"), std::string::npos) << reason;
  auto events = session::ListRunEvents(Context::Background(), Sessions(), run_id);
  ASSERT_TRUE(events && !events->empty());
  EXPECT_EQ(events->back().EventType, "recovered");
  EXPECT_NE(events->back().Data.find("\"owner_lost\""), std::string::npos) << events->back().Data;
  HttpResponse next = PostWhenFree("/api/sessions/web-6/runs", R"({"message":"again"})");
  ASSERT_EQ(next.status, 202) << next.body;
  EXPECT_EQ(WaitRunStatus("web-6", Doc(next).value("runId", ""), "completed"), "completed")
      << serve.Output();
  (void)db::CloseAll();
}

// The bad requests go to web-7 before any good one. The empty run list afterwards therefore shows
// that they were turned down ahead of storing, and the later count of one run confirms it.
TEST_F(ServeRunsE2E, RequestsThatCannotRunAreRefusedBeforeAnythingIsStored) {
  WriteTokenConfig();
  provider_.On("POST", "/v1/chat/completions", ts::Answer("Ran on the server's model."));
  ServeProcess serve(Options(ServeArgs()));
  ASSERT_TRUE(Ready(serve)) << serve.Output();
  struct Case {
    std::string body;
    int status;
    std::string code;
  };
  // Each body is refused for one reason. The one with an empty message and an unusable image is
  // reported as invalid_attachment, so the attachment problem is named ahead of the missing text.
  const Case cases[] = {
      {R"({"message":"x","model":"p/m","provider":"q"})", 400, "provider_model_mismatch"},
      {R"({"message":"x","tools":["Browser"]})", 400, "invalid_tool_option"},
      {R"({"message":"x","skills":["no-such-skill"]})", 400, "invalid_skill_option"},
      {R"({"message":"x","mode":"turbo"})", 400, "invalid_mode"},
      {R"({"message":"","images":["data:image/png,AAAA"]})", 400, "invalid_attachment"},
      {R"({"message":"x","attachments":[{"kind":"document","dataUrl":"data:a/b;base64,eA=="}]})",
       400, "invalid_attachment"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Post("/api/sessions/web-7/runs", c.body, "");
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_EQ(Doc(r)["error"]["code"], c.code) << c.body;
  }
  // The session may not exist in the store at all, so a failed read is accepted like an empty
  // list.
  auto none = session::ListSessionRuns(Sessions(), "web-7", 10);
  EXPECT_TRUE(!none || none->empty()) << "a refused submission stores no run";

  // An unknown model of the server's own provider runs on the server's model.
  HttpResponse r = PostWhenFree("/api/sessions/web-7/runs", R"({"message":"x","model":"nope"})");
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(WaitRunStatus("web-7", Doc(r).value("runId", ""), "completed"), "completed");
  auto runs = session::ListSessionRuns(Sessions(), "web-7", 10);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ((*runs)[0].Model, "m1");
  // An empty message with an image (a real one: the input store checks it) is a run.
  HttpResponse image = PostWhenFree(
      "/api/sessions/web-7/runs", R"({"message":"","images":["data:image/png;base64,)"
                                  R"(iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk)"
                                  R"(YPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="]})");
  EXPECT_EQ(image.status, 202) << image.body;
  EXPECT_EQ(WaitRunStatus("web-7", Doc(image).value("runId", ""), "completed"), "completed");
  (void)db::CloseAll();
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
