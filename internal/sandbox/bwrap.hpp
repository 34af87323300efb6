// The strict and standard levels: every command runs inside bubblewrap (bwrap).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/options.hpp"
#include "internal/sandbox/sandbox.hpp"

namespace quarn::sandbox {

/// What the installed bwrap offers, from the text of "bwrap --help".
struct BwrapCapabilities {
  bool UnshareUser = false;
  bool UnsharePID = false;
  bool UnshareIPC = false;
  bool UnshareUTS = false;
  bool NewSession = false;
  bool DieWithParent = false;
  bool MountProc = false;
  bool MountDev = false;
  bool MountTmpfs = false;
  bool TmpfsSize = false;
  bool MountBind = false;  // both --bind and --ro-bind
  bool ChangeDir = false;
  bool Hostname = false;
  bool UnshareNet = false;  // needed only when the policy keeps the network out

  /// Everything a command of `options` needs.
  bool Complete(const Options& options) const;
};

/// A bubblewrap sandbox for one project directory and level. Built by the Manager; its only
/// changing state is the availability answer, probed once and cached for its life. Safe to
/// use from several threads.
class BwrapSandbox final : public Sandbox,
                           public AvailabilityErrorProvider,
                           public GitAccessSandbox {
 public:
  /// `project_dir` is made absolute (not resolved); `options` should be normalised already.
  BwrapSandbox(std::string_view project_dir, sandbox::Level level, Options options);

  bool IsAvailable() override;
  sandbox::Level Level() const override { return level_; }
  std::string Name() const override { return "bwrap"; }
  std::optional<Error> AvailabilityError() override;
  PreparedCommand WrapCommand(const Context& ctx, std::string_view shell,
                              std::string_view command, const ExecOpts& opts) override;
  /// Like WrapCommand, but the project's Git metadata is writable for this one command, also
  /// at the strict level.
  PreparedCommand WrapCommandWithGitAccess(const Context& ctx, std::string_view shell,
                                           std::string_view command,
                                           const ExecOpts& opts) override;

  const std::string& ProjectDir() const { return project_dir_; }
  const std::string& BwrapPath() const { return bwrap_path_; }
  const Options& Policy() const { return options_; }
  /// The project's Git metadata paths (empty unless ProtectGit).
  const std::vector<std::string>& GitPaths() const { return git_paths_; }

  /// The bwrap arguments for one command (exposed for tests).
  std::vector<std::string> BuildArgs(std::string_view shell, std::string_view command,
                                     const ExecOpts& opts) const;
  /// The environment of the bwrap process, which bwrap hands on to the command: only the
  /// passed variables of ours, then the request's variables, and HOME.
  std::vector<std::string> BuildEnv(const ExecOpts& opts) const;

 private:
  BwrapSandbox(const BwrapSandbox& other, bool git_writable);
  bool Denied(std::string_view path) const;
  bool MarkUnavailable(std::string reason);  // guarded by avail_mu_

  sandbox::Level level_;
  std::string project_dir_;
  std::string bwrap_path_;
  Options options_;
  std::vector<std::string> git_paths_;
  bool git_writable_ = false;  // the copy made for one command with Git access

  std::mutex avail_mu_;  // held for a whole probe, so a second caller waits for its answer
  std::optional<bool> available_;             // guarded by avail_mu_
  std::optional<Error> availability_err_;     // guarded by avail_mu_
  std::optional<BwrapCapabilities> capabilities_;  // guarded by avail_mu_
};

/// The first of /usr/bin/bwrap, /usr/local/bin/bwrap and "bwrap" on the search path; empty
/// when none exists.
std::string FindBwrap();

/// Runs `bwrap_path --help` and reads the options it lists; nothing when it cannot run.
std::optional<BwrapCapabilities> ProbeBwrapCapabilities(const std::string& bwrap_path);

/// The project's Git metadata: its ".git" and, when ".git" is a file pointing elsewhere
/// ("gitdir: ..."), the canonical path of that Git directory.
std::vector<std::string> ProtectedGitPaths(std::string_view project_dir);

/// True for a path that is or lies inside a ".git" directory (after cleaning).
bool IsGitDeniedPath(std::string_view path);

/// Whether a command line looks like it touches Git metadata (runs git, names .git,
/// --git-dir or GIT_DIR=). With a non-empty `work_dir` it must also name ".git".
bool GitAccessRequired(std::string_view command, std::string_view work_dir);

}  // namespace quarn::sandbox
