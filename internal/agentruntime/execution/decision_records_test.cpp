/*
 * Tests the decision records from their JSON form up to a restart. The first group works in memory
 * on hand-built records and events, covering encoding, building, decoding, replay with deadlines
 * and Rehydrate on a live DecisionService. The DecisionStoreTest fixture then writes real run
 * events into a session folder and loads them back. Small helpers supply the shared defaults:
 * session "s1", run "run-1" and kind "approval".
 */
#include "internal/agentruntime/execution/decision_records.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/session/session_test_env.hpp"

namespace quarn::agentruntime::execution {
namespace {

using namespace std::chrono_literals;

// Binding this at namespace scope makes the Env() call run during static initialisation, not
// inside a particular test.
const auto& kEnv = session::testenv::Env();

DecisionRequest Request(std::string id, std::string run = "run-1", std::string kind = "approval") {
  return DecisionRequest{
      .ID = std::move(id), .RunID = std::move(run), .SessionID = "s1", .Kind = std::move(kind)};
}

// Value, Payload and CreatedAt stay empty, and the default `expires` is the zero time, so a record
// has no deadline unless the test gives one.
DecisionRecord Rec(std::string id, std::string status, Time expires = {},
                   std::string run = "run-1") {
  return DecisionRecord{.ID = std::move(id),
                        .SessionID = "s1",
                        .RunID = std::move(run),
                        .Kind = "approval",
                        .Status = std::move(status),
                        .ExpiresAt = expires};
}

// Sets just the four event fields that DecodeDecisionEvent reads.
session::SessionRunEvent Event(std::string session, std::string run, std::string type,
                               std::string data) {
  session::SessionRunEvent e;
  e.SessionID = std::move(session);
  e.RunID = std::move(run);
  e.EventType = std::move(type);
  e.Data = std::move(data);
  return e;
}

// The map is ordered, so the ids come out ascending and can be compared with a plain list.
std::vector<std::string> Keys(const DecisionRecordMap& map) {
  std::vector<std::string> keys;
  for (const auto& [id, r] : map) keys.push_back(id);
  return keys;
}

TEST(DecisionRecordTest, JsonFormKeepsFieldOrderAndZeroTimes) {
  DecisionRecord record = Rec("d1", "pending");
  // The fraction and the +01:00 offset check that the time is written back as given and not
  // converted to UTC.
  record.CreatedAt = *ParseRFC3339("2025-03-14T09:30:05.25+01:00");
  record.Payload = R"({"tool":"bash"})";
  // Value is empty here, so the expected text has no "value" key, while the zero deadline is still
  // written out as year 1.
  EXPECT_EQ(WriteJSON(ordered_json(record)),
            R"({"id":"d1","sessionId":"s1","runId":"run-1","kind":"approval","status":"pending",)"
            R"("payload":{"tool":"bash"},"createdAt":"2025-03-14T09:30:05.25+01:00",)"
            R"("expiresAt":"0001-01-01T00:00:00Z"})");

  // The round trip sets a value so that the optional key is covered as well.
  record.Value = "allow_once";
  DecisionRecord back;
  ASSERT_TRUE(::quarn::ReadJSONValue(*ParseJSON(WriteJSON(ordered_json(record))), back));
  EXPECT_EQ(back, record);
  EXPECT_TRUE(back.ExpiresAt.IsZero());
}

TEST(DecisionRecordTest, BuildersSetStatusPayloadAndDeadline) {
  Time deadline = Time::Now() + 10s;
  // The value "ignored" must not reach the record, because a pending record carries no answer.
  auto pending = NewDecisionRecord(Request("d1"), "pending", "ignored", nullptr, deadline);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->Status, "pending");
  EXPECT_EQ(pending->Value, "");
  EXPECT_EQ(pending->Payload, "null");  // an absent payload is stored as null
  EXPECT_EQ(pending->ExpiresAt, deadline);
  EXPECT_FALSE(pending->CreatedAt.IsZero());

  // The same deadline is passed again to show that the resolution branch drops it.
  auto resolved = NewDecisionRecord(Request("d1"), "resolved", "allow", {{"why", "ok"}}, deadline);
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Status, "resolved");
  EXPECT_EQ(resolved->Value, "allow");
  EXPECT_EQ(resolved->Payload, R"({"why":"ok"})");
  EXPECT_TRUE(resolved->ExpiresAt.IsZero()) << "a resolution carries no deadline";

  // The resolution's own id and kind are not used.
  auto from_resolution = NewDecisionResolutionRecord(
      Request("d2", "run-2", "question"),
      DecisionResolution{.ID = "other", .Kind = "approval", .Status = "cancelled", .Value = ""},
      nullptr);
  ASSERT_TRUE(from_resolution);
  EXPECT_EQ(from_resolution->ID, "d2");
  EXPECT_EQ(from_resolution->Kind, "question");
  EXPECT_EQ(from_resolution->Status, "cancelled");
}

TEST(DecisionRecordTest, DecodeOnlyDecisionEventsWithAnId) {
  DecisionRecord rec = Rec("d1", "resolved");
  // With both ids cleared, the decoder has to take "s9" and "run-9" from the event around the
  // record.
  rec.SessionID.clear();
  rec.RunID.clear();
  auto event = [](std::string type, std::string data) {
    return Event("s9", "run-9", std::move(type), std::move(data));
  };
  const std::string good = WriteJSON(DecisionEventFields(rec, nullptr));
  auto [decoded, found] = DecodeDecisionEvent(event("decision_resolved", good));
  ASSERT_TRUE(found);
  EXPECT_EQ(decoded.SessionID, "s9");
  EXPECT_EQ(decoded.RunID, "run-9");
  // The type need not start with "decision_"; "approval_resolved" is accepted as a decision type
  // too.
  EXPECT_TRUE(DecodeDecisionEvent(event("approval_resolved", good)).second);

  // Each row breaks one condition of the decoder. In order: a type that is not a decision, no
  // "decision" key, a record without an id, text that does not parse, a "decision" that is not an
  // object, and data that is not an object.
  struct Case {
    std::string type, data;
  } skipped[] = {
      {"finished", good},
      {"decision_resolved", R"({"payload":null})"},
      {"decision_resolved", R"({"decision":{"status":"resolved"}})"},
      {"decision_resolved", "not json"},
      {"decision_resolved", R"({"decision":"text"})"},
      {"decision_resolved", "[]"},
  };
  for (const auto& c : skipped) {
    EXPECT_FALSE(DecodeDecisionEvent(event(c.type, c.data)).second) << c.type << " " << c.data;
  }
}

// Checks one pending record on both sides of its deadline, then histories where a later record
// changes the outcome. ReplayDecisionsAt and ExpiredDecisions must be exact complements for that
// single record: one nanosecond before the deadline it is open, and at the deadline it is expired.
TEST(DecisionRecordTest, ReplayFollowsHistoryAndDeadlines) {
  Time now = Time::Now();
  Time deadline = now + 10s;
  // The moment is passed in explicitly, so the boundary checks do not depend on how fast the test
  // runs.
  std::vector<DecisionRecord> one = {Rec("d1", "pending", deadline)};
  EXPECT_EQ(Keys(ReplayDecisionsAt(one, now)), std::vector<std::string>{"d1"});
  EXPECT_EQ(Keys(ReplayDecisionsAt(one, deadline - 1ns)), std::vector<std::string>{"d1"});
  EXPECT_TRUE(ReplayDecisionsAt(one, deadline).empty()) << "expired at the exact instant";
  EXPECT_TRUE(ReplayDecisionsAt(one, deadline + 1s).empty());
  EXPECT_TRUE(ExpiredDecisions(one, deadline - 1ns).empty());
  ASSERT_EQ(ExpiredDecisions(one, deadline).size(), 1u);
  EXPECT_EQ(ExpiredDecisions(one, deadline + 1s).size(), 1u);

  struct Case {
    std::string name;
    std::vector<DecisionRecord> records;
    std::vector<std::string> open;
  } cases[] = {
      {"answered", {Rec("d1", "pending"), Rec("d1", "resolved")}, {}},
      {"reopened", {Rec("d1", "pending"), Rec("d1", "resolved"), Rec("d1", "requested")}, {"d1"}},
      {"empty id ignored", {Rec("", "pending")}, {}},
      {"timed out", {Rec("d1", "pending"), Rec("d1", "timed_out"), Rec("d2", "pending")}, {"d2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Keys(ReplayDecisionsAt(c.records, now)), c.open) << c.name;
  }
  // Picks the "reopened" row by position, so that row must stay second in the table.
  auto reopened = ReplayDecisionsAt(cases[1].records, now);
  EXPECT_EQ(reopened.at("d1").Status, "requested") << "the latest record is kept";
  // A closed decision is never expired.
  EXPECT_TRUE(
      ExpiredDecisions({Rec("d1", "pending", deadline), Rec("d1", "resolved")}, deadline + 1s)
          .empty());
}

TEST(DecisionRecordTest, RehydrateRestoresOpenDecisionsOnce) {
  // "b" comes before "a" to show that the result is sorted by id and not by list order. "c" is
  // closed by its last record, which leaves two open decisions.
  std::vector<DecisionRecord> records = {Rec("b", "pending"), Rec("a", "pending"),
                                         Rec("c", "pending"), Rec("c", "cancelled")};
  DecisionService service;
  auto [first, st] = service.Rehydrate(records);
  ASSERT_TRUE(st);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].ID, "a");
  EXPECT_EQ(first[1].ID, "b");
  EXPECT_EQ(service.Pending().size(), 2u);

  int calls = 0;
  // The callback is bound between the two Rehydrate calls; the count shows later whether the
  // second call preserved it.
  ASSERT_TRUE(service.Bind("a", [&](const std::string&) {
    ++calls;
    return Ok();
  }));
  // Both ids are already pending with the same identity, so they are returned again and the
  // pending count stays at two.
  auto [second, st2] = service.Rehydrate(records);
  ASSERT_TRUE(st2);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(service.Pending().size(), 2u);
  // The existing request kept its callback.
  EXPECT_TRUE(service.Resolve("a", "approval", "", "allow").second);
  EXPECT_EQ(calls, 1);

  // "b" is still pending for "run-1", so the same id under another run is refused.
  auto [conflict, bad] = service.Rehydrate({Rec("b", "pending", {}, "run-other")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "rehydrated decision conflicts with pending decision: b");
}

class DecisionStoreTest : public ::testing::Test {
 protected:
  session::testenv::SessionDir dir_;

  // Saves a record as an event, with "s1" and "run-1" on the event when the record lacks those
  // ids. The record itself is written unchanged, so gaps in it remain for the decoder to fill. A
  // failed ASSERT leaves only this helper; the calling test carries on.
  void Save(const DecisionRecord& rec, std::string type = "") {
    if (type.empty()) type = "decision_" + rec.Status;
    session::SessionRunEvent event =
        Event(rec.SessionID.empty() ? "s1" : rec.SessionID, rec.RunID.empty() ? "run-1" : rec.RunID,
              type, WriteJSON(DecisionEventEnvelope(rec)));
    auto saved = session::SaveSessionRunEvent(dir_.path(), event);
    ASSERT_TRUE(saved) << saved.Written.error().message();
  }
};

// Stores five events, four of which carry a record, then loads them and replays them into a new
// service. The "finished" event must be left out of the list without causing an error.
TEST_F(DecisionStoreTest, LoadsRecordsInEventOrderAndRehydratesAfterRestart) {
  Save(Rec("d1", "pending", {}, "run-1"));
  Save(Rec("d2", "pending", {}, "run-2"));
  Save(Rec("d1", "resolved", {}, "run-1"));
  DecisionRecord bare = Rec("d3", "pending", {}, "");
  bare.SessionID.clear();
  Save(bare);  // stored under run-1, session s1
  ASSERT_TRUE(session::SaveSessionRunEvent(dir_.path(), Event("s1", "run-1", "finished", "{}")));

  auto all = LoadDecisionRecords(dir_.path(), "s1");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].ID, "d1");
  EXPECT_EQ((*all)[2].Status, "resolved");
  EXPECT_EQ((*all)[3].RunID, "run-1");
  EXPECT_EQ((*all)[3].SessionID, "s1");

  auto run1 = LoadRunDecisionRecords(dir_.path(), "s1", "run-1");
  ASSERT_TRUE(run1);
  // The three are both "d1" records and "d3", whose run id comes from its event.
  EXPECT_EQ(run1->size(), 3u);
  auto every = LoadRunDecisionRecords(dir_.path(), "s1", "");
  ASSERT_TRUE(every);
  EXPECT_EQ(every->size(), 4u);
  auto none = LoadDecisionRecords(dir_.path(), "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A fresh service after a restart offers exactly the open decisions again.
  DecisionService restarted;
  // "d1" was answered, so only "d2" and "d3" come back, in id order.
  auto [open, st] = restarted.Rehydrate(*all);
  ASSERT_TRUE(st);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].ID, "d2");
  EXPECT_EQ(open[1].ID, "d3");
  EXPECT_TRUE(restarted.Resolve("d2", "approval", "", "deny_once").second);
}

// Follows one input through building, the call without a sink, and a real sink, then reads the
// stored event back as a record.
TEST_F(DecisionStoreTest, RecordedDecisionEventsDecodeBack) {
  DecisionEventInput in;
  in.Request = DecisionRequest{.ID = "d9", .RunID = "run-9", .SessionID = "s1", .Kind = "approval"};
  in.Status = "pending";
  in.Payload = ordered_json{{"tool", "bash"}};
  in.Source = "cli";
  in.Model = "m";
  in.Mode = "agent";

  auto built = BuildDecisionEvent(in);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->EventType, "decision_pending");
  EXPECT_EQ(built->Status, "pending");
  EXPECT_EQ(built->Source, "cli");
  // Parsing into ordered JSON keeps the key order, so begin() really checks that "decision" is
  // written first.
  auto data = ordered_json::parse(built->Data);
  EXPECT_EQ(data.begin().key(), "decision");
  EXPECT_EQ(data["payload"]["tool"], "bash");

  // Without a sink the call succeeds with an empty id, so callers cannot take success as proof
  // that something was stored.
  auto none = RecordDecisionEvent(nullptr, in);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  SessionRunEventSink sink(dir_.path());
  auto id = RecordDecisionEvent(&sink, in);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_FALSE(id->empty());
  auto records = LoadRunDecisionRecords(dir_.path(), "s1", "run-9");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].ID, "d9");
  EXPECT_EQ((*records)[0].Kind, "approval");
}

TEST(DecisionStoreMissingTest, FolderWithoutDatabaseGivesNothing) {
  testsupport::TempDir empty;
  auto records = LoadDecisionRecords(empty.path().string(), "s1");
  ASSERT_TRUE(records);
  EXPECT_TRUE(records->empty());
  // Loading must not create the database as a side effect.
  EXPECT_FALSE(std::filesystem::exists(empty / "sessions.db"));
}

}  // namespace
}  // namespace quarn::agentruntime::execution
