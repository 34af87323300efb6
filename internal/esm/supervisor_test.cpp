/*
 * Runs whole supervisor passes against a real test store, with a scripted adapter in place of the
 * role agents. A test puts an objective in the store, queues one step for each role it expects to
 * run, calls Pass and then checks the returned objective, the stored one, the recorded requests
 * and the events. The adapter keeps its records for the whole test, so loops over several cases
 * add to the same lists and use a new session id for each case. The tests at the end of the file
 * also check the wait between passes and the helpers for modes, contexts and errors without a
 * store.
 */
#include "internal/esm/supervisor.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "internal/esm/esm_test_support.hpp"
#include "internal/util/sprintf.hpp"
#include "testsupport/scoped_env.hpp"

namespace quarn::esm {
namespace {

// Stands in for the model-driven role agents: answers each role request with the next
// scripted step and records what it was asked. Also the pass's event sink.
class ScriptedAdapter : public RuntimeAdapter, public RuntimeEventSink {
 public:
  // Each field has a default, so a step given only a result stands for a role that succeeds
  // without side effects.
  struct Step {
    RoleResult result{};
    std::optional<Error> err{};
    /// Runs while the role "runs" (a user pausing, a note arriving).
    std::function<void()> during{};
  };

  // Consumed from the front, in the order the roles will run. Observers have a queue of their own,
  // so a test can tell an observer run from a role run.
  std::deque<Step> roles;
  std::deque<Step> observers;
  std::vector<RoleRequest> requests;
  std::vector<RoleRequest> observer_requests;
  std::vector<Error> observer_causes;
  std::vector<RuntimeEvent> events;
  bool fail_publish = false;

  std::pair<RoleResult, std::optional<Error>> RunRole(const Context&,
                                                      const RoleRequest& request) override {
    // Recorded before the script is consulted, so a role that runs without a scripted step still
    // shows up in the request count.
    requests.push_back(request);
    return Take(roles);
  }
  std::pair<RoleResult, std::optional<Error>> RunRecoveryObserver(const Context&,
                                                                  const RoleRequest& request,
                                                                  const Error& cause) override {
    observer_requests.push_back(request);
    // Keeps the error that the supervisor hands to the observer, apart from the compacted text it
    // puts in the prompt.
    observer_causes.push_back(cause);
    return Take(observers);
  }
  quarn::Status PublishESMEvent(const Context&, const RuntimeEvent& event) override {
    // Stored even when the sink is about to fail, so a test can count the attempts to publish.
    events.push_back(event);
    if (fail_publish) return Fail("sink is gone");
    return Ok();
  }

  // Each entry ends with a space, as in "worker:role_started worker:role_finished ", so the
  // expected strings need the trailing space too.
  std::string EventTypes() const {
    std::string out;
    for (const auto& e : events) out += e.Role + ":" + e.Type + " ";
    return out;
  }

 private:
  // Running past the end of the script gives an ordinary error, which the supervisor answers with
  // a pause. An unexpected role therefore makes the test's checks fail instead of reading an empty
  // queue.
  static std::pair<RoleResult, std::optional<Error>> Take(std::deque<Step>& steps) {
    if (steps.empty()) return {RoleResult{}, Error("no scripted role left")};
    Step step = std::move(steps.front());
    // Removed before the callback runs, so the callback sees a queue that no longer holds its own
    // step.
    steps.pop_front();
    if (step.during) step.during();
    return {step.result, step.err};
  }
};

// The defaults describe a usable run: two tool calls pass the observer's inspection check, and 50
// ms keeps the supervisor from putting in its own measurement. Pass 0 for ms to have it measure.
RoleResult Said(std::string response, int calls = 2, std::int64_t tokens = 100,
                std::int64_t ms = 50) {
  RoleResult r;
  r.Response = std::move(response);
  r.ToolCalls = calls;
  r.Tokens = tokens;
  r.DurationMS = ms;
  return r;
}

// The item in remaining_work is expected to end up as the objective's RemainingWork.
const std::string kContinue = R"({"status":"continue","summary":"half","remaining_work":["b"]})";
const std::string kComplete =
    R"({"status":"complete_candidate","summary":"all done","evidence":["ctest green"]})";
const std::string kPass =
    R"({"verdict":"pass","review":"verified","requirements_checked":["r -> ok"],"evidence":["read"]})";
// A rejecting verdict. Its missing_work becomes the remaining work for the next worker.
const std::string kFail = R"({"verdict":"fail","review":"no tests","missing_work":["tests"]})";

class SupervisorTest : public testing::StoreTest {
 protected:
  // Builds a new supervisor for each call, so whatever one pass passes on to the next must have
  // gone through the store. The scripted adapter serves as both adapter and event sink.
  ObjectiveResult Pass(const std::string& session_id = "s1",
                       const Context& c = Context::Background(),
                       const std::string& run_id = "run-1") {
    Supervisor sup{.Store = &store(), .Adapter = &adapter_, .Events = &adapter_};
    return sup.Run(c, session_id, run_id, "/work/repo", "yolo");
  }

  ScriptedAdapter adapter_;
};

TEST_F(SupervisorTest, WorkerContinueEndsThePass) {
  MakeActive("s1");
  ASSERT_TRUE(store().AddGuidance(ctx(), "s1", "prefer small commits").ok());
  // The duration of 0 makes the supervisor time the call itself. A scripted role can finish within
  // a millisecond, which is why the check below accepts 0.
  adapter_.roles.push_back({Said(kContinue, 2, 120, 0)});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_EQ(got.objective->Status, kStatusActive);
  EXPECT_EQ(got.objective->TokensUsed, 120);
  EXPECT_GE(got.objective->TimeUsedMS, 0);
  EXPECT_EQ(got.objective->RemainingWork, std::vector<std::string>{"b"});

  ASSERT_EQ(adapter_.requests.size(), 1u);
  const RoleRequest& req = adapter_.requests[0];
  EXPECT_EQ(req.RunID, "run-1-worker");
  EXPECT_EQ(req.Role, "worker");
  EXPECT_EQ(req.WorkDir, "/work/repo");
  EXPECT_EQ(req.Mode, "yolo");
  // The worker's tool list is left empty; the read-only list is set for the reviewers and the
  // observer.
  EXPECT_TRUE(req.Tools.empty());
  EXPECT_EQ(req.MaxIterations, -1);
  ASSERT_TRUE(req.Objective);
  EXPECT_EQ(req.Objective->ESMID, got.objective->ESMID);
  // Guidance is appended after the role's own prompt, so it must be the very end of the text.
  EXPECT_TRUE(req.Prompt.ends_with(
      "\n\nUser guidance queued for this objective:\n- prefer small commits\n"));
  EXPECT_TRUE(store().PendingGuidance(ctx(), "s1")->empty()) << "consumed once applied";

  // No critic events: a worker that reports more work leaves the objective active, which ends the
  // pass.
  EXPECT_EQ(adapter_.EventTypes(), "worker:role_started worker:role_finished ");
  EXPECT_EQ(adapter_.events[0].Status, "running");
  EXPECT_EQ(adapter_.events[1].Status, "active");
  EXPECT_EQ(adapter_.events[1].Message,
            "ESM worker reported more work remains; progress: half; remaining work (1): b");
}

TEST_F(SupervisorTest, CompletionThroughCriticAndAudit) {
  MakeActive("s1");
  // The note arrives after the worker's prompt was built. The worker's list of consumed ids
  // therefore lacks it, and it must still be pending when the critic's prompt is made.
  adapter_.roles.push_back(
      {Said(kComplete), std::nullopt,
       [&] { ASSERT_TRUE(store().AddGuidance(ctx(), "s1", "check the docs too").ok()); }});
  adapter_.roles.push_back({Said(kPass)});
  adapter_.roles.push_back({Said(kPass)});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_EQ(got.objective->Status, kStatusComplete);
  EXPECT_EQ(got.objective->Phase, kPhaseComplete);
  // Three roles at 100 tokens each.
  EXPECT_EQ(got.objective->TokensUsed, 300);

  ASSERT_EQ(adapter_.requests.size(), 3u);
  EXPECT_EQ(adapter_.requests[1].RunID, "run-1-critic");
  EXPECT_EQ(adapter_.requests[2].RunID, "run-1-audit");
  // Both reviewers must see the worker's claim. This holds only if each role receives the
  // objective that the role before it left, not the one read at the start.
  for (int i : {1, 2}) {
    EXPECT_EQ(adapter_.requests[i].Tools, (std::vector<std::string>{"read", "grep", "find", "ls"}));
    EXPECT_NE(
        adapter_.requests[i].Prompt.find("<candidate>\nsummary: all done\nevidence: ctest green\n"),
        std::string::npos);
  }
  EXPECT_EQ(adapter_.requests[0].Prompt.find("User guidance"), std::string::npos);
  EXPECT_TRUE(adapter_.requests[1].Prompt.ends_with("- check the docs too\n"))
      << "a note queued while the worker ran reaches the critic";
  EXPECT_EQ(adapter_.requests[2].Prompt.find("User guidance"), std::string::npos)
      << "the critic consumed it";
  EXPECT_EQ(adapter_.EventTypes(),
            "worker:role_started worker:role_finished critic:role_started critic:role_finished "
            "audit:role_started audit:role_finished ");
  // Each role publishes two events, so index 3 is the critic's finish and index 1 the worker's.
  EXPECT_EQ(adapter_.events[3].Message, "ESM critic found no hard blocker; verifier will audit");
  EXPECT_EQ(adapter_.events[1].Status, "complete_candidate");
}

TEST_F(SupervisorTest, FailingCriticStopsBeforeTheAudit) {
  Objective o = MakeActive("s1");
  // Stored as a candidate by hand, so that the pass begins with the critic and no worker step is
  // needed.
  o.Status = kStatusCompleteCandidate;
  o.CompletionReason = "claimed";
  Put(o);
  adapter_.roles.push_back({Said(kFail)});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.ok());
  // A rejection puts the objective back to active and hands the critic's missing work to the next
  // worker.
  EXPECT_EQ(got.objective->Status, kStatusActive);
  EXPECT_EQ(got.objective->RemainingWork, std::vector<std::string>{"tests"});
  ASSERT_EQ(adapter_.requests.size(), 1u);
  EXPECT_EQ(adapter_.requests[0].Role, "critic");
  // Made of the outcome's subject, the word "rejected" and its detail. The line break inside the
  // detail is kept.
  EXPECT_EQ(adapter_.events.back().Message,
            "critic completion candidate rejected: review: no tests\nmissing_work (1): tests");
}

TEST_F(SupervisorTest, ObjectivesThatDoNotAutoRunAreLeftAlone) {
  // The status text doubles as the session id, which gives each case its own objective.
  for (const char* status : {"paused", "blocked", "usage_limited", "complete"}) {
    SCOPED_TRACE(status);
    const Objective before = WithStatus(status, status);
    ObjectiveResult got = Pass(status);
    ASSERT_TRUE(got.ok());
    // Compares the whole objective, so a changed phase or counter would show as well as a changed
    // status.
    EXPECT_EQ(got.objective, before);
    EXPECT_EQ(Read(status), before) << "no phase was written";
  }
  EXPECT_TRUE(adapter_.requests.empty());
  EXPECT_TRUE(adapter_.events.empty());

  ObjectiveResult missing = Pass("nobody");
  EXPECT_TRUE(missing.err && IsError(*missing.err, ErrObjectiveNotFound));
  // With neither pointer set, the store's message comes first, so the two checks can be told
  // apart. Neither call gets as far as reading the session.
  EXPECT_EQ(Supervisor{}.Run(ctx(), "s1", "r", "", "yolo").err->message(),
            "esm supervisor store is nil");
  EXPECT_EQ((Supervisor{.Store = &store()}).Run(ctx(), "s1", "r", "", "yolo").err->message(),
            "esm supervisor adapter is nil");
}

// Covers a worker's errors that need no observer: two that let a fresh worker retry and two that
// pause. All four must account the failed run and leave the guidance pending.
TEST_F(SupervisorTest, RoleFailures) {
  struct Case {
    const char* name;
    std::optional<Error> err;
    std::string want_status;
    bool want_error;
    std::string want_reason;  // RecoveryReason
  };
  // The line break in the cause is there to show compaction: it comes out as "; " in the recovery
  // reason and in the event.
  const Error incomplete =
      NewRoleIncompleteError("worker", "max iterations", Error("loop stopped\nafter 200 turns"));
  // The cancelled case is wrapped in "send request" to prove that cancellation wins over the
  // transport prefix. The quota case lacks that prefix, so it is no transport fault and pauses.
  const std::vector<Case> cases = {
      {"incomplete", incomplete, "active", false,
       "worker stopped before completion: ESM role incomplete: worker max iterations: loop "
       "stopped; after 200 turns"},
      {"transport", Error("send request: connection refused"), "active", false,
       "worker provider transport failure: send request: connection refused"},
      {"cancelled", Wrap(Error(kCanceled), "send request"), "paused", true, ""},
      {"usage limit", Error("API error 429: insufficient_quota"), "paused", true, ""},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "s" + std::to_string(++n);
    MakeActive(id);
    ASSERT_TRUE(store().AddGuidance(ctx(), id, "note").ok());
    adapter_.roles.push_back({Said("partial answer", 1, 40, 10), tc.err});
    ObjectiveResult got = Pass(id);
    ASSERT_TRUE(got.objective);
    EXPECT_EQ(got.objective->Status, tc.want_status);
    EXPECT_EQ(got.objective->TokensUsed, 40) << "a failed role is accounted too";
    EXPECT_EQ(got.objective->RecoveryReason, tc.want_reason);
    if (tc.want_error) {
      ASSERT_TRUE(got.err);
      // The host gets the error as the role returned it, while the compacted form goes into events
      // and recovery reasons.
      EXPECT_EQ(got.err->message(), tc.err->message()) << "the role's error, unchanged";
    } else {
      EXPECT_TRUE(got.ok()) << got.err->message();
      EXPECT_EQ(got.objective->ProgressSummary,
                "A fresh worker will retry from the persisted repository state.");
    }
    // Notes are consumed only after a report is applied, so the retrying worker will see this one
    // again.
    EXPECT_EQ(store().PendingGuidance(ctx(), id)->size(), 1u) << "a failed role consumes nothing";
    EXPECT_EQ(adapter_.events.back().Type, "role_failed");
    EXPECT_EQ(adapter_.events.back().Status, "failed");
    EXPECT_TRUE(adapter_.observer_requests.empty());
  }
  // Events pile up over the cases; index 1 is the failure event of the first case, after its start
  // event.
  EXPECT_EQ(adapter_.events[1].Message,
            "ESM role incomplete: worker max iterations: loop stopped; after 200 turns");
}

// Shows that both steps happen for a failed reviewer: the candidate is rejected, which leaves the
// review text and a count of 1, and then the error pauses the objective.
TEST_F(SupervisorTest, FailingCriticRejectsThenPauses) {
  Objective o = MakeActive("s1");
  o.Status = kStatusCompleteCandidate;
  o.CompletionReason = "claimed";
  Put(o);
  adapter_.roles.push_back({Said(""), Error("API error 400: bad request")});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "API error 400: bad request");
  EXPECT_EQ(got.objective->Status, kStatusPaused);
  EXPECT_EQ(got.objective->CompletionReview,
            "Critic sub-agent failed; completion candidate rejected: API error 400: bad request");
  EXPECT_EQ(got.objective->RejectionCount, 1);
}

TEST_F(SupervisorTest, DeadlineRunsOneRecoveryObserver) {
  Objective o = MakeActive("s1");
  o.RemainingWork = {"old item"};
  Put(o);
  // Wrapped with %w so that the deadline sits inside another error; the supervisor has to find it
  // in the chain, not by comparing the message.
  const Error deadline = Errorf("stream: %w", Error(kDeadlineExceeded));
  adapter_.roles.push_back({Said("", 3, 10, 10), deadline});
  // A usable answer: two calls without errors and a report that parses. Its list replaces the old
  // remaining work.
  adapter_.observers.push_back({Said(
      R"({"decision":"resume","summary":"build compiles","remaining_work":["a","b"]})", 2, 5, 5)});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.ok()) << got.err->message();
  EXPECT_EQ(got.objective->Status, kStatusActive);
  EXPECT_EQ(got.objective->RemainingWork, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(got.objective->ProgressSummary, "Recovery observer: build compiles");
  EXPECT_EQ(got.objective->RecoveryReason, "worker timed out: stream: context deadline exceeded");
  // 10 from the worker plus 5 from the observer, so the observer's usage is accounted as well.
  EXPECT_EQ(got.objective->TokensUsed, 15);

  ASSERT_EQ(adapter_.observer_requests.size(), 1u);
  const RoleRequest& req = adapter_.observer_requests[0];
  EXPECT_EQ(req.Role, "recovery");
  // Built from the pass's run id, not from the interrupted worker's "run-1-worker".
  EXPECT_EQ(req.RunID, "run-1-recovery-observer");
  EXPECT_EQ(req.MaxIterations, 40);
  EXPECT_EQ(req.Tools, (std::vector<std::string>{"read", "grep", "find", "ls"}));
  EXPECT_EQ(req.WorkDir, "/work/repo");
  EXPECT_NE(req.Prompt.find("Interrupted role: worker\nInterruption: stream: context deadline "
                            "exceeded\n"),
            std::string::npos);
  // The observer is shown the work that was stored before the timeout, which its own list then
  // replaces.
  EXPECT_NE(req.Prompt.find("Persisted remaining work:\n- old item\n"), std::string::npos);
  EXPECT_EQ(adapter_.observer_causes[0].message(), deadline.message());
  EXPECT_EQ(adapter_.EventTypes(), "worker:role_started worker:role_failed ")
      << "the observer publishes nothing";
}

// Each case times out the worker and varies the observer's answer. The pass must end without an
// error in all of them, with "kept" surviving as the remaining work.
TEST_F(SupervisorTest, ObserverOutcomes) {
  const Error deadline(kDeadlineExceeded);
  struct Case {
    const char* name;
    // What the observer answers; the worker's step is the same in each case.
    ScriptedAdapter::Step observer;
    std::string want_reason;
    std::vector<std::string> want_remaining;
    int want_blocked;
  };
  // The first four cases are fallbacks, whose reason names what was wrong with the observer. The
  // last two are accepted reports, whose reason is the timeout itself. An empty remaining_work
  // list does not clear the stored one.
  const std::vector<Case> cases = {
      {"observer timed out",
       {Said("", 1), Error(kDeadlineExceeded)},
       "worker observer failed: context deadline exceeded",
       {"kept"},
       0},
      {"no tool calls",
       {Said(R"({"decision":"resume","summary":"fine"})", 0)},
       "worker observer inspection was not usable",
       {"kept"},
       0},
      {"every call failed",
       {[] {
         // One call and one recorded tool error: as many errors as calls, so the inspection is not
         // usable even though the report would parse.
         RoleResult r = Said(R"({"decision":"resume","summary":"fine"})", 1);
         r.ToolError["c1"] = true;
         return r;
       }()},
       "worker observer inspection was not usable",
       {"kept"},
       0},
      {"blocked without blockers",
       {Said(R"({"decision":"blocked","summary":"stuck"})")},
       "worker observer report invalid: blocked recovery report has no concrete blocker",
       {"kept"},
       0},
      {"resume with an empty list",
       {Said(R"({"decision":"resume","summary":"s","remaining_work":[]})")},
       "worker timed out: context deadline exceeded",
       {"kept"},
       0},
      {"blocked",
       {Said(R"({"decision":"blocked","summary":"s","blockers":["no GPU"]})")},
       "worker timed out: context deadline exceeded",
       {"kept"},
       1},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string id = "s" + std::to_string(++n);
    // A new objective for each case keeps the recovery and blocked counters from adding up over
    // the loop.
    Objective o = MakeActive(id);
    o.RemainingWork = {"kept"};
    Put(o);
    adapter_.roles.push_back({Said(""), deadline});
    adapter_.observers.push_back(tc.observer);
    ObjectiveResult got = Pass(id);
    ASSERT_TRUE(got.ok()) << got.err->message();
    EXPECT_EQ(got.objective->RecoveryReason, tc.want_reason);
    EXPECT_EQ(got.objective->RemainingWork, tc.want_remaining);
    // One blocked report raises the count to 1, next to the recovery recorded just before it.
    EXPECT_EQ(got.objective->BlockedCount, tc.want_blocked);
    if (tc.want_blocked > 0) {
      EXPECT_EQ(got.objective->BlockedReason, "recovery observer blockers (1): no GPU");
      // The pass's own run id, not the observer's longer one.
      EXPECT_EQ(got.objective->BlockedRunID, "run-1");
    }
  }
  EXPECT_EQ(adapter_.observer_requests.size(), cases.size()) << "one observer per deadline";
}

TEST_F(SupervisorTest, TheFifthRecoveryPausesWithTheBoundsError) {
  MakeActive("s1");
  ObjectiveResult got;
  for (int pass = 1; pass <= kMaxConsecutiveRecoveries; ++pass) {
    SCOPED_TRACE(pass);
    // Neither a reason nor a cause is given, so the message falls back to its general wording, as
    // checked after the loop.
    adapter_.roles.push_back({Said(""), NewRoleIncompleteError("worker", "", std::nullopt)});
    got = Pass();
    ASSERT_TRUE(got.objective);
    // The count rises by one with each pass, since no applied report comes between the recoveries.
    EXPECT_EQ(got.objective->RecoveryCount, pass);
    if (pass < kMaxConsecutiveRecoveries) {
      ASSERT_TRUE(got.ok()) << got.err->message();
      EXPECT_EQ(got.objective->Status, kStatusActive);
    }
  }
  // The fifth pass returns the error and the paused objective together; the four before it ended
  // without an error.
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(),
            "ESM paused after 5 consecutive automatic recoveries: worker stopped before "
            "completion: ESM role incomplete: worker stopped before completing its work");
  EXPECT_EQ(got.objective->Status, kStatusPaused);
  EXPECT_EQ(Read("s1").Status, kStatusPaused);
  // Nothing is scripted for this pass. It succeeds because a paused objective is returned before
  // any role runs, which the unchanged request count confirms.
  ObjectiveResult next = Pass();
  EXPECT_TRUE(next.ok());
  EXPECT_EQ(adapter_.requests.size(), 5u) << "a paused objective runs no role";
}

// Checks what adds to the streak of rejected passes, what resets it, and that the bound gives the
// same kind of error whether it is reached through a report or through a failed reviewer.
TEST_F(SupervisorTest, TheFifthRejectedPassInARowPausesWithTheBoundsError) {
  // What each pass's roles answer: a worker in prose, a worker that continues, or a valid
  // candidate that the critic fails (as a report or as a failed run).
  enum PassKind { kProse, kContinues, kCriticFails, kCriticErrs };
  struct Case {
    const char* name;
    std::vector<PassKind> passes;
    std::string status;  // after the last pass
    int count;
    std::string error;  // of the last pass
  };
  // Only the start of the message is fixed here; the parser's own words follow, which is why the
  // check below uses starts_with.
  const std::string prose_error =
      "ESM paused after 5 consecutive rejected passes: worker report rejected: worker report was "
      "not structured: ";
  // In the alternating case each continuing worker resets the count, so the last four prose
  // answers give 4 and the objective stays active. In the reviews case the worker's valid
  // candidate does not reset it: the critic's rejection still adds one, and the fifth rejection
  // pauses.
  const std::vector<Case> cases = {
      {"prose", {kProse, kProse, kProse, kProse, kProse}, "paused", 5, prose_error},
      {"alternating",
       {kProse, kContinues, kProse, kContinues, kProse, kProse, kProse, kProse},
       "active",
       4,
       ""},
      {"reviews",
       {kProse, kCriticFails, kProse, kProse, kCriticFails},
       "paused",
       5,
       "ESM paused after 5 consecutive rejected passes: critic completion candidate rejected: "
       "review: no tests\nmissing_work (1): tests"},
      {"failed review",
       {kProse, kProse, kProse, kProse, kCriticErrs},
       "paused",
       5,
       "ESM paused after 5 consecutive rejected passes: Critic sub-agent failed; completion "
       "candidate rejected: API error 400: bad request"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "s" + std::to_string(++n);
    MakeActive(id);
    ObjectiveResult got;
    int pass = 0;
    for (PassKind kind : c.passes) {
      SCOPED_TRACE(pass);
      if (kind == kProse) {
        adapter_.roles.push_back({Said("I looked around and all is fine.")});
      } else if (kind == kContinues) {
        adapter_.roles.push_back({Said(kContinue)});
      } else {
        // These passes need two steps, as the worker's candidate lets the critic run in the same
        // pass.
        adapter_.roles.push_back({Said(kComplete)});
        if (kind == kCriticFails) {
          adapter_.roles.push_back({Said(kFail)});
        } else {
          adapter_.roles.push_back({Said(""), Error("API error 400: bad request")});
        }
      }
      // Counts the pass before comparing, so the run ids start at "run-1" and only the final pass
      // may return an error.
      const bool last = ++pass == static_cast<int>(c.passes.size());
      got = Pass(id, Context::Background(), "run-" + std::to_string(pass));
      ASSERT_TRUE(got.objective);
      if (!last) {
        ASSERT_TRUE(got.ok()) << got.err->message();
      }
    }
    EXPECT_EQ(got.objective->Status, c.status);
    EXPECT_EQ(got.objective->RejectionCount, c.count);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.err->message();
    } else {
      // In the failed review case this is the bound's error, with the critic's own API error
      // inside its text, because the bound is checked before the error is sorted.
      ASSERT_TRUE(got.err);
      EXPECT_TRUE(got.err->message().starts_with(c.error)) << got.err->message();
      EXPECT_EQ(Read(id).PauseReason, "5 rejected passes in a row");
      // Nothing runs any more until the user resumes it.
      const std::size_t asked = adapter_.requests.size();
      EXPECT_TRUE(Pass(id, Context::Background(), "run-after").ok());
      EXPECT_EQ(adapter_.requests.size(), asked);
    }
    // An unused step would mean that a pass stopped earlier than the case expects.
    EXPECT_TRUE(adapter_.roles.empty());
    // The last event must already carry the final status: paused for the prose case, active for
    // the alternating one. So the event is published before the bound's error is returned.
    if (c.passes.back() == kProse) {
      EXPECT_TRUE(adapter_.EventTypes().ends_with(" worker:role_started worker:role_finished "));
      EXPECT_EQ(adapter_.events.back().Status, c.status);
    }
  }
}

// Checks the doubling from zero to four rejections, with the first wait unset, shortened and
// unreadable.
TEST(SupervisorParts, RejectedPassesWaitLongerEachTime) {
  struct Case {
    const char* env;
    std::vector<std::chrono::milliseconds> want;  // for 0, 1, 2, 3 and 4 rejections
  };
  using std::chrono::milliseconds;
  // From 10 ms the waits are 10, 20, 40 and 80 ms. A value that is no duration behaves like an
  // unset one. Without rejections there is no wait, whatever the variable says.
  const std::vector<Case> cases = {
      {nullptr,
       {milliseconds(0), milliseconds(1000), milliseconds(2000), milliseconds(4000),
        milliseconds(8000)}},
      {"10ms",
       {milliseconds(0), milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(80)}},
      {"nonsense",
       {milliseconds(0), milliseconds(1000), milliseconds(2000), milliseconds(4000),
        milliseconds(8000)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    testsupport::ScopedEnv env("QUARN_TEST_ESM_REJECTION_PAUSE", c.env);
    std::vector<milliseconds> got;
    for (int rejections = 0; rejections < 5; ++rejections) {
      Objective o;
      o.RejectionCount = rejections;
      got.push_back(PauseBeforeNextPass(o));
    }
    EXPECT_EQ(got, c.want);
  }
}

// A user may pause or clear the objective while a role is at work. The report must then be refused
// as a whole, yet the tokens already spent on a paused objective are still counted.
TEST_F(SupervisorTest, UserPauseWhileARoleRunsIsRefusedAtTheNextStoreCall) {
  MakeActive("s1");
  ASSERT_TRUE(store().AddGuidance(ctx(), "s1", "note").ok());
  // The pause lands after the phase was written and before the usage is accounted. Accounting
  // still accepts a paused objective, so applying the report is the call that is refused.
  adapter_.roles.push_back(
      {Said(kContinue), std::nullopt, [&] { ASSERT_TRUE(store().Pause(ctx(), "s1").ok()); }});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(IsError(*got.err, ErrInvalidTransition)) << got.err->message();
  ASSERT_TRUE(got.objective);
  EXPECT_EQ(got.objective->Status, kStatusPaused);
  Objective after = Read("s1");
  EXPECT_EQ(after.Status, kStatusPaused);
  EXPECT_TRUE(after.ProgressSummary.empty()) << "the worker's report was not half-applied";
  EXPECT_EQ(after.TokensUsed, 100) << "the role was accounted";
  // The refusal comes before guidance is consumed, so the note is kept for a later pass.
  EXPECT_EQ(store().PendingGuidance(ctx(), "s1")->size(), 1u);

  MakeActive("s2");
  // Clearing removes the objective, so already the accounting call fails to find it.
  adapter_.roles.push_back(
      {Said(kContinue), std::nullopt, [&] { ASSERT_TRUE(store().Clear(ctx(), "s2")); }});
  ObjectiveResult cleared = Pass("s2");
  ASSERT_TRUE(cleared.err);
  EXPECT_TRUE(IsError(*cleared.err, ErrObjectiveNotFound));
}

// The host cancels the pass while the worker runs: the role is still accounted and the
// objective paused, although every later call sees a done context.
TEST_F(SupervisorTest, CancellingThePassPausesTheObjective) {
  MakeActive("s1");
  auto [run_ctx, cancel] = Context::WithCancel(Context::Background());
  // The callback cancels the context before the role returns, so the supervisor gets the error
  // with a context that is already done.
  adapter_.roles.push_back({Said("", 1, 70, 5), Error(kCanceled), [&] { cancel(); }});
  ObjectiveResult got = Pass("s1", run_ctx);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->message(), "context canceled");
  ASSERT_TRUE(got.objective);
  EXPECT_EQ(got.objective->Status, kStatusPaused);
  Objective after = Read("s1");
  EXPECT_EQ(after.Status, kStatusPaused);
  // Accounting and pausing reach the store only because they run under a fresh context in place of
  // the cancelled one.
  EXPECT_EQ(after.TokensUsed, 70);
}

// The pass's own deadline passes while the worker runs: one observer is asked under that
// context, fails at once, and a plain recovery is recorded.
TEST_F(SupervisorTest, ExpiredPassDeadlineFallsBackToAPlainRecovery) {
  MakeActive("s1");
  // Long enough for the pass to reach its worker on a loaded machine.
  auto [run_ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
  // Waits up to five seconds on a context that expires after two, so the deadline has passed by
  // the time the worker returns.
  adapter_.roles.push_back(
      {Said("", 1), Error(kDeadlineExceeded), [&] { run_ctx.WaitFor(std::chrono::seconds(5)); }});
  // The observer is scripted to fail with the same deadline, as a call under the expired context
  // would.
  adapter_.observers.push_back({Said(""), Error(kDeadlineExceeded)});
  ObjectiveResult got = Pass("s1", run_ctx);
  ASSERT_TRUE(got.ok()) << got.err->message();
  ASSERT_TRUE(got.objective);
  EXPECT_EQ(got.objective->Status, kStatusActive);
  EXPECT_EQ(got.objective->RecoveryCount, 1);
  // Names the observer's failure rather than the worker's timeout, which shows that the fallback
  // branch recorded the recovery.
  EXPECT_EQ(got.objective->RecoveryReason, "worker observer failed: context deadline exceeded");
  EXPECT_EQ(adapter_.observer_requests.size(), 1u);
  cancel();
}

// The sink refuses both events, and still the worker's report is applied and the pass succeeds.
TEST_F(SupervisorTest, AFailingEventSinkChangesNothing) {
  MakeActive("s1");
  adapter_.fail_publish = true;
  adapter_.roles.push_back({Said(kContinue)});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.objective->ProgressSummary, "half");
  // The second event is offered although the first was refused; one failure does not stop later
  // publishing.
  EXPECT_EQ(adapter_.events.size(), 2u);
}

// An answer without JSON is stored as a rejection, not returned as an error. The pass succeeds,
// the streak goes to 1 and the note is used up.
TEST_F(SupervisorTest, UnappliedWorkerResultIsReportedWithoutConsumingGuidance) {
  MakeActive("s1");
  ASSERT_TRUE(store().AddGuidance(ctx(), "s1", "note").ok());
  adapter_.roles.push_back({Said("no json at all")});
  ObjectiveResult got = Pass();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.objective->RejectionCount, 1);
  EXPECT_EQ(adapter_.events.back().Message,
            "worker report rejected: worker report was not structured: report does not contain a "
            "json object");
  EXPECT_TRUE(store().PendingGuidance(ctx(), "s1")->empty()) << "a rejection is an applied result";
}

// Checks the helpers directly: which modes roles accept, which roles get a deadline, how
// incomplete-role errors are worded and which errors count as transport faults.
TEST(SupervisorParts, RoleModesContextsAndErrors) {
  struct ModeCase {
    const char* mode;
    std::optional<std::string> want;
  };
  // The match is exact: "YOLO" in capitals, "plan" and an empty mode give no role mode.
  for (const ModeCase& tc : std::vector<ModeCase>{{"agent", "agent"},
                                                  {"yolo", "yolo"},
                                                  {"os", "os"},
                                                  {"plan", std::nullopt},
                                                  {"", std::nullopt},
                                                  {"YOLO", std::nullopt}}) {
    EXPECT_EQ(RoleModeFor(tc.mode), tc.want) << tc.mode;
  }

  // The observer's context ends after 300 seconds. The lower bound of 290 leaves ten seconds for a
  // slow machine.
  auto [observer_ctx, cancel] = RoleContext(Context::Background(), "recovery");
  ASSERT_TRUE(observer_ctx.Deadline());
  EXPECT_LE(*observer_ctx.Deadline() - Context::Clock::now(), std::chrono::seconds(300));
  EXPECT_GT(*observer_ctx.Deadline() - Context::Clock::now(), std::chrono::seconds(290));
  cancel();
  // A worker gets no deadline from here. The returned function can still be called like the other
  // one, but it does not end the worker's context.
  auto [worker_ctx, noop] = RoleContext(Context::Background(), "worker");
  EXPECT_FALSE(worker_ctx.Deadline());
  noop();
  EXPECT_FALSE(worker_ctx.Err());

  // A blank role and a reason of spaces are both treated as missing, which leaves the general
  // wording.
  Error bare = NewRoleIncompleteError("", "  ", std::nullopt);
  EXPECT_EQ(bare.message(), "ESM role incomplete: stopped before completing its work");
  EXPECT_TRUE(IsError(bare, ErrRoleIncomplete));
  // Spaces around the reason are trimmed and the cause is appended after a colon. The result must
  // still be recognised as an incomplete role, whatever its cause.
  Error wrapped = NewRoleIncompleteError("critic", " length ", Error(kDeadlineExceeded));
  EXPECT_EQ(wrapped.message(), "ESM role incomplete: critic length: context deadline exceeded");
  EXPECT_TRUE(IsError(wrapped, ErrRoleIncomplete));

  EXPECT_EQ(compactESMError(Error("a\nb\nc")), "a; b; c");
  // No error compacts to an empty string, so callers may pass an optional error straight through.
  EXPECT_EQ(compactESMError(std::nullopt), "");
  // The prefix and a retryable cause are both required. The same reset without the prefix fails,
  // and so do a cancellation and a 400 answer that do have it.
  EXPECT_TRUE(isRetryableTransportError(Error("send request: read tcp: connection reset by peer")));
  EXPECT_FALSE(isRetryableTransportError(Error("connection reset by peer")))
      << "only failures to send the request";
  EXPECT_FALSE(isRetryableTransportError(Errorf("send request: %w", Error(kCanceled))));
  EXPECT_FALSE(isRetryableTransportError(Error("send request: API error 400: bad")));
}

}  // namespace
}  // namespace quarn::esm
