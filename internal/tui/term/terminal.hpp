// The terminal device behind a program: raw mode, the mode switches the program turns on,
// the window size, and restoring all of it on every way out, signals and crashes included.
#pragma once

#include <termios.h>

#include <memory>
#include <optional>
#include <string_view>

#include "internal/tui/term/key.hpp"
#include "internal/util/error.hpp"

namespace quarn::tui::term {

/// Opens the terminal for a program and owns its restoring.
///
/// Raw mode (through termios on the input terminal) turns off echo, line editing, signal
/// keys (so Ctrl+C arrives as a key) and flow control; output processing stays on. The
/// cursor is hidden and bracketed paste (and, when asked, focus reporting) switched on.
///
/// With `catch_signals`, handlers are installed for as long as the terminal is open:
/// SIGWINCH, and SIGTERM, SIGINT and SIGHUP (unless ignored at start), each reported as one
/// byte on `notify_fd` ('W' for a resize, 'T' for a termination request); a second
/// termination signal before the program has ended restores the terminal at once and
/// re-raises the signal with its earlier disposition. Fatal signals (SIGSEGV, SIGBUS,
/// SIGFPE, SIGILL, SIGABRT, SIGQUIT, SIGSYS, SIGTRAP) restore the terminal from the handler
/// and are re-raised to their earlier handler. Only one terminal with signal handlers may be
/// open at a time.
class Terminal {
 public:
  struct Options {
    int input_fd = 0;
    int output_fd = 1;
    bool input_tty = false;  // read keys from /dev/tty instead of input_fd
    bool report_focus = false;
    bool bracketed_paste = true;
    bool catch_signals = true;
  };

  /// Sets the terminal up. Fails when /dev/tty cannot be opened, termios cannot be set on a
  /// terminal input, or another terminal with signal handlers is open.
  static Result<std::unique_ptr<Terminal>> Open(const Options& options);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int input_fd() const { return input_fd_; }
  int output_fd() const { return output_fd_; }
  /// Readable end of the notification pipe (non-blocking).
  int notify_fd() const { return notify_r_; }
  /// Writes one byte to the notification pipe (used to wake the reader).
  void Notify(char byte) const;

  /// The size in cells of the output terminal (else of the input terminal); nothing when
  /// neither is a terminal or it reports 0 columns.
  std::optional<WindowSizeMsg> Size() const;
  /// Writes all of `bytes` to the output, retrying short writes; errors are ignored (the
  /// terminal may be gone after a hangup).
  void Write(std::string_view bytes) const;

  /// Leaves raw mode, switches the modes back off, shows the cursor and removes the signal
  /// handlers. Later calls do nothing.
  void Restore();

 private:
  Terminal() = default;

  int input_fd_ = -1;
  int output_fd_ = -1;
  int owned_tty_ = -1;  // /dev/tty when opened here
  int notify_r_ = -1;
  int notify_w_ = -1;
  termios saved_{};
  bool raw_ = false;
  bool signals_ = false;
  bool restored_ = false;
};

}  // namespace quarn::tui::term
