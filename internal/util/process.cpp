#include "internal/util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/util/files.hpp"

extern char** environ;

namespace quarn {

namespace {

using Clock = std::chrono::steady_clock;

// Double-quoted with backslash escapes, for names in error texts.
std::string QuoteName(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
  return out;
}

Error LaunchError(std::string text, int errnum = 0) {
  Error err(kLaunchFailed, std::move(text));
  if (errnum != 0) err.WithPayload(SysErrno{errnum});
  return err;
}

Error ExecError(std::string_view name, std::string_view cause, int errnum = 0) {
  return LaunchError("exec: " + QuoteName(name) + ": " + std::string(cause), errnum);
}

// The executable check: follows links; a folder or a file without any execute bit fails.
std::optional<Error> CheckExecutable(const std::string& path, std::string_view name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    return ExecError(name, "stat " + path + ": " + ErrnoText(err), err);
  }
  if (S_ISDIR(st.st_mode)) return ExecError(name, "path is a directory", EISDIR);
  if ((st.st_mode & 0111) == 0) return ExecError(name, ErrnoText(EACCES), EACCES);
  return std::nullopt;
}

// Moves a descriptor above the standard three, so a parent with closed std streams cannot
// have a pipe end land on 0, 1 or 2 and be clobbered by the child's dup2 calls.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Pipe {
  int read = -1;
  int write = -1;
};

std::optional<int> MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = AboveStdio(fds[0]);
  p.write = AboveStdio(fds[1]);
  if (p.read < 0 || p.write < 0) {
    int err = errno;
    if (p.read >= 0) ::close(p.read);
    if (p.write >= 0) ::close(p.write);
    p = {};
    return err;
  }
  return std::nullopt;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

size_t NameLength(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry.size() : eq;
}

std::string_view LastPath(const std::vector<std::string>& env, bool& found) {
  found = false;
  std::string_view value;
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) {
      value = std::string_view(entry).substr(5);
      found = true;
    }
  }
  return value;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

Result<std::vector<std::string>> MergeEnvironment(std::vector<std::string> base,
                                                  const std::vector<std::string>& overrides) {
  for (const auto& entry : overrides) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0 || entry.find('\0') != std::string::npos) {
      return Fail(LaunchError("invalid environment entry " + QuoteName(entry)));
    }
    std::string_view name(entry.data(), eq);
    bool replaced = false;
    for (auto& existing : base) {
      if (NameLength(existing) == name.size() && existing.starts_with(name)) {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced) base.push_back(entry);
  }
  return base;
}

Result<std::string> LookPath(std::string_view name, std::string_view path_list) {
  if (name.find('\0') != std::string_view::npos) {
    return Fail(ExecError(name, "command contains NUL byte"));
  }
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (auto err = CheckExecutable(path, name)) return Fail(*err);
    return path;
  }
  if (!name.empty()) {
    size_t start = 0;
    while (start <= path_list.size()) {
      size_t end = path_list.find(':', start);
      if (end == std::string_view::npos) end = path_list.size();
      std::string_view dir = path_list.substr(start, end - start);
      std::string candidate =
          dir.empty() ? "./" + std::string(name) : std::string(dir) + "/" + std::string(name);
      if (!CheckExecutable(candidate, name)) return candidate;
      start = end + 1;
    }
  }
  return Fail(ExecError(name, "executable file not found in $PATH", ENOENT));
}

// Shared between the caller's threads, the waiter thread and the I/O thread.
struct Process::Impl {
  pid_t pid = -1;
  std::chrono::milliseconds kill_grace{0};
  std::chrono::milliseconds wait_delay{0};
  std::optional<Clock::time_point> timeout_at;
  ProcessStreams streams;
  Context ctx;

  // Owned by the I/O thread once it runs.
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
  int wake_fd = -1;  // eventfd: wakes the I/O thread's poll

  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu:
  std::string stdin_pending;         // bytes not yet written
  uint64_t stdin_queued = 0;         // total bytes ever queued
  uint64_t stdin_written = 0;        // total bytes written or dropped
  bool stdin_close = false;          // close once stdin_pending is empty
  bool stdin_open = false;           // the pipe is still open
  std::optional<Error> stdin_error;  // why writing stopped
  enum class KillReason { kNone, kExplicit, kTimeout, kCanceled } kill_reason = KillReason::kNone;
  bool exited = false;              // the child has ended (not yet reaped)
  bool killed_running = false;      // our kill reached the child before it ended
  std::optional<Error> wait_error;  // waitid failed
  bool io_done = false;             // the I/O thread has finished
  std::thread::id io_thread_id;     // set when the I/O thread starts
  bool reaped = false;
  Result<ExitStatus> status = ExitStatus{};

  CancelRegistration ctx_registration;
  std::jthread waiter;
  std::jthread io;

  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  void RequestKill(KillReason reason) {
    {
      std::lock_guard lock(mu);
      if (kill_reason != KillReason::kNone) return;
      kill_reason = reason;
    }
    Wake();
  }

  // Signals the whole group, and the child alone in case it left its group. Only while the
  // child is not reaped: its pid then still names it and its group.
  void SignalGroup(int sig) {
    if (::kill(-pid, sig) != 0) ::kill(pid, sig);
  }

  void WaitLoop() {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT);
    } while (rc != 0 && errno == EINTR);
    int err = errno;
    {
      std::lock_guard lock(mu);
      exited = true;
      if (rc != 0) wait_error = ErrnoError("wait", "", err);
    }
    Wake();
  }

  // Reads what is there; false once the stream is finished (end-of-file or error).
  bool ReadSome(int fd, const std::function<void(std::string_view)>& sink, size_t limit) {
    char buf[65536];
    size_t total = 0;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        if (sink) sink(std::string_view(buf, size_t(n)));
        total += size_t(n);
        if (total >= limit) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  void FailStdinLocked(Error err) {
    stdin_written = stdin_queued;
    stdin_pending.clear();
    stdin_open = false;
    if (!stdin_error) stdin_error = std::move(err);
  }

  void WriteStdinSome() {
    std::unique_lock lock(mu);
    while (!stdin_pending.empty()) {
      ssize_t n = ::write(in_fd, stdin_pending.data(), stdin_pending.size());
      if (n > 0) {
        stdin_pending.erase(0, size_t(n));
        stdin_written += uint64_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      FailStdinLocked(ErrnoError("write stdin", "", n < 0 ? errno : EPIPE));
      CloseFd(in_fd);
      break;
    }
    if (in_fd >= 0 && stdin_pending.empty() && stdin_close) {
      CloseFd(in_fd);
      stdin_open = false;
    }
    cv.notify_all();
  }

  void IoLoop() {
    // A write to a pipe whose reader is gone raises SIGPIPE on the writing thread; block it
    // here and take the EPIPE instead. The pending signal dies with this thread.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    {
      std::lock_guard lock(mu);
      io_thread_id = std::this_thread::get_id();
    }

    bool kill_started = false;
    bool hard_killed = false;
    std::optional<Clock::time_point> term_until;
    std::optional<Clock::time_point> drain_until;
    // Bounds one read turn, so a process that writes without pause cannot keep the loop
    // from its deadlines.
    constexpr size_t kTurnLimit = 1 << 18;

    for (;;) {
      bool has_exited;
      KillReason reason;
      bool want_stdin;
      {
        std::lock_guard lock(mu);
        has_exited = exited;
        reason = kill_reason;
        want_stdin = in_fd >= 0 && (!stdin_pending.empty() || stdin_close);
      }
      auto now = Clock::now();
      if (reason == KillReason::kNone && timeout_at && now >= *timeout_at && !has_exited) {
        RequestKill(KillReason::kTimeout);
        reason = KillReason::kTimeout;
      }
      if (reason != KillReason::kNone && !kill_started) {
        kill_started = true;
        if (!has_exited) {
          std::lock_guard lock(mu);
          killed_running = true;
        }
        if (kill_grace.count() > 0 && !has_exited) {
          SignalGroup(SIGTERM);
          term_until = now + kill_grace;
        } else {
          SignalGroup(SIGKILL);
          hard_killed = true;
        }
      }
      if (term_until && !hard_killed && now >= *term_until) {
        SignalGroup(SIGKILL);
        hard_killed = true;
      }
      if (want_stdin && in_fd >= 0) {
        std::lock_guard lock(mu);
        if (stdin_pending.empty() && stdin_close) {
          CloseFd(in_fd);
          stdin_open = false;
          cv.notify_all();
        }
      }
      if (has_exited && !drain_until) drain_until = now + wait_delay;
      if (has_exited && out_fd < 0 && err_fd < 0) break;
      if (drain_until && now >= *drain_until) {
        // Take what is already in the pipes, then stop: a process left behind may hold them
        // open for ever.
        if (out_fd >= 0) ReadSome(out_fd, streams.on_stdout, kTurnLimit);
        if (err_fd >= 0) ReadSome(err_fd, streams.on_stderr, kTurnLimit);
        break;
      }

      pollfd fds[4];
      int count = 0;
      fds[count++] = {wake_fd, POLLIN, 0};
      int out_idx = -1, err_idx = -1, in_idx = -1;
      if (out_fd >= 0) {
        out_idx = count;
        fds[count++] = {out_fd, POLLIN, 0};
      }
      if (err_fd >= 0) {
        err_idx = count;
        fds[count++] = {err_fd, POLLIN, 0};
      }
      if (in_fd >= 0 && want_stdin) {
        in_idx = count;
        fds[count++] = {in_fd, POLLOUT, 0};
      }
      std::optional<Clock::time_point> until;
      auto earliest = [&](std::optional<Clock::time_point> t) {
        if (t && (!until || *t < *until)) until = t;
      };
      if (!kill_started && !has_exited) earliest(timeout_at);
      if (!hard_killed) earliest(term_until);
      earliest(drain_until);
      int wait_ms = -1;
      if (until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
        wait_ms = int(std::max<int64_t>(0, std::min<int64_t>(left.count(), 60000)));
      }
      int rc = ::poll(fds, nfds_t(count), wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        break;  // cannot happen with valid descriptors
      }
      if (fds[0].revents) {
        uint64_t value;
        [[maybe_unused]] ssize_t n = ::read(wake_fd, &value, sizeof value);
      }
      if (out_idx >= 0 && fds[out_idx].revents) {
        if (!ReadSome(out_fd, streams.on_stdout, kTurnLimit)) CloseFd(out_fd);
      }
      if (err_idx >= 0 && fds[err_idx].revents) {
        if (!ReadSome(err_fd, streams.on_stderr, kTurnLimit)) CloseFd(err_fd);
      }
      if (in_idx >= 0 && fds[in_idx].revents) WriteStdinSome();
    }

    if (kill_started && !hard_killed) SignalGroup(SIGKILL);
    CloseFd(out_fd);
    CloseFd(err_fd);
    std::lock_guard lock(mu);
    // Only bytes still waiting are lost; a waiter whose bytes all reached the pipe before
    // the child ended has succeeded.
    if (stdin_written < stdin_queued) FailStdinLocked(Error("write stdin: closed"));
    CloseFd(in_fd);
    stdin_open = false;
    io_done = true;
    cv.notify_all();
  }

  ~Impl() { CloseFd(wake_fd); }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Process::~Process() {
  if (!impl_) return;
  Kill();
  (void)Wait();
}

pid_t Process::pid() const { return impl_->pid; }

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, const ProcessOptions& options,
                                                ProcessStreams streams) {
  if (ctx.IsDone()) return Fail(ContextError(ctx));
  if (options.argv.empty()) return Fail(LaunchError("exec: no command"));
  for (const auto& arg : options.argv) {
    if (arg.find('\0') != std::string::npos) {
      return Fail(LaunchError("exec: argument contains NUL byte: " + QuoteName(arg)));
    }
  }
  if ((streams.stdout_mode == Stdio::kPipe && !streams.on_stdout) ||
      (streams.stderr_mode == Stdio::kPipe && !streams.on_stderr)) {
    // A pipe nobody reads would stall the child once it is full.
    return Fail(LaunchError("exec: output pipe without a reader"));
  }

  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) {
      int err = errno;
      return Fail(LaunchError("chdir " + options.cwd + ": " + ErrnoText(err), err));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Fail(LaunchError("chdir " + options.cwd + ": " + ErrnoText(ENOTDIR), ENOTDIR));
    }
  }

  std::vector<std::string> env = QUARN_TRY(
      MergeEnvironment(options.env ? *options.env : CurrentEnvironment(), options.extra_env));
  bool has_path = false;
  std::string_view path_list = LastPath(env, has_path);
  std::string parent_path;
  if (!has_path) {
    const char* p = ::getenv("PATH");
    parent_path = p ? p : "";
    path_list = parent_path;
  }
  // The child runs the program after changing folder, so hand it an absolute path: a
  // name with "/" is relative to the child's folder, a search result to ours.
  const std::string& name = options.argv[0];
  std::string program;
  if (name.find('/') != std::string::npos && !name.starts_with('/') && !options.cwd.empty()) {
    program = options.cwd + "/" + name;
    if (auto err = CheckExecutable(program, name)) return Fail(*err);
  } else {
    program = QUARN_TRY(LookPath(name, path_list));
  }
  if (!program.starts_with('/')) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(program, ec);
    if (!ec) program = absolute.string();
  }

  auto impl = std::make_unique<Impl>();
  impl->kill_grace = options.kill_grace;
  impl->wait_delay = options.wait_delay;
  impl->ctx = ctx;
  if (options.timeout.count() > 0) impl->timeout_at = Clock::now() + options.timeout;

  const bool stdin_pipe = options.stdin_data || streams.stdin_mode == Stdio::kPipe;
  Pipe in_pipe, out_pipe, err_pipe;
  auto close_all = [&] {
    for (Pipe* p : {&in_pipe, &out_pipe, &err_pipe}) {
      CloseFd(p->read);
      CloseFd(p->write);
    }
  };
  auto pipe_error = [&](int err) {
    close_all();
    return Fail(LaunchError("exec: pipe: " + ErrnoText(err), err));
  };
  if (stdin_pipe) {
    if (auto err = MakePipe(in_pipe)) return pipe_error(*err);
  }
  if (streams.stdout_mode == Stdio::kPipe) {
    if (auto err = MakePipe(out_pipe)) return pipe_error(*err);
  }
  if (streams.stderr_mode == Stdio::kPipe) {
    if (auto err = MakePipe(err_pipe)) return pipe_error(*err);
  }
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) return pipe_error(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto connect = [&](int target, Stdio mode, int pipe_end, int null_flags) {
    if (stdin_pipe && target == STDIN_FILENO) mode = Stdio::kPipe;
    switch (mode) {
      case Stdio::kNull:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", null_flags, 0);
        break;
      case Stdio::kPipe:
        posix_spawn_file_actions_adddup2(&actions, pipe_end, target);
        break;
      case Stdio::kInherit:
        break;
    }
  };
  connect(STDIN_FILENO, streams.stdin_mode, in_pipe.read, O_RDONLY);
  connect(STDOUT_FILENO, streams.stdout_mode, out_pipe.write, O_WRONLY);
  connect(STDERR_FILENO, streams.stderr_mode, err_pipe.write, O_WRONLY);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // Nothing of ours beyond the three streams reaches the child, even descriptors that a
  // library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // A new session (and so a new process group whose id is the pid), no blocked signals and
  // default dispositions, whatever this thread had.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &all_signals);

  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  CloseFd(in_pipe.read);
  CloseFd(out_pipe.write);
  CloseFd(err_pipe.write);
  if (rc != 0) {
    close_all();
    return Fail(ExecError(options.argv[0], ErrnoText(rc), rc));
  }

  impl->pid = pid;
  impl->streams = std::move(streams);
  impl->out_fd = out_pipe.read;
  impl->err_fd = err_pipe.read;
  impl->in_fd = in_pipe.write;
  for (int fd : {impl->out_fd, impl->err_fd, impl->in_fd}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (stdin_pipe) {
    impl->stdin_open = true;
    if (options.stdin_data) {
      impl->stdin_pending = *options.stdin_data;
      impl->stdin_queued = impl->stdin_pending.size();
      impl->stdin_close = streams.stdin_mode != Stdio::kPipe;
    }
  }

  Impl* raw = impl.get();
  impl->waiter = std::jthread([raw] { raw->WaitLoop(); });
  impl->io = std::jthread([raw] { raw->IoLoop(); });
  impl->ctx_registration = ctx.OnCancel([raw] {
    auto err = raw->ctx.Err();
    raw->RequestKill(err && IsError(*err, kDeadlineExceeded) ? Impl::KillReason::kTimeout
                                                             : Impl::KillReason::kCanceled);
  });
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Status Process::WriteStdin(std::string_view data) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  if (s.stdin_error) return Fail(*s.stdin_error);
  if (!s.stdin_open || s.stdin_close || s.io_done) return Fail("write stdin: closed");
  s.stdin_pending.append(data);
  s.stdin_queued += data.size();
  const uint64_t target = s.stdin_queued;
  s.Wake();
  // From an output callback (a reply to what the child said) the I/O thread itself is
  // the caller: it writes the bytes once the callback returns, so do not wait for it.
  if (std::this_thread::get_id() == s.io_thread_id) return Ok();
  s.cv.wait(lock, [&] { return s.stdin_written >= target || s.io_done; });
  if (s.stdin_written >= target && !s.stdin_error) return Ok();
  if (s.stdin_error) return Fail(*s.stdin_error);
  return Fail("write stdin: closed");
}

void Process::CloseStdin() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.stdin_open) return;
    s.stdin_close = true;
  }
  s.Wake();
}

void Process::Kill() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.reaped) return;
    if (s.io_done) {
      // The I/O thread is gone; the child is dead but not reaped, so its group id is
      // still ours to signal (processes it left behind).
      s.SignalGroup(SIGKILL);
      return;
    }
  }
  s.RequestKill(Impl::KillReason::kExplicit);
}

Result<ExitStatus> Process::Wait() {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.io_done; });
  if (s.reaped) return s.status;
  if (s.wait_error) {
    s.status = Fail(*s.wait_error);
  } else {
    int raw = 0;
    pid_t rc;
    do {
      rc = ::waitpid(s.pid, &raw, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      s.status = Fail(ErrnoError("wait", "", errno));
    } else {
      ExitStatus st;
      if (WIFEXITED(raw)) {
        st.exit_code = WEXITSTATUS(raw);
      } else if (WIFSIGNALED(raw)) {
        st.signaled = true;
        st.signal = WTERMSIG(raw);
        st.exit_code = 128 + st.signal;
      }
      st.timed_out = s.killed_running && s.kill_reason == Impl::KillReason::kTimeout;
      st.canceled = s.killed_running && s.kill_reason == Impl::KillReason::kCanceled;
      s.status = st;
    }
  }
  s.reaped = true;
  lock.unlock();
  // Both helper threads have finished their work; the registration's callback only wakes
  // a finished loop, but must be gone before the Impl is.
  s.ctx_registration.Release();
  if (s.waiter.joinable()) s.waiter.join();
  if (s.io.joinable()) s.io.join();
  lock.lock();
  return s.status;
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options) {
  struct Capped {
    std::string data;
    size_t dropped = 0;
    size_t limit;
    void Add(std::string_view chunk) {
      size_t room = data.size() < limit ? limit - data.size() : 0;
      size_t take = std::min(room, chunk.size());
      data.append(chunk.substr(0, take));
      dropped += chunk.size() - take;
    }
  };
  Capped out{{}, 0, options.max_stdout};
  Capped err{{}, 0, options.max_stderr};
  ProcessStreams streams;
  streams.on_stdout = [&out](std::string_view chunk) { out.Add(chunk); };
  streams.on_stderr = [&err](std::string_view chunk) { err.Add(chunk); };
  auto process = QUARN_TRY(Process::Start(ctx, options, std::move(streams)));
  ExitStatus status = QUARN_TRY(process->Wait());
  ProcessResult result;
  static_cast<ExitStatus&>(result) = status;
  result.stdout_data = std::move(out.data);
  result.stderr_data = std::move(err.data);
  result.stdout_dropped = out.dropped;
  result.stderr_dropped = err.dropped;
  return result;
}

}  // namespace quarn
