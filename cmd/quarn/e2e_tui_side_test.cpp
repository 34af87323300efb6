// The side tools of the built executable's terminal UI in a real terminal: a status-line
// script drawing the footer, and the MCP list commands writing and reading the files.
#include <gtest/gtest.h>

#include <filesystem>

#include "cmd/quarn/e2e_tui_fixture.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuarnTUISideTools : public e2e::QuarnTUI {};

TEST_F(QuarnTUISideTools, StatusLineScriptDrawsTheFooterAndMCPFilesAreWritten) {
  ordered_json settings = e2e::LoopSettings(server_.url("/v1"));
  settings["defaultMode"] = "yolo";
  settings["shellPath"] = "/bin/sh";
  const std::string payload = (tmp_ / "payload.json").string();
  settings["statusLine"] = {
      {"enabled", true},
      {"type", "command"},
      {"command", "cat > '" + payload + "'; printf 'SL-OK w=%s\\r\\n' \"$CCSTATUSLINE_WIDTH\""}};
  tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));

  std::string line =
      "'" + binary_ + "'; echo \"EXIT=$?\"; stty -a > '" + (tmp_ / "stty.txt").string() + "'";
  testsupport::PtyOptions o;
  o.width = 100;
  o.height = 40;
  o.argv = {"sh", "-c", line};
  o.env = Env();
  o.cwd = (tmp_ / "work").string();
  auto term = std::make_unique<testsupport::PtyTerminal>(o);
  ASSERT_TRUE(term->started());
  // The script's line takes the built-in footer's place.
  EXPECT_TRUE(term->WaitForText("SL-OK w=100", 30s)) << term->ScreenText();
  const std::string sent = tmp_.Read("payload.json");
  EXPECT_TRUE(sent.starts_with("{\"hook_event_name\":\"Status\"")) << sent;
  EXPECT_NE(sent.find("\"cwd\":\"" + (tmp_ / "work").string() + "\""), std::string::npos) << sent;

  ASSERT_TRUE(term->Type("/statusline status"));
  ASSERT_TRUE(term->Keys({"Enter"}));
  EXPECT_TRUE(term->WaitForText("Render: external footer active", 20s)) << term->ScreenText();

  ASSERT_TRUE(term->Type("/init_mcp basic"));
  ASSERT_TRUE(term->Keys({"Enter"}));
  EXPECT_TRUE(term->WaitForText("Template: basic | Target: project", 20s)) << term->ScreenText();
  EXPECT_TRUE(fs::exists(tmp_ / "work/.quarn/mcp.json"));
  ASSERT_TRUE(term->Type("/mcps"));
  ASSERT_TRUE(term->Keys({"Enter"}));
  EXPECT_TRUE(term->WaitForText("example-stdio [stdio] /absolute/path/to/mcp-server", 20s))
      << term->ScreenText();

  // Off gives the built-in footer back at once.
  ASSERT_TRUE(term->Type("/statusline off global"));
  ASSERT_TRUE(term->Keys({"Enter"}));
  EXPECT_TRUE(term->WaitForText("Status line: OFF (global settings)", 20s)) << term->ScreenText();
  EXPECT_TRUE(term->WaitForText("Tab:mode", 20s)) << term->ScreenText();
  Quit(*term);
}

}  // namespace
}  // namespace quarn::cli
