/*
 * Puts a terminal into raw mode and makes sure it can be put back, whether the program ends
 * normally or through a signal. Open saves the attributes, copies what the handlers need into
 * g_state and only then installs them. The resize and termination handlers send bytes through the
 * notification pipe, while fatal signals and a repeated termination request restore the terminal
 * inside the handler. Restore undoes the setup in the normal case, and the destructor calls it
 * too. As g_state exists once per process, g_in_use admits one terminal with handlers at a time.
 */
#include "internal/tui/term/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "internal/util/sprintf.hpp"

namespace quarn::tui::term {
namespace {

// Undoes everything Open switches on; safe to write more than once.
constexpr char kRestoreSequence[] = "\x1b[?2026l\x1b[?2004l\x1b[?1004l\x1b[?25h";

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                 SIGABRT, SIGQUIT, SIGSYS, SIGTRAP};

// State the signal handlers read. Written only while no handler is installed, or as plain
// flags; the handlers use only async-signal-safe calls.
struct SignalState {
  volatile sig_atomic_t active = 0;  // a terminal is set up and not yet restored
  volatile sig_atomic_t termination_pending = 0;
  int tty_fd = -1;
  bool have_termios = false;
  termios saved{};
  int output_fd = -1;
  int notify_w = -1;
  struct sigaction old_actions[NSIG] {};
  bool installed[NSIG]{};
};

SignalState g_state;
std::atomic<bool> g_in_use{false};

// Handler counterpart of Terminal::Restore, limited to write and tcsetattr. The flag is cleared
// first, so a further signal arriving during these calls does not repeat them.
void RestoreFromHandler() {
  if (!g_state.active) return;
  g_state.active = 0;
  if (g_state.output_fd >= 0) {
    [[maybe_unused]] ssize_t n =
        write(g_state.output_fd, kRestoreSequence, sizeof(kRestoreSequence) - 1);
  }
  if (g_state.have_termios) tcsetattr(g_state.tty_fd, TCSANOW, &g_state.saved);
}

// The signal is blocked while its own handler runs, so raise leaves it pending; the earlier
// action, put back just before, takes it once the handler returns.
void ReraiseWithOldAction(int sig) {
  if (sig > 0 && sig < NSIG && g_state.installed[sig]) {
    sigaction(sig, &g_state.old_actions[sig], nullptr);
    g_state.installed[sig] = false;
  }
  raise(sig);
}

void OnResize(int) {
  // The handler may interrupt code that is about to look at errno, so its value is put back at the
  // end.
  const int saved_errno = errno;
  if (g_state.notify_w >= 0) {
    [[maybe_unused]] ssize_t n = write(g_state.notify_w, "W", 1);
  }
  errno = saved_errno;
}

// The first request is passed to the program as a byte so that it can end in order. A second one,
// such as SIGINT after an unanswered SIGTERM, finds termination_pending set and acts at once, as
// does one that has no pipe to report to.
void OnTermination(int sig) {
  const int saved_errno = errno;
  if (g_state.termination_pending || g_state.notify_w < 0) {
    RestoreFromHandler();
    ReraiseWithOldAction(sig);
  } else {
    g_state.termination_pending = 1;
    [[maybe_unused]] ssize_t n = write(g_state.notify_w, "T", 1);
  }
  errno = saved_errno;
}

void OnFatal(int sig) {
  RestoreFromHandler();
  ReraiseWithOldAction(sig);
}

void Install(int sig, void (*handler)(int), bool skip_if_ignored) {
  struct sigaction old {};
  sigaction(sig, nullptr, &old);
  // A program started under nohup, for example, keeps ignoring SIGHUP.
  if (skip_if_ignored && old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  // Recorded before the new handler goes in, because the signal may arrive right after the last
  // call and the handler needs the old action.
  g_state.old_actions[sig] = old;
  g_state.installed[sig] = true;
  sigaction(sig, &action, nullptr);
}

void UninstallAll() {
  for (int sig = 1; sig < NSIG; ++sig) {
    if (!g_state.installed[sig]) continue;
    sigaction(sig, &g_state.old_actions[sig], nullptr);
    g_state.installed[sig] = false;
  }
}

// Call this before anything else that could change errno.
std::string ErrnoText(const char* what) { return Sprintf("%s: %s", what, std::strerror(errno)); }

}  // namespace

Result<std::unique_ptr<Terminal>> Terminal::Open(const Options& options) {
  std::unique_ptr<Terminal> t(new Terminal());
  t->output_fd_ = options.output_fd;
  t->input_fd_ = options.input_fd;
  if (options.input_tty) {
    const int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Fail(ErrnoText("open /dev/tty"));
    t->owned_tty_ = fd;
    t->input_fd_ = fd;
  }

  int pipe_fds[2];
  // Non-blocking, so a handler that meets a full pipe loses its byte instead of hanging the
  // process.
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(ErrnoText("pipe"));
  t->notify_r_ = pipe_fds[0];
  t->notify_w_ = pipe_fds[1];

  if (options.catch_signals) {
    bool expected = false;
    if (!g_in_use.compare_exchange_strong(expected, true)) {
      return Fail("terminal: another program owns the terminal");
    }
    // Set only once the claim has succeeded, since Restore goes by this flag when it removes
    // handlers and releases g_in_use.
    t->signals_ = true;
  }

  termios saved{};
  const bool tty = isatty(t->input_fd_) != 0;
  if (tty) {
    if (tcgetattr(t->input_fd_, &saved) != 0) {
      // The text is built first because the calls in Restore can overwrite errno.
      const std::string text = ErrnoText("read terminal attributes");
      t->Restore();
      return Fail(text);
    }
    termios raw = saved;
    // With ICRNL off, for instance, Enter arrives as a carriage return and is not turned into a
    // line feed.
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    // A read waits for at least one byte and has no timeout.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(t->input_fd_, TCSANOW, &raw) != 0) {
      const std::string text = ErrnoText("set raw mode");
      t->Restore();
      return Fail(text);
    }
    t->raw_ = true;
  }

  if (t->signals_) {
    // All fields are filled before the first Install, as a handler may run the moment it is
    // installed. termination_pending is reset because an earlier terminal may have left it at 1.
    g_state.tty_fd = t->input_fd_;
    g_state.have_termios = t->raw_;
    g_state.saved = saved;
    g_state.output_fd = t->output_fd_;
    g_state.notify_w = t->notify_w_;
    g_state.termination_pending = 0;
    g_state.active = 1;
    Install(SIGWINCH, OnResize, false);
    for (int sig : kTerminationSignals) Install(sig, OnTermination, true);
    for (int sig : kFatalSignals) Install(sig, OnFatal, false);
  }

  std::string setup = "\x1b[?25l";
  if (options.bracketed_paste) setup += "\x1b[?2004h";
  if (options.report_focus) setup += "\x1b[?1004h";
  t->saved_ = saved;
  t->Write(setup);
  return t;
}

Terminal::~Terminal() { Restore(); }

void Terminal::Notify(char byte) const {
  if (notify_w_ >= 0) {
    [[maybe_unused]] ssize_t n = write(notify_w_, &byte, 1);
  }
}

std::optional<WindowSizeMsg> Terminal::Size() const {
  // The output comes first; if it is no terminal or reports 0 columns, the input is asked.
  for (int fd : {output_fd_, input_fd_}) {
    if (fd < 0 || isatty(fd) == 0) continue;
    winsize ws{};
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
      return WindowSizeMsg{ws.ws_col, ws.ws_row};
    }
  }
  return std::nullopt;
}

void Terminal::Write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const ssize_t n = write(output_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // Interrupted or momentarily refused writes are tried again at once; any other failure drops
    // the rest.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return;
  }
}

void Terminal::Restore() {
  if (restored_) return;
  restored_ = true;
  if (signals_) g_state.active = 0;
  Write(kRestoreSequence);
  if (raw_) tcsetattr(input_fd_, TCSANOW, &saved_);
  if (signals_) {
    // The handlers must go before the pipe is closed, or one could write to a closed descriptor,
    // and before g_in_use is released, or this could remove those of the next terminal.
    UninstallAll();
    g_state.notify_w = -1;
    g_state.output_fd = -1;
    g_state.have_termios = false;
    g_in_use.store(false);
  }
  // Descriptors passed in through Options stay open. With notify_w_ at -1, a later Notify does
  // nothing.
  for (int* fd : {&notify_r_, &notify_w_, &owned_tty_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

}  // namespace quarn::tui::term
