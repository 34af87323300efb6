// A terminal whose screen the test can read back: a program runs in a tmux server of the
// test's own, with a given size, environment and folder. Keys, text and pastes go in;
// the screen, the scrollback and the program's exit status come out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/temp_dir.hpp"

namespace quarn::testsupport {

struct PtyOptions {
  int width = 80;
  int height = 24;
  std::vector<std::string> argv;
  /// "NAME=value" entries set for the program on top of a small base (PATH, TERM, HOME).
  std::vector<std::string> env;
  /// Empty: the test's current folder.
  std::string cwd;
};

class PtyTerminal {
 public:
  using Screen = std::vector<std::string>;

  explicit PtyTerminal(const PtyOptions& options);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  bool started() const { return started_; }

  /// Key names as tmux spells them ("Enter", "C-c", "Escape", "Up"), one key per entry.
  bool Keys(const std::vector<std::string>& keys);
  /// Literal text, typed key by key as the terminal sends it.
  bool Type(std::string_view text);
  /// The text as one bracketed paste.
  bool Paste(std::string_view text);
  /// The text as plain keystrokes in pieces of `piece` bytes: what a terminal without
  /// bracketed paste sends when the user pastes.
  bool SplitPaste(std::string_view text, std::size_t piece);
  bool Resize(int width, int height);

  /// The visible rows, trailing blank rows dropped.
  Screen ReadScreen();
  /// The scrollback and the visible rows.
  Screen ReadScrollback(int lines = 2000);
  /// The whole screen joined by line feeds, for messages and substring checks.
  std::string ScreenText();

  /// Polls the screen until `done` holds or `deadline` passes; returns the last screen.
  Screen WaitFor(const std::function<bool(const Screen&)>& done,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10));
  /// True once `needle` shows somewhere on the screen within `deadline`.
  bool WaitForText(std::string_view needle,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

  /// The program's exit status once it has ended (the pane stays to be read); nullopt
  /// while it runs past `deadline`. A death by signal reads 128 + the signal number.
  std::optional<int> WaitExit(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  bool Exited();

  /// tmux with the test's server; nullopt when it fails.
  std::optional<std::string> Tmux(std::vector<std::string> args);

 private:
  TempDir dir_;
  std::string socket_;
  bool started_ = false;
};

/// Splits text into rows at line feeds, trailing empty rows dropped.
std::vector<std::string> SplitScreenRows(const std::string& text);

}  // namespace quarn::testsupport
