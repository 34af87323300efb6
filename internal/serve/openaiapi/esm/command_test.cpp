/*
 * Sends a fixed list of /esm commands to one session and checks the error flag and the start of
 * each reply. The cases share the stored objective, so their order matters: one creates it, a
 * second create is refused, and the final clear removes it. A last snapshot read confirms that
 * nothing is left.
 */
#include <gtest/gtest.h>

#include "internal/serve/openaiapi/commands.hpp"
#include "internal/serve/openaiapi/esm/esm.hpp"
#include "internal/serve/openaiapi/session_test_env.hpp"

namespace quarn::serve::openaiapi::esm {
namespace {

using ESMCommandTest = testing::ServeSessionTest;

// The slash command over a real supervisor store, in a "plan" session, where no role pass
// starts: every answer is the command's own.
TEST_F(ESMCommandTest, TheSlashCommandDrivesTheObjective) {
  Server& srv = server();
  auto service = InstallESM(srv);
  auto s = srv.getOrCreateSession("esm-cmd", project);
  ASSERT_TRUE(s) << s.error().message();
  auto run = [&](const std::string& text) {
    auto r = srv.handleCommand(Context::Background(), *s, text, "");
    EXPECT_TRUE(r) << text;
    // A failed call is recorded and replaced by a default reply, so the later cases still run.
    return r.value_or(CommandResult{});
  };
  ASSERT_FALSE(run("/mode plan").Error);

  struct Case {
    std::string text;
    std::string want;  // the reply's start
    bool error = false;
  };
  const std::vector<Case> cases = {
      {"/esm", "Enable Supervisor Mode\nStatus: none\n\nCreate one with /esm <objective>."},
      {"/esm pause", "No ESM objective. Create one with /esm <objective>.", true},
      {"/esm edit", "Usage: /esm edit <objective>", true},
      {"/esm status now", ""},  // creates the objective "status now"
      {"/esm another one",
       "An unfinished ESM objective already exists. Use /esm edit <objective> or /esm clear.",
       true},
      {"/esm guide", "Usage: /esm guide <text>", true},
      {"/esm guide  check the tests", "Guidance queued for the next ESM role run.\n"},
      {"/esm pause now", "Usage: /esm pause", true},
      {"/esm clear it", "Usage: /esm clear", true},
      {"/esm clear", "Enable Supervisor Mode cleared."},
  };
  for (const Case& c : cases) {
    CommandResult r = run(c.text);
    EXPECT_EQ(r.Error, c.error) << c.text << ": " << r.Message;
    // An empty want matches every reply, so "/esm status now" depends on the text searches below.
    EXPECT_TRUE(r.Message.starts_with(c.want)) << c.text << ": " << r.Message;
    // The trailing space keeps out the bare "/esm guide", whose usage reply shows no objective.
    // Queued guidance must show the objective and the footer after its own first line.
    if (c.text == "/esm status now" || c.text.starts_with("/esm guide ")) {
      EXPECT_NE(r.Message.find("status now"), std::string::npos) << r.Message;
      EXPECT_NE(r.Message.find("Commands: /esm edit <objective>"), std::string::npos) << r.Message;
    }
  }
  auto snapshot = srv.GetESM("esm-cmd");
  // The read succeeds after the clear, since a missing objective is reported as a status and not
  // as an error.
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["status"], "none");
  service->shutdownESM();
}

}  // namespace
}  // namespace quarn::serve::openaiapi::esm
