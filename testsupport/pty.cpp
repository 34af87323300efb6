/*
 * Drives a program inside a tmux server by running one tmux command per call and reading what it
 * prints. The constructor writes a config and starts a detached session on a socket in the
 * temporary folder; the other methods address its pane as target 0. Each goes through Tmux, whose
 * failure surfaces as false, nullopt or an empty screen. Nothing announces a change, so the
 * waiting methods poll until a steady-clock deadline.
 */
#include "testsupport/pty.hpp"

#include <cstdlib>
#include <thread>

#include "internal/util/context.hpp"
#include "internal/util/process.hpp"

namespace quarn::testsupport {

using namespace std::chrono_literals;

std::vector<std::string> SplitScreenRows(const std::string& text) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  // For "a\n\nb\n\n" the loop yields a, an empty row, b and an empty row. The last is dropped
  // below, while the inner one stays so that row positions still match the screen.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    rows.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

PtyTerminal::PtyTerminal(const PtyOptions& options) {
  socket_ = (dir_ / "tmux.sock").string();
  // The pane stays after the program ends so that its last screen and status can be read.
  dir_.Write("tmux.conf", "set -g remain-on-exit on\nset -g history-limit 50000\n");
  std::vector<std::string> args = {"new-session", "-d",
                                   "-x",          std::to_string(options.width),
                                   "-y",          std::to_string(options.height)};
  if (!options.cwd.empty()) args.insert(args.end(), {"-c", options.cwd});
  // The program starts through env so that its environment is exactly the one asked for,
  // not the tmux server's.
  args.insert(args.end(), {"--", "env", "-i"});
  const char* path = std::getenv("PATH");
  args.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  args.push_back("TERM=xterm-256color");
  if (const char* home = std::getenv("HOME")) args.push_back(std::string("HOME=") + home);
  // These come after the base entries, so a PATH, TERM or HOME given here overrides the one above.
  for (const auto& e : options.env) args.push_back(e);
  args.insert(args.end(), options.argv.begin(), options.argv.end());
  // True means that tmux made the session, not that the program itself could be run.
  started_ = Tmux(args).has_value();
}

// The body runs before dir_ is destroyed, so the socket that kill-server needs still exists.
PtyTerminal::~PtyTerminal() { (void)Tmux({"kill-server"}); }

std::optional<std::string> PtyTerminal::Tmux(std::vector<std::string> args) {
  ProcessOptions options;
  options.argv = {"tmux", "-S", socket_, "-f", (dir_ / "tmux.conf").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.timeout = 5s;
  auto result = RunProcess(Context::Background(), options);
  // A command that succeeds without output yields an empty string, so callers test has_value() and
  // not the text.
  if (!result || result->exit_code != 0) return std::nullopt;
  return result->stdout_data;
}

bool PtyTerminal::Keys(const std::vector<std::string>& keys) {
  std::vector<std::string> args = {"send-keys", "-t", "0"};
  args.insert(args.end(), keys.begin(), keys.end());
  return Tmux(args).has_value();
}

// With -l tmux looks up no key names, so "Enter" arrives as five letters.
bool PtyTerminal::Type(std::string_view text) {
  return Tmux({"send-keys", "-t", "0", "-l", std::string(text)}).has_value();
}

bool PtyTerminal::Paste(std::string_view text) {
  if (!Tmux({"set-buffer", "-b", "clip", std::string(text)})) return false;
  // -p adds the paste brackets only if the program has asked for them; -d deletes the buffer once
  // it is pasted.
  return Tmux({"paste-buffer", "-p", "-d", "-b", "clip", "-t", "0"}).has_value();
}

bool PtyTerminal::SplitPaste(std::string_view text, std::size_t piece) {
  // A step of 0 would never advance the loop.
  if (piece == 0) piece = 1;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    std::string part(text.substr(at, piece));
    // A line feed of a pasted text reaches the program as a carriage return.
    for (char& c : part) {
      if (c == '\n') c = '\r';
    }
    if (!Tmux({"send-keys", "-t", "0", "-l", part})) return false;
  }
  return true;
}

bool PtyTerminal::Resize(int width, int height) {
  return Tmux({"resize-window", "-t", "0", "-x", std::to_string(width), "-y",
               std::to_string(height)})
      .has_value();
}

PtyTerminal::Screen PtyTerminal::ReadScreen() {
  return SplitScreenRows(Tmux({"capture-pane", "-p", "-t", "0"}).value_or(""));
}

PtyTerminal::Screen PtyTerminal::ReadScrollback(int lines) {
  return SplitScreenRows(
      Tmux({"capture-pane", "-p", "-t", "0", "-S", "-" + std::to_string(lines)}).value_or(""));
}

std::string PtyTerminal::ScreenText() {
  std::string out;
  for (const auto& row : ReadScreen()) out += row + "\n";
  return out;
}

// The screen is read and tested before the clock is checked, so even a zero deadline gives one
// try. The result doesn't tell whether done held; a caller who needs to know records it inside
// done, as WaitForText does.
PtyTerminal::Screen PtyTerminal::WaitFor(const std::function<bool(const Screen&)>& done,
                                         std::chrono::milliseconds deadline) {
  Screen screen;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    screen = ReadScreen();
    if (done(screen) || std::chrono::steady_clock::now() >= until) return screen;
    std::this_thread::sleep_for(20ms);
  }
}

bool PtyTerminal::WaitForText(std::string_view needle, std::chrono::milliseconds deadline) {
  bool found = false;
  WaitFor(
      [&](const Screen& s) {
        for (const auto& row : s) {
          // Rows are searched one by one, so a needle that wraps onto the next row isn't found.
          if (row.find(needle) != std::string::npos) return found = true;
        }
        return false;
      },
      deadline);
  return found;
}

bool PtyTerminal::Exited() {
  auto dead = Tmux({"display-message", "-p", "-t", "0", "#{pane_dead}"});
  return dead && dead->starts_with("1");
}

std::optional<int> PtyTerminal::WaitExit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto out = Tmux({"display-message", "-p", "-t", "0",
                     "#{pane_dead} #{pane_dead_status} #{pane_dead_signal}"});
    if (out && out->starts_with("1")) {
      // An exit with 3 prints "1 3 " with nothing in the third field, so sscanf stops there and
      // sig keeps its 0.
      int dead = 0, status = -1, sig = 0;
      std::sscanf(out->c_str(), "%d %d %d", &dead, &status, &sig);
      if (sig > 0) return 128 + sig;
      return status;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace quarn::testsupport
