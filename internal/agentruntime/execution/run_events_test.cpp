/*
 * Checks run-event handling at two levels. The plain tests call the pure functions for states,
 * replay, event data, fingerprints and timestamps with literal input. The StoredEventsTest cases
 * work on a session folder: they create and finish runs through RunStore or ExecutionRuntime, then
 * read the outcome back through the public functions or with SQL on the folder's database. Several
 * of them build on the order of their steps, because a run must exist before it can be finished,
 * and finished before it can be annotated.
 */
#include "internal/agentruntime/execution/run_events.hpp"

#include <gtest/gtest.h>

#include "internal/agentruntime/execution/execution_test_support.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/session/runtime_submission.hpp"

namespace quarn::agentruntime::execution {
namespace {

using testing::SessionFolder;

TEST(RunStateTest, TerminalStatesAndReplay) {
  for (const char* state : {"completed", "cancelled", "timed_out", "incomplete", "failed"}) {
    EXPECT_TRUE(isTerminalRunState(state)) << state;
  }
  // "canceled" with one l is an event spelling, not a state: the replay turns it into "cancelled",
  // and only that form is terminal.
  for (const char* state : {"canceled", "running", "terminalizing", ""}) {
    EXPECT_FALSE(isTerminalRunState(state)) << state;
  }

  // Events belong to session "s1" and, unless a case says otherwise, to run "r1".
  auto ev = [](std::string type, std::string status, std::string run = "r1") {
    session::SessionRunEvent e;
    e.SessionID = "s1";
    e.RunID = std::move(run);
    e.EventType = std::move(type);
    e.Status = std::move(status);
    return e;
  };
  struct Case {
    std::string name;
    std::vector<session::SessionRunEvent> events;
    std::string state;
    bool terminal;
  };
  // Each list is replayed for "r1". The cases cover type before status, the last stateful event
  // winning even over an earlier end, and an empty state when neither type nor status is in the
  // tables.
  const std::vector<Case> cases = {
      {"type decides", {ev("started", "queued")}, "running", false},
      {"terminalizing replays as cancelling",
       {ev("run_note", "terminalizing")},
       "cancelling",
       false},
      {"canceled", {ev("canceled", "")}, "cancelled", true},
      {"stateless event keeps the end",
       {ev("finished", ""), ev("note", "other")},
       "completed",
       true},
      {"a later running status wins",
       {ev("finished", ""), ev("note", "running")},
       "running",
       false},
      {"other runs are skipped", {ev("failed", ""), ev("started", "", "r2")}, "failed", true},
      {"nothing stateful", {ev("note", "odd")}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunReplay replay = ReplayRunEvents(c.events, "r1");
    EXPECT_EQ(replay.State, c.state);
    EXPECT_EQ(replay.Terminal, c.terminal);
    EXPECT_EQ(replay.RunID, "r1");
    EXPECT_EQ(replay.SessionID, "s1");
  }
  // An empty run id filters nothing, so the events of both r1 and r2 are kept.
  EXPECT_EQ(ReplayRunEvents({ev("failed", ""), ev("started", "", "r2")}, "").Events.size(), 2u);
}

TEST(EventDataTest, KeysAreAddedNeverOverwritten) {
  // A run without intent, predecessor or attempt adds no keys, so the empty input comes back as it
  // was.
  DurableRun none;
  EXPECT_EQ(withRunAttemptData("", none), "");
  // Attempt is left at its default here, and the expected 1 comes from the intent being set.
  DurableRun intent{.IntentID = "i1"};
  EXPECT_EQ(withRunAttemptData("", intent), R"({"intentId":"i1","attempt":1})");
  // The existing 9 beats the run's 3. The order of the expected text matters too: ordered_json
  // keeps insertion order, so the added keys follow the one already present.
  DurableRun retry{.IntentID = "i1", .RetryOf = "r0", .Attempt = 3};
  EXPECT_EQ(withRunAttemptData(R"({"attempt":9})", retry),
            R"({"attempt":9,"intentId":"i1","retryOf":"r0"})");
  // An array is valid JSON but cannot take keys, so it passes through; null, on the next line, is
  // treated as an empty object.
  EXPECT_EQ(withRunAttemptData("[1]", retry), "[1]");
  EXPECT_EQ(withRunAttemptData("null", intent), R"({"intentId":"i1","attempt":1})");

  EXPECT_EQ(withAssistantEntryData("{}", ""), "{}");
  EXPECT_EQ(withAssistantEntryData("", "e1"), R"({"assistantEntryId":"e1"})");
  // The id in the data, "x", is kept over the offered "e1".
  EXPECT_EQ(withAssistantEntryData(R"({"assistantEntryId":"x"})", "e1"),
            R"({"assistantEntryId":"x"})");
  EXPECT_EQ(withAssistantEntryData("not json", "e1"), "not json");

  // The input is not JSON, so the result consists of the error keys alone. The same record appears
  // under "error" and "errorInfo", and the display message joins message and detail as "Failed:
  // disk".
  ErrorInfo info;
  info.Code = "run_failed";
  info.Message = "Failed";
  info.Detail = "disk";
  EXPECT_EQ(withTerminalErrorInfo("not json", info),
            R"({"error":{"code":"run_failed","message":"Failed","detail":"disk"},)"
            R"("errorInfo":{"code":"run_failed","message":"Failed","detail":"disk"},)"
            R"("errorMessage":"Failed: disk"})");
}

TEST(EventDataTest, FingerprintsAndTimestamps) {
  EXPECT_EQ(IdempotencyKeyFingerprint("  key-1 "), IdempotencyKeyFingerprint("key-1"));
  // A fixed digest pins the whole format: the prefix, lower-case hex and SHA-256 over the bare key
  // text.
  EXPECT_EQ(IdempotencyKeyFingerprint("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(IdempotencyKeyFingerprint("   "), "");

  // The form without a zone is read as UTC, hence the Z. The RFC 3339 form below keeps its half
  // second and its +01:00 offset instead of being converted.
  EXPECT_EQ(FormatRFC3339Nano(parseTimestamp("2025-03-04 05:06:07")), "2025-03-04T05:06:07Z");
  EXPECT_EQ(FormatRFC3339Nano(parseTimestamp("2025-03-04T05:06:07.5+01:00")),
            "2025-03-04T05:06:07.5+01:00");
  EXPECT_TRUE(parseTimestamp("").IsZero());
  EXPECT_TRUE(parseTimestamp(" 2025-03-04 05:06:07").IsZero()) << "not trimmed";
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a `folder_`.
class StoredEventsTest : public ::testing::Test {
 protected:
  // Sets just the fields the tests need; the intent, attempt and submission fields stay at their
  // defaults until a test fills them in.
  DurableRun MakeRun(std::string id) {
    DurableRun run;
    run.ID = std::move(id);
    run.SessionID = "s1";
    run.Source = "webui";
    return run;
  }
  /// Creates a finished run `id` with a "started" event carrying `data`.
  void StartedRun(std::string id, std::string data) {
    RunStore store(folder_.path());
    RunEvent start{.SessionID = "s1", .RunID = id, .EventType = "started", .Data = std::move(data)};
    // A failed ASSERT here marks the test as failed but returns from this helper only.
    ASSERT_TRUE(store.CreateRunWithEvent(MakeRun(id), start));
    ASSERT_TRUE(store.Finish(id, "completed", ""));
  }
  SessionFolder folder_;
};

TEST_F(StoredEventsTest, SinkChecksIdentityAndStoresEmptyDataAsObject) {
  SessionRunEventSink sink(folder_.path());
  // The event type is missing, which is enough for the sink to refuse the event before saving.
  EXPECT_EQ(sink.Record(RunEvent{.SessionID = "s1", .RunID = "r1"}).error().message(),
            "run event requires session ID, run ID, and event type");
  // No data is passed, and the stored column must still hold an object that later readers can
  // decode.
  Result<std::string> id =
      sink.RecordJSON("s1", "r1", "note", "cli", "running", "m", "yolo", std::nullopt);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(folder_.Text("SELECT data FROM session_run_events WHERE id = ?", {*id}), "{}");
  // This text is how the zero time prints, so the check shows that RecordJSON set a timestamp.
  EXPECT_NE(folder_.Text("SELECT timestamp FROM session_run_events WHERE id = ?", {*id}),
            "0001-01-01T00:00:00Z");
}

TEST_F(StoredEventsTest, RunStoreChecks) {
  RunStore store(folder_.path());
  // The run has an id but no session id; both are required.
  EXPECT_EQ(store.Create(DurableRun{.ID = "r1"}).error().message(),
            "durable run ID and session ID are required");
  ASSERT_TRUE(store.Create(MakeRun("r1")));
  // The query joins four values into one text: the status "running", two empty JSON objects, and 1
  // for the comparison that holds when both times are equal.
  EXPECT_EQ(folder_.Text("SELECT status || error_info_json || progress_json || "
                         "(updated_at = started_at) FROM session_runs WHERE id = 'r1'"),
            "running{}{}1");
  // Neither the one-l spelling nor a state of a run still in progress is accepted as an end. The
  // refused calls leave the run open, so the Finish further down can still succeed.
  for (const char* bad : {"canceled", "running", "terminalizing"}) {
    EXPECT_EQ(store.Finish("r1", bad, "").error().message(),
              std::string("durable run terminal state is invalid: ") + bad);
  }
  EXPECT_EQ(store.Update("r1", "", "").error().message(), "durable run ID and state are required");
  // The run has no conversation turn. Finishing just the turn then succeeds without effect,
  // whereas finishing run and turn together is an error.
  EXPECT_TRUE(store.FinishConversationTurn(MakeRun("r1"), "completed", "")) << "no turn: nothing";
  EXPECT_EQ(store.FinishRunAndConversationTurn(MakeRun("r1"), "completed", "", RunEvent{})
                .error()
                .message(),
            "conversation turn is not configured");
  ASSERT_TRUE(store.Finish("r1", "cancelled", "stopped"));
  // The status and a 1 for a finish time that is set, joined by a bar.
  EXPECT_EQ(folder_.Text("SELECT status || '|' || (finished_at IS NOT NULL) FROM session_runs "
                         "WHERE id = 'r1'"),
            "cancelled|1");

  EXPECT_FALSE(store.LeaseLost("s1")) << "no lease held: never fires";
  // A store with an empty folder path answers the lookup without an error and reports that no
  // binding was found.
  auto binding = RunStore("").ExecutionBinding("s1", "r1");
  ASSERT_TRUE(binding);
  EXPECT_FALSE(binding->found);
}

TEST_F(StoredEventsTest, DeliveryPlanConversionKeepsOrder) {
  // The operations carry no intent id of their own; the conversion has to take it from the plan's
  // intent.
  DeliveryPlan plan;
  plan.Intent.ID = "intent-x";
  plan.Intent.CreatedAt = Time::FromUnix(100);
  for (int i = 1; i <= 3; ++i) {
    plan.Operations.push_back(OrderedDeliveryOperationPlan{
        .ID = "op" + std::to_string(i), .Sequence = i, .CreatedAt = Time::FromUnix(100)});
  }
  std::optional<session::DeliveryPlan> out = sessionDeliveryPlan(plan);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->Operations.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out->Operations[i].ID, "op" + std::to_string(i + 1));
    EXPECT_EQ(out->Operations[i].IntentID, "intent-x");
  }
  // The plan sets no update time, so the stored intent starts with its creation time.
  EXPECT_EQ(out->Intent.UpdatedAt, plan.Intent.CreatedAt);
  // No plan converts to no plan, not to an empty one.
  EXPECT_FALSE(sessionDeliveryPlan(std::nullopt));
}

TEST_F(StoredEventsTest, DeliveryPlanConvertsBackWithEveryPlannedField) {
  DeliveryPlan plan;
  plan.Intent = DeliveryIntentPlan{.ID = "intent-y",
                                   .SessionID = "s1",
                                   .RunID = "r1",
                                   .Platform = "wechat",
                                   .TargetID = "chat",
                                   .ReplyMessageID = "m1",
                                   .TransportContext = R"({"caption":"hi"})",
                                   .Status = "pending",
                                   .CreatedAt = Time::FromUnix(200)};
  // The key, idempotency key and digest get the prefixes "k-", "i-" and "d-", so a conversion that
  // swaps two of these fields breaks the equality at the end.
  auto op = [](std::string id, std::string kind, std::int64_t seq, std::string depends) {
    return OrderedDeliveryOperationPlan{.ID = id,
                                        .OperationKey = "k-" + id,
                                        .ArtifactID = "a1",
                                        .OperationKind = std::move(kind),
                                        .Sequence = seq,
                                        .DependsOn = std::move(depends),
                                        .IdempotencyKey = "i-" + id,
                                        .PayloadDigest = "d-" + id,
                                        .Status = "pending",
                                        .CreatedAt = Time::FromUnix(200)};
  };
  // The second operation depends on the first by id, which checks that the link survives both
  // conversions.
  plan.Operations = {op("up", "upload_artifact", 1, ""), op("send", "send_artifact", 2, "up")};
  std::optional<session::DeliveryPlan> stored = sessionDeliveryPlan(plan);
  ASSERT_TRUE(stored);
  // Converts there and back and compares the whole plan, so a planned field lost in either
  // direction shows up.
  EXPECT_EQ(executionDeliveryPlan(*stored), plan);
}

TEST_F(StoredEventsTest, IdempotentSubmissionsFindTheFirstRun) {
  const std::string hash = IdempotencyKeyFingerprint("key-1");
  auto runtime = std::make_shared<ExecutionRuntime>();
  runtime->SetRunStore(std::make_shared<RunStore>(folder_.path()));
  ExecutionIntent intent;
  intent.ID = "intent_1";
  intent.SessionID = "s1";
  intent.RequestFingerprint = "sha256:aa";
  DurableRun run = MakeRun("run_1");
  // The three submission fields tie the key to this run. The hash is made from the trimmed key,
  // the same way the lookup makes it.
  run.SubmissionKeyHash = hash;
  run.SubmissionScope = "submit";
  run.SubmissionFingerprint = "sha256:aa";
  ASSERT_TRUE(runtime->BeginIntentDurable(Context::Background(), intent, run,
                                          RunEvent{.EventType = "started"}));
  // The run is finished before the lookups, which shows that the key still leads to a run that has
  // ended.
  ASSERT_TRUE(runtime->FinishDurable("run_1", "completed", "", RunEvent{.EventType = "finished"}));

  // The padded key and the empty scope must still match: they are reduced to "key-1" and "submit".
  auto found =
      FindIdempotentRun(Context::Background(), folder_.path(), "s1", " key-1 ", "sha256:aa", "");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->ID, "run_1");
  // Same key, different request: "sha256:bb" against the stored "sha256:aa" must fail and not
  // return the first run.
  auto conflict =
      FindIdempotentRun(Context::Background(), folder_.path(), "s1", "key-1", "sha256:bb", "");
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(IsError(conflict.error(), session::ErrRuntimeSubmissionKeyConflict));

  // A second run with the same key is refused by the creation itself.
  ExecutionIntent again = intent;
  // Intent and run get new ids, so what repeats is the submission key with its scope and
  // fingerprint, and the refusal must come from that.
  again.ID = "intent_2";
  DurableRun second = run;
  second.ID = "run_2";
  second.IntentID = "";
  Result<Context> refused = runtime->BeginIntentDurable(Context::Background(), again, second,
                                                        RunEvent{.EventType = "started"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsError(refused.error(), session::ErrRuntimeSubmissionExists))
      << refused.error().message();

  // A blank key is no key: the lookup succeeds with an empty result although the session has a
  // run.
  auto missing =
      FindIdempotentRun(Context::Background(), folder_.path(), "s1", "   ", "sha256:aa", "");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(StoredEventsTest, StartEventsAnswerWithoutAReservation) {
  // These runs are created straight through the store without submission fields, so the lookup has
  // to rely on the event data. The first event holds the plain key alone, the second the hash with
  // a scope and a request fingerprint.
  StartedRun("run_a", R"({"idempotencyKey":"k2"})");
  StartedRun("run_b", R"({"idempotencyKeyHash":")" + IdempotencyKeyFingerprint("k3") +
                          R"(","idempotencyScope":"submit","requestFingerprint":"f1"})");
  struct Case {
    std::string key;
    std::string fingerprint;
    std::string scope;
    std::string run;  // "conflict" for the conflict error
  };
  // "k2" has no stored scope, so it counts as "submit": an empty scope and "submit" find run_a,
  // while "retry" conflicts. "k3" was stored with "f1", so "f2" conflicts. "k4" was never used and
  // gives no run and no error.
  const std::vector<Case> cases = {
      {"k2", "", "", "run_a"},   {"k2", "", "submit", "run_a"}, {"k2", "", "retry", "conflict"},
      {"k3", "f1", "", "run_b"}, {"k3", "f2", "", "conflict"},  {"k4", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "/" + c.fingerprint + "/" + c.scope);
    auto found = FindIdempotentRun(Context::Background(), folder_.path(), "s1", c.key,
                                   c.fingerprint, c.scope);
    if (c.run == "conflict") {
      ASSERT_FALSE(found);
      EXPECT_TRUE(IsError(found.error(), session::ErrRuntimeSubmissionKeyConflict));
      continue;
    }
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ(*found ? (*found)->ID : "", c.run);
  }
}

TEST_F(StoredEventsTest, AnnotateOnlyFinishedRunsWithoutError) {
  RunStore store(folder_.path());
  ASSERT_TRUE(store.Create(MakeRun("r1")));
  // The run is still active, so the call reports false without an error and writes nothing.
  auto active = AnnotateDurableRunError(Context::Background(), folder_.path(), "r1", "late");
  ASSERT_TRUE(active);
  EXPECT_FALSE(*active);
  // Finished with an empty error text, the one condition under which the annotation is written.
  ASSERT_TRUE(store.Finish("r1", "failed", ""));
  auto written = AnnotateDurableRunError(Context::Background(), folder_.path(), "r1", "late");
  ASSERT_TRUE(written);
  EXPECT_TRUE(*written);
  // The second annotation finds "late" in place and is turned down, so the final query must still
  // read "late", not "later".
  auto again = AnnotateDurableRunError(Context::Background(), folder_.path(), "r1", "later");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(folder_.Text("SELECT error FROM session_runs WHERE id = 'r1'"), "late");
}

}  // namespace
}  // namespace quarn::agentruntime::execution
