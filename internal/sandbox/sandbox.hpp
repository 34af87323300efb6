// The command wrapper interface: a sandbox turns one shell command into a prepared child
// process confined as its level demands.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/options.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/process.hpp"

namespace quarn::sandbox {

/// One child process to run, as a sandbox describes it. The caller completes it (environment
/// additions, wait delay) and runs it with quarn::Process, which always starts the child in a
/// new session and kills its whole process group with SIGKILL when `ctx` ends first.
struct PreparedCommand {
  /// Ending it before the process has ended kills the process group.
  Context ctx{};
  /// The program and the arguments after its name.
  std::string path{};
  std::vector<std::string> args{};
  /// Working directory of the child; empty: ours.
  std::string dir{};
  /// The whole environment as "NAME=value" entries; absent: ours.
  std::optional<std::vector<std::string>> env{};
  /// After the child has ended, how long the output pipes are still drained for processes it
  /// left behind before they are closed.
  std::chrono::milliseconds wait_delay{0};

  /// The options that start this command with quarn::Process (stdin reads end-of-file).
  ProcessOptions ToProcessOptions() const;
};

/// The per-command request.
struct ExecOpts {
  std::vector<std::string> WritablePaths{};
  std::vector<std::string> ReadOnlyPaths{};
  /// Carried only: the policy's AllowNetwork decides the network.
  bool NetworkAccess = false;
  /// Variables set for the command.
  std::map<std::string, std::string, std::less<>> EnvVars{};
  std::string WorkDir{};
  /// Carried only: the caller's context enforces the deadline.
  std::chrono::nanoseconds Timeout{0};
};

/// A way to run shell commands. Implementations are safe to use from several threads.
class Sandbox {
 public:
  virtual ~Sandbox() = default;
  /// Whether commands can run through it on this machine; may probe once and cache.
  virtual bool IsAvailable() = 0;
  virtual sandbox::Level Level() const = 0;
  /// The backend name: "bwrap" or "none".
  virtual std::string Name() const = 0;
  /// The command that runs `command` with `shell` under `ctx`. Never fails: a command that
  /// cannot start fails when it is run.
  virtual PreparedCommand WrapCommand(const Context& ctx, std::string_view shell,
                                      std::string_view command, const ExecOpts& opts) = 0;
};

/// Optional: why the sandbox is unavailable (null when it is available or not yet probed).
class AvailabilityErrorProvider {
 public:
  virtual ~AvailabilityErrorProvider() = default;
  virtual std::optional<Error> AvailabilityError() = 0;
};

/// Optional: clean-up after a command has finished.
class CommandCleanupProvider {
 public:
  virtual ~CommandCleanupProvider() = default;
  virtual void CleanupCommand(PreparedCommand& cmd) = 0;
};

/// Optional: a wrap that lets one command write the project's Git metadata.
class GitAccessSandbox {
 public:
  virtual ~GitAccessSandbox() = default;
  virtual PreparedCommand WrapCommandWithGitAccess(const Context& ctx, std::string_view shell,
                                                   std::string_view command,
                                                   const ExecOpts& opts) = 0;
};

/// Direct execution: the shell runs with our environment and the requested variables.
class NoneSandbox final : public Sandbox {
 public:
  bool IsAvailable() override { return true; }
  sandbox::Level Level() const override { return Level::kNone; }
  std::string Name() const override { return "none"; }
  PreparedCommand WrapCommand(const Context& ctx, std::string_view shell,
                              std::string_view command, const ExecOpts& opts) override;
};

std::shared_ptr<Sandbox> NewNoneSandbox();

/// `env` with the first "NAME=..." entry of every variable replaced, or the entry appended.
std::vector<std::string> ReplaceEnv(std::vector<std::string> env,
                                    const std::map<std::string, std::string, std::less<>>& vars);

/// A child of `ctx` that carries the one-shot Git access flag (set by the agent loop after the
/// user allowed Git access for one command).
Context ContextWithGitAccess(const Context& ctx, bool allowed);
/// True only when `ctx` carries the flag set to true.
bool GitAccessFromContext(const Context& ctx);

/// One line describing the sandbox for the user, such as
/// "🔒 Strict sandbox [bwrap: ✓] - read-only project, no network". May run the availability
/// probe the first time.
std::string FormatSandboxInfo(Sandbox* sandbox);

}  // namespace quarn::sandbox
