// Test-only: a recording store and sink whose writes can be made to fail, for the state
// machine cases a real database cannot produce on demand, and a sessions folder with one
// session for the cases that use the real store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/session/session_test_env.hpp"

namespace quarn::agentruntime::execution::testing {

// Lease tests need the binary's own bus port and configuration folder.
inline const auto& kExecutionTestEnv = quarn::session::testenv::Env();

/// Records every write as "<op> <run> <state> <message>"; `fail_*` fail that many calls.
class RecordingStore : public DurableRunStore,
                       public DurableRunMetadataStore,
                       public DurableLeaseLossStore {
 public:
  Status Create(const DurableRun& run) override { return Note("create " + run.ID, fail_create); }
  Status Finish(std::string_view run_id, std::string_view state,
                std::string_view message) override {
    return Note(Line("finish", run_id, state, message), fail_finish);
  }
  Status Update(std::string_view run_id, std::string_view state,
                std::string_view message) override {
    return Note(Line("update", run_id, state, message), fail_update);
  }
  Status UpdateErrorInfo(std::string_view run_id, const ErrorInfo& info) override {
    last_error_info = info;
    return Note("error_info " + std::string(run_id) + " " + info.Code, fail_metadata);
  }
  Status UpdateProgress(std::string_view run_id, const RetryInfo& info) override {
    return Note("progress " + std::string(run_id) + " " + info.ReasonCode, fail_metadata);
  }
  std::optional<Context> LeaseLost(std::string_view) override {
    if (!lost_ctx) return std::nullopt;
    return *lost_ctx;
  }

  /// Makes LeaseLost hand out a signal; returns the function that fires it.
  CancelFunc ArmLeaseLoss() {
    auto [ctx, fire] = Context::WithCancel(Context::Background());
    lost_ctx = ctx;
    return fire;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::atomic<int> fail_create{0};
  std::atomic<int> fail_finish{0};
  std::atomic<int> fail_update{0};
  std::atomic<int> fail_metadata{0};
  ErrorInfo last_error_info;
  std::optional<Context> lost_ctx;

 private:
  static std::string Line(std::string_view op, std::string_view run_id, std::string_view state,
                          std::string_view message) {
    std::string line = std::string(op) + " " + std::string(run_id) + " " + std::string(state);
    if (!message.empty()) line += " " + std::string(message);
    return line;
  }
  Status Note(std::string line, std::atomic<int>& fail) {
    if (fail.fetch_sub(1) > 0) return Fail("disk full");
    fail.store(0);
    std::lock_guard lock(mu);
    calls.push_back(std::move(line));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

class RecordingSink : public RunEventSink {
 public:
  Result<std::string> Record(const RunEvent& event) override {
    if (fail.fetch_sub(1) > 0) return Fail("sink down");
    fail.store(0);
    std::lock_guard lock(mu);
    events.push_back(event);
    return event.ID.empty() ? "ev" + std::to_string(events.size()) : event.ID;
  }
  std::vector<RunEvent> Events() {
    std::lock_guard lock(mu);
    return events;
  }
  std::atomic<int> fail{0};

 private:
  std::mutex mu;
  std::vector<RunEvent> events;
};

class CountingAgent : public AbortableAgent {
 public:
  void Abort() override { ++aborts; }
  std::atomic<int> aborts{0};
};

/// The built-in store with failures injected into its terminal writes.
class FlakyRunStore : public RunStore {
 public:
  using RunStore::RunStore;
  Status Finish(std::string_view run_id, std::string_view state,
                std::string_view message) override {
    if (fail_terminal.fetch_sub(1) > 0) return Fail("database is locked");
    fail_terminal.store(0);
    return RunStore::Finish(run_id, state, message);
  }
  Result<std::string> FinishRunAndConversationTurn(const DurableRun& run, std::string_view state,
                                                   std::string_view message,
                                                   const RunEvent& terminal) override {
    ++terminal_attempts;
    if (on_terminal) on_terminal();
    if (fail_terminal.fetch_sub(1) > 0) return Fail("database is locked");
    fail_terminal.store(0);
    return RunStore::FinishRunAndConversationTurn(run, state, message, terminal);
  }
  std::atomic<int> fail_terminal{0};
  std::atomic<int> terminal_attempts{0};
  std::function<void()> on_terminal;  // runs inside each terminal write, set before the run
};

/// A sessions folder holding session "s1" and helpers to read its rows.
class SessionFolder {
 public:
  SessionFolder() {
    Exec(
        "INSERT INTO sessions (id, cwd, timestamp, version) VALUES ('s1', '/work', "
        "'2025-01-01T00:00:00Z', 3)");
    Exec(
        "INSERT INTO entries (session_id, id, type, parent_id, timestamp, data) VALUES ('s1', "
        "'s1-header', 'session', NULL, '2025-01-01T00:00:00Z', '{}')");
  }
  std::string path() const { return dir_.path(); }
  void Exec(std::string_view sql) const {
    auto db = dao::OpenRootDB(path());
    ASSERT_TRUE(db) << db.error().message();
    auto done = db->Exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().message();
  }
  /// First column of the first row; "" without a row, "<null>" for NULL.
  std::string Text(std::string_view sql, std::initializer_list<db::Value> params = {}) const {
    auto db = dao::OpenRootDB(path());
    if (!db) return "<open failed>";
    auto st = db->Query(sql, params);
    if (!st) return "<query failed: " + st.error().message() + ">";
    auto row = st->Step();
    if (!row || !*row) return "";
    if (st->IsNull(0)) return "<null>";
    return st->Text(0);
  }

 private:
  quarn::session::testenv::SessionDir dir_;
};

}  // namespace quarn::agentruntime::execution::testing
