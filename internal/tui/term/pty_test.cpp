// The framework against real pseudo-terminals: the demo program in testdata/demo run under
// tmux (a terminal emulator whose screen can be read back) and under a bare pty whose
// attributes can be checked after the program ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/util/process.hpp"
#include "testsupport/fixture_paths.hpp"
#include "testsupport/pty.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::tui::term {
namespace {

using namespace std::chrono_literals;

std::string DemoPath() { return (testsupport::AreaBinaryDir() / "term_demo").string(); }

// The demo in a terminal whose screen can be read back.
class Tmux {
 public:
  Tmux(int width, int height, const std::vector<std::string>& demo_args)
      : term_(Options(width, height, demo_args)) {}

  bool started() const { return term_.started(); }
  std::optional<std::string> Run(std::vector<std::string> args) {
    return term_.Tmux(std::move(args));
  }
  std::vector<std::string> Screen() { return term_.ReadScreen(); }
  std::vector<std::string> WithHistory() { return term_.ReadScrollback(200); }
  // The tests compare the returned rows with what they expect, so the condition needs only to
  // recognise the frame they are after.
  std::vector<std::string> WaitFor(
      const std::function<bool(const std::vector<std::string>&)>& done) {
    return term_.WaitFor(done, 5s);
  }
  // The demo's last row names the terminal size and the latest key, so this row shows that a
  // resize or key press has been drawn. The empty check comes first because back() on an empty
  // screen is undefined.
  std::vector<std::string> WaitForLast(const std::string& last_row) {
    return WaitFor([&](const auto& s) { return !s.empty() && s.back() == last_row; });
  }
  // ASSERT_TRUE needs a function returning void, and a failure here leaves this helper only: the
  // calling test carries on.
  void Keys(std::vector<std::string> keys) { ASSERT_TRUE(term_.Keys(keys)); }

 private:
  // Static because it runs in the initializer list, before term_ exists.
  static testsupport::PtyOptions Options(int width, int height,
                                         const std::vector<std::string>& demo_args) {
    testsupport::PtyOptions o;
    o.width = width;
    o.height = height;
    o.argv = {DemoPath()};
    o.argv.insert(o.argv.end(), demo_args.begin(), demo_args.end());
    o.env = {"ASAN_OPTIONS=detect_leaks=0"};
    return o;
  }
  testsupport::PtyTerminal term_;
};

// Row(1, 3) is "row 1/3 " and 20 dots, 28 characters; with a width of 20 it keeps 12 of the dots.
// Cutting by bytes equals cutting by cells here, since the text is ASCII.
std::string Row(int i, int n, int width = 0) {
  std::string r = "row " + std::to_string(i) + "/" + std::to_string(n) + " " + std::string(20, '.');
  if (width > 0 && static_cast<int>(r.size()) > width) r.resize(static_cast<std::size_t>(width));
  return r;
}

TEST(PtyTest, PrintedLinesGoAboveTheLiveArea) {
  Tmux tmux(50, 12, {"3"});
  ASSERT_TRUE(tmux.started());
  tmux.WaitForLast("size 50x12 key none");
  tmux.Keys({"p", "p", "p"});
  // The last row reads "key p" after the first press already, so the third row is checked too: it
  // holds "printed 3" only once all three presses are drawn.
  const auto screen = tmux.WaitFor([](const auto& s) {
    return s.size() >= 7 && s[2] == "printed 3" && s.back() == "size 50x12 key p";
  });
  EXPECT_EQ(screen, (std::vector<std::string>{"printed 1", "printed 2", "printed 3", Row(1, 3),
                                              Row(2, 3), Row(3, 3), "size 50x12 key p"}));
  // The frame grows and shrinks in place below the printed lines.
  tmux.Keys({"+", "+"});
  tmux.WaitForLast("size 50x12 key +");
  tmux.Keys({"-", "-", "-"});
  // Three rows, plus two, minus three leaves two. With the three printed lines and the size row
  // that makes six rows, which tells the last "-" from the earlier ones, when the last row reads
  // the same.
  const auto smaller =
      tmux.WaitFor([](const auto& s) { return s.size() == 6 && s.back() == "size 50x12 key -"; });
  EXPECT_EQ(smaller, (std::vector<std::string>{"printed 1", "printed 2", "printed 3", Row(1, 2),
                                               Row(2, 2), "size 50x12 key -"}));
}

TEST(PtyTest, PrintedLinesScrollIntoTheHistory) {
  Tmux tmux(40, 6, {"2"});
  ASSERT_TRUE(tmux.started());
  tmux.WaitForLast("size 40x6 key none");
  for (int i = 0; i < 8; ++i) tmux.Keys({"p"});
  // The live area takes three of the six rows, so three are left for printed lines. The eighth
  // then sits at index 2 and the first five have scrolled off the top.
  tmux.WaitFor([](const auto& s) { return s.size() == 6 && s[2] == "printed 8"; });
  const auto all = tmux.WithHistory();
  std::vector<std::string> printed;
  for (const auto& row : all) {
    if (row.starts_with("printed")) printed.push_back(row);
  }
  // An exact count catches a line scrolled into the history twice as well as one lost on the way.
  ASSERT_EQ(printed.size(), 8u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(printed[i], "printed " + std::to_string(i + 1));
  EXPECT_EQ(all.back(), "size 40x6 key p");
}

TEST(PtyTest, AFrameTallerThanTheScreenKeepsItsLastLines) {
  Tmux tmux(40, 8, {"20"});
  ASSERT_TRUE(tmux.started());
  auto screen = tmux.WaitForLast("size 40x8 key none");
  std::vector<std::string> want;
  // Twenty rows and the size row make 21 lines; the last eight are rows 14 to 20 and the size row.
  for (int i = 14; i <= 20; ++i) want.push_back(Row(i, 20));
  want.push_back("size 40x8 key none");
  EXPECT_EQ(screen, want);
  tmux.Keys({"-"});
  screen = tmux.WaitForLast("size 40x8 key -");
  want.clear();
  // One row fewer makes 20 lines, so the window onto the frame now starts at row 13.
  for (int i = 13; i <= 19; ++i) want.push_back(Row(i, 19));
  want.push_back("size 40x8 key -");
  EXPECT_EQ(screen, want);
}

TEST(PtyTest, ResizeRedrawsTheFrameAtTheNewSize) {
  Tmux tmux(50, 10, {"3"});
  ASSERT_TRUE(tmux.started());
  tmux.WaitForLast("size 50x10 key none");
  ASSERT_TRUE(tmux.Run({"resize-window", "-t", "0", "-x", "20", "-y", "10"}));
  auto screen = tmux.WaitForLast("size 20x10 key none");
  EXPECT_EQ(screen, (std::vector<std::string>{Row(1, 3, 20), Row(2, 3, 20), Row(3, 3, 20),
                                              "size 20x10 key none"}));
  // Widening must bring back the dots cut at 20 columns, so the frame has to be drawn from the
  // full view and not from the cut lines.
  ASSERT_TRUE(tmux.Run({"resize-window", "-t", "0", "-x", "60", "-y", "10"}));
  screen = tmux.WaitForLast("size 60x10 key none");
  EXPECT_EQ(screen,
            (std::vector<std::string>{Row(1, 3), Row(2, 3), Row(3, 3), "size 60x10 key none"}));
  // Four lines no longer fit in three rows, so the first one goes.
  ASSERT_TRUE(tmux.Run({"resize-window", "-t", "0", "-x", "60", "-y", "3"}));
  screen = tmux.WaitForLast("size 60x3 key none");
  EXPECT_EQ(screen, (std::vector<std::string>{Row(2, 3), Row(3, 3), "size 60x3 key none"}));
}

TEST(PtyTest, KeysArriveWithTheirNames) {
  Tmux tmux(60, 6, {"1"});
  ASSERT_TRUE(tmux.started());
  tmux.WaitForLast("size 60x6 key none");
  // Each pair is tmux's name for a key and the name the demo shows. Enter sends a carriage return
  // and C-j a line feed, so they differ only while the terminal does not translate one into the
  // other.
  const std::pair<std::string, std::string> cases[] = {
      {"C-c", "ctrl+c"},
      {"Enter", "enter"},
      {"C-j", "ctrl+j"},
      {"Tab", "tab"},
      {"BTab", "shift+tab"},
      {"Space", "space"},
      {"M-x", "alt+x"},
      {"NPage", "pgdown"},
      {"PPage", "pgup"},
      {"Up", "up"},
      {"C-Left", "ctrl+left"},
      {"Escape", "esc"},
      {"BSpace", "backspace"},
      {"DC", "delete"},
      {"中", "中"},
  };
  for (const auto& [key, name] : cases) {
    tmux.Keys({key});
    // Neighbouring cases have different names, so the frame of the previous key cannot satisfy
    // this wait.
    const auto screen = tmux.WaitForLast("size 60x6 key " + name);
    EXPECT_EQ(screen.back(), "size 60x6 key " + name) << key;
  }
  // A bracketed paste arrives as one key.
  ASSERT_TRUE(tmux.Run({"set-buffer", "-b", "clip", "first\nsecond line"}));
  // With -p tmux puts paste markers around the text if the program asked for them. The 17 is 5
  // bytes for "first", 1 for the line break and 11 for "second line".
  ASSERT_TRUE(tmux.Run({"paste-buffer", "-p", "-b", "clip", "-t", "0"}));
  EXPECT_EQ(tmux.WaitForLast("size 60x6 key paste:17").back(), "size 60x6 key paste:17");
}

// The demo on a bare pty, where the parent keeps the slave side to read its attributes.
class PtyChild {
 public:
  PtyChild() {
    winsize ws{};
    ws.ws_col = 40;
    ws.ws_row = 10;
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    // Saved before the fork, while the child cannot yet have changed anything.
    EXPECT_EQ(tcgetattr(slave_, &original_), 0);
    const std::string path = DemoPath();
    // Address sanitizer is told to leave these two signals alone, so that the test sees how the
    // program itself dies from them.
    std::vector<std::string> env_strings = {
        "PATH=/usr/bin:/bin", "TERM=xterm-256color",
        "ASAN_OPTIONS=handle_segv=0:handle_abort=0:detect_leaks=0"};
    std::vector<char*> env;
    // The pointers refer into env_strings, which must stay unchanged until execve has used them.
    for (auto& e : env_strings) env.push_back(e.data());
    env.push_back(nullptr);
    std::string arg0 = path, arg1 = "2";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      // Only a session leader without a controlling terminal can take one, so this has to precede
      // TIOCSCTTY.
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      close(master_);
      close(slave_);
      execve(path.c_str(), argv, env.data());
      // _exit skips the exit handlers and buffered output the child copied from the test process.
      _exit(127);
    }
  }
  ~PtyChild() {
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }

  // Reads what output arrives within `wait`; false at the end of the output.
  bool ReadSome(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    // A quiet interval also returns true, so true does not mean that bytes arrived.
    if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Reads output until `needle` shows (true) or five seconds pass.
  bool ReadUntil(std::string_view needle) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    // The search covers all output since the start, so text seen earlier matches at once.
    while (output_.find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      ReadSome(50ms);
    }
    return true;
  }

  // Waits for the child to end, reading its output meanwhile.
  bool Wait(int& status) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      // WNOHANG lets the loop keep reading, since a child blocked on a full pty could not end.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        while (ReadSome(20ms) && output_.size() < (1u << 20)) {
          pollfd p{master_, POLLIN, 0};
          // The parent's open slave side keeps the master from reporting an end, so the drain
          // stops when nothing is waiting.
          if (poll(&p, 1, 0) <= 0) break;
        }
        return true;
      }
      ReadSome(20ms);
    }
    return false;
  }

  void Type(std::string_view bytes) {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The attributes belong to the terminal, not to a descriptor, so the parent's slave side shows
  // what the child set, even after it has ended.
  termios Attributes() const {
    termios t{};
    tcgetattr(slave_, &t);
    return t;
  }
  const termios& original() const { return original_; }
  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios original_{};
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string output_;
};

TEST(PtyTest, TheTerminalIsRestoredOnEveryWayOut) {
  struct Case {
    int signal;
    bool graceful;  // the program ends its loop (exit status 3) rather than dying
  } cases[] = {{SIGTERM, true}, {SIGINT, true}, {SIGHUP, true}, {SIGABRT, false}, {SIGSEGV, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signal));
    PtyChild child;
    // The first frame shows that the program is up before its attributes are read and the signal
    // is sent.
    ASSERT_TRUE(child.ReadUntil("size 40x10 key none")) << child.output();
    const termios raw = child.Attributes();
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode while running";

    ASSERT_EQ(kill(child.pid(), c.signal), 0);
    int status = 0;
    ASSERT_TRUE(child.Wait(status));
    if (c.graceful) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 3);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      // The fatal signals must still be what ends the process, even though the terminal is
      // restored first.
      EXPECT_EQ(WTERMSIG(status), c.signal);
    }
    const termios after = child.Attributes();
    EXPECT_EQ(after.c_lflag, child.original().c_lflag);
    EXPECT_EQ(after.c_iflag, child.original().c_iflag);
    // The output must end by closing synchronized output, bracketed paste and focus reporting, and
    // then showing the cursor.
    EXPECT_TRUE(child.output().ends_with("\x1b[?2026l\x1b[?2004l\x1b[?1004l\x1b[?25h"))
        << testing::PrintToString(child.output());
  }
}

TEST(PtyTest, CtrlCIsAKeyAndQuitRestores) {
  PtyChild child;
  ASSERT_TRUE(child.ReadUntil("size 40x10 key none"));
  child.Type("\x03");  // reaches the program as a key instead of killing it
  ASSERT_TRUE(child.ReadUntil("key ctrl+c")) << child.output();
  child.Type("q");
  int status = 0;
  ASSERT_TRUE(child.Wait(status));
  ASSERT_TRUE(WIFEXITED(status));
  // Quitting by key gives status 0, unlike the 3 after a signal.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(child.Attributes().c_lflag, child.original().c_lflag);
  // The last frame stays on the screen and the cursor ends below it.
  EXPECT_TRUE(child.output().ends_with("\r\n\x1b[?2026l\x1b[?2004l\x1b[?1004l\x1b[?25h"));
}

}  // namespace
}  // namespace quarn::tui::term
