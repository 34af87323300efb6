// Approvals and questions asked of the editor through a real server record: the wire
// requests, the replies, the durable records in the session database, and the deadline
// notices under a driven clock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "internal/acp/server/prompt_server_fixture.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"

namespace quarn::acp::server {
namespace {

namespace execution = agentruntime::execution;

// Time moves only when the test says so; sleepers wake when it passes their mark.
class drivenClock final : public decisionClock {
 public:
  Time Now() override {
    std::lock_guard lock(mu_);
    return base_ + offset_;
  }
  // Returns true when the driven time reached the mark, false when `stop` was cancelled first. If
  // both hold on waking, the elapsed time wins.
  bool Sleep(const Context& stop, std::chrono::nanoseconds d) override {
    std::unique_lock lock(mu_);
    // The mark counts from the offset at the moment of the call. A test must therefore see the
    // sleeper registered before it advances; a 60 s sleep begun after an advance of 60 s would end
    // at 120 s.
    const auto until = offset_ + d;
    ++sleepers_;
    // Wakes a test waiting in `AwaitSleepers`, which shares the condition variable with the
    // sleepers.
    cv_.notify_all();
    // The callback takes the mutex before notifying, so a cancellation cannot slip between the
    // sleeper's test of its condition and its wait.
    auto wake = stop.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    cv_.wait(lock, [&] { return offset_ >= until || stop.IsDone(); });
    --sleepers_;
    cv_.notify_all();
    const bool passed = offset_ >= until;
    // The mutex is given up before the registration is released, so that a cancellation callback
    // running at that moment can take it and finish.
    lock.unlock();
    wake.Release();
    return passed;
  }
  // All sleepers are woken, and each tests its own mark; those not yet due go back to waiting.
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    offset_ += d;
    cv_.notify_all();
  }
  // Waits (in real time, generously) until `n` threads sleep.
  bool AwaitSleepers(int n) {
    std::unique_lock lock(mu_);
    // The count must match exactly, so this also waits for sleepers of an earlier decision to
    // leave. False after 20 s of real time.
    return cv_.wait_for(lock, 20s, [&] { return sleepers_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // This instant is 2027-01-15T08:00:00Z, which the expected deadline further down is built on.
  const Time base_ = Time::FromUnix(1'800'000'000);
  std::chrono::nanoseconds offset_{0};
  int sleepers_ = 0;
};

class DecisionServerTest : public ServerFixture {
 protected:
  // A reply of the editor to one of the server's requests.
  void Reply(const std::string& id, const std::string& member, const std::string& raw) {
    // The id is put in quotes, while `raw` is inserted as it is and so must be valid JSON.
    const std::string line =
        R"({"jsonrpc":"2.0","id":")" + id + R"(",")" + member + R"(":)" + raw + "}";
    auto req = rpc::decodeRequest(rpc::Line::Copy(line));
    ASSERT_TRUE(req);
    // The reply is handed straight to the server's line handler on the test's thread.
    s_->handleLine(*req);
  }
  ordered_json NextRequest(std::string_view method) {
    return Until([&](const ordered_json& m) { return m.value("method", "") == method; });
  }
  // Loads from the session database on each call, so a test sees what was stored and not what the
  // server holds in memory. `EXPECT` is used because gtest's fatal assertions need a function
  // returning void.
  std::vector<execution::DecisionRecord> Records(const std::string& sid) {
    auto records = execution::LoadDecisionRecords(settings_->GetSessionDir(), sid);
    EXPECT_TRUE(records) << records.error().message();
    return records ? *records : std::vector<execution::DecisionRecord>{};
  }
  // A session with a run id, as while a prompt runs.
  std::string SessionWithRun() {
    const std::string sid = NewSession();
    auto rec = s_->sessionRuntime(sid);
    // The run id is set by hand under the session's own mutex, because these tests call the
    // decision methods directly and start no prompt.
    std::lock_guard lock(rec->cancelMu);
    rec->runID = "run-" + sid;
    return sid;
  }
  // Prepares two model replies, one turn with two bash calls and then the closing answer, and
  // returns a new session in agent mode. The caller sends the prompt itself, so it can act while
  // the approvals wait.
  std::string TwoCallsThen(std::string_view first, std::string_view second) {
    auto call = [](int index, std::string_view id, std::string_view command) {
      // The arguments are JSON text inside a JSON string, as in the streamed chat format, hence
      // the inner `WriteJSON`.
      return ordered_json{
          {"index", index},
          {"id", id},
          {"type", "function"},
          {"function", {{"name", "bash"}, {"arguments", WriteJSON({{"command", command}})}}}};
    };
    // Indexes 0 and 1 in one chunk make these two calls of the same turn, which is what lets them
    // compete for the approval.
    provider_.Enqueue(testsupport::SseChunks(
        {testsupport::Chunk(
             {{"choices",
               {{{"index", 0},
                 {"delta",
                  {{"tool_calls", {call(0, "call_a", first), call(1, "call_b", second)}}}}}}}}),
         testsupport::Finish("tool_calls"), testsupport::kUsage, testsupport::kDoneFrame}));
    // Used up by the request that carries both tool results back to the model.
    provider_.Enqueue(testsupport::Answer("done"));
    const std::string sid = NewSession();
    auto mode = Call("session/set_mode", {{"sessionId", sid}, {"modeId", "agent"}});
    EXPECT_TRUE(mode.contains("result")) << mode.dump();
    return sid;
  }
};

TEST_F(DecisionServerTest, ParallelApprovalsOfOneTurnAreAskedOneAfterTheOther) {
  const std::string sid = TwoCallsThen("echo one", "echo two");
  // Sent without waiting for the answer, since the prompt cannot finish before the approvals are
  // decided.
  Send("session/prompt",
       {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "run both"}}}}}, "10");

  ordered_json first = NextRequest("session/request_permission");
  ASSERT_FALSE(first.is_null());
  const ordered_json& call = first["params"]["toolCall"];
  EXPECT_EQ(call["title"], "bash");
  EXPECT_EQ(call["kind"], "execute");
  EXPECT_EQ(call["status"], "pending");
  // The command is present both at the top level of `rawInput` and under `args`.
  EXPECT_EQ(call["rawInput"]["command"], call["rawInput"]["args"]["command"]);
  EXPECT_EQ(first["params"]["options"], permissionOptions());
  // The second waits its turn instead of being refused: queued, not yet asked.
  auto rec = s_->sessionRuntime(sid);
  // Polls for up to 200 * 50 ms = 10 s, because the second call reaches the queue on another
  // thread at its own pace.
  for (int i = 0; i < 200 && rec->exchanges.size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec->exchanges.size(), 2u);
  // Two exchanges but one pending request: the second approval is in the queue and has not gone
  // out to the editor.
  EXPECT_EQ(s_->pending.size(), 1u);
  Reply(first["id"], "result", R"({"outcome":{"outcome":"selected","optionId":"allow-once"}})");

  ordered_json second = NextRequest("session/request_permission");
  ASSERT_FALSE(second.is_null());
  EXPECT_NE(second["id"], first["id"]);
  // A different call id shows that this is the other call and not the first one asked again.
  EXPECT_NE(second["params"]["toolCall"]["toolCallId"], call["toolCallId"]);
  Reply(second["id"], "result", R"({"outcome":{"outcome":"selected","optionId":"reject-once"}})");

  ordered_json done = Await("10");
  EXPECT_EQ(done["result"]["stopReason"], "end_turn") << done.dump();

  // The allowed call ran, the rejected one did not; the two run side by side, so either
  // may ask first.
  const bool one_first = call["rawInput"]["command"] == "echo one";
  ASSERT_TRUE(one_first || call["rawInput"]["command"] == "echo two") << call.dump();
  // The second request to the model holds the results of both calls, so it shows which command
  // really ran.
  ASSERT_TRUE(provider_.WaitForRequests(2));
  const std::string follow_up = provider_.requests()[1].body;
  // The search includes the escaped line break to find the command's output. The word alone would
  // also match the command text "echo one", which the request repeats for both calls.
  EXPECT_NE(follow_up.find(one_first ? "one\\n" : "two\\n"), std::string::npos) << follow_up;
  EXPECT_EQ(follow_up.find(one_first ? "two\\n" : "one\\n"), std::string::npos) << follow_up;

  auto records = Records(sid);
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::pair<std::string, std::string>> seen;
  for (const auto& r : records) {
    seen.emplace_back(r.Status, r.Value);
    EXPECT_EQ(r.Kind, "approval");
    // A pending record has an expiry time and a resolved one has none.
    EXPECT_EQ(r.ExpiresAt.IsZero(), r.Status != "pending");
  }
  // The order proves the queueing: the second "pending" is written after the first decision was
  // resolved. Asked side by side, both would come first.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"pending", ""}, {"resolved", "allow-once"}, {"pending", ""}, {"resolved", "reject-once"}};
  EXPECT_EQ(seen, want);
  // The durable record uses the id of the wire request, which ties a stored decision to the
  // editor's reply.
  EXPECT_EQ(records[0].ID, first["id"]);
}

TEST_F(DecisionServerTest, RepliesDecideAndAreRecordedOnce) {
  struct replyCase {
    std::string name;
    std::string member;  // "result", "error", or "cancel" for `$/cancel_request`
    std::string raw;
    bool allowed;
    std::string value;
  };
  // An approval needs an explicit "allow-once"; the other outcomes refuse. The stored value tells
  // them apart: a cancelled or withdrawn request keeps an empty value, while a reply without an
  // outcome, or an error, is stored as "deny".
  const replyCase cases[] = {
      {"allow", "result", R"({"outcome":{"outcome":"selected","optionId":"allow-once"}})", true,
       "allow-once"},
      {"reject", "result", R"({"outcome":{"outcome":"selected","optionId":"reject-once"}})", false,
       "reject-once"},
      {"cancelled", "result", R"({"outcome":{"outcome":"cancelled"}})", false, ""},
      {"no outcome", "result", "{}", false, "deny"},
      {"error", "error", R"({"code":-32603,"message":"editor failed"})", false, "deny"},
      {"withdrawn", "cancel", "", false, ""},
  };
  const std::string sid = SessionWithRun();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as the opposite of the expected result, so the check fails if the call never assigns
    // it.
    bool allowed = !c.allowed;
    // The call blocks until the editor answers, so it needs its own thread while the test plays
    // the editor.
    std::thread asking([&] {
      allowed = s_->requestPermissionContext(Context::Background(), sid, "call-" + c.name, "bash",
                                             {{"command", "ls"}});
    });
    ordered_json req = NextRequest("session/request_permission");
    ASSERT_FALSE(req.is_null());
    EXPECT_EQ(req["params"]["toolCall"]["rawInput"],
              (ordered_json{{"args", {{"command", "ls"}}}, {"command", "ls"}}));
    const std::string id = req["id"];
    if (c.member == "cancel") {
      // `requestId` names the server's request being withdrawn; the last argument is the id of
      // this message itself.
      Send("$/cancel_request", {{"requestId", id}}, "\"x-" + c.name + "\"");
    } else {
      Reply(id, c.member, c.raw);
    }
    // Joining comes first, so that the result and the final record are complete when they are
    // checked.
    asking.join();
    EXPECT_EQ(allowed, c.allowed);
    std::vector<execution::DecisionRecord> mine;
    for (const auto& r : Records(sid)) {
      if (r.ID == id) mine.push_back(r);
    }
    // One row for asking and one for the decision; the rows are filtered by id because the cases
    // share a session.
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].Status, "pending");
    EXPECT_EQ(mine[1].Status, "resolved");
    EXPECT_EQ(mine[1].Value, c.value);
    // A second reply to the same id reaches nobody.
    Reply(id, "result", R"({"outcome":{"outcome":"selected","optionId":"allow-once"}})");
  }
  // Neither the decided requests nor the late replies leave an entry behind.
  EXPECT_EQ(s_->pending.size(), 0u);
}

TEST_F(DecisionServerTest, DeadlineNoticesFollowTheTimeOut) {
  auto clock = std::make_shared<drivenClock>();
  // Replaced before the first decision, so both its time-out and its notices run on the driven
  // clock.
  s_->clock = clock;
  const std::string sid = SessionWithRun();
  // Collects the remaining times announced for one request, from the notifications the test has
  // read so far. Filtering by id keeps the three decisions of this test apart.
  auto notices = [&](const std::string& id) {
    std::vector<int64_t> left;
    for (const auto& n : notes_) {
      if (n.value("method", "") == "_quarn/session_event" &&
          n["params"].value("event", "") == "decision_deadline" &&
          n["params"].value("requestId", "") == id) {
        left.push_back(n["params"]["remainingMs"]);
      }
    }
    return left;
  };
  auto deadlineEvent = [](const ordered_json& m) {
    return m.value("method", "") == "_quarn/session_event" &&
           m["params"].value("event", "") == "decision_deadline";
  };

  // 300 s: one a minute in, one a minute before the end; then an answer.
  s_->permissionTimeout = 300s;
  bool allowed = false;
  std::thread asking([&] {
    allowed = s_->requestPermissionContext(Context::Background(), sid, "c1", "bash", {});
  });
  ordered_json req = NextRequest("session/request_permission");
  const std::string id1 = req["id"];
  ASSERT_TRUE(clock->AwaitSleepers(2));  // the time-out and the first notice
  // Safe to advance now that both sleepers have set their marks; 300 s - 60 s leaves the 240000 ms
  // expected below.
  clock->Advance(60s);
  ordered_json first = Until(deadlineEvent);
  EXPECT_EQ(first["params"]["kind"], "approval");
  // The clock's start of 08:00:00 plus 300 s. The deadline is fixed when the approval is asked and
  // does not move with the notice.
  EXPECT_EQ(first["params"]["deadline"], "2027-01-15T08:05:00Z");
  // The time-out is still asleep. The notice has to be back asleep with its next mark, or the
  // coming advance would pass before that mark was set.
  ASSERT_TRUE(clock->AwaitSleepers(2));
  // 60 s + 180 s = 240 s, which leaves the 60000 ms of the second notice.
  clock->Advance(180s);
  Until(deadlineEvent);
  Reply(id1, "result", R"({"outcome":{"outcome":"selected","optionId":"allow-once"}})");
  asking.join();
  EXPECT_TRUE(allowed);
  EXPECT_EQ(notices(id1), (std::vector<int64_t>{240000, 60000}));

  // 90 s: a single notice after 45 s, then the time-out.
  s_->permissionTimeout = 90s;
  asking = std::thread([&] {
    allowed = s_->requestPermissionContext(Context::Background(), sid, "c2", "bash", {});
  });
  req = NextRequest("session/request_permission");
  const std::string id2 = req["id"];
  // The clock already stands at 240 s, but marks count from the current offset. The exact count
  // also requires the sleepers of the first decision to have ended.
  ASSERT_TRUE(clock->AwaitSleepers(2));
  clock->Advance(45s);
  Until(deadlineEvent);
  // One sleeper remains, the time-out, which shows that no second notice is scheduled for a 90 s
  // decision.
  ASSERT_TRUE(clock->AwaitSleepers(1));
  // 45 s + 45 s reaches the full 90 s. Nobody answers, so the approval is refused and stored as
  // "timed_out".
  clock->Advance(45s);
  asking.join();
  EXPECT_FALSE(allowed);
  EXPECT_EQ(notices(id2), (std::vector<int64_t>{45000}));
  auto records = Records(sid);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().ID, id2);
  EXPECT_EQ(records.back().Status, "timed_out");

  // An answer within the first minute: no notice at all.
  s_->permissionTimeout = 300s;
  asking = std::thread([&] {
    allowed = s_->requestPermissionContext(Context::Background(), sid, "c3", "bash", {});
  });
  req = NextRequest("session/request_permission");
  const std::string id3 = req["id"];
  ASSERT_TRUE(clock->AwaitSleepers(2));
  // One second short of the 60 s at which the first notice would be due.
  clock->Advance(59s);
  Reply(id3, "result", R"({"outcome":{"outcome":"selected","optionId":"reject-once"}})");
  asking.join();
  // Moves past every mark of this decision, so a notice that survived the answer would be sent
  // now.
  clock->Advance(300s);
  (void)Call("session/cancel", {{"sessionId", sid}});  // something to read past
  EXPECT_TRUE(notices(id3).empty());
}

TEST_F(DecisionServerTest, ARealShortTimeOutFromTheEnvironmentDenies) {
  // The start-up reads the variable into the server; a short one here waits in real time.
  s_->permissionTimeout = 300ms;
  const std::string sid = SessionWithRun();
  const bool allowed =
      s_->requestPermissionContext(Context::Background(), sid, "c", "write", {{"path", "x"}});
  EXPECT_FALSE(allowed);
  auto records = Records(sid);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].Status, "timed_out");
  EXPECT_EQ(s_->pending.size(), 0u);
}

TEST_F(DecisionServerTest, QuestionsTakeTheFormTheEditorOffered) {
  const std::string sid = SessionWithRun();
  // The padding and the empty entry are deliberate: the two forms of the request treat them
  // differently, as checked below.
  const std::vector<std::string> options = {"  Red ", "", "Blue"};
  struct questionCase {
    std::string name;
    bool form;
    std::string reply;
    std::string answer;  // what the agent receives
    std::string status;
    std::string value;  // what the record keeps
  };
  // The answer given to the agent and the value stored can differ: "Green" is stored but reaches
  // the agent as an empty string, because it is not an option. A cancellation, or `ok` set to
  // false, outranks an answer in the same reply. A number in the form is not taken as text.
  const questionCase cases[] = {
      {"padded option", false, R"({"answer":"  Blue "})", "Blue", "resolved", "Blue"},
      {"first of answers", false, R"({"answer":"","answers":["Blue"]})", "Blue", "resolved",
       "Blue"},
      {"not an option", false, R"({"answer":"Green"})", "", "resolved", "Green"},
      {"cancelled wins", false, R"({"answer":"Blue","cancelled":true})", "", "cancelled", ""},
      {"ok false", false, R"({"answer":"Blue","ok":false})", "", "cancelled", ""},
      {"form accept", true, R"({"action":"accept","content":{"answer":"Blue"}})", "Blue",
       "resolved", "Blue"},
      {"form number", true, R"({"action":"accept","content":{"answer":7}})", "", "resolved", ""},
      {"form decline", true, R"({"action":"decline"})", "", "cancelled", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The capabilities decide which request is sent, and changing them under the server's mutex
      // lets one server serve both kinds of case.
      std::lock_guard lock(s_->mu);
      s_->clientCaps = c.form ? ordered_json{{"elicitation", {{"form", ordered_json::object()}}}}
                              : ordered_json::object();
    }
    // Differs from the empty string that several cases expect, so an answer that was never
    // assigned cannot pass.
    std::string answer = "unset";
    std::thread asking([&] {
      answer = s_->requestQuestion(Context::Background(), sid, "Colour?", "pick one", options);
    });
    ordered_json req = NextRequest(c.form ? "elicitation/create" : "quarn/requestQuestion");
    ASSERT_FALSE(req.is_null());
    if (c.form) {
      const ordered_json& prop = req["params"]["requestedSchema"]["properties"]["answer"];
      // The form's schema carries the options exactly as given, with padding and the empty one.
      EXPECT_EQ(prop["enum"], ordered_json(options));
      EXPECT_EQ(prop["description"], "pick one");
      EXPECT_EQ(req["params"]["mode"], "form");
    } else {
      // Here the options are trimmed and the empty one dropped, so three inputs give two entries
      // with equal id and label.
      EXPECT_EQ(req["params"]["options"],
                (ordered_json::array(
                    {{{"id", "Red"}, {"label", "Red"}}, {{"id", "Blue"}, {"label", "Blue"}}})));
      EXPECT_EQ(req["params"]["title"], "Quarn");
      EXPECT_EQ(req["params"]["multi"], false);
      EXPECT_EQ(req["params"]["placeholder"], "pick one");
    }
    Reply(req["id"], "result", c.reply);
    asking.join();
    EXPECT_EQ(answer, c.answer);
    auto records = Records(sid);
    ASSERT_GE(records.size(), 2u);
    // The cases share one session and its records pile up, so the newest row belongs to the
    // current case.
    EXPECT_EQ(records.back().Kind, "question");
    EXPECT_EQ(records.back().Status, c.status);
    EXPECT_EQ(records.back().Value, c.value);
    // The row before the last is the pending one, whose payload holds the question as it was
    // asked.
    auto stored = ParseJSON(records[records.size() - 2].Payload);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["timeoutMs"], 300000);
    // The protocol is noted for the form alone; the other request leaves the member out or empty.
    EXPECT_EQ(stored->value("protocol", ""), c.form ? "acp-elicitation-form" : "");
  }
}

TEST(QuestionProjection, SchemaWithoutOptionsAndBeforeInitialize) {
  ordered_json e = elicitationRequestForQuestion("s", "Why?", {}, "");
  // Without options the answer is free text. An empty `enum` would permit no value, so the member
  // has to be absent.
  EXPECT_FALSE(e["requestedSchema"]["properties"]["answer"].contains("enum"));
  EXPECT_EQ(e["requestedSchema"]["properties"]["answer"]["description"], "");
  EXPECT_EQ(e["requestedSchema"]["required"], ordered_json::array({"answer"}));

  // This server has no usable descriptors and has seen no initialize request; only the projection
  // is called, which returns the method and parameters.
  server s(-1, -1);
  auto [method, params] = s.questionProjection("s", "Why?", {"a"}, "", 300000, "");
  EXPECT_EQ(method, "_quarn/request_question");
  // Options stay plain strings here and the empty placeholder is not sent, unlike the request of
  // the test above.
  EXPECT_EQ(
      params,
      (ordered_json{
          {"sessionId", "s"}, {"question", "Why?"}, {"options", {"a"}}, {"timeoutMs", 300000}}));
}

TEST_F(DecisionServerTest, LoadingAnOpenSessionSendsTheWaitingApprovalAgain) {
  const std::string sid = TwoCallsThen("echo one", "echo two");
  Send("session/prompt",
       {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "run both"}}}}}, "10");
  ordered_json first = NextRequest("session/request_permission");
  ASSERT_FALSE(first.is_null());
  const ordered_json load = {{"sessionId", sid},
                             {"cwd", project().string()},
                             {"mcpServers", ordered_json::array()},
                             {"historyLimit", 5}};
  // Loads twice, since sending the approval again must not use it up: it stays waiting and can be
  // repeated.
  for (int i = 0; i < 2; ++i) {
    ordered_json answer = Call("session/load", load);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    ordered_json again;
    for (const auto& n : notes_) {
      if (n.value("method", "") == "session/request_permission") again = n;
    }
    // Cleared so that the second round can find only a copy sent by the second load.
    notes_.clear();
    ASSERT_FALSE(again.is_null());
    // The copy keeps the original id, so an answer to either one settles the same decision.
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["params"]["toolCall"]["kind"], "execute");
    EXPECT_EQ(again["params"]["options"], permissionOptions());
    EXPECT_EQ(again["params"]["toolCall"]["toolCallId"], first["params"]["toolCall"]["toolCallId"]);
  }
  Reply(first["id"], "result", R"({"outcome":{"outcome":"selected","optionId":"reject-once"}})");
  // The copy's reply has nobody left to reach.
  Reply(first["id"], "result", R"({"outcome":{"outcome":"selected","optionId":"allow-once"}})");
  // The other call was queued behind the first and is asked once that is decided; it too must be
  // answered before the prompt can end.
  ordered_json second = NextRequest("session/request_permission");
  Reply(second["id"], "result", R"({"outcome":{"outcome":"selected","optionId":"reject-once"}})");
  EXPECT_EQ(Await("10")["result"]["stopReason"], "end_turn");
  int resolved = 0;
  for (const auto& r : Records(sid)) {
    if (r.ID == first["id"] && r.Status != "pending") {
      ++resolved;
      EXPECT_EQ(r.Value, "reject-once");
    }
  }
  // One final record with the first answer's value, so the late "allow-once" changed nothing and
  // added nothing.
  EXPECT_EQ(resolved, 1);
}

TEST_F(DecisionServerTest, ReopeningClosesDecisionsThatCanNoLongerBeAnswered) {
  auto clock = std::make_shared<drivenClock>();
  s_->clock = clock;
  const std::string sid = NewSession();
  // Closed first, so that the load below restores a stored session instead of joining an open one.
  ASSERT_TRUE(Call("session/close", {{"sessionId", sid}}).contains("result"));
  const Time now = clock->Now();
  // The records are written directly, as if a former run had ended while asking; no thread waits
  // for them. On a clock that stands still, the first is 1 s past its deadline and the second has
  // 100 s left, so they must end differently.
  ASSERT_TRUE(s_->persistDecisionRecordWithDeadline(sid, "run-old", "acp-90", "approval", "pending",
                                                    "", {{"sessionId", sid}}, now - 1s));
  ASSERT_TRUE(s_->persistDecisionRecordWithDeadline(sid, "run-old", "acp-91", "question", "pending",
                                                    "", {{"sessionId", sid}}, now + 100s));
  ordered_json r = Call(
      "session/load",
      {{"sessionId", sid}, {"cwd", project().string()}, {"mcpServers", ordered_json::array()}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  // Later rows of the same id overwrite earlier ones, which leaves the final status and reason of
  // each decision.
  std::map<std::string, std::pair<std::string, std::string>> last;
  for (const auto& rec : Records(sid)) {
    auto payload = ParseJSON(rec.Payload);
    last[rec.ID] = {rec.Status, payload ? payload->value("reason", "") : ""};
  }
  EXPECT_EQ(last["acp-90"],
            std::make_pair(std::string("timed_out"),
                           std::string("decision expired while session was offline")));
  EXPECT_EQ(
      last["acp-91"],
      std::make_pair(std::string("cancelled"),
                     std::string("decision execution was not recoverable after session restore")));
}

TEST_F(DecisionServerTest, ClosingASessionCancelsItsWaitingApproval) {
  const std::string sid = TwoCallsThen("echo one", "echo two");
  Send("session/prompt",
       {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "run both"}}}}}, "10");
  ordered_json first = NextRequest("session/request_permission");
  ASSERT_FALSE(first.is_null());
  // The prompt is still waiting for the approval at this point, so closing has to end that wait
  // itself.
  ordered_json closed = Call("session/close", {{"sessionId", sid}});
  ASSERT_TRUE(closed.contains("result")) << closed.dump();
  // The session's runtime is gone by the time the close is answered.
  EXPECT_EQ(s_->sessionRuntime(sid), nullptr);
  std::vector<std::string> statuses;
  for (const auto& r : Records(sid)) statuses.push_back(r.Status);
  // The queued second call ended without a request.
  EXPECT_EQ(statuses, (std::vector<std::string>{"pending", "cancelled"}));
  // Any approval request read so far must be the first one, so the queued call was never put to
  // the editor.
  for (const auto& n : notes_) {
    if (n.value("method", "") == "session/request_permission") {
      EXPECT_EQ(n["id"], first["id"]);
    }
  }
}

}  // namespace
}  // namespace quarn::acp::server
