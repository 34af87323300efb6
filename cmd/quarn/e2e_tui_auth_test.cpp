// The provider dialog of the built executable in a real terminal: a first start with an empty
// configuration folder leads through the dialog to a working provider on a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

// No settings file at all: the program creates the default one and opens the dialog.
class QuarnTUIFirstStart : public e2e::QuarnTUI {
 protected:
  // Replaces the base SetUp without calling it, and writes only a project file, so the program
  // finds no settings and has to take its first-start path.
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    tmp_.Write("work/notes.txt", "notes\n");
  }

  // A missing file yields an empty string, because the iterators of an unopened stream are equal
  // from the start.
  std::string ReadGlobal() {
    std::ifstream in(tmp_ / "config" / "settings.json");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Presses `keys` and waits for `text` to show.
  void Step(PtyTerminal& term, const std::vector<std::string>& keys, std::string_view text) {
    // An assertion here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop the test before keys go to the wrong screen.
    ASSERT_TRUE(term.Keys(keys));
    ASSERT_TRUE(term.WaitForText(text, 20s)) << text << "\n" << term.ScreenText();
  }
  // The awaited text should belong to the screen that follows Enter; text already on display would
  // end the wait at once and let the next keys go too early.
  void TypeStep(PtyTerminal& term, std::string_view typed, std::string_view text) {
    ASSERT_TRUE(term.Type(typed));
    ASSERT_TRUE(term.Keys({"Enter"}));
    ASSERT_TRUE(term.WaitForText(text, 20s)) << text << "\n" << term.ScreenText();
  }
};

TEST_F(QuarnTUIFirstStart, TheDialogConnectsAProviderThatAnswersTheNextPrompt) {
  // The one model on offer has an id that differs from its display name, so the later checks show
  // that the id is what gets saved and sent.
  server_.On("GET", "/v1/models",
             testsupport::Json(200, R"({"data": [{"id": "loop-model", "name": "Loop Model"}]})"));
  server_.On("POST", "/v1/chat/completions", testsupport::Answer("Hello through the dialog"));

  auto term = Start({}, false);
  ASSERT_TRUE(term->WaitForText("Connect a Provider", 30s)) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Created default config")) << term->ScreenText();
  std::this_thread::sleep_for(400ms);

  // The arrow keys move relative to the current highlight, so adding or reordering a menu entry
  // means changing the key lists in these steps.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Down", "Enter"}, "Enter provider ID:"));
  ASSERT_NO_FATAL_FAILURE(TypeStep(*term, "loopy", "Provider · loopy · Settings"));
  // Protocol: the loopback endpoint as base URL.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Down", "Down", "Enter"}, "Provider · Protocol"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "Enter to submit"));
  // The base URL includes /v1, which together with /models and /chat/completions gives the paths
  // registered on the server above.
  ASSERT_NO_FATAL_FAILURE(TypeStep(*term, server_.url("/v1"), "prompt-cache=(auto)"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Up", "Enter"}, "url=127.0.0.1"));
  // Credentials: the key is typed masked.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Down", "Enter"}, "Provider · Credentials"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "Enter to submit"));
  ASSERT_TRUE(term->Type("sk-e2e-secret-key"));
  // One star stands for each of the key's 17 characters, so the whole key has been echoed before
  // the screen is searched for it.
  ASSERT_TRUE(term->WaitForText("*****************")) << term->ScreenText();
  // Searches for the start of the key, so a partly masked key fails as well.
  EXPECT_EQ(term->ScreenText().find("sk-e2e-secret"), std::string::npos) << term->ScreenText();
  ASSERT_TRUE(term->Keys({"Enter"}));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Up", "Enter"}, "key=****"));
  // Models: fetch the online list and take its model.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Up", "Up", "Enter"}, "Provider · Models"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Down", "Enter"}, "Add Model · Online List"));
  // The check mark shows that the fetched entry was taken; Escape then leaves the list with that
  // choice kept.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "✓ loop-model"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Escape"}, "Provider · Models"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Up", "Enter"}, "Provider Setup · Default"));
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "Enter to save, Esc to go back"));
  // Waiting for this message matters, because the settings file is read straight afterwards.
  ASSERT_NO_FATAL_FAILURE(Step(*term, {"Enter"}, "Provider saved: loopy / loop-model"));

  const std::string saved = ReadGlobal();
  auto doc = ParseJSON(saved);
  ASSERT_TRUE(doc) << saved;
  EXPECT_EQ((*doc)["defaultProvider"], "loopy");
  EXPECT_EQ((*doc)["defaultModel"], "loop-model");
  // The mask applies to the screen only: the file must hold the key exactly as typed.
  EXPECT_EQ((*doc)["providers"]["loopy"]["apiKey"], "sk-e2e-secret-key");
  EXPECT_EQ((*doc)["providers"]["loopy"]["baseUrl"], server_.url("/v1"));

  std::this_thread::sleep_for(300ms);
  Submit(*term, "say hello");
  EXPECT_TRUE(term->WaitForText("Hello through the dialog", 30s)) << term->ScreenText();
  bool asked = false;
  for (const auto& req : server_.requests()) {
    // The model list was fetched from the same server, so its requests are passed over.
    if (req.path != "/v1/chat/completions") continue;
    auto body = ParseJSON(req.body);
    // The parse result is tested before it is read. The flag is set anew for each chat request, so
    // the last one decides.
    asked = body && (*body)["model"] == "loop-model";
    for (const auto& [name, value] : req.headers) {
      // HTTP header names ignore case, so both spellings are accepted.
      if (name == "Authorization" || name == "authorization") {
        EXPECT_EQ(value, "Bearer sk-e2e-secret-key");
      }
    }
  }
  EXPECT_TRUE(asked);

  // Later, /auth opens the dialog again; Ctrl+C closes it and leaves the program running.
  Submit(*term, "/auth");
  ASSERT_TRUE(term->WaitForText("Connect a Provider", 20s)) << term->ScreenText();
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(term->Keys({"C-c"}));
  // WaitForText can only wait for text to appear, so its disappearance is polled here, for up to
  // 100 * 50 ms = 5 seconds.
  for (int i = 0; i < 100 && term->ScreenText().find("Connect a Provider") != std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(term->ScreenText().find("Connect a Provider"), std::string::npos) << term->ScreenText();
  // The terminal shows "EXIT=" with a status once the program has ended, so its absence means that
  // Ctrl+C closed just the dialog.
  EXPECT_EQ(term->ScreenText().find("EXIT="), std::string::npos) << term->ScreenText();
  Quit(*term);
}

}  // namespace
}  // namespace quarn::cli
