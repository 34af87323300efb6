// Test-only: the values that the run lifecycle tests build again and again (an intent, a run,
// messages, a started run), and counts of the rows a creation or finish writes, so that a test can
// say "nothing was written" in one comparison.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/session/conversation_turns.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/session/run.hpp"
#include "internal/session/session_test_env.hpp"
#include "internal/session/store_fixture.hpp"

namespace quarn::session::testing {

// Lease tests need the binary's own bus port and configuration folder.
inline const auto& kRunTestEnv = testenv::Env();

inline ExecutionIntent MakeIntent(std::string id, std::string session = "s1") {
  ExecutionIntent intent;
  intent.ID = std::move(id);
  intent.SessionID = std::move(session);
  intent.Source = "cli";
  intent.Model = "m1";
  intent.Mode = "build";
  intent.WorkDir = "/work";
  intent.RequestFingerprint = "sha256:" + std::string(64, 'a');
  return intent;
}

inline SessionRun MakeRun(std::string id, std::string status = "running",
                          std::string session = "s1") {
  SessionRun run;
  run.ID = std::move(id);
  run.SessionID = std::move(session);
  run.Status = std::move(status);
  run.Source = "cli";
  run.Model = "m1";
  run.Mode = "build";
  run.WorkDir = "/work";
  return run;
}

inline provider::Message MakeMessage(std::string role, std::string text) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(text);
  return m;
}

/// A fixed time with a fraction and an offset, to see it stored as written.
inline Time FixedTime(std::string_view text = "2025-03-14T09:30:05.25+01:00") {
  return *ParseRFC3339(text);
}

class RunLifecycleTest : public StoreTest {
 protected:
  void SetUp() override { AddSession("s1"); }

  /// Creates run "run_1" of session "s1" (intent "intent_1"), running with the user message
  /// "question", its "run_started" event and its open turn "turn-1".
  void StartRun() const {
    SessionRun run = MakeRun("run_1");
    run.UserMessage = MakeMessage("user", "question");
    SessionRunEvent started;
    started.EventType = "run_started";
    ConversationTurn turn;
    turn.ID = "turn-1";
    turn.SessionID = "s1";
    Result<std::string> created =
        createExecutionIntentAndSessionRunEvent(Dir(), &turn, MakeIntent("intent_1"), run, started);
    ASSERT_TRUE(created) << created.error().message();
  }

  /// Rows of every table a creation or finish writes.
  std::map<std::string, std::int64_t> Counts() const {
    std::map<std::string, std::int64_t> counts;
    for (const char* table : {"session_execution_intents", "session_runs", "session_run_events",
                              "conversation_turns", "entries", "runtime_submissions",
                              "input_resource_events", "delivery_intents", "delivery_operations"}) {
      counts[table] = Int("SELECT COUNT(*) FROM " + std::string(table));
    }
    counts["open turns"] = Int("SELECT COUNT(*) FROM conversation_turns WHERE status = 'open'");
    counts["attached resources"] =
        Int("SELECT COUNT(*) FROM input_resources WHERE status = 'attached'");
    return counts;
  }
  std::string RunColumn(std::string_view column, std::string_view run_id) const {
    return Text("SELECT " + std::string(column) + " FROM session_runs WHERE id = ?", {run_id});
  }
  std::string EntryJSON(std::string_view id, std::string_view path) const {
    return Text("SELECT json_extract(data, ?) FROM entries WHERE id = ?", {path, id});
  }
};

}  // namespace quarn::session::testing
