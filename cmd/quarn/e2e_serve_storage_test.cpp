// What `quarn serve` keeps in its sessions database holds against the outside world: another
// process reading the live file with the sqlite3 shell, a kill -9, and a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "cmd/quarn/e2e_fixture.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/responses_script.hpp"
#include "testsupport/sqlite_locks.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

bool imEventuallyTrue(const std::function<bool()>& f) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    if (f()) return true;
  }
  return f();
}

class ServeStorageE2E : public ServeE2E {
 protected:
  void SetUp() override {
    ServeE2E::SetUp();
    if (IsSkipped()) return;
    WriteTokenConfig();
    provider_.On("POST", "/v1/chat/completions", testsupport::Answer("stored answer"));
  }

  std::string DBPath() const { return (tmp_ / "config/sessions/sessions.db").string(); }

  // Whether process `pid` holds SQLite's lock on the database file, as another process asks.
  bool HoldsDatabaseLock(pid_t pid) { return testsupport::SQLiteLockHolder(DBPath()) == pid; }

  // The sqlite3 shell as a user runs it on the live file: read-write, so that its close may
  // checkpoint (and, were it alone with the file, delete the WAL).
  std::string OutsideRead(const std::string& sql) {
    ProcessOptions o;
    o.argv = {"sqlite3", DBPath(), sql};
    o.timeout = 30s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->stderr_data : r.error().message());
    return r ? r->stdout_data : "";
  }

  HttpResponse Complete(const std::string& text) {
    return Send("POST", "/v1/chat/completions",
                WriteJSON({{"model", "m1"},
                           {"messages", ordered_json::array({{{"role", "user"}, {"content", text}}})}}));
  }

  // Ids of the completed runs of every session, as the restarted server lists them.
  std::vector<std::string> CompletedRuns() {
    std::vector<std::string> ids;
    for (const auto& s : JSON(Send("GET", "/api/sessions", "")).value("sessions", ordered_json::array())) {
      ordered_json runs = JSON(Send("GET", "/api/sessions/" + s.value("id", "") + "/runs", ""));
      for (const auto& r : runs.value("runs", ordered_json::array())) {
        const auto* id = FindKeyFold(r, "id");
        const auto* st = FindKeyFold(r, "status");
        if (id && st && *st == "completed") ids.push_back(id->get<std::string>());
      }
    }
    return ids;
  }
};

// After its first write serve still holds SQLite's lock on the file, so an outside read
// leaves the WAL alone, and every run written before a kill -9 is there after the restart.
TEST_F(ServeStorageE2E, AnOutsideReadAfterTheFirstWriteLosesNoRunAcrossAKill) {
  auto first = std::make_unique<ServeProcess>(Options(ServeArgs()));
  ASSERT_TRUE(Ready(*first)) << first->Output();
  ASSERT_EQ(Complete("first question").status, 200) << first->Output();
  EXPECT_TRUE(HoldsDatabaseLock(first->Pid())) << "the first write dropped SQLite's lock";

  EXPECT_EQ(OutsideRead("SELECT count(*) FROM session_runs WHERE status = 'completed'"), "1\n");
  EXPECT_TRUE(std::filesystem::exists(DBPath() + "-wal")) << "the outside close deleted the WAL";
  ASSERT_EQ(Complete("second question").status, 200) << first->Output();
  EXPECT_TRUE(HoldsDatabaseLock(first->Pid()));
  first->Signal(SIGKILL);
  first->Wait();
  first.reset();

  ServeProcess second(Options(ServeArgs()));
  ASSERT_TRUE(Ready(second)) << second.Output();
  EXPECT_EQ(CompletedRuns().size(), 2u) << second.Output();
  EXPECT_EQ(OutsideRead("PRAGMA integrity_check"), "ok\n");
  Stop(second);
}

// An x_background completion retried with its Idempotency-Key after serve went down (SIGTERM
// and a start, or kill -9) gets the run it made before, in the same default session, and the
// provider is asked to create one response only.
TEST_F(ServeStorageE2E, ABackgroundCompletionsKeyOutlivesARestart) {
  ordered_json settings = e2e::LoopSettings(provider_.url("/v1"));
  settings["providers"]["loop"]["api"] = "openai-responses";
  settings["providers"]["loop"]["responses"] = {{"background", true}};
  tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  testsupport::ResponsesScript script(
      provider_, {{{"polls", 1000000},
                   {"status", "completed"},
                   {"output", ordered_json::array({testsupport::ResponsesMessage("late")})}}});
  const std::string body = WriteJSON(
      {{"model", "m1"},
       {"x_background", true},
       {"messages", ordered_json::array({{{"role", "user"}, {"content", "a paid job"}}})}});
  struct Case {
    const char* name;
    int signal;
  } cases[] = {{"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t created_before = script.created().size(), polls_before = script.polls();
    const std::vector<std::pair<std::string, std::string>> key = {
        {"Idempotency-Key", std::string("job-") + c.name}};
    auto first = std::make_unique<ServeProcess>(Options(ServeArgs()));
    ASSERT_TRUE(Ready(*first)) << first->Output();
    HttpResponse made = Send("POST", "/v1/chat/completions", body, key);
    ASSERT_EQ(made.status, 202) << made.body << first->Output();
    const ordered_json run = JSON(made);
    // Polled: the remote run is stored with its response id.
    ASSERT_TRUE(imEventuallyTrue([&] { return script.polls() > polls_before; }))
        << first->Output();
    ASSERT_EQ(script.created().size(), created_before + 1);
    first->Signal(c.signal);
    ASSERT_TRUE(first->Wait(60s)) << first->Output();
    first.reset();

    ServeProcess second(Options(ServeArgs()));
    ASSERT_TRUE(Ready(second)) << second.Output();
    HttpResponse again = Send("POST", "/v1/chat/completions", body, key);
    ASSERT_EQ(again.status, 202) << again.body << second.Output();
    EXPECT_EQ(JSON(again)["runId"], run["runId"]) << again.body;
    EXPECT_EQ(JSON(again)["sessionId"], run["sessionId"]) << again.body;
    EXPECT_EQ(script.created().size(), created_before + 1) << "a second paid job was started";
    Stop(second);
  }
}

}  // namespace
}  // namespace quarn::cli::e2e_serve
