// Background runs against a scripted Responses provider on a loopback socket, with a real
// sessions database in a temporary folder.
#include "internal/serve/openaiapi/background/background.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/serve/openaiapi/background/background_test_env.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/test_server.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/response_store.hpp"
#include "internal/session/run_store.hpp"
#include "internal/session/runtime_submission.hpp"
#include "internal/session/session_test_env.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/responses_script.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::openaiapi::background {
namespace {

using namespace std::chrono_literals;
using testsupport::LostStateError;
using testsupport::ResponsesFunctionCall;
using testsupport::ResponsesMessage;
// Binding this reference at namespace scope calls Env() as part of static initialization, not from
// within a test body.
inline const auto& kBackgroundSessionEnv = quarn::session::testenv::Env();

// A scripted response that is already settled and holds a single message, so a run that meets it
// has no local call to serve.
ordered_json completedWith(std::string_view text) {
  return {{"status", "completed"}, {"output", ordered_json::array({ResponsesMessage(text)})}};
}

// Adds to the server fixture what these tests share: submitting a turn, recording its progress
// lines and looking up its logged events. Runs go on in threads of their own, so a test waits for
// the end before it checks the outcome.
class BackgroundRunTest : public testing::BackgroundServerTest {
 protected:
  BackgroundRunTest() : BackgroundServerTest("bg-session") {}

  channels::BackgroundRequest request(std::string text, std::string key = "") {
    channels::BackgroundRequest r = BackgroundServerTest::request(std::move(text));
    r.IdempotencyKey = std::move(key);
    // The callback captures the fixture and can be called from a run thread while the test reads
    // the lines, hence the lock. The fixture must outlive the run, which is one more reason to
    // wait for its end.
    r.Progress = [this](const std::string& line) {
      std::lock_guard lock(progress_mu);
      progress_lines.push_back(line);
    };
    return r;
  }

  // Submits and expects success. A refusal is recorded as a test failure but does not stop the
  // test, which then goes on with an empty id.
  std::string submit(std::string text, std::string key = "") {
    auto id = SubmitExternalResponsesBackground(server(), request(std::move(text), std::move(key)));
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : "";
  }

  // Checks `cond` about every 20 ms and returns as soon as it holds, or false once `limit` has
  // passed. The steady clock keeps a change of the wall clock from stretching or cutting the wait.
  bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (cond()) return true;
    }
    return false;
  }

  // Finds the first logged event of the type. An empty result is an answer of its own: some tests
  // use it to prove that an event was not logged.
  std::optional<ordered_json> event(const std::string& run_id, std::string_view type) {
    for (const auto& e : events(run_id)) {
      if (e.value("eventType", "") == type) return e;
    }
    return std::nullopt;
  }
  std::vector<provider::Message> messages() {
    auto got = server().sessionMessages(session_id);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : std::vector<provider::Message>{};
  }
  // Returns a copy made under the lock, so the caller can go through it while a run still adds
  // lines.
  std::vector<std::string> progress() {
    std::lock_guard lock(progress_mu);
    return progress_lines;
  }

  std::mutex progress_mu;
  std::vector<std::string> progress_lines;
};

TEST_F(BackgroundRunTest, DoneOnFirstPollFinalizesWithoutContinuation) {
  script.SetSteps({completedWith("hello there")});
  std::string run_id = submit("say hello");
  auto run = waitEnded(run_id);
  EXPECT_EQ(run.Status, "completed");
  auto types = eventTypes(run_id);
  // The run must log its remote start but no continuation, because the scripted response leaves no
  // local call to answer.
  EXPECT_NE(std::find(types.begin(), types.end(), "remote_started"), types.end());
  EXPECT_EQ(std::find(types.begin(), types.end(), "remote_continuation"), types.end());
  EXPECT_EQ(script.created().size(), 1u);
  EXPECT_EQ(script.created()[0].body.value("background", false), true);
  auto msgs = messages();
  ASSERT_GE(msgs.size(), 2u);
  EXPECT_EQ(msgs.front().Role, "user");
  EXPECT_EQ(msgs.back().Role, "assistant");
  ASSERT_FALSE(msgs.back().Contents.empty());
  EXPECT_EQ(msgs.back().Contents[0].Text, "hello there");
  // The whole progress output is compared, so the final text must be reported exactly once and
  // with nothing before it.
  EXPECT_EQ(progress(), std::vector<std::string>{"hello there"});
}

TEST_F(BackgroundRunTest, TwoCallsEndingInReverseOrderMakeOneBatchAndOneContinuation) {
  std::ofstream(project + "/slow.txt") << "slow\n";
  // call_a sleeps for a second and call_b does not, so B's output is ready first when they run
  // side by side. The second step answers the request that carries both outputs back.
  script.SetSteps(
      {{{"status", "completed"},
        {"output", ordered_json::array(
                       {ResponsesFunctionCall("call_a", "bash", {{"command", "sleep 1; echo A"}}),
                        ResponsesFunctionCall("call_b", "bash", {{"command", "echo B"}})})}},
       completedWith("both done")});
  std::string run_id = submit("run two commands");
  auto run = waitEnded(run_id);
  EXPECT_EQ(run.Status, "completed");

  auto msgs = messages();
  // user, assistant with both calls, two results in call order, final answer.
  ASSERT_EQ(msgs.size(), 5u);
  // The assertions on sizes end the test before the indexing below could reach past the end.
  ASSERT_EQ(msgs[1].Contents.size(), 2u);
  EXPECT_EQ(msgs[1].Contents[0].Type, "toolCall");
  EXPECT_EQ(msgs[1].Contents[0].ToolCall->ID, "call_a");
  EXPECT_EQ(msgs[1].Contents[1].ToolCall->ID, "call_b");
  // Results stand in call order, not in the order in which the commands ended: the slow call_a
  // still comes first.
  EXPECT_EQ(msgs[2].ToolCallID, "call_a");
  EXPECT_NE(msgs[2].Content.find("A"), std::string::npos);
  EXPECT_EQ(msgs[3].ToolCallID, "call_b");
  EXPECT_EQ(msgs[4].Contents.at(0).Text, "both done");

  auto created = script.created();
  ASSERT_EQ(created.size(), 2u);
  // The continuation must be chained to the first response, which the script names resp_1.
  EXPECT_EQ(created[1].body.value("previous_response_id", ""), "resp_1");
  std::vector<std::string> outputs;
  // Only the function_call_output items are collected; other kinds of input item do not affect the
  // check.
  for (const auto& item : created[1].body.value("input", ordered_json::array())) {
    if (item.value("type", "") == "function_call_output") outputs.push_back(item["call_id"]);
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"call_a", "call_b"}));
  auto types = eventTypes(run_id);
  // One continuation for two calls shows that the run waited for the whole batch; answering each
  // call separately would give two.
  EXPECT_EQ(std::count(types.begin(), types.end(), "remote_continuation"), 1);
  // The ends of the tools carry terminal statuses, which a durable run keeps out of its log.
  EXPECT_EQ(std::count(types.begin(), types.end(), "tool_progress"), 2);
  auto lines = progress();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Tool bash running"), lines.end());
}

TEST_F(BackgroundRunTest, ReplaysAndTheirLimits) {
  struct replayCase {
    const char* name;
    std::vector<ordered_json> steps;
    std::string status;
    std::vector<std::string> reasons;  // of the replay events, in order
  };
  // A settled response that stops at a local call. The step after it is therefore met when the
  // continuation is created, not on a poll, which is how the last case reaches that path.
  const ordered_json call = {
      {"status", "completed"},
      {"output",
       ordered_json::array({ResponsesFunctionCall("c1", "bash", {{"command", "true"}})})}};
  // Each case lists the provider's answers in the order they are used up. In the second case both
  // answers lose the state, yet one reason is expected: the first loss is replayed, the second
  // ends the run as failed without another replay event.
  std::vector<replayCase> cases = {
      {"expired replays once",
       {{{"status", "expired"}}, completedWith("again")},
       "completed",
       {"remote Responses state expired"}},
      {"lost state on a poll replays once, a second time fails",
       {{{"pollError", LostStateError()}}, {{"pollError", LostStateError()}}},
       "failed",
       {"remote Responses state unavailable during background poll"}},
      {"lost state on a continuation replays",
       {call, {{"createError", LostStateError()}}, completedWith("replayed")},
       "completed",
       {"remote Responses state unavailable"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The cases share one server and session, so each run is waited for before the next script is
    // set.
    script.SetSteps(c.steps);
    std::string run_id = submit("case " + std::to_string(i));
    auto run = waitEnded(run_id);
    EXPECT_EQ(run.Status, c.status);
    std::vector<std::string> reasons;
    for (const auto& e : events(run_id)) {
      if (e.value("eventType", "") != "remote_state_replay") continue;
      reasons.push_back(e["data"].value("reason", ""));
    }
    // Comparing the whole list catches a wrong reason as well as a replay too many or too few.
    EXPECT_EQ(reasons, c.reasons);
  }
}

TEST_F(BackgroundRunTest, MaximumDurationEndsIncompleteAndCancelsTheRemoteRun) {
  // The limit is set before the submission, so that the run starts under it.
  server([](config::Config& cfg) { cfg.backgroundRunMaxSeconds = 1; });
  // At one poll a second, 100000 polls would take more than 27 hours, so it is the one-second
  // limit that ends this run.
  script.SetSteps({{{"polls", 100000}}});
  std::string run_id = submit("take forever");
  auto run = waitEnded(run_id);
  EXPECT_EQ(run.Status, "incomplete");
  auto finished = event(run_id, "finished");
  ASSERT_TRUE(finished);
  // This reason marks a stop by the server's own limit, as opposed to one the provider reports,
  // such as "max_output_tokens".
  EXPECT_EQ((*finished)["data"].value("incompleteReason", ""), "quarn_background_run_max_duration");
  // Giving up locally is not enough: the response would go on at the provider, so exactly one
  // cancel for resp_1 is expected.
  EXPECT_EQ(script.cancelled(), std::vector<std::string>{"resp_1"});
}

TEST_F(BackgroundRunTest, CancelWhileWaitingEndsCancelledAndReachesTheProvider) {
  script.SetSteps({{{"polls", 100000}}});
  std::string run_id = submit("wait");
  // Waits until the remote run is attached. A stop before that point takes another path and ends
  // as "failed", as the next test shows.
  ASSERT_TRUE(waitFor([&] { return event(run_id, "remote_started").has_value(); }));
  ASSERT_TRUE(server().runManager().Cancel(run_id));
  auto run = waitEnded(run_id);
  EXPECT_EQ(run.Status, "cancelled");
  EXPECT_EQ(script.cancelled(), std::vector<std::string>{"resp_1"});
  auto lines = progress();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // error text after it open.
  EXPECT_EQ(lines[0].rfind("Responses background run failed: ", 0), 0u) << lines[0];
}

// A stop that lands between the remote start and the attach must not leave the response
// running at the provider.
TEST_F(BackgroundRunTest, StopBeforeAttachCancelsTheRemoteRun) {
  server();
  // Set by the provider's handler and read by the test, possibly on different threads, hence
  // atomic.
  std::atomic<bool> cancelled{false};
  // The run is marked as cancelling inside the handler, before the answer with the response id is
  // sent. That puts the stop between the remote start and the attach every time, without relying
  // on sleeps.
  provider.Enqueue("POST", "/v1/responses",
                   [&](const testsupport::RecordedRequest&, testsupport::ResponseWriter& w) {
                     if (auto s = server().pool().getExact(session_id); s && *s) {
                       (*s)->markRunCancelling((*s)->ActiveRunID());
                     }
                     w.Respond(200, R"({"id":"resp_f2","object":"response","status":"queued"})",
                               {{"Content-Type", "application/json"}});
                   });
  // The cancel must name resp_f2, the id the server learned only after the stop had been set.
  provider.On("POST", "/v1/responses/resp_f2/cancel",
              [&](const testsupport::RecordedRequest&, testsupport::ResponseWriter& w) {
                cancelled = true;
                w.Respond(200, R"({"id":"resp_f2","status":"cancelling"})",
                          {{"Content-Type", "application/json"}});
              });
  std::string run_id = submit("stopped early");
  auto run = waitEnded(run_id);
  // The run never attached, so it ends as "failed" rather than "cancelled" and logs no
  // remote_started. The provider must still have received the cancel by then.
  EXPECT_EQ(run.Status, "failed");
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(event(run_id, "remote_started"));
}

TEST_F(BackgroundRunTest, SubmissionRefusalsAndIdempotency) {
  script.SetSteps({completedWith("ok")});
  // The second argument leaves a single run slot, which the last part of the test takes to force a
  // refusal.
  server({}, 1);
  // Key length is measured after trimming.
  auto too_long = SubmitExternalResponsesBackground(server(), request("x", std::string(257, 'k')));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Idempotency-Key is too long");
  // A message of blanks alone counts as missing.
  auto blank = SubmitExternalResponsesBackground(server(), request("   "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "session ID and message are required");

  // 259 characters in all, but 256 once trimmed, which is the longest key accepted; the 257 above
  // are one too many.
  const std::string key = "  " + std::string(256, 'k') + " ";
  std::string first = submit("same input", key);
  waitEnded(first);
  // The first run has already ended, and the repeated key still returns its id instead of starting
  // another.
  EXPECT_EQ(submit("same input", key), first);
  // The same key with different input is an error, not a repeat: returning the first run's id
  // would hide that the new message was never sent.
  auto conflict = SubmitExternalResponsesBackground(server(), request("other input", key));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsError(conflict.error(), quarn::session::ErrRuntimeSubmissionKeyConflict))
      << conflict.error().message();
  // One request at the provider proves that neither the repeat nor any refusal so far started a
  // response.
  EXPECT_EQ(script.created().size(), 1u);

  // Every run slot taken: refused, and nothing of the session stays held.
  auto [slot, ok] = server().acquireRunSlot();
  ASSERT_TRUE(ok);
  auto full = SubmitExternalResponsesBackground(server(), request("no slot"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "maximum concurrent requests reached");
  auto session = server().pool().getExact(session_id);
  ASSERT_TRUE(session && *session);
  // A refused submission must undo what it took on the way. The session must not be in use, its
  // run lock must be free, and execution admission must be open to a new caller; anything left
  // held would block the session's next run.
  EXPECT_FALSE((*session)->isInUse());
  EXPECT_TRUE((*session)->TryLock());
  (*session)->Unlock();
  auto lease = agentruntime::execution::AcquireExecutionAdmission(
      Context::Background(), server().SessionDir(), session_id);
  EXPECT_TRUE(lease) << lease.error().message();
  // Overwriting the result destroys the lease it held, so the test gives up admission before it
  // frees the slot.
  lease = Fail("dropped");
  slot();
}

TEST_F(BackgroundRunTest, ConcurrentSubmissionsOfOneKeyMakeOneRun) {
  script.SetSteps({completedWith("once")});
  // Called once up front, so that the server's first use does not happen in several threads at a
  // time.
  server();
  std::vector<Result<std::string>> results(4, Fail("not run"));
  {
    // The vector is sized beforehand and each thread writes only its own element, so no lock is
    // needed. The jthreads join at the end of this block, before the results are read.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
      threads.emplace_back([&, i] {
        results[i] = SubmitExternalResponsesBackground(server(), request("one", "shared-key"));
      });
    }
  }
  std::set<std::string> ids;
  // Refused submissions are passed over. What must hold is that at least one succeeded and that
  // all successes name the same run.
  for (const auto& r : results) {
    if (r) ids.insert(*r);
  }
  ASSERT_EQ(ids.size(), 1u);
  waitEnded(*ids.begin());
  EXPECT_EQ(script.created().size(), 1u);
}

// ---- finalization and the archive readers ----

class FinalizeTest : public BackgroundRunTest {
 protected:
  // A durable-less session run R with a remote run whose archive holds `items`.
  std::string finalize(const std::vector<ordered_json>& items, std::string state,
                       const ordered_json& summary = nullptr, std::string reason = "") {
    auto got = server().getOrCreateSession(session_id, project);
    EXPECT_TRUE(got);
    APISessionPtr session = *got;
    const std::string dir = server().SessionDir();
    // The counter gives each call its own turn key, so cases that share a session do not read each
    // other's archived items. The first call uses "turn-1" and the run id "run-turn-1".
    const std::string turn = "turn-" + std::to_string(++seq_);
    quarn::session::ResponseTurn t;
    t.SessionID = session_id;
    t.LocalTurnID = turn;
    t.ResponseID = "resp_" + turn;
    t.Provider = "resp";
    t.API = "openai-responses";
    t.Model = "background";
    t.StateMode = "replay";
    t.Status = state;
    t.IncompleteReason = reason;
    if (!summary.is_null()) t.ResponseSummary = WriteJSON(summary);
    EXPECT_TRUE(quarn::session::SaveResponseTurn(dir, t));
    // Stores the items as the archive of a settled response, with their list position as output
    // index. An item without an id gets one made from that position.
    for (size_t i = 0; i < items.size(); ++i) {
      quarn::session::ResponseItemArchive a;
      a.SessionID = session_id;
      a.LocalTurnID = turn;
      a.ResponseID = t.ResponseID;
      a.ItemID = items[i].value("id", "item" + std::to_string(i));
      a.OutputIndex = static_cast<int64_t>(i);
      a.ItemType = items[i].value("type", "");
      a.SanitizedJSON = WriteJSON(items[i]);
      EXPECT_TRUE(quarn::session::SaveResponseItem(dir, a));
    }
    // The remote run carries the same session, turn and response ids as the rows saved above,
    // which is how the finalizer can find them. `state` is moved only here, after the turn has
    // taken its copy.
    provider::ResponseRun remote;
    remote.SessionID = session_id;
    remote.LocalRunID = "local-" + turn;
    remote.LocalTurnID = turn;
    remote.ResponseID = t.ResponseID;
    remote.State = std::move(state);
    return finalizeResponsesBackgroundResult(server(), session, "run-" + turn, "m1", "", &remote,
                                             true);
  }
  int seq_ = 0;
};

TEST_F(FinalizeTest, OutcomesOfSettledResponses) {
  ordered_json attachment = {{"kind", "artifact"}, {"name", "plot.png"}, {"url", "file-1"}};
  struct finalizeCase {
    const char* name;
    std::vector<ordered_json> items;
    std::string state;
    ordered_json summary;
    std::string reason;
    std::string status;
    bool appended;
    std::string text;
  };
  // The cases cover both halves of an outcome: the status returned and whether an assistant
  // message is added. A "completed" response can still end as "failed" when it holds a call nobody
  // answered.
  std::vector<finalizeCase> cases = {
      {"two messages join with nothing between",
       {ResponsesMessage("foo"), ResponsesMessage("bar")},
       "completed",
       nullptr,
       "",
       "completed",
       true,
       "foobar"},
      {"nothing to say appends nothing", {}, "completed", nullptr, "", "completed", false, ""},
      {"attachments only",
       {},
       "completed",
       {{"attachments", ordered_json::array({attachment})}},
       "",
       "completed",
       true,
       ""},
      {"incomplete keeps its reason",
       {ResponsesMessage("part")},
       "incomplete",
       nullptr,
       "max_output_tokens",
       "incomplete",
       true,
       "part"},
      {"state in upper case with blanks",
       {ResponsesMessage("up")},
       "  COMPLETED ",
       nullptr,
       "",
       "completed",
       true,
       "up"},
      {"cancelled", {}, "cancelled", nullptr, "", "cancelled", false, ""},
      {"expired fails", {}, "expired", nullptr, "", "failed", false, ""},
      {"an unhandled call fails",
       {ResponsesFunctionCall("c9", "bash", {{"command", "true"}})},
       "completed",
       nullptr,
       "",
       "failed",
       false,
       ""},
      {"computer use fails",
       {{{"type", "computer_call"}, {"id", "cu1"}}},
       "completed",
       nullptr,
       "",
       "failed",
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session's history grows from case to case, so the check is on the difference: one more
    // message or none.
    size_t before = messages().size();
    EXPECT_EQ(finalize(c.items, c.state, c.summary, c.reason), c.status);
    auto msgs = messages();
    ASSERT_EQ(msgs.size(), before + (c.appended ? 1 : 0));
    // A case that appends nothing is done here; its closing event is not looked at.
    if (!c.appended) continue;
    const auto& last = msgs.back();
    EXPECT_EQ(last.Role, "assistant");
    // An appended message without text is the attachments-only case: no content block, just the
    // one attachment.
    if (c.text.empty()) {
      EXPECT_TRUE(last.Contents.empty());
      EXPECT_EQ(last.Attachments.size(), 1u);
    } else {
      ASSERT_EQ(last.Contents.size(), 1u);
      EXPECT_EQ(last.Contents[0].Text, c.text);
    }
    // Rebuilds the run id that finalize() formed from the same counter.
    auto ev = event("run-turn-" + std::to_string(seq_), "finished");
    ASSERT_TRUE(ev);
    if (c.status == "incomplete") {
      EXPECT_EQ((*ev)["data"].value("incompleteReason", ""), c.reason);
      EXPECT_EQ((*ev)["data"].value("incomplete", false), true);
    }
  }
}

TEST_F(FinalizeTest, ArchivedCallsBecomeToolCallBlocks) {
  server();
  const std::string dir = server().SessionDir();
  // The lambda returns nothing, as ASSERT_TRUE requires. A failed assertion leaves only the
  // lambda, not the test.
  auto save = [&](const std::string& turn, const std::vector<ordered_json>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
      quarn::session::ResponseItemArchive a;
      a.SessionID = session_id;
      a.LocalTurnID = turn;
      a.ResponseID = "r";
      a.ItemID = items[i].value("id", "");
      a.OutputIndex = static_cast<int64_t>(i);
      a.ItemType = items[i].value("type", "");
      a.SanitizedJSON = WriteJSON(items[i]);
      ASSERT_TRUE(quarn::session::SaveResponseItem(dir, a));
    }
  };
  // Three items of which two are calls: a function call with an empty call_id, a plain message,
  // and a custom tool call whose input is raw text rather than JSON.
  save("t1", {{{"type", "function_call"},
               {"id", "fc_1"},
               {"call_id", ""},
               {"name", "bash"},
               {"arguments", "{\"command\":\"ls\"}"}},
              ResponsesMessage("skipped"),
              {{"type", "custom_tool_call"},
               {"id", "ct_1"},
               {"call_id", "c2"},
               {"name", "patch"},
               {"input", "abc"}}});
  auto calls = responsesBackgroundFunctionCallsForRun(dir, session_id, "t1");
  ASSERT_TRUE(calls) << calls.error().message();
  ASSERT_EQ(calls->size(), 2u);
  // The empty call_id is replaced by the item's own id, fc_1, so the call still has a key for its
  // output.
  EXPECT_EQ((*calls)[0].ID, "fc_1");
  EXPECT_EQ((*calls)[0].Arguments, "{\"command\":\"ls\"}");
  // A custom call keeps its raw text in Input, while Arguments wraps it as JSON: "abc" becomes
  // {"input":"abc"}.
  EXPECT_EQ((*calls)[1].Kind, "custom");
  EXPECT_EQ((*calls)[1].Input, "abc");
  EXPECT_EQ(ParseJSON(*(*calls)[1].Arguments).value(), ordered_json({{"input", "abc"}}));

  // Here call_id is absent rather than empty, and the id must stand in just the same. In t2b both
  // are empty, so nothing can identify the call and the read fails as a whole. Separate turn keys
  // keep the bad item out of the other reads.
  save("t2", {{{"type", "function_call"}, {"id", "fc_2"}, {"name", "bash"}}});
  save("t2b", {{{"type", "function_call"}, {"id", ""}, {"name", "bash"}, {"call_id", ""}}});
  auto missing = responsesBackgroundFunctionCallsForRun(dir, session_id, "t2");
  EXPECT_TRUE(missing);  // "id" stands in for call_id
  auto none = responsesBackgroundFunctionCallsForRun(dir, session_id, "t2b");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("is missing call_id or name"), std::string::npos);
}

}  // namespace
}  // namespace quarn::serve::openaiapi::background
