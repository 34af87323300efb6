// Every run write is fenced by the session's runtime lease: while another process holds it,
// nothing of this process reaches the session's runs.
#include <gtest/gtest.h>

#include <functional>

#include "internal/session/execution_intent.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_create.hpp"
#include "internal/session/run_events.hpp"
#include "internal/session/run_finish.hpp"
#include "internal/session/run_fixture.hpp"
#include "internal/session/run_store.hpp"
#include "testsupport/child_process.hpp"

namespace quarn::session {
namespace {

using testing::MakeIntent;
using testing::MakeMessage;
using testing::MakeRun;

// args: sessions folder, session id. Holds the admission lease until stdin ends.
const bool kHolderRole =
    testsupport::RegisterChildRole("run-lease-holder", [](const std::vector<std::string>& args) {
      auto guard = lease::AcquireExecutionAdmission(args.at(0), args.at(1));
      if (!guard) {
        // This line differs from HELD, so the parent's wait does not take it for success, and its
        // failure message prints the child's output with the reason.
        testsupport::ChildSay("ERROR " + guard.error().message());
        return 2;
      }
      // Said only once the lease is held. The parent waits for it before its first write, which
      // removes the race between the two processes.
      testsupport::ChildSay("HELD");
      // The parent decides how long the lease lives: it closes stdin after its last look at the
      // database, and only then is the guard released.
      testsupport::ChildWaitForStdinEnd();
      (*guard)->Release();
      lease::StopRuntimeLeaseThreads();
      return 0;
    });

class RunLeaseTest : public testing::RunLifecycleTest {};

// Tries each write path while a child process holds the lease, then compares the database with a
// snapshot. The returned errors alone would not reveal a write that reported failure but had
// already stored something.
TEST_F(RunLeaseTest, WritesUnderAnotherProcesssLeaseAreRefused) {
  // Ended, so that the other process may take the session's admission lease.
  ASSERT_TRUE(CreateSessionRun(Dir(), MakeRun("run_1", "completed"))) << "no lease row yet";

  auto child = testsupport::SelfChild::Start("run-lease-holder", {Dir(), "s1"});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->WaitForLine("HELD")) << (*child)->Output();
  // Taken after HELD, so that whatever the child stored to get its lease is already included and a
  // difference can only come from the writes below.
  const auto before = Counts();
  const std::string row_before = RunColumn("status || updated_at || usage_json || error", "run_1");

  SessionRun finished = MakeRun("run_1", "completed");
  finished.AssistantMessage = MakeMessage("assistant", "done");
  SessionRunEvent event;
  event.SessionID = "s1";
  event.RunID = "run_1";
  event.EventType = "run_note";
  const std::vector<std::pair<std::string, std::function<Status()>>> writes = {
      {"status", [&] { return UpdateSessionRunStatus(Dir(), "run_1", "cancelling", "", {}); }},
      {"annotation",
       [&]() -> Status {
         // QUARN_TRY passes the error on and drops the success value, which fits this call to the
         // common Status signature.
         QUARN_TRY(AnnotateSessionRunError(Dir(), "run_1", "boom"));
         return Ok();
       }},
      {"error info", [&] { return UpdateSessionRunErrorInfo(Dir(), "run_1", R"({"code":1})"); }},
      {"progress", [&] { return UpdateSessionRunProgress(Dir(), "run_1", R"({"attempt":2})"); }},
      {"usage", [&] { return UpdateSessionRunUsage(Dir(), "run_1", R"({"in":1})", "{}"); }},
      {"event", [&] { return SaveSessionRunEvent(Dir(), event).Written; }},
      {"finish",
       [&]() -> Status {
         SessionRunEvent end;
         end.EventType = "run_completed";
         QUARN_TRY(FinishSessionRunAndConversationTurn(Dir(), "", "completed", "", finished, end));
         return Ok();
       }},
      {"new run", [&] { return CreateSessionRun(Dir(), MakeRun("run_2", "completed")); }},
      {"new intent",
       [&] {
         return CreateExecutionIntentAndSessionRun(Dir(), MakeIntent("intent_2"),
                                                   MakeRun("run_3", "completed"));
       }},
  };
  for (const auto& [name, write] : writes) {
    Status got = write();
    ASSERT_FALSE(got) << name;
    // A bare failure would not be enough: run_1 is already completed, so a write could also be
    // turned down for reasons unrelated to the lease.
    EXPECT_TRUE(IsError(got.error(), lease::ErrRuntimeLeaseLost))
        << name << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), "session runtime lease was lost") << name;
  }
  EXPECT_EQ(Counts(), before);
  EXPECT_EQ(RunColumn("status || updated_at || usage_json || error", "run_1"), row_before);

  (*child)->CloseStdin();
  // Exit code 0 means the holder got its lease, released it and stopped its lease threads; 2 would
  // mean it never got one.
  Result<int> code = (*child)->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << (*child)->Output();
}

}  // namespace
}  // namespace quarn::session
