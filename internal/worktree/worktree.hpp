// Isolated git worktrees of the user's repository under one worktrees root: finding a
// directory's repository, planning a unique name, branch and directory, creating and
// populating the worktree, listing, removing and resetting, and a lock per worktree
// directory that holds across processes. Stateless apart from git's own worktree registry;
// the caller keeps the records.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::worktree {

/// Error codes, carried by every failure of this package as an Error payload.
inline constexpr std::string_view kNotGit = "not_git";
inline constexpr std::string_view kNameGenerationFailed = "name_generation_failed";
inline constexpr std::string_view kCreateFailed = "create_failed";
inline constexpr std::string_view kPopulateFailed = "populate_failed";
inline constexpr std::string_view kListFailed = "list_failed";
inline constexpr std::string_view kRemoveFailed = "remove_failed";
inline constexpr std::string_view kResetFailed = "reset_failed";
inline constexpr std::string_view kDefaultBranchFailed = "default_branch_failed";

/// The payload of this package's errors: a code to branch on and the message, which is also
/// the error's whole text. Callers find it anywhere in a cause chain with AsError.
struct Error {
  std::string Code;
  std::string Message;
};

/// An error whose text is `message`, carrying Error{code, message}.
quarn::Error MakeError(std::string_view code, std::string message);
/// The payload of `err` or of a cause, or null.
const Error* AsError(const quarn::Error& err);

/// One planned or listed worktree.
struct Info {
  std::string Name;
  /// Without "refs/heads/"; empty for a detached worktree.
  std::string Branch;
  std::string Directory;
  friend bool operator==(const Info&, const Info&) = default;
};

/// What one git run gave: both outputs in full and the exit code (-1 when a signal ended it,
/// as when the context was cancelled).
struct GitResult {
  std::string Stdout;
  std::string Stderr;
  int ExitCode = 0;
};

/// Runs git with `args` in `dir` (empty: the current directory). An error means git could
/// not be run at all; a failing git is a result with a non-zero exit code.
using Runner = std::function<Result<GitResult>(const Context& ctx, const std::string& dir,
                                               const std::vector<std::string>& args)>;

/// The real runner: "git" from the search path, with this process's environment.
Result<GitResult> ExecGit(const Context& ctx, const std::string& dir,
                          const std::vector<std::string>& args);

/// Releases a lock; later calls do nothing. Safe from any thread.
using ReleaseFunc = std::function<void()>;

/// The timings of the directory lock.
struct LockTimings {
  /// A lock file not refreshed for this long is abandoned; the holder refreshes it every
  /// tenth of it.
  std::chrono::milliseconds stale_ttl{std::chrono::seconds(300)};
  /// The pause between attempts.
  std::chrono::milliseconds interval{50};
  /// The longest wait.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

/// The lock file of `dir` under `root`: ".locks/" and the first 16 hex digits of the SHA-1
/// of the cleaned directory, then ".lock". Every process computes the same path.
std::string LockFilePath(std::string_view root, std::string_view dir);

/// Takes the cross-process lock of `dir`: creates its lock file exclusively, waiting `interval`
/// between attempts, taking over a file older than `stale_ttl`, for at most `timeout`. While
/// held, a heartbeat thread (owned by the lock, joined on release) refreshes the file's
/// times. Errors: the lock folder's creation error, an unexpected creation error, the
/// context's error when it ends first (no file is created), and "timed out acquiring the
/// worktree lock" (code reset_failed).
Result<ReleaseFunc> LockDirectory(const Context& ctx, std::string_view root, std::string_view dir,
                                  const LockTimings& timings = {});

/// The slug of a title: lower-case ASCII letters and digits, every run of other characters
/// one hyphen, none at either end ("My Feature!" -> "my-feature"); empty when nothing is left.
std::string Slugify(std::string_view text);

/// The layer over git for one worktrees root. Holds only configuration: safe to share and
/// to call from any thread. Changes to one worktree are serialised by the caller (LockDir);
/// planning is serialised per repository by the caller, since two concurrent Plans could
/// choose the same free name. Every git run is cancelled by the context.
class Manager {
 public:
  /// `root` is cleaned; a blank prefix becomes "quarn".
  Manager(std::string_view root, std::string_view branch_prefix, Runner run = ExecGit);

  const std::string& Root() const { return root_; }
  const std::string& BranchPrefix() const { return branch_prefix_; }

  /// The top-level directory of the repository holding `dir`, absolute and cleaned.
  /// Errors (not_git): "working directory is required", git's message, "git returned an
  /// empty repository root".
  Result<std::string> RepoRoot(const Context& ctx, std::string_view dir) const;

  /// Where the worktree `name` of the repository at `repo_root` lives: the root, the
  /// repository's key (its folder's slug, "-", 8 hex digits of the SHA-1 of its path), name.
  std::string DirectoryFor(std::string_view repo_root, std::string_view name) const;

  /// A free name (the slug of `name`, else of the repository's folder, else "worktree",
  /// then with "-" and 8 random hex digits), its branch (prefix "/" name; none when
  /// `detached`) and its directory. Skips names whose directory or branch exists; after 26
  /// tries: name_generation_failed.
  Result<Info> Plan(const Context& ctx, std::string_view repo_root, std::string_view name,
                    bool detached) const;

  /// Registers the worktree with git (new branch at HEAD, or detached) without checking files
  /// out. On failure nothing made by this call stays behind: a branch or directory git left
  /// is removed again. Error: create_failed with git's message.
  Status Add(const Context& ctx, std::string_view repo_root, const Info& info) const;

  /// Checks the worktree's files out from its HEAD. Error: populate_failed.
  Status Populate(const Context& ctx, const Info& info) const;

  /// Every worktree of the repository except the main one, including those outside the
  /// root. Error: list_failed.
  Result<std::vector<Info>> List(const Context& ctx, std::string_view repo_root) const;

  /// Unregisters and deletes the worktree (a directory below the root is deleted even when
  /// git did not) and deletes `branch` when given. A worktree git no longer knows counts as
  /// removed. Error: remove_failed with git's message.
  Status Remove(const Context& ctx, std::string_view repo_root, std::string_view dir,
                std::string_view branch) const;

  /// The full reference of the default branch: origin's HEAD, else refs/heads/main, else
  /// refs/heads/master. Error: default_branch_failed.
  Result<std::string> DefaultBranch(const Context& ctx, std::string_view repo_root) const;

  /// Brings the worktree to the default branch (fetched first when it is a remote one),
  /// removes every untracked and ignored file, resets submodules, and checks that nothing is
  /// left. Error: reset_failed with git's message or "worktree reset left local
  /// changes:\n<status>".
  Status Reset(const Context& ctx, std::string_view repo_root, std::string_view dir) const;

  /// LockDirectory under this root with the standard timings.
  Result<ReleaseFunc> LockDir(const Context& ctx, std::string_view dir) const;

 private:
  Result<GitResult> Git(const Context& ctx, const std::string& dir,
                        std::vector<std::string> args) const;
  Result<bool> BranchExists(const Context& ctx, const std::string& repo_root,
                            const std::string& branch) const;
  Status Sweep(const Context& ctx, const std::string& dir) const;
  Status ResetSubmodules(const Context& ctx, const std::string& dir) const;
  bool UnderRoot(std::string_view path) const;

  std::string root_;
  std::string branch_prefix_;
  Runner run_;
  int max_attempts_ = 26;
};

/// A Manager over `root` with `branch_prefix` and the real git.
Manager NewManager(std::string_view root, std::string_view branch_prefix);

}  // namespace quarn::worktree
