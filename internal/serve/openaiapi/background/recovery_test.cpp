// Recovery, reattachment and the runs API over a real sessions database and a scripted
// Responses provider on loopback; an orphan is made by putting a finished run back to
// "running" while nobody holds its session.
#include "internal/serve/openaiapi/background/recovery.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/background/background_test_env.hpp"
#include "internal/serve/openaiapi/background/runs_api.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/test_server.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/session/run_store.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/tool_executions.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/responses_script.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi::background {
namespace {

using namespace std::chrono_literals;
using quarn::session::ResponseRun;
using quarn::session::SessionRun;
using quarn::session::ToolExecutionRecord;
// Initialized at namespace scope, so Env() is called with the file's other static initialization
// rather than from the body of one particular test.
inline const auto& kRecoverySessionEnv = quarn::session::testenv::Env();

// Fills in the turn key, the update time and the local id by which an assertion tells the rows
// apart; other fields keep their defaults.
ResponseRun remoteWithTurn(std::string turn, std::string local, int64_t updated_unix) {
  ResponseRun r;
  r.LocalTurnID = std::move(turn);
  r.LocalRunID = std::move(local);
  r.UpdatedAt = Time::FromUnix(updated_unix);
  return r;
}

TEST(BackgroundRecoveryLinks, TurnKeysOfTheRunQualifyAndTheNewestWins) {
  // The colon has to follow the run id directly: a plain prefix test would wrongly give "R1" and
  // "R1:X" to run "R". An empty rest after the colon, as in "R:", still qualifies, while "X:R"
  // does not because the id must come first.
  struct Case {
    std::string turn;
    bool belongs;
  } cases[] = {{"R", true},     {"R:X", true}, {"R:X:replay", true}, {"R1", false},
               {"R1:X", false}, {"", false},   {"X:R", false},       {"R:", true}};
  for (const Case& c : cases)
    EXPECT_EQ(responsesTurnBelongsToRun(c.turn, "R"), c.belongs) << c.turn;

  // Row "b" has the latest time, 99, but belongs to run "R1" and must be passed over. Of the three
  // that qualify, "a" loses with 10 against 30, and "c" and "d" tie at 30, so the listing order
  // decides for "c".
  std::vector<ResponseRun> listed = {remoteWithTurn("R", "a", 10), remoteWithTurn("R1", "b", 99),
                                     remoteWithTurn("R:a", "c", 30),
                                     remoteWithTurn("R:c:replay", "d", 30)};
  auto linked = linkedResponsesRun(listed, "R");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->LocalRunID, "c") << "latest update, first listed on ties";
  // No key starts with this id, so the result is an empty optional and not the newest row of some
  // other run.
  EXPECT_FALSE(linkedResponsesRun(listed, "R2"));
}

TEST(BackgroundRecoveryLinks, SettledStatesForReattachment) {
  // The last entry carries blanks and capitals, so it passes only if the state is trimmed and
  // folded before it is compared.
  for (std::string_view settled : {"failed", "expired", "canceled", "cancelled", "completed",
                                   "cancelling", "incomplete", "terminalizing", " COMPLETED "}) {
    EXPECT_TRUE(isTerminalSessionRunState(settled)) << settled;
  }
  // The empty state counts as open as well: a row without a status is not taken for a settled one.
  for (std::string_view open : {"running", "queued", "timed_out", "waiting_for_approval", ""}) {
    EXPECT_FALSE(isTerminalSessionRunState(open)) << open;
  }
}

// Sets just the call id and the tool name, which are the record fields the recovery message
// prints; the submission key reads the call id alone.
ToolExecutionRecord hangingCall(std::string id, std::string tool) {
  ToolExecutionRecord r;
  r.ProviderCallID = std::move(id);
  r.ToolName = std::move(tool);
  return r;
}

// Compares the whole message as one string, so a change of wording, order or line breaks in the
// builder shows up here.
TEST(BackgroundRecoveryMessage, NamesTheRunsAndEachConfirmedCall) {
  SessionRun parent;
  parent.ID = "run_1";
  parent.Status = "failed";
  ResponseRun remote;
  remote.LocalRunID = "rr_1";
  remote.State = "completed";
  provider::ToolCallBlock first{.ID = "call_a", .Name = "bash"};
  first.Arguments = R"({ "command" : "echo  a" })";
  // Shares its id with the first call on purpose. The builder keeps the arguments of the last call
  // with a matching id, so "echo b" is expected and "echo a" must not appear.
  provider::ToolCallBlock second{.ID = "call_a", .Name = "bash"};
  second.Arguments = R"({"command": "echo b"})";
  // Arguments that do not parse as JSON are compacted to an empty string, and the line for this
  // call then ends after its id, without an "arguments" part.
  provider::ToolCallBlock broken{.ID = "call_b", .Name = "write"};
  broken.Arguments = "{not json";
  std::string message =
      responsesRecoveryAgentMessage({hangingCall("call_a", "bash"), hangingCall("call_b", "write")},
                                    {first, second, broken}, parent, remote);
  EXPECT_EQ(message,
            "Continue the previous task in a new agent run. The earlier durable run is terminal "
            "and must not be resumed.\n\n"
            "Previous local run: run_1 (failed)\n"
            "Previous remote response: rr_1 (completed)\n\n"
            "The user explicitly confirmed recovery of these interrupted tool calls:\n"
            "- bash (call_id: call_a, arguments: {\"command\":\"echo b\"})\n"
            "- write (call_id: call_b)\n"
            "\nInspect the current workspace and any relevant external state before repeating "
            "side effects. Retry only the confirmed operations that are still necessary, then "
            "continue the original task to a normal terminal result.");

  // Compacting drops the blank after the colon and leaves 6 + 20000 + 2 = 20008 bytes, which is
  // over the limit. The cut falls inside the run of x, so the result is exactly the limit plus the
  // three dots, and the closing quote and brace are gone.
  std::string long_value(20000, 'x');
  std::string compacted = compactRecoveryArguments("{\"v\": \"" + long_value + "\"}");
  EXPECT_EQ(compacted.size(), kMaxRecoveryArgumentBytes + 3);
  EXPECT_TRUE(compacted.starts_with("{\"v\":\"xxx"));
  EXPECT_TRUE(compacted.ends_with("x..."));
  // Only the blank after the colon goes; the double blanks inside the string survive, and the
  // characters <, > and & are not turned into escapes.
  EXPECT_EQ(compactRecoveryArguments(R"({"a": "keep  <this> &  that"})"),
            R"({"a":"keep  <this> &  that"})");
  EXPECT_EQ(compactRecoveryArguments(""), "");

  // The same two calls in the other order must give the same key, because the ids are sorted
  // before they are hashed. Otherwise a repeated request could start a second run merely by
  // listing its calls differently.
  const std::string key = responsesRecoverySubmissionKey(
      "s1", "rr_1", {hangingCall("call_b", "x"), hangingCall("call_a", "y")});
  EXPECT_EQ(key, responsesRecoverySubmissionKey(
                     "s1", "rr_1", {hangingCall("call_a", "y"), hangingCall("call_b", "x")}));
  // Leaving out one call changes the hashed text, so a different set of calls gets a run of its
  // own.
  EXPECT_NE(key, responsesRecoverySubmissionKey("s1", "rr_1", {hangingCall("call_a", "y")}));
  EXPECT_TRUE(key.starts_with("responses-recover-"));
  // The prefix has 18 characters and a SHA-256 digest in hex has 64, so the key is 82 long; a
  // leftover "sha256:" label would make it longer.
  EXPECT_EQ(key.size(), std::string("responses-recover-").size() + 64);
}

// Writing a body before a status fixes the status at 200, so the later WriteHeader(500) has no
// effect.
TEST(BackgroundRecoveryBuffer, FirstStatusWinsAndCopyKeepsEveryHeader) {
  bufferedHTTPResponse buffered;
  buffered.AddHeader("X-A", "1");
  buffered.AddHeader("X-A", "2");
  buffered.Write("body");
  buffered.WriteHeader(500);
  EXPECT_EQ(buffered.Status(), 200);
  httpserver::ResponseRecorder out;
  // A value already on the target must disappear: the first buffered "X-A" is copied by replacing
  // and the second by adding, which leaves "1" and "2" without "stale".
  out.SetHeader("X-A", "stale");
  buffered.copyTo(out);
  EXPECT_EQ(out.code(), 200);
  EXPECT_EQ(out.body(), "body");
  std::vector<std::string> values;
  for (const auto& h : out.headers()) {
    if (h.name == "X-A") values.push_back(h.value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
}

// Tests first let a run finish normally, then change its rows through sql() to build the state
// they need, and drive either the recovery functions or the HTTP handler directly, without a
// client connection.
class BackgroundRecoveryTest : public testing::BackgroundServerTest {
 protected:
  BackgroundRecoveryTest() : BackgroundServerTest("bg-recovery") {}

  // A failed submission is recorded and yields an empty id; the expectation does not stop the
  // calling test.
  std::string submit(std::string text) {
    auto id = SubmitExternalResponsesBackground(server(), request(std::move(text)));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Opens the database separately for each statement. A failed ASSERT returns from this helper
  // only, so the calling test is marked as failed but keeps running.
  void sql(std::string_view statement, std::initializer_list<db::Value> params = {}) {
    auto opened = dao::OpenRootDB(sessions.path());
    ASSERT_TRUE(opened) << opened.error().message();
    auto done = opened->Exec(statement, params);
    ASSERT_TRUE(done) << statement << ": " << done.error().message();
  }

  // A finished run put back to "running" with nobody holding its session: what a killed
  // process leaves behind.
  void orphan(const std::string& run_id) {
    sql("UPDATE session_runs SET status = 'running', finished_at = NULL WHERE id = ?", {run_id});
  }

  // Picks the row with the same linking function that is tested above, from at most 100 rows of
  // the session. On failure a default row comes back, so callers go on with empty ids after the
  // recorded error.
  ResponseRun remoteOf(const std::string& run_id) {
    auto listed = quarn::session::ListResponseRuns(sessions.path(), session_id, 100);
    EXPECT_TRUE(listed) << listed.error().message();
    auto linked = listed ? linkedResponsesRun(*listed, run_id) : std::nullopt;
    EXPECT_TRUE(linked) << run_id;
    return linked ? *linked : ResponseRun{};
  }

  // The monitor gives its lease back after the run looks idle.
  bool leaseFreed() {
    // Looks every 20 ms for up to 20 s. A single check straight after the run has ended would race
    // with the monitor thread, which may still hold the lease at that moment.
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (!quarn::session::lease::RuntimeLeaseHeldByCurrentProcess(sessions.path(), session_id)) {
        return true;
      }
    }
    return false;
  }

  // Calls the handler in the test's own thread, so the recorder is complete on return; work the
  // handler started in the background may still be going on.
  httpserver::ResponseRecorder call(std::string method, std::string path_and_query,
                                    std::string body = "") {
    httpserver::Request r;
    r.method = std::move(method);
    r.target = path_and_query;
    // For "/x?session_id=s" the path is "/x" and the query "session_id=s", still percent-encoded
    // for the handler to decode. Without a question mark the position is npos, so the whole text
    // is the path and the query stays empty.
    auto q = path_and_query.find('?');
    r.path = path_and_query.substr(0, q);
    if (q != std::string::npos) r.query = path_and_query.substr(q + 1);
    r.body = std::move(body);
    r.ctx = Context::Background();
    httpserver::ResponseRecorder w;
    HandleResponsesRunAPI(server(), w, r);
    return w;
  }
  // Falls back to the raw body when there is no "error" member, so a failed comparison shows what
  // was really answered.
  static std::string errorText(const httpserver::ResponseRecorder& w) {
    auto doc = ParseJSON(w.body());
    if (!doc || !doc->is_object() || !doc->contains("error")) return w.body();
    return (*doc)["error"].value("message", "");
  }
};

// One scripted provider response that is finished at once, with a single message as its output.
ordered_json answered(std::string_view text) {
  return {{"status", "completed"},
          {"output", ordered_json::array({testsupport::ResponsesMessage(text)})}};
}

TEST_F(BackgroundRecoveryTest, ReattachIsRefusedWhileTheRunLockIsHeldThenFinalizesAtOnce) {
  script.SetSteps({answered("first answer")});
  const std::string run_id = submit("work");
  ASSERT_EQ(waitEnded(run_id).Status, "completed");
  orphan(run_id);
  auto row = quarn::session::GetSessionRunContext(Context::Background(), sessions.path(), run_id);
  ASSERT_TRUE(row && *row);
  const ResponseRun remote = remoteOf(run_id);

  // Holding the session's lock here plays the part of another owner. TryLock makes the test fail
  // rather than hang if something else has it already.
  auto session = server().pool().getExact(session_id);
  ASSERT_TRUE(session && *session);
  ASSERT_TRUE((*session)->TryLock());
  auto busy = reattachResponsesBackgroundRun(server(), agent::ProviderResponseRun(remote), **row);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsError(busy.error(), errResponsesBackgroundBusy)) << busy.error().message();
  EXPECT_FALSE(quarn::session::lease::RuntimeLeaseHeldByCurrentProcess(sessions.path(), session_id))
      << "the recovery lease is given back";
  (*session)->Unlock();

  // The remote run is settled already: the first poll finalizes it, without a second one.
  const size_t polls_before = script.polls();
  // Uses the row read before, which still says "running"; with the lock free, the same call that
  // was refused now goes through.
  auto reattached =
      reattachResponsesBackgroundRun(server(), agent::ProviderResponseRun(remote), **row);
  ASSERT_TRUE(reattached) << reattached.error().message();
  EXPECT_TRUE(*reattached);
  EXPECT_EQ(waitEnded(run_id).Status, "completed");
  EXPECT_EQ(script.polls(), polls_before);
  auto types = eventTypes(run_id);
  EXPECT_NE(std::find(types.begin(), types.end(), "reattached"), types.end());
  EXPECT_TRUE(leaseFreed()) << "the monitor gives the lease back last";

  // Settled now: nothing to reattach.
  auto settled = server().GetRun(run_id);
  // The status has to be read again, since the earlier row was fetched while the run was orphaned
  // and would still look open.
  ASSERT_TRUE(settled);
  auto again =
      reattachResponsesBackgroundRun(server(), agent::ProviderResponseRun(remote), *settled);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
}

// Covers both outcomes on one run: first its remote row still exists and it is reattached, then
// that row is deleted and the same run can only be failed.
TEST_F(BackgroundRecoveryTest, RecoveryReattachesLinkedOrphansAndFailsTheOthers) {
  script.SetSteps({answered("linked answer")});
  const std::string linked = submit("linked");
  ASSERT_EQ(waitEnded(linked).Status, "completed");
  orphan(linked);
  ASSERT_TRUE(recoverResponsesBackgroundRuns(server()));
  EXPECT_EQ(waitEnded(linked).Status, "completed");
  // The second pass needs a session that nobody owns, so the monitor of the first one must have
  // let go before the run is orphaned again.
  ASSERT_TRUE(leaseFreed());
  auto types = eventTypes(linked);
  EXPECT_NE(std::find(types.begin(), types.end(), "reattached"), types.end());

  // A background run without its remote rows: failed here as owner lost.
  sql("DELETE FROM response_runs WHERE session_id = ?", {session_id});
  orphan(linked);
  // Without a remote row only background runs are failed by the recovery, so the row has to carry
  // this source to be chosen.
  sql("UPDATE session_runs SET source = 'responses_background' WHERE id = ?", {linked});
  ASSERT_TRUE(recoverResponsesBackgroundRuns(server()));
  // Read straight after the call, without waiting: failing a run locally is expected to be
  // complete when the pass returns.
  auto failed = server().GetRun(linked);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Status, "failed");
}

// The table also pins the order of the checks. The bare base path has neither a run id nor a
// session, and the answer names the run id; "a/cancel/x" is refused for its shape before anything
// is looked up.
TEST_F(BackgroundRecoveryTest, RunsAPIRefusals) {
  script.SetSteps({answered("done")});
  const std::string run_id = submit("work");
  ASSERT_EQ(waitEnded(run_id).Status, "completed");
  const std::string remote = remoteOf(run_id).LocalRunID;
  const std::string q = "?session_id=" + session_id;
  const std::string base = "/api/responses/runs/";
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", base, "", 400, "response run ID required"},
      {"GET", base + "a/cancel/x" + q, "", 400, "invalid response run path"},
      {"GET", base + "a/bogus" + q, "", 400, "invalid response run path"},
      {"GET", base + remote, "", 400, "session_id is required"},
      {"GET", base + remote + "?session_id=%20", "", 400, "session_id is required"},
      {"GET", base + remote + "?session_id=nobody", "", 404, "session not found"},
      {"GET", base + remote + "/cancel" + q, "", 405, ""},
      {"POST", base + remote + q, "", 405, ""},
      {"DELETE", base + remote + q, "", 405, ""},
      {"GET", base + "missing" + q, "", 404, "response run not found"},
      {"POST", base + remote + "/recover" + q, "{", 400, ""},
      {"POST", base + remote + "/recover" + q, R"({"confirm": false, "toolCallIds": ["a"]})", 400,
       "confirm=true and one to 32 toolCallIds are required"},
      {"POST", base + remote + "/recover" + q, R"({"confirm": true, "toolCallIds": []})", 400,
       "confirm=true and one to 32 toolCallIds are required"},
      {"POST", base + remote + "/recover" + q, R"({"confirm": true, "toolCallIds": ["nope"]})", 409,
       "no interrupted tool calls matched the requested recovery"},
      {"POST", base + "missing/recover" + q, R"({"confirm": true, "toolCallIds": ["a"]})", 404,
       "response run not found"},
  };
  for (const Case& c : cases) {
    auto w = call(c.method, c.path, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << " " << w.body();
    // A wrong method is answered with a bare status, so there is no JSON error to read.
    if (c.status == 405) {
      EXPECT_EQ(w.body(), "") << c.path;
    }
    // An empty expected text means that only the status is compared, as for the malformed body "{"
    // whose message comes from the parser.
    if (!c.error.empty()) {
      EXPECT_EQ(errorText(w), c.error) << c.path;
    }
  }
  // 33 ids are too many, 32 are taken (and then match nothing).
  auto ids = [](int n) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < n; ++i) list.push_back("call_" + std::to_string(i));
    return WriteJSON({{"confirm", true}, {"toolCallIds", list}});
  };
  EXPECT_EQ(call("POST", base + remote + "/recover" + q, ids(33)).code(), 400);
  // 32 ids pass the size check and get as far as the lookup, where none of them matches a record:
  // 409 instead of 400.
  EXPECT_EQ(call("POST", base + remote + "/recover" + q, ids(32)).code(), 409);

  // Reading works; reconnecting a settled parent answers 200 without a reattachment.
  auto read = call("GET", base + remote + "/" + q);
  // The path ends in a slash before the query; the handler drops it and still sees a plain read.
  ASSERT_EQ(read.code(), 200) << read.body();
  EXPECT_EQ(ParseJSON(read.body())->value("localRunId", ""), remote);
  auto reconnect = call("POST", base + remote + "/reconnect" + q);
  ASSERT_EQ(reconnect.code(), 200) << reconnect.body();
  // The default is true, so a missing member would fail the check just as a wrong value does.
  EXPECT_EQ(ParseJSON(reconnect.body())->value("reattached", true), false);

  // A remote run still going blocks recovery; a parent "cancelling" does too.
  sql("UPDATE response_runs SET state = 'in_progress' WHERE local_run_id = ?", {remote});
  // Recovery looks at the stored row alone, so changing the state in the database is enough to
  // make the remote run count as live.
  auto running = call("POST", base + remote + "/recover" + q, ids(1));
  EXPECT_EQ(running.code(), 409);
  EXPECT_EQ(errorText(running), "response run must be terminal before tool recovery");
  sql("UPDATE response_runs SET state = 'COMPLETED' WHERE local_run_id = ?", {remote});
  // A parent still "cancelling" counts as the session's active run, so the mutation lease
  // already refuses.
  sql("UPDATE session_runs SET status = 'cancelling' WHERE id = ?", {run_id});
  auto cancelling = call("POST", base + remote + "/recover" + q, ids(1));
  EXPECT_EQ(cancelling.code(), 409) << cancelling.body();
}

TEST_F(BackgroundRecoveryTest, WorkDirectoryOutsideTheAllowListIsRefusedForEveryOperation) {
  const std::string outside = (root.path() / "outside").string();
  std::filesystem::create_directories(outside);
  script.SetSteps({answered("done")});
  channels::BackgroundRequest r;
  r.context = Context::Background();
  r.SessionID = "elsewhere";
  r.WorkDir = outside;
  r.Platform = "test";
  r.Input.Text = "work";
  auto id = SubmitExternalResponsesBackground(server(), std::move(r));
  ASSERT_TRUE(id) << id.error().message();
  // Fixture helpers such as remoteOf and leaseFreed look up this member, so it has to follow the
  // session that the request named.
  session_id = "elsewhere";
  waitEnded(*id);
  // The run is created while its directory is still accepted; only then is the list narrowed,
  // through a changed copy of the configuration that replaces the current one as a whole.
  auto narrowed = std::make_shared<config::Config>(*server().Config());
  narrowed->allowedWorkDirs = std::vector<std::string>{project};
  ASSERT_TRUE(server().ApplyServeConfig(narrowed));
  // Run "x" does not exist, yet the answer is 403 and not 404 for the read and all four
  // operations, which shows that the directory is checked before a run is looked up.
  for (std::string op : {"", "/cancel", "/reconnect", "/abandon", "/recover"}) {
    auto w =
        call(op.empty() ? "GET" : "POST", "/api/responses/runs/x" + op + "?session_id=elsewhere",
             R"({"confirm": true, "toolCallIds": ["a"]})");
    EXPECT_EQ(w.code(), 403) << op << " " << w.body();
    EXPECT_EQ(errorText(w), "response run work directory is not allowed");
  }
}

TEST_F(BackgroundRecoveryTest, AbandonCancelsOnlyAnUnsettledRemoteRun) {
  script.SetSteps({answered("done")});
  const std::string run_id = submit("work");
  ASSERT_EQ(waitEnded(run_id).Status, "completed");
  const ResponseRun remote = remoteOf(run_id);
  const std::string path =
      "/api/responses/runs/" + remote.LocalRunID + "/abandon?session_id=" + session_id;

  // The stored remote state is already terminal, so no cancel may reach the provider, while the
  // parent run still gets its note.
  auto settled = call("POST", path);
  ASSERT_EQ(settled.code(), 200) << settled.body();
  auto doc = ParseJSON(settled.body());
  EXPECT_EQ((*doc)["run"].value("localRunId", ""), remote.LocalRunID);
  // The default of -1 tells a missing member from a real count of zero.
  EXPECT_EQ(doc->value("abandonedToolExecutions", -1), 0);
  EXPECT_TRUE(doc->value("abandonedAt", "").ends_with("Z"));
  EXPECT_TRUE(script.cancelled().empty());
  auto parent = server().GetRun(run_id);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->Error, "abandoned after interrupted tool execution");

  // Sends the same request again with the remote row put back to an unsettled state; this time
  // exactly one cancel is expected at the provider.
  sql("UPDATE response_runs SET state = 'in_progress' WHERE local_run_id = ?", {remote.LocalRunID});
  auto unsettled = call("POST", path);
  ASSERT_EQ(unsettled.code(), 200) << unsettled.body();
  EXPECT_EQ(script.cancelled().size(), 1u);
}

TEST_F(BackgroundRecoveryTest, CancelAsksTheProviderOnlyForAnUnsettledRun) {
  script.SetSteps({answered("done")});
  const std::string run_id = submit("work");
  ASSERT_EQ(waitEnded(run_id).Status, "completed");
  const ResponseRun remote = remoteOf(run_id);
  const std::string path =
      "/api/responses/runs/" + remote.LocalRunID + "/cancel?session_id=" + session_id;
  auto settled = call("POST", path);
  // A settled run is answered with 202 too, but with its final state and without a request to the
  // provider.
  ASSERT_EQ(settled.code(), 202) << settled.body();
  EXPECT_EQ(ParseJSON(settled.body())->value("state", ""), "completed");
  EXPECT_TRUE(script.cancelled().empty());

  sql("UPDATE response_runs SET state = 'in_progress' WHERE local_run_id = ?", {remote.LocalRunID});
  auto unsettled = call("POST", path);
  ASSERT_EQ(unsettled.code(), 202) << unsettled.body();
  auto doc = ParseJSON(unsettled.body());
  EXPECT_TRUE(doc->value("cancelRequested", false)) << unsettled.body();
  EXPECT_EQ(script.cancelled().size(), 1u);
  // Cancelling does not look for the row first, so an unknown run shows up as a failure of the run
  // manager: 502 and not 404.
  EXPECT_EQ(call("POST", "/api/responses/runs/unknown/cancel?session_id=" + session_id).code(),
            502);
}

TEST_F(BackgroundRecoveryTest, RecoverSubmitsOneRunPerSetOfCalls) {
  script.SetSteps({answered("done")});
  const std::string run_id = submit("work");
  ASSERT_EQ(waitEnded(run_id).Status, "completed");
  const ResponseRun remote = remoteOf(run_id);
  // The record is tied to the remote run by its turn key and to the request by the provider's call
  // id; recovery needs both to find it.
  ToolExecutionRecord hanging;
  hanging.SessionID = session_id;
  hanging.LocalTurnID = remote.LocalTurnID;
  hanging.ExecutionKey = "exec-1";
  hanging.Provider = "resp";
  hanging.API = "openai-responses";
  hanging.ProviderCallID = "call_x";
  hanging.ToolName = "bash";
  hanging.ArgsHash = "h1";
  hanging.ExecutionState = "interrupted";
  {
    // Tool records are written under a lease of the session, as a run would hold.
    auto lease = quarn::session::lease::AcquireMutation(sessions.path(), session_id);
    ASSERT_TRUE(lease) << lease.error().message();
    auto claimed = quarn::session::ClaimToolExecutionRecord(sessions.path(), hanging);
    (*lease)->Release();
    // Checked only after the lease has gone back, because a failed ASSERT leaves the test at once
    // and the recovery below needs the lease itself.
    ASSERT_TRUE(claimed) << claimed.error().message();
  }

  const std::string path =
      "/api/responses/runs/" + remote.LocalRunID + "/recover?session_id=" + session_id;
  const std::string body = R"({"confirm": true, "toolCallIds": ["call_x"]})";
  auto first = call("POST", path, body);
  ASSERT_EQ(first.code(), 202) << first.body();
  auto one = ParseJSON(first.body());
  EXPECT_EQ(one->value("recoveryRequested", -1), 1);
  EXPECT_EQ(one->value("newlyRequested", -1), 1);
  // Recovery starts a new run and does not take up the old one, hence false here together with a
  // new run id below.
  EXPECT_EQ(one->value("reattached", true), false);
  EXPECT_EQ((*one)["run"].value("localRunId", ""), remote.LocalRunID);
  const std::string recovery_run = one->value("runId", "");
  ASSERT_FALSE(recovery_run.empty()) << first.body();
  waitEnded(recovery_run);
  // The second request takes the session's mutation lease again, so the first recovery run must be
  // over and its lease returned.
  ASSERT_TRUE(leaseFreed());

  auto second = call("POST", path, body);
  // The status is that of the inner submission, which may differ for a repeated key, so any 2xx is
  // accepted.
  ASSERT_EQ(second.code() / 100, 2) << second.body();
  auto two = ParseJSON(second.body());
  // The call still matches, otherwise the answer would be 409, but it was marked by the first
  // request and is not counted as new.
  EXPECT_EQ(two->value("newlyRequested", -1), 0);
  EXPECT_EQ(two->value("runId", ""), recovery_run) << "the same key finds the same run";
}

}  // namespace
}  // namespace quarn::serve::openaiapi::background
