#include "cmd/quarn/print_signals.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::cli {

namespace {

// Touched by the handler: lock-free atomics and a pipe only.
std::atomic<int> print_first_signal{0};
std::atomic<int> print_exit_code{0};
std::atomic<int> print_wake_fd{-1};

// One pipe for the process's life, so that a handler running late never writes to a closed
// or reused descriptor. Both ends are non-blocking: the handler must never wait.
struct printWakePipe {
  int read_fd = -1;
  int write_fd = -1;
};

const printWakePipe& wakePipe() {
  static const printWakePipe pipe = [] {
    printWakePipe p;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      p.read_fd = fds[0];
      p.write_fd = fds[1];
    }
    return p;
  }();
  return pipe;
}

void onPrintSignal(int sig) {
  const int saved = errno;
  int expected = 0;
  if (!print_first_signal.compare_exchange_strong(expected, sig)) {
    // The second signal: the user does not want to wait for the clean-up.
    ::_exit(128 + sig);
  }
  print_exit_code.store(128 + sig);
  const char byte = 1;
  if (int fd = print_wake_fd.load(); fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

void drainWakePipe(int fd) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

struct printSignalScope::State {
  struct sigaction old_int {};
  struct sigaction old_term {};
  bool installed = false;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  bool fired = false;               // guarded by mu
  std::vector<CancelFunc> cancels;  // guarded by mu
  std::thread watcher;

  void Fire() {
    std::vector<CancelFunc> to_cancel;
    {
      std::lock_guard lock(mu);
      fired = true;
      to_cancel = cancels;
    }
    for (const CancelFunc& cancel : to_cancel) cancel();
  }

  void Watch(int fd) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (stopping.load()) return;
      if (rc < 0) return;
      drainWakePipe(fd);
      if (print_first_signal.load() != 0) Fire();
    }
  }
};

printSignalScope::printSignalScope() : state_(std::make_unique<State>()) {
  // A reader that closed its end is no reason to die in the middle of a run; this stays so
  // for the rest of the process, whose last flushes would otherwise still raise it.
  ::signal(SIGPIPE, SIG_IGN);

  const printWakePipe& pipe = wakePipe();
  if (pipe.read_fd < 0) return;  // without the pipe the default actions stay
  drainWakePipe(pipe.read_fd);
  print_first_signal.store(0);
  print_wake_fd.store(pipe.write_fd);

  State* s = state_.get();
  s->watcher = std::thread([s, fd = pipe.read_fd] { s->Watch(fd); });

  struct sigaction sa {};
  sa.sa_handler = onPrintSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &s->old_int);
  ::sigaction(SIGTERM, &sa, &s->old_term);
  s->installed = true;
}

printSignalScope::~printSignalScope() {
  State* s = state_.get();
  // Once a signal came the process is on its way out with 128+signal: a second one, however
  // late, keeps that status rather than ending the process by the default action.
  if (s->installed && print_first_signal.load() == 0) {
    ::sigaction(SIGINT, &s->old_int, nullptr);
    ::sigaction(SIGTERM, &s->old_term, nullptr);
  }
  if (s->watcher.joinable()) {
    s->stopping.store(true);
    const char byte = 0;
    (void)!::write(wakePipe().write_fd, &byte, 1);
    s->watcher.join();
  }
}

Context printSignalScope::Bind(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  bool fired = false;
  {
    std::lock_guard lock(state_->mu);
    state_->cancels.push_back(cancel);
    fired = state_->fired || print_first_signal.load() != 0;
  }
  if (fired) cancel();
  return ctx;
}

int printSignalScope::Received() const { return state_->installed ? print_first_signal.load() : 0; }

int printSignalExitCode() { return print_exit_code.load(); }

}  // namespace quarn::cli
