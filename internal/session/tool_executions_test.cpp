/*
 * Runs the tool execution functions against a real database in a fresh folder per test, checking
 * both what they return and what the rows contain. The cases cover competing claims, identity
 * collisions, closed records, oversized results, recovery and abandonment. Most start by claiming
 * a record, because updates and recovery work on rows that already exist.
 */
#include "internal/session/tool_executions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/session/archive_json.hpp"
#include "internal/session/store_fixture.hpp"
#include "internal/util/json.hpp"

namespace quarn::session {
namespace {

using testing::StoreTest;

// Every record shares session "s1", turn "t1" and call ID "call-1" unless a test changes them.
// Tests that select rows by call ID therefore have to set their own.
ToolExecutionRecord Record(std::string key, bool side_effecting = false) {
  ToolExecutionRecord r;
  r.SessionID = "s1";
  r.LocalTurnID = "t1";
  r.ExecutionKey = std::move(key);
  r.Provider = "openai";
  r.API = "responses";
  r.ProviderCallID = "call-1";
  r.ToolKind = "function";
  r.ToolName = "bash";
  r.ArgsHash = "abc";
  r.ExecutionState = "running";
  r.SideEffecting = side_effecting;
  return r;
}

class ToolExecutionsTest : public StoreTest {
 protected:
  // Gives "" for an unknown key, so a missing row fails a comparison with a state name.
  std::string State(std::string_view key) const {
    return Text("SELECT execution_state FROM tool_execution_records WHERE execution_key = ?",
                {key});
  }
};

TEST_F(ToolExecutionsTest, ConcurrentClaimsOfOneKeyCreateOnce) {
  constexpr int kClaimers = 4;
  std::atomic<int> created{0};
  std::atomic<int> failed{0};
  {
    // The inner block joins the threads: each jthread joins in its destructor, so the counters are
    // final when they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kClaimers; ++i) {
      threads.emplace_back([&] {
        Result<std::pair<ToolExecutionRecord, bool>> got =
            ClaimToolExecutionRecord(Dir(), Record("k1"));
        if (!got) {
          // Losing the race is not a failure. Of the four claimers one creates the row, and the
          // other three must succeed with the flag false.
          ++failed;
        } else if (got->second) {
          ++created;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tool_execution_records"), 1);
}

TEST_F(ToolExecutionsTest, SecondClaimComparesIdentityFields) {
  ASSERT_TRUE(ClaimToolExecutionRecord(Dir(), Record("k1")));
  ToolExecutionRecord same = Record("k1");
  // Response ID and tool kind are changed on purpose, to show that they take no part in the
  // comparison.
  same.ResponseID = "resp-2";
  same.ToolKind = "custom";
  same.ProviderCallID.clear();  // not compared when empty
  Result<std::pair<ToolExecutionRecord, bool>> again = ClaimToolExecutionRecord(Dir(), same);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->second);
  // The claim came without a call ID, so this value can only come from the stored row.
  EXPECT_EQ(again->first.ProviderCallID, "call-1");

  // The unary plus turns each lambda into a plain function pointer. The braced list needs a single
  // element type, and every lambda has its own.
  for (auto change : {+[](ToolExecutionRecord& r) { r.ArgsHash = "other"; },
                      +[](ToolExecutionRecord& r) { r.ProviderCallID = "call-2"; },
                      +[](ToolExecutionRecord& r) { r.LocalTurnID = "t2"; }}) {
    ToolExecutionRecord other = Record("k1");
    change(other);
    Result<std::pair<ToolExecutionRecord, bool>> clash = ClaimToolExecutionRecord(Dir(), other);
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message(), "execution key collision for \"k1\"");
  }
  // Uses a new key, so the error comes from the argument check and not from a collision with "k1".
  ToolExecutionRecord missing = Record("k2");
  missing.ArgsHash.clear();
  EXPECT_EQ(ClaimToolExecutionRecord(Dir(), missing).error().message(),
            "session ID, execution key, tool name and args hash are required");
}

TEST_F(ToolExecutionsTest, UpdateWritesOnlyOpenRecords) {
  ASSERT_TRUE(ClaimToolExecutionRecord(Dir(), Record("k1")));
  ToolExecutionRecord done = Record("k1");
  done.ExecutionState = "completed";
  done.ResultSummary = R"({"content":"ok","token":"t"})";
  done.CompletedAt = Time::FromUnix(1'700'000'000);
  ASSERT_TRUE(UpdateToolExecutionRecord(Dir(), done));
  // The query joins the JSON and the completion time into one string. The "token" member is
  // redacted although results are archived without redact_secret_text, and 1,700,000,000 seconds
  // reads back as 22:13:20 UTC on 14 November 2023.
  EXPECT_EQ(Text("SELECT result_summary_json || completed_at FROM tool_execution_records"),
            R"({"content":"ok","token":"[REDACTED]"}2023-11-14T22:13:20Z)");
  // The first update closed the record as "completed", so even an identical second one is refused.
  Status again = UpdateToolExecutionRecord(Dir(), done);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "tool execution \"k1\" is no longer writable");
}

TEST_F(ToolExecutionsTest, ResultTooLargeForTheArchiveIsCutAndTheRecordCompletes) {
  // "<" is written as six bytes, so 40000 of them alone pass the cap.
  const std::string head = "first line\n";
  // The head has 11 bytes and the repeated piece 18, so 11,111 rounds give 200,009 bytes before
  // escaping.
  std::string content = head;
  while (content.size() < 200000) content += "<tag> & more text ";
  // Both kinds go through the same cut, so a side-effecting call must complete with a shortened
  // result as well.
  for (const bool side_effecting : {true, false}) {
    const std::string key = side_effecting ? "bash-call" : "read-call";
    ASSERT_TRUE(ClaimToolExecutionRecord(Dir(), Record(key, side_effecting)));
    ToolExecutionRecord done = Record(key, side_effecting);
    done.ExecutionState = "completed";
    ordered_json summary = {{"content", content}, {"isError", true}};
    done.ResultSummary = WriteJSON(summary);
    done.CompletedAt = Time::FromUnix(1'700'000'000);
    Status updated = UpdateToolExecutionRecord(Dir(), done);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(State(key), "completed");

    const std::string stored = Text(
        "SELECT result_summary_json FROM tool_execution_records WHERE execution_key = ?", {key});
    EXPECT_LE(stored.size(), kArchiveJSONLimit);
    // A small gap below the limit is allowed, because the next character may need several bytes
    // once escaped.
    EXPECT_GT(stored.size(), kArchiveJSONLimit - 64) << "the cut keeps as much as fits";
    auto doc = ParseJSON(stored);
    ASSERT_TRUE(doc) << stored.substr(0, 200);
    EXPECT_EQ((*doc)["isError"], true);
    EXPECT_EQ((*doc)["truncated"], true);
    const std::string kept = (*doc)["content"].get<std::string>();
    EXPECT_TRUE(kept.starts_with(head + "<tag> & more text")) << kept.substr(0, 80);
    EXPECT_TRUE(
        kept.ends_with("\n... (cut: the result was larger than its execution record can hold)"));
  }
}

TEST_F(ToolExecutionsTest, ReclaimIsAutomaticOnlyWithoutSideEffects) {
  // The record is left in "running", which is enough for a reclaim when the call has no side
  // effects.
  ToolExecutionRecord read_only = Record("ro");
  read_only.ProviderMetadata = R"({"keep":1})";
  ASSERT_TRUE(ClaimToolExecutionRecord(Dir(), read_only));
  Result<bool> reclaimed = ReclaimInterruptedToolExecution(Dir(), "ro");
  ASSERT_TRUE(reclaimed);
  EXPECT_TRUE(*reclaimed);
  Result<ordered_json> meta = ParseJSON(
      Text("SELECT provider_metadata_json FROM tool_execution_records WHERE execution_key='ro'"));
  ASSERT_TRUE(meta);
  // The member from the original claim survives, so the recovery details were merged into the
  // metadata.
  EXPECT_EQ((*meta)["keep"], 1);
  EXPECT_EQ((*meta)["recoveryReason"], "automatic_read_only");
  EXPECT_TRUE((*meta)["recoveryAt"].get<std::string>().ends_with("Z"));

  ToolExecutionRecord writer = Record("se", true);
  // "ro" has the same session and turn, so a separate call ID makes the request below select this
  // record alone.
  writer.ProviderCallID = "call-9";
  ASSERT_TRUE(ClaimToolExecutionRecord(Dir(), writer));
  reclaimed = ReclaimInterruptedToolExecution(Dir(), "se");
  ASSERT_TRUE(reclaimed);
  EXPECT_FALSE(*reclaimed);
  // The refused reclaim must leave the row as it was.
  EXPECT_EQ(State("se"), "running");

  auto requested = RequestToolExecutionRecoveryRecords(Dir(), "s1", "t1", {"call-9"});
  ASSERT_TRUE(requested) << requested.error().message();
  EXPECT_EQ(requested->second, 1);
  ASSERT_EQ(requested->first.size(), 1U);
  EXPECT_EQ(requested->first[0].ExecutionKey, "se");
  reclaimed = ReclaimInterruptedToolExecution(Dir(), "se");
  ASSERT_TRUE(reclaimed);
  EXPECT_TRUE(*reclaimed);
  // Each dash stands for a NULL column, so the expected text means running, no result, no
  // completion time, then the reason. Without COALESCE a single NULL would make the whole
  // concatenation NULL.
  EXPECT_EQ(Text("SELECT execution_state || COALESCE(result_summary_json, '-') || "
                 "COALESCE(completed_at, '-') || json_extract(provider_metadata_json, "
                 "'$.recoveryReason') FROM tool_execution_records WHERE execution_key = 'se'"),
            "running--user_confirmed");

  Result<bool> unknown = ReclaimInterruptedToolExecution(Dir(), "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

TEST_F(ToolExecutionsTest, RecoveryRequestAndAbandonment) {
  // The valid "call-1" doesn't help: one blank entry is enough to refuse the list.
  EXPECT_EQ(
      RequestToolExecutionRecoveryRecords(Dir(), "s1", "t1", {"call-1", " "}).error().message(),
      "provider call IDs must not be empty");
  EXPECT_EQ(RequestToolExecutionRecoveryRecords(Dir(), "s1", "t1", {}).error().message(),
            "session, local turn and provider call IDs are required");

  // One record per state, each with its own call ID. A claim stores the state it is given, so no
  // updates are needed to set this up.
  const std::pair<const char*, const char*> rows[] = {
      {"a", "running"}, {"b", "interrupted"}, {"c", "retry_requested"}, {"d", "completed"}};
  for (const auto& [key, state] : rows) {
    ToolExecutionRecord r = Record(key);
    r.ProviderCallID = std::string("call-") + key;
    r.ExecutionState = state;
    ASSERT_TRUE(ClaimToolExecutionRecord(Dir(), r));
  }
  // An unknown call ID is no error; it marks nothing and leaves the four states intact for the
  // abandonment.
  auto none = RequestToolExecutionRecoveryRecords(Dir(), "s1", "t1", {"call-x"});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, 0);

  Result<std::int64_t> abandoned = AbandonInterruptedToolExecutionRecords(Dir(), "s1", "t1");
  ASSERT_TRUE(abandoned);
  // Only "a" and "b" count. "c" is waiting for a requested retry and "d" has its result, so both
  // must keep their state.
  EXPECT_EQ(*abandoned, 2);
  EXPECT_EQ(State("a"), "abandoned");
  EXPECT_EQ(State("b"), "abandoned");
  EXPECT_EQ(State("c"), "retry_requested");
  EXPECT_EQ(State("d"), "completed");
  // Shows that the fixed abandonment summary was stored as the result of the call.
  EXPECT_EQ(Text("SELECT json_extract(result_summary_json, '$.reason') FROM "
                 "tool_execution_records WHERE execution_key = 'a'"),
            "manual_abandon");
}

}  // namespace
}  // namespace quarn::session
