/*
 * Drives git through a replaceable runner to plan, create, fill, list, reset and delete worktrees
 * kept under one root directory. A new worktree passes through Plan, Add and Populate in that
 * order: Plan only picks free names, Add registers without files, and Populate writes them. Git's
 * own registry and the file system are the state, so each call asks them afresh, and the manager's
 * fields are not changed by its methods. A runner that cannot run git usually ends the method with
 * that error, while a non-zero exit is turned into a coded error carrying git's own text.
 * Recursive deletions are confined by path checks: UnderRoot for whole worktrees, Prune for
 * leftovers inside one.
 */
#include "internal/worktree/worktree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "internal/util/crypto.hpp"
#include "internal/util/id.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/process.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::worktree {
namespace {

namespace fs = std::filesystem;

// The cast matters: isspace is undefined for negative values, which a plain char can hold for
// bytes above 127.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool IsBlankText(std::string_view text) { return TrimSpace(text).empty(); }

// The first of git's standard error and standard output that says anything, else `fallback`.
std::string FirstNonEmpty(const GitResult& r, std::string_view fallback) {
  if (!IsBlankText(r.Stderr)) return std::string(TrimSpace(r.Stderr));
  if (!IsBlankText(r.Stdout)) return std::string(TrimSpace(r.Stdout));
  return std::string(fallback);
}

quarn::Error GitFailure(std::string_view code, const GitResult& r, std::string_view fallback) {
  return MakeError(code, FirstNonEmpty(r, fallback));
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone. A name taken by
// such a link is therefore not free.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Both ways give eight hex digits. Without random bytes the process id is padded, so 4660 becomes
// "00001234".
std::string ShortRandom() {
  if (auto hex = RandomHex(4)) return *hex;
  return Sprintf("%08x", static_cast<unsigned>(::getpid()));
}

// The slug keeps the folder readable, and the hash of the whole cleaned path separates
// repositories whose folders share a name, such as /a/app and /b/app. A folder name with no ASCII
// letter or digit gets the slug "repo".
std::string RepoKey(std::string_view repo_root) {
  std::string slug = Slugify(Base(repo_root));
  if (slug.empty()) slug = "repo";
  return slug + "-" + Sha1Hex(CleanPath(repo_root)).substr(0, 8);
}

struct PorcelainEntry {
  std::string path;
  std::string branch;
  bool detached = false;
};

// Each "worktree " line opens an entry and the lines after it fill in the latest one. "worktree
// /w/x", then "branch refs/heads/q/x", gives one entry with path /w/x and the full branch
// reference. Attributes not handled here, such as HEAD, are passed over.
std::vector<PorcelainEntry> ParsePorcelain(std::string_view text) {
  std::vector<PorcelainEntry> entries;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Without a newline nl is npos, and substr then yields the whole remaining text, so an
    // unterminated last line is still read.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (line.starts_with("worktree ")) {
      entries.push_back({std::string(TrimSpace(line.substr(9))), {}, false});
    } else if (entries.empty()) {
      continue;
    } else if (line.starts_with("branch ")) {
      entries.back().branch = std::string(TrimSpace(line.substr(7)));
    } else if (line == "detached") {
      entries.back().detached = true;
    }
  }
  return entries;
}

// "refs/remotes/<remote>/<branch>" split into its remote and branch.
bool SplitRemoteTracking(std::string_view ref, std::string& remote, std::string& branch) {
  // Only the first slash after the prefix splits, so "refs/remotes/origin/feature/x" gives
  // "origin" and "feature/x". An empty remote or branch is refused, and the outputs are then left
  // untouched.
  constexpr std::string_view kPrefix = "refs/remotes/";
  if (!ref.starts_with(kPrefix)) return false;
  std::string_view rest = ref.substr(kPrefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 >= rest.size()) return false;
  remote = std::string(rest.substr(0, slash));
  branch = std::string(rest.substr(slash + 1));
  return true;
}

// Only the text is lowered, so the prefix must be passed in lower case already.
bool StartsWithFold(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

std::string_view SkipBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

// The paths of git's "warning: failed to remove <path>: <reason>" lines.
std::vector<std::string> FailedRemoves(const GitResult& r) {
  std::vector<std::string> paths;
  for (std::string_view text : {std::string_view(r.Stderr), std::string_view(r.Stdout)}) {
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = TrimSpace(text.substr(0, nl));
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      if (!StartsWithFold(line, "warning:")) continue;
      // 8 is the length of "warning:", and 16 below is the length of "failed to remove".
      line = SkipBlanks(line.substr(8));
      if (!StartsWithFold(line, "failed to remove")) continue;
      std::string_view rest = line.substr(16);
      // Requires a blank after the phrase, so a longer word that merely begins with "remove" does
      // not match.
      if (rest.empty() || !IsBlank(rest.front())) continue;
      rest = SkipBlanks(rest);
      size_t end = std::string_view::npos;
      // The path ends at the first colon followed by a blank, so colons inside a name survive:
      // "a:b: Permission denied" gives "a:b". A line without such a colon names no usable path and
      // is skipped.
      for (size_t i = 0; i + 1 < rest.size(); ++i) {
        if (rest[i] == ':' && IsBlank(rest[i + 1])) {
          end = i;
          break;
        }
      }
      if (end == std::string_view::npos) continue;
      std::string_view path = TrimSpace(rest.substr(0, end));
      while (path.size() >= 1 && (path.front() == '"' || path.front() == '\''))
        path.remove_prefix(1);
      while (path.size() >= 1 && (path.back() == '"' || path.back() == '\'')) path.remove_suffix(1);
      if (!path.empty()) paths.emplace_back(path);
    }
  }
  return paths;
}

// Deletes the given paths (relative ones from `dir`) that lie strictly inside `dir`. The
// folder holding each path must be inside `dir` once symbolic links are followed too, so that
// a linked folder in the tree never leads the deletion outside it.
void Prune(const std::string& dir, const std::vector<std::string>& paths) {
  const std::string base = CleanPath(dir);
  std::error_code ec;
  // The base is resolved as well, because a worktree reached through a link would otherwise never
  // match the resolved parents below.
  const std::string real_base = fs::weakly_canonical(base, ec).string();
  if (ec) return;
  for (const std::string& p : paths) {
    std::string full = IsAbs(p) ? CleanPath(p) : JoinPath(base, p);
    // A check on the text of the path: "../x" is cleaned to a path outside the base and dropped,
    // and the base itself is never deleted.
    if (full == base || !IsWithin(base, full)) continue;
    // Only the parent is resolved, not the last component. When the path is itself a link,
    // remove_all then deletes the link and leaves its target alone.
    std::string parent = fs::weakly_canonical(Dir(full), ec).string();
    if (ec || (parent != real_base && !IsWithin(real_base, parent))) continue;
    fs::remove_all(full, ec);
  }
}

}  // namespace

// The message is copied into the error first and moved into the payload afterwards. Moving it
// first would leave the error's text unspecified.
quarn::Error MakeError(std::string_view code, std::string message) {
  quarn::Error err(message);
  return std::move(err).WithPayload(Error{std::string(code), std::move(message)});
}

const Error* AsError(const quarn::Error& err) { return err.As<Error>(); }

Result<GitResult> ExecGit(const Context& ctx, const std::string& dir,
                          const std::vector<std::string>& args) {
  ProcessOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back("git");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = dir;
  auto run = RunProcess(ctx, options);
  if (!run) return Fail(run.error());
  GitResult out{std::move(run->stdout_data), std::move(run->stderr_data), run->exit_code};
  // Gives a killed git a non-zero code, so callers that test only ExitCode see it as a failure.
  if (run->signaled) out.ExitCode = -1;
  return out;
}

// The flag allows one hyphen per run of other characters, and none is added while the slug is
// empty. Bytes outside ASCII act as separators in the usual C locale, so "Café 2" becomes "caf-2".
std::string Slugify(std::string_view text) {
  std::string slug;
  bool hyphen = false;
  for (char raw : TrimSpace(text)) {
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw)));
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      slug += c;
      hyphen = false;
    } else if (!slug.empty() && !hyphen) {
      slug += '-';
      hyphen = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

Manager::Manager(std::string_view root, std::string_view branch_prefix, Runner run)
    : root_(CleanPath(root)),
      branch_prefix_(IsBlankText(branch_prefix) ? "quarn" : std::string(branch_prefix)),
      run_(std::move(run)) {}

Manager NewManager(std::string_view root, std::string_view branch_prefix) {
  return Manager(root, branch_prefix);
}

Result<GitResult> Manager::Git(const Context& ctx, const std::string& dir,
                               std::vector<std::string> args) const {
  return run_(ctx, dir, args);
}

// The added slash keeps siblings out: with root /w, /w/a is inside, but /wx and /w itself are not.
// The root "/" already ends in a slash, and a second one would match no cleaned path.
bool Manager::UnderRoot(std::string_view path) const {
  if (IsBlankText(path)) return false;
  std::string clean = CleanPath(path);
  std::string prefix = root_ == "/" ? "/" : root_ + "/";
  return clean.size() > prefix.size() && clean.starts_with(prefix);
}

Result<std::string> Manager::RepoRoot(const Context& ctx, std::string_view dir) const {
  if (IsBlankText(dir)) return Fail(MakeError(kNotGit, "working directory is required"));
  GitResult r = QUARN_TRY(Git(ctx, std::string(dir), {"rev-parse", "--show-toplevel"}));
  if (r.ExitCode != 0) return Fail(GitFailure(kNotGit, r, "not a git repository"));
  std::string_view top = TrimSpace(r.Stdout);
  if (top.empty()) return Fail(MakeError(kNotGit, "git returned an empty repository root"));
  // If the path cannot be made absolute, git's answer is used in cleaned form.
  auto abs = Abs(top);
  return abs ? *abs : CleanPath(top);
}

std::string Manager::DirectoryFor(std::string_view repo_root, std::string_view name) const {
  return JoinPath(root_, RepoKey(repo_root), name);
}

// Any non-zero exit reads as "no such branch". An error comes back only when git could not be run.
Result<bool> Manager::BranchExists(const Context& ctx, const std::string& repo_root,
                                   const std::string& branch) const {
  GitResult r =
      QUARN_TRY(Git(ctx, repo_root, {"show-ref", "--verify", "--quiet", "refs/heads/" + branch}));
  return r.ExitCode == 0;
}

Result<Info> Manager::Plan(const Context& ctx, std::string_view repo_root, std::string_view name,
                           bool detached) const {
  std::string base = Slugify(name);
  if (base.empty()) base = Slugify(Base(repo_root));
  if (base.empty()) base = "worktree";
  // The plain name is tried first, then the remaining attempts add a fresh suffix, as in
  // "fix-login-1a2b3c4d". Nothing is reserved, so the result stays free only until someone else
  // creates it.
  for (int attempt = 0; attempt < max_attempts_; ++attempt) {
    std::string candidate = attempt == 0 ? base : base + "-" + ShortRandom();
    std::string dir = DirectoryFor(repo_root, candidate);
    // The directory test needs no git run, so it comes before the branch test. A detached plan has
    // no branch and returns right after it.
    if (Exists(dir)) continue;
    if (detached) return Info{candidate, "", dir};
    std::string branch = branch_prefix_ + "/" + candidate;
    if (QUARN_TRY(BranchExists(ctx, std::string(repo_root), branch))) continue;
    return Info{candidate, branch, dir};
  }
  return Fail(MakeError(kNameGenerationFailed, "failed to generate a unique worktree name"));
}

Status Manager::Add(const Context& ctx, std::string_view repo_root, const Info& info) const {
  const std::string repo(repo_root);
  // Both facts are recorded before git runs, because afterwards a directory or branch made by this
  // call looks the same as an older one.
  const bool dir_existed = Exists(info.Directory);
  bool branch_existed = false;
  if (!info.Branch.empty()) branch_existed = QUARN_TRY(BranchExists(ctx, repo, info.Branch));
  std::vector<std::string> args{"worktree", "add", "--no-checkout"};
  if (!info.Branch.empty()) {
    args.insert(args.end(), {"-b", info.Branch, info.Directory});
  } else {
    args.insert(args.end(), {"--detach", info.Directory});
  }
  GitResult r = QUARN_TRY(Git(ctx, repo, std::move(args)));
  if (r.ExitCode == 0) return Ok();
  // Git creates the branch before it checks the directory, and may leave its bookkeeping
  // behind: undo what this call made, never what was there before it.
  if (!dir_existed && UnderRoot(info.Directory) && Exists(info.Directory)) {
    std::error_code ec;
    fs::remove_all(info.Directory, ec);
  }
  (void)Git(ctx, repo, {"worktree", "prune"});
  if (!info.Branch.empty() && !branch_existed) {
    if (auto exists = BranchExists(ctx, repo, info.Branch); exists && *exists) {
      (void)Git(ctx, repo, {"branch", "-D", info.Branch});
    }
  }
  // Reports the first git run. The results of the clean-up commands do not replace its message.
  return Fail(GitFailure(kCreateFailed, r, "failed to create git worktree"));
}

Status Manager::Populate(const Context& ctx, const Info& info) const {
  // Add registered the worktree without files, so a hard reset to its HEAD writes every tracked
  // file.
  GitResult r = QUARN_TRY(Git(ctx, info.Directory, {"reset", "--hard"}));
  if (r.ExitCode != 0)
    return Fail(GitFailure(kPopulateFailed, r, "failed to populate git worktree"));
  return Ok();
}

Result<std::vector<Info>> Manager::List(const Context& ctx, std::string_view repo_root) const {
  GitResult r = QUARN_TRY(Git(ctx, std::string(repo_root), {"worktree", "list", "--porcelain"}));
  if (r.ExitCode != 0) return Fail(GitFailure(kListFailed, r, "failed to list git worktrees"));
  const std::string main_root = CleanPath(repo_root);
  std::vector<Info> out;
  for (PorcelainEntry& e : ParsePorcelain(r.Stdout)) {
    if (e.path.empty()) continue;
    std::string dir = CleanPath(e.path);
    // Git lists the main worktree too. It is recognised by its cleaned path, so repo_root must be
    // the repository's top directory, as RepoRoot returns it.
    if (dir == main_root) continue;
    std::string branch = e.branch;
    // 11 is the length of "refs/heads/". A detached worktree has no branch line, so its branch
    // stays empty.
    if (branch.starts_with("refs/heads/")) branch.erase(0, 11);
    out.push_back(Info{Base(dir), std::move(branch), dir});
  }
  return out;
}

Status Manager::Remove(const Context& ctx, std::string_view repo_root, std::string_view dir,
                       std::string_view branch) const {
  const std::string repo(repo_root);
  const std::string clean = CleanPath(dir);
  GitResult r = QUARN_TRY(Git(ctx, repo, {"worktree", "remove", "--force", std::string(dir)}));
  if (r.ExitCode != 0) {
    // Git also fails when the worktree is already unregistered, so the registry decides. If the
    // listing fails too, nothing is proved, and the error from the removal is returned.
    auto listed = List(ctx, repo_root);
    bool gone = listed && std::none_of(listed->begin(), listed->end(),
                                       [&](const Info& i) { return i.Directory == clean; });
    if (!gone) return Fail(GitFailure(kRemoveFailed, r, "failed to remove git worktree"));
  }
  if (UnderRoot(dir) && Exists(clean)) {
    std::error_code ec;
    fs::remove_all(clean, ec);
  }
  // Deleted after the worktree is unregistered, because git refuses to delete a checked-out
  // branch. The outcome is ignored, so a branch that is already gone does not fail the removal.
  if (!branch.empty()) (void)Git(ctx, repo, {"branch", "-D", std::string(branch)});
  return Ok();
}

Result<std::string> Manager::DefaultBranch(const Context& ctx, std::string_view repo_root) const {
  const std::string repo(repo_root);
  auto head = Git(ctx, repo, {"symbolic-ref", "--quiet", "refs/remotes/origin/HEAD"});
  // A failed run here is treated like a missing reference, and the local branches are tried next.
  // The answer is a full reference such as "refs/remotes/origin/main", which Reset can split for
  // its fetch.
  if (head && head->ExitCode == 0 && !IsBlankText(head->Stdout)) {
    return std::string(TrimSpace(head->Stdout));
  }
  for (const char* ref : {"refs/heads/main", "refs/heads/master"}) {
    auto probe = Git(ctx, repo, {"show-ref", "--verify", "--quiet", ref});
    if (probe && probe->ExitCode == 0) return std::string(ref);
  }
  return Fail(MakeError(kDefaultBranchFailed, "default branch not found"));
}

Status Manager::Sweep(const Context& ctx, const std::string& dir) const {
  // The doubled f also removes nested git repositories, which a single one leaves in place, and x
  // includes ignored files.
  GitResult r = QUARN_TRY(Git(ctx, dir, {"clean", "-ffdx"}));
  if (r.ExitCode != 0) {
    // When git names paths it could not remove, they are deleted directly and the clean is run
    // once more. That second run replaces the first result, so it alone decides success.
    std::vector<std::string> failed = FailedRemoves(r);
    if (!failed.empty()) {
      Prune(dir, failed);
      r = QUARN_TRY(Git(ctx, dir, {"clean", "-ffdx"}));
    }
  }
  if (r.ExitCode != 0) return Fail(GitFailure(kResetFailed, r, "failed to clean worktree"));
  return Ok();
}

Status Manager::ResetSubmodules(const Context& ctx, const std::string& dir) const {
  // Checked after the hard reset in Reset, so it reflects the target commit and not the worktree's
  // earlier state.
  if (!Exists(JoinPath(dir, ".gitmodules"))) return Ok();
  // The update comes first, since foreach visits only submodules that are checked out. The command
  // after foreach is one string that git hands to a shell, and the first failing step ends the
  // sequence.
  const std::vector<std::vector<std::string>> steps{
      {"submodule", "update", "--init", "--recursive", "--force"},
      {"submodule", "foreach", "--recursive", "git reset --hard"},
      {"submodule", "foreach", "--recursive", "git clean -fdx"}};
  for (const auto& step : steps) {
    GitResult r = QUARN_TRY(Git(ctx, dir, step));
    if (r.ExitCode != 0) return Fail(GitFailure(kResetFailed, r, "failed to reset submodules"));
  }
  return Ok();
}

Status Manager::Reset(const Context& ctx, std::string_view repo_root, std::string_view dir) const {
  const std::string repo(repo_root), worktree(dir);
  std::string ref = QUARN_TRY(DefaultBranch(ctx, repo_root));
  std::string remote, branch;
  // A local default such as "refs/heads/main" does not split, so nothing is fetched for it. For a
  // remote one the fetch must come before the reset, or the worktree would land on the old commit.
  if (SplitRemoteTracking(ref, remote, branch)) {
    GitResult r = QUARN_TRY(Git(ctx, repo, {"fetch", remote, branch}));
    if (r.ExitCode != 0) return Fail(GitFailure(kResetFailed, r, "failed to fetch " + ref));
  }
  // Moves the worktree's current branch to the reference and rewrites tracked files. Untracked
  // files are not covered by this, hence the sweep that follows.
  GitResult reset = QUARN_TRY(Git(ctx, worktree, {"reset", "--hard", ref}));
  if (reset.ExitCode != 0) return Fail(GitFailure(kResetFailed, reset, "failed to reset worktree"));
  QUARN_TRY(Sweep(ctx, worktree));
  QUARN_TRY(ResetSubmodules(ctx, worktree));
  // The last check after all the steps: one line of status output is enough to fail the reset, and
  // the output is passed on in the message.
  GitResult status = QUARN_TRY(Git(ctx, worktree, {"status", "--porcelain"}));
  if (status.ExitCode != 0) {
    return Fail(GitFailure(kResetFailed, status, "failed to read worktree status"));
  }
  if (!IsBlankText(status.Stdout)) {
    return Fail(MakeError(kResetFailed, "worktree reset left local changes:\n" +
                                            std::string(TrimSpace(status.Stdout))));
  }
  return Ok();
}

// The root chooses the folder of the lock files, so managers exclude each other only when they
// share the same root.
Result<ReleaseFunc> Manager::LockDir(const Context& ctx, std::string_view dir) const {
  return LockDirectory(ctx, root_, dir);
}

}  // namespace quarn::worktree
