// The fixture of the terminal-UI tests of the built binary: the program in a real terminal
// against a loopback chat-completions server, configured only through settings.json in a
// temporary QUARN_DIR.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quarn/e2e_fixture.hpp"
#include "internal/db/cache.hpp"
#include "internal/session/listings.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/json.hpp"
#include "internal/util/process.hpp"
#include "testsupport/http_server.hpp"
#include "testsupport/pty.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::cli::e2e {

using testsupport::PtyTerminal;
using namespace std::chrono_literals;

class QuarnTUI : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = e2e::QuarnBinary();
    if (binary_.empty()) GTEST_SKIP() << "QUARN_BINARY is not set";
    WriteSettings("yolo");
    tmp_.Write("work/notes.txt", "notes\n");
  }
  void TearDown() override { (void)db::CloseAll(); }

  void WriteSettings(const std::string& mode) {
    ordered_json settings = e2e::LoopSettings(server_.url("/v1"));
    settings["defaultMode"] = mode;
    tmp_.Write("config/settings.json", WriteJSON(settings, {.indent = 2}));
  }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = {"QUARN_DIR=" + (tmp_ / "config").string(),
                                    "HOME=" + tmp_.path().string(),
                                    "NO_PROXY=127.0.0.1",
                                    "no_proxy=127.0.0.1",
                                    "ASAN_OPTIONS=detect_leaks=0",
                                    "QUARN_RUNTIME_BUS_PORT=" + bus_port_};
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    return env;
  }

  // The UI in a terminal; after it ends, the shell records the terminal's settings so that
  // the test can see they were restored.
  std::unique_ptr<PtyTerminal> Start(std::vector<std::string> args = {}, bool wait_ready = true,
                                     int width = 100, int height = 30) {
    std::string line = "'" + binary_ + "'";
    for (const auto& a : args) line += " '" + a + "'";
    line += "; echo \"EXIT=$?\"; stty -a > '" + (tmp_ / "stty.txt").string() + "'";
    testsupport::PtyOptions o;
    o.width = width;
    o.height = height;
    o.argv = {"sh", "-c", line};
    o.env = Env();
    o.cwd = (tmp_ / "work").string();
    auto term = std::make_unique<PtyTerminal>(o);
    EXPECT_TRUE(term->started());
    if (wait_ready) {
      EXPECT_TRUE(term->WaitForText("Tab:mode", 30s)) << term->ScreenText();
    }
    return term;
  }

  void Submit(PtyTerminal& term, const std::string& prompt) {
    ASSERT_TRUE(term.Type(prompt));
    ASSERT_TRUE(term.Keys({"Enter"}));
  }

  // Quits with Ctrl+C and checks the exit status and the restored terminal.
  void Quit(PtyTerminal& term) {
    ASSERT_TRUE(term.Keys({"C-c"}));
    if (!term.WaitForText("EXIT=0", 20s)) {
      // A crash report is longer than the screen: the scrollback holds its start.
      std::string rows;
      for (const auto& row : term.ReadScrollback(400)) rows += row + "\n";
      ADD_FAILURE() << "no EXIT=0\n" << rows;
    }
    std::string stty;
    for (int i = 0; i < 100 && stty.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      std::ifstream in(tmp_ / "stty.txt");
      stty.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(stty.find(" icanon"), std::string::npos) << stty;
    EXPECT_NE(stty.find(" echo "), std::string::npos) << stty;
    EXPECT_EQ(stty.find("-icanon"), std::string::npos) << stty;
  }

  // The ids of the one session's log entries.
  std::vector<std::string> EntryIDs() {
    const std::string sessions = (tmp_ / "config" / "sessions").string();
    auto listed = session::ListForDir((tmp_ / "work").string(), sessions);
    if (!listed || listed->size() != 1) return {};
    auto opened = session::OpenByPathOrID((tmp_ / "work").string(), sessions, (*listed)[0].Path);
    if (!opened) return {};
    std::vector<std::string> ids;
    for (const auto& entry : (*opened)->GetEntries()) ids.push_back(session::BaseOf(entry).ID);
    return ids;
  }

  std::vector<session::SessionRun> Runs() {
    const std::string sessions = (tmp_ / "config" / "sessions").string();
    auto listed = session::ListForDir((tmp_ / "work").string(), sessions);
    EXPECT_TRUE(listed);
    if (!listed || listed->size() != 1) {
      ADD_FAILURE() << "sessions: " << (listed ? listed->size() : 0);
      return {};
    }
    auto opened = session::OpenByPathOrID((tmp_ / "work").string(), sessions, (*listed)[0].Path);
    EXPECT_TRUE(opened);
    if (!opened) return {};
    auto runs = session::ListSessionRuns(sessions, (*opened)->GetHeader()->ID, 10);
    EXPECT_TRUE(runs);
    return runs ? *runs : std::vector<session::SessionRun>{};
  }

  // Waits until `count` runs of the one session have `status` (a run's end is stored a
  // moment after its answer shows).
  void WaitForRuns(const std::string& status, int count) {
    const std::string sessions = (tmp_ / "config" / "sessions").string();
    for (int i = 0; i < 200; ++i) {
      auto listed = session::ListForDir((tmp_ / "work").string(), sessions);
      if (listed && listed->size() == 1) {
        auto opened =
            session::OpenByPathOrID((tmp_ / "work").string(), sessions, (*listed)[0].Path);
        if (opened) {
          auto runs = session::ListSessionRuns(sessions, (*opened)->GetHeader()->ID, 10);
          int n = 0;
          for (const auto& r : runs ? *runs : std::vector<session::SessionRun>{}) {
            n += r.Status == status;
          }
          if (n >= count) return;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  ProcessResult RunPrint(std::vector<std::string> args) {
    ProcessOptions o;
    o.argv = {binary_};
    for (auto& a : args) o.argv.push_back(std::move(a));
    o.cwd = (tmp_ / "work").string();
    o.extra_env = Env();
    o.stdin_data = "";
    o.timeout = 60s;
    auto r = RunProcess(Context::Background(), o);
    EXPECT_TRUE(r);
    return r ? *r : ProcessResult{};
  }

  /// Set over the environment of the UIs the test starts.
  std::vector<std::string> extraEnv_;
  std::string binary_;
  std::string bus_port_ = std::to_string(50000 + ::getpid() % 9000);
  testsupport::TempDir tmp_;
  testsupport::HttpTestServer server_;
};

}  // namespace quarn::cli::e2e
