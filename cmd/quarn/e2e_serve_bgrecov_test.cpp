// A background run outlives `kill -9` of `quarn serve`: a second server on the same QUARN_DIR
// finds it orphaned, reattaches it and follows the remote response to its end; a run killed
// before its remote response existed ends "failed" as owner lost, and one killed during a
// tool call ends "failed" without a continuation. The runs API reads a remote run over HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/responses_script.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

// Kills or doubles a server around a live background run and checks what becomes of that run.
// StartServe launches a server, Submit starts the run and returns its two ids, and WaitSettled and
// RunEvents then follow it through the management API. The provider script lives in the test
// process, so it survives the killed server and its counters span both servers. Each kill waits
// first for a sign that the run has reached the intended stage, since Submit returns before the
// run has ended.
class ServeBgRecoveryE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    peers_ = testsupport::AreaSourceDir() / "../../testsupport/serve";
    ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
    settings["providers"]["loop"]["api"] = "openai-responses";
    settings["providers"]["loop"]["responses"] = {{"background", true}};
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
    WriteTokenConfig();
  }

  // `quarn serve`, with the recovery scan every `scan` and short leases when given; else with
  // the real figures.
  std::unique_ptr<ServeProcess> StartServe(std::string scan = "") {
    ProcessOptions o = Options(ServeArgs());
    if (!scan.empty()) {
      // Both overrides go in together or not at all, so an empty `scan` also leaves the lease at
      // its default length.
      o.extra_env.push_back("QUARN_TEST_RECOVERY_SCAN_INTERVAL=" + scan);
      o.extra_env.push_back(e2e::kShortLeaseEnv);
    }
    auto serve = std::make_unique<ServeProcess>(o);
    EXPECT_TRUE(Ready(*serve)) << serve->Output();
    return serve;
  }

  // One chat completion with "x_background" through the SDK: (run id, session id).
  std::pair<std::string, std::string> Submit(const std::string& message) {
    ProcessOptions o;
    // The idempotency key is passed as an empty argument, not dropped, because the script takes
    // its arguments by position and the message must stay last.
    o.argv = {"node",     (peers_ / "background_completion.mjs").string(),
              URL("/v1"), std::string(kToken),
              "",         message};
    o.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
    o.timeout = 90s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    auto doc = r ? ParseJSON(r->stdout_data) : Result<ordered_json>(Fail("no run"));
    EXPECT_TRUE(doc && doc->value("ok", false)) << (r ? r->stdout_data + r->stderr_data : "");
    // Unreadable output gives two empty strings; callers assert on the run id before they use
    // either.
    if (!doc) return {};
    const ordered_json& body = (*doc)["body"];
    return {body.value("runId", ""), body.value("sessionId", "")};
  }

  ordered_json GetJSON(const std::string& path) {
    auto res = Get(path, std::string(kToken));
    auto doc = ParseJSON(res.body);
    EXPECT_TRUE(doc) << res.status << " " << res.body;
    return doc ? *doc : ordered_json();
  }

  // Sends an empty body with the fixture's token. Only a transport failure fails the test here; an
  // HTTP error status is returned for the caller to judge, which the 405 check relies on.
  HttpResponse Post(const std::string& path) {
    HttpRequest req;
    req.method = "POST";
    req.url = URL(path);
    req.proxy = "";
    req.headers.Set("Authorization", "Bearer " + std::string(kToken), true);
    req.timeouts.total = 30s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : HttpResponse{};
  }

  // Gives an empty string when the run is not listed, which WaitSettled treats as not settled yet
  // and keeps polling.
  std::string RunStatus(const std::string& session_id, const std::string& run_id) {
    ordered_json runs = GetJSON("/api/sessions/" + session_id + "/runs");
    for (const auto& run : runs.is_array() ? runs : runs.value("runs", ordered_json::array())) {
      if (run.value("ID", run.value("id", "")) == run_id) {
        return run.value("Status", run.value("status", ""));
      }
    }
    return "";
  }
  // Polls every 250 ms until the run reaches one of the three end states. At the limit it returns
  // the last status read instead of failing, so the caller's comparison shows where the run was
  // stuck.
  std::string WaitSettled(const std::string& session_id, const std::string& run_id,
                          std::chrono::seconds limit = 90s) {
    std::string status;
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
      status = RunStatus(session_id, run_id);
      if (status == "completed" || status == "failed" || status == "cancelled") break;
    }
    return status;
  }
  // The endpoint answers for the whole session, so events of other runs are filtered out here; the
  // order received is kept.
  std::vector<ordered_json> RunEvents(const std::string& session_id, const std::string& run_id) {
    std::vector<ordered_json> out;
    ordered_json all = GetJSON("/api/sessions/" + session_id + "/run-events");
    for (const auto& e : all.is_array() ? all : all.value("events", ordered_json::array())) {
      if (e.value("runId", "") == run_id) out.push_back(e);
    }
    return out;
  }
  static bool HasEvent(const std::vector<ordered_json>& events, std::string_view type) {
    return std::any_of(events.begin(), events.end(),
                       [&](const ordered_json& e) { return e.value("eventType", "") == type; });
  }
  // Waits until the provider has been polled `n` times.
  static bool WaitPolls(const testsupport::ResponsesScript& script, size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      // At least `n`, not exactly: several polls may arrive between two checks 50 ms apart.
      if (script.polls() >= n) return true;
    }
    return false;
  }

  // Shared body of the two restart tests. The same `scan` goes to both servers, so an empty one
  // runs the whole sequence on default timings. The script is declared before the servers and
  // therefore outlives them.
  void KillAndRestartFinishes(const std::string& scan) {
    ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"))
        << "run scripts/setup for the SDK";
    testsupport::ResponsesScript script(
        provider_, {{{"polls", 3},
                     {"status", "completed"},
                     {"output", ordered_json::array(
                                    {testsupport::ResponsesMessage("answer after restart")})}}});
    auto first = StartServe(scan);
    auto [run_id, session_id] = Submit("outlive the server");
    ASSERT_FALSE(run_id.empty());
    // Polled once: the remote run is stored with its response id.
    ASSERT_TRUE(WaitPolls(script, 1)) << first->Output();
    // SIGKILL cannot be caught, so the server runs no shutdown code and the run stays recorded as
    // it stood. The process is waited for and its object destroyed before a second server starts
    // with the same arguments and directory.
    first->Signal(SIGKILL);
    first->Wait();
    first.reset();

    auto second = StartServe(scan);
    EXPECT_EQ(WaitSettled(session_id, run_id), "completed") << second->Output();
    auto events = RunEvents(session_id, run_id);
    // A completed status alone would not show how the run got there; this event ties the result to
    // the recovery path.
    EXPECT_TRUE(HasEvent(events, "reattached")) << WriteJSON(ordered_json(events));
    std::string log = GetJSON("/api/sessions/" + session_id + "/messages").dump();
    EXPECT_NE(log.find("answer after restart"), std::string::npos) << log;
    EXPECT_EQ(script.created().size(), 1u) << "the same remote response, not a new one";
  }

  std::filesystem::path peers_;
};

TEST_F(ServeBgRecoveryE2E, KilledServerRunIsReattachedAndCompletesAfterRestart) {
  KillAndRestartFinishes("500ms");
}

// With no overrides set, recovery and the rest of the run must fit within WaitSettled's default
// limit of 90 seconds.
TEST_F(ServeBgRecoveryE2E, KilledServerRunIsReattachedAtTheRealScanInterval) {
  KillAndRestartFinishes("");
}

TEST_F(ServeBgRecoveryE2E, RunKilledBeforeItsRemoteResponseExistedFailsAsOwnerLost) {
  ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"))
      << "run scripts/setup for the SDK";
  testsupport::ResponsesScript script(provider_, {{{"status", "completed"}}});
  // The first submission never gets an answer: the process dies while it waits.
  provider_.Enqueue("POST", "/v1/responses",
                    [](const testsupport::RecordedRequest&, testsupport::ResponseWriter& w) {
                      // The POST stays open with no reply, so the server cannot learn a response
                      // id before it is killed.
                      w.StallForever();
                    });
  auto first = StartServe("500ms");
  auto [run_id, session_id] = Submit("never started");
  ASSERT_FALSE(run_id.empty());
  bool posted = false;
  // Submit returning does not show that the provider was contacted. The kill waits until the POST
  // has been recorded, so it lands while the server is waiting for the reply.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !posted && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    for (const auto& req : provider_.requests()) {
      posted = posted || (req.method == "POST" && req.path == "/v1/responses");
    }
  }
  ASSERT_TRUE(posted) << first->Output();
  first->Signal(SIGKILL);
  first->Wait();
  first.reset();

  auto second = StartServe("500ms");
  EXPECT_EQ(WaitSettled(session_id, run_id), "failed") << second->Output();
  // Events and run list are searched as one text, so the test holds whichever of them carries the
  // reason.
  std::string seen = WriteJSON(ordered_json(RunEvents(session_id, run_id))) +
                     GetJSON("/api/sessions/" + session_id + "/runs").dump();
  EXPECT_NE(seen.find("owner_lost"), std::string::npos) << seen;
}

// The kill lands while the model's command runs: after the restart the call has a record of
// its start and none of its end, so the reattached run cannot know what it did and fails
// without sending the provider a continuation.
TEST_F(ServeBgRecoveryE2E, ToolInterruptedByTheKillFailsTheRunWithoutContinuation) {
  ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"))
      << "run scripts/setup for the SDK";
  const std::filesystem::path marker = tmp_ / "work" / "started.txt";
  // The first step asks for a command that writes the marker and then sleeps 30 seconds, which
  // leaves time to see the file and kill the server mid-call. The second step would answer a
  // continuation, and its text says that none is expected.
  testsupport::ResponsesScript script(
      provider_,
      {{{"status", "completed"},
        {"output", ordered_json::array({testsupport::ResponsesFunctionCall(
                       "call_sleep", "bash",
                       {{"command", "echo started > '" + marker.string() + "'; sleep 30"}})})}},
       {{"status", "completed"},
        {"output", ordered_json::array({testsupport::ResponsesMessage("not asked")})}}});
  auto first = StartServe("500ms");
  auto [run_id, session_id] = Submit("run a long command");
  ASSERT_FALSE(run_id.empty());
  bool started = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !started && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    // The file exists only once the shell has begun the command, which is stronger evidence than
    // the provider having asked for it.
    started = std::filesystem::exists(marker);
  }
  ASSERT_TRUE(started) << first->Output();
  first->Signal(SIGKILL);
  first->Wait();
  first.reset();

  auto second = StartServe("500ms");
  EXPECT_EQ(WaitSettled(session_id, run_id), "failed") << second->Output();
  auto events = RunEvents(session_id, run_id);
  EXPECT_TRUE(HasEvent(events, "reattached"));
  // HasEvent compares the type alone; here type and status must match on the same event.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const ordered_json& e) {
    return e.value("eventType", "") == "tool_progress" && e.value("status", "") == "interrupted";
  })) << WriteJSON(ordered_json(events));
  EXPECT_EQ(script.created().size(), 1u) << "no continuation after an interrupted call";
}

// Checks the three sides of the runs API in order: reading, a refused cancel from another server,
// then the owner's cancel. The order matters because the refusal has to be tried while the run is
// still live.
TEST_F(ServeBgRecoveryE2E, RunsAPIReadsAndCancelsALiveRunAndRefusesASecondOwner) {
  ASSERT_TRUE(std::filesystem::exists(peers_ / "node_modules/openai"))
      << "run scripts/setup for the SDK";
  // The high poll count keeps the response unfinished, so the run ends by the cancel and not by
  // completing.
  testsupport::ResponsesScript script(provider_, {{{"polls", 1000}, {"status", "completed"}}});
  auto serve = StartServe();
  auto [run_id, session_id] = Submit("long work");
  ASSERT_FALSE(run_id.empty());
  std::string remote;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       remote.empty() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    for (const auto& e : RunEvents(session_id, run_id)) {
      if (e.value("eventType", "") != "remote_started") continue;
      auto data = e.contains("data") ? e["data"] : ordered_json();
      // The event's data may arrive as an object or as a string holding JSON; both are brought to
      // an object before the id is read. Text that does not parse becomes null JSON.
      if (data.is_string()) data = ParseJSON(data.get<std::string>()).value_or(ordered_json());
      remote = data.value("responseRunId", "");
    }
  }
  ASSERT_FALSE(remote.empty()) << serve->Output();
  const std::string query = "?session_id=" + session_id;
  ordered_json read = GetJSON("/api/responses/runs/" + remote + query);
  // The id found as "responseRunId" comes back as "localRunId". It addresses the responses API,
  // while the session's run list is still searched by the id from Submit.
  EXPECT_EQ(read.value("localRunId", ""), remote) << read.dump();
  EXPECT_EQ(read.value("sessionId", ""), session_id);
  EXPECT_EQ(read.value("api", ""), "openai-responses");

  // A second server on the same directory does not own the run: its cancel is refused.
  ProcessOptions other_options = Options(ServeArgs());
  const int other_port = FreeLoopbackPort();
  // Replaces the listen address in place, so the second server does not compete for the first
  // one's port. This relies on the address being the fourth element of argv; reordering ServeArgs
  // would break it.
  other_options.argv[3] = "127.0.0.1:" + std::to_string(other_port);
  ServeProcess other(other_options);
  ASSERT_TRUE(other.WaitForOutput("Ready to serve.\n")) << other.Output();
  HttpResponse foreign;
  // Retries only while no HTTP response comes back; the first one ends the loop whatever its
  // status. If none arrives in 10 seconds, `foreign` keeps its default and the 409 check fails.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(other_port) + "/api/responses/runs/" + remote +
              "/cancel" + query;
    req.proxy = "";
    req.headers.Set("Authorization", "Bearer " + std::string(kToken), true);
    req.timeouts.total = 30s;
    auto res = HttpClient::Default().Do(Context::Background(), req);
    if (res) {
      foreign = *res;
      break;
    }
  }
  EXPECT_EQ(foreign.status, 409) << foreign.body;
  // The refusal must come before any call to the provider, or the owner's run would be cancelled
  // remotely anyway.
  EXPECT_TRUE(script.cancelled().empty());
  other.Signal(SIGTERM);
  other.Wait(15s);

  // The server whose run it is cancels it, as curl sees it: 202, the provider is asked once,
  // and the run ends cancelled.
  ProcessOptions curl;
  curl.argv = {"curl",
               "-s",
               "-w",
               "\n%{http_code}",
               "-X",
               "POST",
               "-H",
               "Authorization: Bearer " + std::string(kToken),
               URL("/api/responses/runs/" + remote + "/cancel" + query)};
  curl.extra_env = {"NO_PROXY=127.0.0.1", "no_proxy=127.0.0.1"};
  curl.timeout = 30s;
  auto cancelled = RunProcess(Context::Background(), curl);
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  const std::string& out = cancelled->stdout_data;
  // curl's -w adds a newline and the status after the body, so the last newline is the split even
  // if the body has its own. Output "{}\n202" gives cut 2: the text from 3 is "202" and the first
  // two characters are the body.
  const size_t cut = out.rfind('\n');
  ASSERT_NE(cut, std::string::npos) << out;
  EXPECT_EQ(out.substr(cut + 1), "202") << out;
  auto answer = ParseJSON(out.substr(0, cut));
  ASSERT_TRUE(answer) << out;
  // The answer is the run as read back: this provider settles a cancel at once.
  const std::string state = answer->value("state", "");
  EXPECT_TRUE(state == "cancelling" || state == "cancelled") << out;
  EXPECT_TRUE(answer->value("cancelRequested", false)) << out;
  // The list was empty after the refused attempt, so this one entry comes from the owner's cancel.
  EXPECT_EQ(script.cancelled().size(), 1u);
  EXPECT_EQ(WaitSettled(session_id, run_id), "cancelled") << serve->Output();
  // The same path without "/cancel" is for reading, so a POST to it is refused with an empty body.
  auto wrong = Post("/api/responses/runs/" + remote + query);
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "");
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
