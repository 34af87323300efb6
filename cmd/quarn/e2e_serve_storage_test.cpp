// What `quarn serve` keeps in its sessions database holds against the outside world: another
// process reading the live file with the sqlite3 shell, a kill -9, and a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "cmd/quarn/e2e_serve_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/sqlite_locks.hpp"

namespace quarn::cli::e2e_serve {
namespace {

using namespace std::chrono_literals;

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

}  // namespace
}  // namespace quarn::cli::e2e_serve
