// The settings, model and environment dialogs of the built executable in a real terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cmd/quarn/e2e_fixture.hpp"
#include "cmd/quarn/e2e_tui_fixture.hpp"
#include "internal/util/json.hpp"
#include "testsupport/chat_frames.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/pty.hpp"

namespace quarn::cli {
namespace {

using namespace std::chrono_literals;
using testsupport::PtyTerminal;

class QuarnTUISettings : public e2e::QuarnTUI {
 protected:
  // A file that does not exist reads as an empty string, which the env test uses to poll until the
  // file is written.
  std::string ReadFile(const std::string& rel) {
    std::ifstream in(tmp_ / rel);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // A command name alone: Tab takes the match, Enter submits it.
  void Command(PtyTerminal& term, std::string_view name) {
    ASSERT_TRUE(term.Type(name));
    ASSERT_TRUE(term.Keys({"Tab", "Enter"}));
  }
  // Waiting for the text keeps later keys from arriving before the dialog has changed. Choose text
  // that is not on the screen yet, or the wait ends at once. A failed ASSERT returns only from
  // this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test.
  void Step(PtyTerminal& term, const std::vector<std::string>& keys, std::string_view text) {
    ASSERT_TRUE(term.Keys(keys));
    ASSERT_TRUE(term.WaitForText(text, 20s)) << text << "\n" << term.ScreenText();
  }
};

TEST_F(QuarnTUISettings, SandboxLevelShowsTheNoteBeforeTheSavedLine) {
  auto term = Start();
  std::this_thread::sleep_for(300ms);
  Command(*term, "/settings");
  // Makes sure the root list is drawn before any arrow key is sent. It shows 5 of its 14 rows, so
  // the seven Downs from row 1 to row 8 also scroll it.
  ASSERT_TRUE(term->WaitForText("Showing 1-5 of 14", 20s)) << term->ScreenText();
  // Sandbox is the eighth row of the root.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Down", "Down", "Down", "Down", "Down", "Down", "Down"},
                               "enabled=no  level=none"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "Settings · Sandbox"));
  // The second row holds the level, and Enter moves it from "none" to "standard", the value the
  // file is checked for below.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Down", "Enter"}, "Settings saved: sandbox.level"));
  // Both positions are looked up in this one snapshot, so their order is the order on the screen.
  const std::string screen = term->ScreenText();
  const auto note = screen.find("Note: /reload may be needed");
  ASSERT_NE(note, std::string::npos) << screen;
  EXPECT_LT(note, screen.find("Settings saved: sandbox.level"));
  auto doc = ParseJSON(ReadFile("config/settings.json"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["sandbox"]["level"], "standard");
  EXPECT_EQ((*doc)["sandbox"].size(), 1u);  // nothing of the defaults came along
  // A lone Esc is told from a sequence by a pause.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Escape"}, "Showing"));
  std::this_thread::sleep_for(300ms);
  // The first Esc went back to the root list; this one closes the dialog and returns to the input.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Escape"}, "Type a message"));
  Quit(*term);
}

TEST_F(QuarnTUISettings, AVariableSavedInTheEnvDialogReachesTheNextBashCommand) {
  // The call holds the unexpanded $GREETING, so "got=hello-env" can only come from a shell that
  // had the variable set.
  server_.Enqueue("POST", "/v1/chat/completions",
                  testsupport::CallTool("bash", {{"command", "echo got=$GREETING"}}));
  server_.Enqueue("POST", "/v1/chat/completions", testsupport::Answer("all done"));
  auto term = Start();
  std::this_thread::sleep_for(300ms);
  Command(*term, "/env");
  ASSERT_TRUE(term->WaitForText("+ Add Variable", 20s)) << term->ScreenText();
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "Variable name:"));
  ASSERT_TRUE(term->Type("GREETING"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "Value for GREETING:"));
  ASSERT_TRUE(term->Type("hello-env"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "GREETING = hello-env"));
  // Leaves the variable list and confirms the save; the loop below then gives the file up to 100 ×
  // 50 ms = 5 s to appear.
  ASSERT_TRUE(term->Keys({"Down", "Down", "Enter"}));
  for (int i = 0; i < 100 && ReadFile("config/env.json").empty(); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  auto env = ParseJSON(ReadFile("config/env.json"));
  ASSERT_TRUE(env) << ReadFile("config/env.json");
  EXPECT_EQ((*env)["vars"]["GREETING"], "hello-env");

  Submit(*term, "run it");
  ASSERT_TRUE(term->WaitForText("all done", 30s)) << term->ScreenText();
  bool seen = false;
  // The command's output goes back to the model in the request after the tool call, so the
  // expanded value is looked for in the request bodies.
  for (const auto& req : server_.requests()) {
    seen = seen || req.body.find("got=hello-env") != std::string::npos;
  }
  EXPECT_TRUE(seen);
  Quit(*term);
}

}  // namespace
}  // namespace quarn::cli
