// Test-only: a sessions folder with the rows that ownership and recovery read (sessions, runs,
// lease rows of other processes, recovery records, linked remote runs, decision events),
// seeded through the session layer or plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/lease/ownership_cache.hpp"
#include "internal/session/run_create.hpp"
#include "internal/session/session_test_env.hpp"

namespace quarn::agentruntime::execution::testing {

// Binding the reference at namespace scope makes the Env() call part of program start-up instead
// of a step in each test.
inline const auto& kOrphanTestEnv = quarn::session::testenv::Env();

// Far in the future and long past, in Unix seconds.
inline constexpr std::int64_t kLiveExpiry = 4102444800;
inline constexpr std::int64_t kExpired = 1;

class OrphanStoreTest : public ::testing::Test {
 protected:
  // The ownership cache outlives a single test, and a fresh entry naming another owner makes
  // recoverOrphanedRun leave a run alone. Clearing it before and after keeps one test's entries
  // out of the next.
  void SetUp() override { quarn::session::lease::detail::ResetOwnershipCacheForTest(); }
  void TearDown() override { quarn::session::lease::detail::ResetOwnershipCacheForTest(); }

  std::string Dir() const { return dir_.path(); }

  db::Database DB() const {
    auto opened = dao::OpenRootDB(Dir());
    // EXPECT is used because ASSERT returns without a value, which does not compile in a function
    // that returns one.
    EXPECT_TRUE(opened) << opened.error().message();
    return *opened;
  }

  // A failed ASSERT leaves only this helper, not the calling test, so the test runs on without the
  // row.
  void Exec(std::string_view sql, std::initializer_list<db::Value> params = {}) const {
    auto done = DB().Exec(sql, params);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  // A failed query also reads as empty text, so comparing with an empty string does not prove that
  // the query worked.
  std::string Text(std::string_view sql, std::initializer_list<db::Value> params = {}) const {
    auto got = DB().QueryText(sql, params);
    return got ? *got : std::string();
  }
  // Returns -1 when the query fails, which keeps a failure apart from a count of 0.
  std::int64_t Int(std::string_view sql, std::initializer_list<db::Value> params = {}) const {
    auto got = DB().QueryInt(sql, params);
    return got ? *got : -1;
  }

  void AddSession(std::string_view id) const {
    Exec(
        "INSERT INTO sessions (id, cwd, timestamp, version) VALUES (?, '/work', "
        "'2025-01-01T00:00:00Z', 3)",
        {id});
  }

  // Goes through the session layer instead of plain SQL. Model and mode are fixed, and recovery
  // copies both into the events it writes for the run.
  void AddRun(std::string id, std::string session, std::string status = "running",
              std::string source = "cli") const {
    quarn::session::SessionRun run;
    run.ID = std::move(id);
    run.SessionID = std::move(session);
    run.Status = std::move(status);
    run.Source = std::move(source);
    run.Model = "m1";
    run.Mode = "build";
    run.WorkDir = "/work";
    run.StartedAt = Time::Now().UTC();
    Status created = quarn::session::CreateSessionRun(Dir(), run);
    ASSERT_TRUE(created) << created.error().message();
  }

  /// A lease row of another process. Add it last: run events are refused once a lease row
  /// exists that this process does not hold.
  void AddLease(std::string_view session, std::string_view purpose, std::string_view run_id,
                std::int64_t expires_at, std::int64_t epoch = 3,
                std::string_view owner = "pid-1-other") const {
    // State and heartbeat are fixed, so expires_at is what a test varies: kLiveExpiry for a live
    // owner, kExpired for a lost one. The epoch is what recovery passes on as the previous epoch.
    Exec(
        "INSERT INTO session_runtime_leases (session_id, owner_instance_id, owner_pid, "
        "owner_kind, lease_token_hash, epoch, run_id, purpose, state, acquired_at, "
        "heartbeat_at, expires_at, updated_at) VALUES (?, ?, 4242, 'process', 'token-hash', ?, "
        "?, ?, 'active', 1, 1, ?, 1)",
        {session, owner, epoch, run_id, purpose, expires_at});
  }

  void AddRecovery(std::string_view run, std::string_view session, std::string_view state,
                   std::int64_t attempt, std::int64_t next_retry_at) const {
    // With the failed state and a next_retry_at in the future, startup and periodic scans leave
    // the run alone, while admission and a user's stop ignore the wait.
    Exec(
        "INSERT INTO session_run_recoveries (run_id, session_id, state, trigger_source, "
        "reason_code, attempt, last_error, next_retry_at, started_at, updated_at) VALUES "
        "(?, ?, ?, 'periodic', 'owner_lost', ?, 'boom', ?, 1, 1)",
        {run, session, state, attempt, next_retry_at});
  }

  void AddRemoteRun(std::string_view session, std::string_view run, std::string_view state,
                    bool cancel_requested = false,
                    std::string_view api = "openai-responses") const {
    // The run argument goes into local_turn_id; local_run_id is always 'remote-1'. The values are
    // bound in column order, so api comes before state, unlike in the parameter list.
    Exec(
        "INSERT INTO response_runs (session_id, local_run_id, local_turn_id, response_id, "
        "provider, api, state, cancel_requested, created_at, updated_at) VALUES (?, "
        "'remote-1', ?, 'resp_1', 'openai', ?, ?, ?, '2025-01-01T00:00:00Z', "
        "'2025-01-01T00:00:00Z')",
        {session, run, api, state, cancel_requested ? 1 : 0});
  }

  // Saves a request and no resolution, so the decision stays open and recovery has something to
  // cancel. It is stored as a run event, so call it before AddLease.
  void AddPendingDecision(std::string_view session, std::string_view run, std::string_view id,
                          std::string_view kind) const {
    DecisionRequest request{.ID = std::string(id),
                            .RunID = std::string(run),
                            .SessionID = std::string(session),
                            .Kind = std::string(kind)};
    auto record = NewDecisionRequestRecordWithDeadline(request, nullptr, Time());
    ASSERT_TRUE(record);
    quarn::session::SessionRunEvent event;
    event.SessionID = std::string(session);
    event.RunID = std::string(run);
    event.EventType = "decision_pending";
    event.Status = "pending";
    event.Data = WriteJSON(DecisionEventFields(*record, nullptr));
    auto saved = quarn::session::SaveSessionRunEvent(Dir(), event);
    ASSERT_TRUE(saved) << saved.Written.error().message();
  }

  std::string RunStatus(std::string_view run) const {
    return Text("SELECT status FROM session_runs WHERE id = ?", {run});
  }
  std::string RecoveryState(std::string_view run) const {
    return Text("SELECT state FROM session_run_recoveries WHERE run_id = ?", {run});
  }

 private:
  // GoogleTest builds a new fixture object for each test, so each test gets its own SessionDir.
  quarn::session::testenv::SessionDir dir_;
};

}  // namespace quarn::agentruntime::execution::testing
