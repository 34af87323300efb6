// Child processes: argument vectors (never a shell line built from input), a new session and
// process group for every child, whole-group kill on deadline or cancellation, and output
// collection that cannot hang on a background child holding the pipes.
//
// Children are reaped with waitpid on their own pid; nothing else in the program may wait
// for any child (waitpid(-1)) or set SIGCHLD to SIG_IGN. No signal handlers are installed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn {

/// Kind of every error that kept a child from starting: program not found or not
/// executable, missing working directory, bad argument or environment entry.
inline const ErrorKind kLaunchFailed{"process launch failed"};

/// What a child is started with.
struct ProcessOptions {
  /// Program and arguments. A program name without "/" is searched in the PATH of the
  /// child's environment (this process's PATH when that has none).
  std::vector<std::string> argv{};
  /// The child's whole environment as "NAME=value" entries; absent: this process's.
  std::optional<std::vector<std::string>> env{};
  /// "NAME=value" entries set over `env` (or the inherited environment), each replacing a
  /// variable of the same name.
  std::vector<std::string> extra_env{};
  /// The child's working directory; empty: this process's.
  std::string cwd{};
  /// Bytes given to the child on stdin, which is then closed (unless the streaming form
  /// asks for a stdin pipe). Absent: stdin reads end-of-file at once (/dev/null).
  std::optional<std::string> stdin_data{};
  /// Time limit from the start; zero: none (the Context's deadline applies either way).
  std::chrono::milliseconds timeout{0};
  /// How a timeout, cancellation or Kill ends the child: zero sends SIGKILL to the whole
  /// process group at once; otherwise SIGTERM first and SIGKILL after this grace. Either
  /// way, every process left in the group gets SIGKILL before the child is reaped.
  std::chrono::milliseconds kill_grace{0};
  /// After the child has ended (or been killed), how long output is still read from
  /// processes it left behind that hold the pipes; then the pipes are closed. What the
  /// child itself wrote is always collected in full.
  std::chrono::milliseconds wait_delay{100};
  /// RunProcess only: at most this many bytes of each output are kept; the rest is counted.
  static constexpr size_t kNoLimit = SIZE_MAX;
  size_t max_stdout = kNoLimit;
  size_t max_stderr = kNoLimit;
};

/// How the child ended.
struct ExitStatus {
  /// The exit status, or 128 + the signal number for a child ended by a signal (as a
  /// shell reports it).
  int exit_code = 0;
  bool signaled = false;
  int signal = 0;
  /// Ended by us because the timeout or the Context's deadline passed.
  bool timed_out = false;
  /// Ended by us because the Context was cancelled.
  bool canceled = false;
};

struct ProcessResult : ExitStatus {
  std::string stdout_data{};
  std::string stderr_data{};
  /// Bytes beyond max_stdout / max_stderr that were read and dropped.
  size_t stdout_dropped = 0;
  size_t stderr_dropped = 0;
};

/// Runs a child to its end, capturing both outputs. A non-zero exit, a signal, a timeout
/// and a cancellation are results (see the flags), not errors; errors are launch failures
/// (of kind kLaunchFailed), a Context that was already done, and wait failures. Blocks the
/// calling thread; safe from any thread.
[[nodiscard]] Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options);

/// Where the streaming form connects a child's standard stream.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // this process's own stream
  kPipe,     // stdin: fed by WriteStdin; stdout/stderr: handed to the callback
};

struct ProcessStreams {
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kPipe;
  Stdio stderr_mode = Stdio::kPipe;
  /// For kPipe outputs: called with each chunk as it arrives, on the process's I/O thread,
  /// never concurrently for one process. May call WriteStdin, CloseStdin and Kill; must not
  /// call Wait or destroy the Process.
  std::function<void(std::string_view)> on_stdout{};
  std::function<void(std::string_view)> on_stderr{};
};

/// A running child with incremental I/O. Owned by the caller; its two helper threads (one
/// waits for the child, one moves the bytes) end with the child. Every member is safe from
/// any thread. Destroying a Process that was not waited for kills its group and waits.
class Process {
 public:
  /// Starts `options.argv` (ProcessOptions::max_* are ignored: callbacks get everything).
  /// Errors: launch failures of kind kLaunchFailed, such as
  /// `exec: "foo": executable file not found in $PATH`, `chdir /x: no such file or
  /// directory`; or the Context's error when it is already done.
  [[nodiscard]] static Result<std::unique_ptr<Process>> Start(const Context& ctx,
                                                              const ProcessOptions& options,
                                                              ProcessStreams streams = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  /// The child's pid, which is also its process group and session id.
  pid_t pid() const;

  /// Queues `data` for the child's stdin (a kPipe stdin) and blocks until it is written;
  /// called from an output callback it only queues (errors then show on the next call).
  /// Errors: "write stdin: broken pipe" when the child closed its end, "write stdin: closed"
  /// after CloseStdin, when the stream is not a pipe or once the child has ended.
  [[nodiscard]] Status WriteStdin(std::string_view data);
  /// Closes stdin once the queued bytes are written, so the child reads end-of-file.
  void CloseStdin();

  /// Ends the child's whole process group as ProcessOptions::kill_grace says. Does nothing
  /// once the child has been reaped. Does not wait.
  void Kill();

  /// Blocks until the child has ended and output collection has stopped (at most
  /// wait_delay after the child's end), then reaps it. Every call returns the same result.
  /// Error: "wait: <errno text>" when the child could not be waited for.
  [[nodiscard]] Result<ExitStatus> Wait();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Resolves a program name as Start does, in the ":"-separated `path_list` (an empty element
/// is "."). A name with "/" is checked as it stands. Errors (kind kLaunchFailed):
/// `exec: "foo": executable file not found in $PATH`, `exec: "/x": stat /x: no such file or
/// directory`, `exec: "/x": path is a directory`, `exec: "/x": permission denied`.
[[nodiscard]] Result<std::string> LookPath(std::string_view name, std::string_view path_list);

/// A copy of this process's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

/// `base` with every "NAME=value" entry of `overrides` replacing the variable of that name
/// (in place) or appended. Errors: `invalid environment entry "X"` (no "=", empty name or
/// a NUL byte).
[[nodiscard]] Result<std::vector<std::string>> MergeEnvironment(
    std::vector<std::string> base, const std::vector<std::string>& overrides);

}  // namespace quarn
