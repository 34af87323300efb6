// The worktree manager against real git: a repository cloned from a bare origin.
#include "internal/worktree/worktree.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/worktree/test_repo.hpp"

namespace quarn::worktree {
namespace {

using ::testing::HasSubstr;
using testing::kBg;
using ::testing::MatchesRegex;
using testing::Repo;
using testing::RunGit;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Yields a marker instead of failing, so a comparison against the expected text shows "<missing>"
// in its message when the file is not there.
std::string Slurp(const std::string& path) {
  auto text = ReadFile(path);
  return text ? *text : std::string("<missing>");
}

void Put(const std::string& path, std::string_view content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Both checks are non-fatal: an unexpected success or an error without a code is recorded as a
// failure, and the caller gets "" back, which then also fails its comparison with the expected
// code.
std::string CodeOf(const Status& s) {
  EXPECT_FALSE(s) << "expected an error";
  if (s) return {};
  const Error* e = AsError(s.error());
  EXPECT_TRUE(e) << "no code on: " << s.error().message();
  return e ? e->Code : std::string();
}

// Turns a Result into a Status so that both kinds share the checks above. A success becomes a
// default Status, which the other overload reports as "expected an error".
template <class T>
std::string CodeOf(const Result<T>& r) {
  return r ? CodeOf(Status()) : CodeOf(Status(std::unexpected(r.error())));
}

// Asks git itself rather than the Manager, so the assertion does not depend on the code under
// test. The full ref name with --verify rules out a tag or remote branch of the same name, and
// --quiet leaves just the exit code. A git that fails to run also reads as false.
bool BranchExists(const std::string& repo, const std::string& branch) {
  ProcessOptions o{.argv = {"git", "show-ref", "--verify", "--quiet", "refs/heads/" + branch},
                   .cwd = repo};
  auto r = RunProcess(kBg, o);
  return r && r->exit_code == 0;
}

// A runner that records every call and lets a test answer some of them itself.
struct Recorder {
  // Guards calls, not answer: set answer while no Manager is using the runner.
  std::mutex mu;
  std::vector<std::vector<std::string>> calls;
  // An answer replaces the git call; nullopt, or no function at all, lets the call go through to
  // real git.
  std::function<std::optional<GitResult>(const std::vector<std::string>&)> answer;

  // The returned function holds a pointer to this Recorder, so the Recorder has to be declared
  // before the Manager that uses it and must not be moved.
  Runner runner() {
    return [this](const Context& ctx, const std::string& dir,
                  const std::vector<std::string>& args) -> Result<GitResult> {
      {
        // The lock ends with this block, before answer or git runs. Concurrent calls therefore do
        // not wait for each other's git process, and answer may itself use Count without a
        // deadlock. Answered calls are recorded too.
        std::lock_guard lock(mu);
        calls.push_back(args);
      }
      if (answer) {
        if (auto a = answer(args)) return *a;
      }
      return ExecGit(ctx, dir, args);
    };
  }
  // Compares the first argument alone. The argument lists start at the sub-command, without "git",
  // so Count("fetch") finds every fetch whatever its options.
  size_t Count(std::string_view command) {
    std::lock_guard lock(mu);
    return size_t(std::count_if(calls.begin(), calls.end(),
                                [&](const auto& c) { return !c.empty() && c[0] == command; }));
  }
};

// A run of other characters becomes a single hyphen, and none is left at either end. In "Café au
// lait" the é and the space after it form one run, giving "caf-au-lait"; text without a usable
// character gives "", for which callers need a fallback.
TEST(Slugify, KeepsASCIILettersAndDigitsJoinedByHyphens) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"My Feature", "my-feature"},
      {"  Fix: crash on start!  ", "fix-crash-on-start"},
      {"snake_case.name", "snake-case-name"},
      {"--a--b--", "a-b"},
      {"日本語", ""},
      {"Café au lait", "caf-au-lait"},
      {"", ""},
      {"v2.0 RC1", "v2-0-rc1"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(Slugify(in), want) << in;
}

// Follows one worktree through its whole life in the order the calls need: Plan picks free names,
// Add registers the worktree and its branch, Populate writes the files, Remove undoes both.
TEST(Manager, PlansAddsPopulatesListsAndRemoves) {
  Repo r;
  // The trailing slash must be dropped from the root, and a blank prefix must fall back to
  // "quarn".
  Manager m = NewManager(r.worktrees + "/", "  ");
  EXPECT_EQ(m.Root(), r.worktrees);
  EXPECT_EQ(m.BranchPrefix(), "quarn");

  auto top = m.RepoRoot(kBg, r.repo);
  ASSERT_TRUE(top) << top.error().message();
  EXPECT_EQ(*top, r.repo);

  auto info = m.Plan(kBg, r.repo, "My Feature", false);
  ASSERT_TRUE(info) << info.error().message();
  // The folder key is the repository folder's slug plus the first 8 hex digits of the SHA-1 of its
  // full path, so two repositories both called "app" in different places get separate folders.
  const std::string key = "app-" + Sha1Hex(r.repo).substr(0, 8);
  EXPECT_EQ(*info,
            (Info{"my-feature", "quarn/my-feature", r.worktrees + "/" + key + "/my-feature"}));
  EXPECT_EQ(m.DirectoryFor(r.repo, "my-feature"), info->Directory);

  ASSERT_TRUE(m.Add(kBg, r.repo, *info));
  EXPECT_TRUE(BranchExists(r.repo, "quarn/my-feature"));
  EXPECT_FALSE(fs::exists(info->Directory + "/a.txt"));  // not checked out yet
  ASSERT_TRUE(m.Populate(kBg, *info));
  EXPECT_EQ(Slurp(info->Directory + "/a.txt"), "one\n");

  // Taken name and branch: the next plan gets a random suffix.
  auto second = m.Plan(kBg, r.repo, "my feature", false);
  ASSERT_TRUE(second);
  EXPECT_THAT(second->Name, MatchesRegex("my-feature-[0-9a-f]{8}"));
  EXPECT_EQ(second->Branch, "quarn/" + second->Name);

  // The last argument asks for a detached worktree, which has no branch. "scratch" is still free,
  // so it gets no suffix.
  auto detached = m.Plan(kBg, r.repo, "Scratch", true);
  ASSERT_TRUE(detached);
  EXPECT_EQ(detached->Branch, "");
  ASSERT_TRUE(m.Add(kBg, r.repo, *detached));

  auto listed = m.List(kBg, r.repo);
  ASSERT_TRUE(listed) << listed.error().message();
  // Compared without order. The detached entry comes back with an empty Branch, just as it was
  // planned.
  EXPECT_THAT(*listed,
              ::testing::UnorderedElementsAre(*info, Info{"scratch", "", detached->Directory}));

  ASSERT_TRUE(m.Remove(kBg, r.repo, info->Directory, info->Branch));
  EXPECT_FALSE(fs::exists(info->Directory));
  EXPECT_FALSE(BranchExists(r.repo, "quarn/my-feature"));
  // An empty branch name means there is no branch to delete along with the directory.
  ASSERT_TRUE(m.Remove(kBg, r.repo, detached->Directory, ""));
  listed = m.List(kBg, r.repo);
  ASSERT_TRUE(listed);
  // Git counts the repository's own checkout as a worktree as well; List has to leave it out for
  // this to be empty.
  EXPECT_TRUE(listed->empty());
}

TEST(Manager, RepoRootAndPlanningEdges) {
  Repo r;
  Manager m = NewManager(r.worktrees, "team");
  fs::create_directories(r.repo + "/deep/er");
  // Any folder inside the repository resolves to its top level, so the directory key does not
  // depend on where the caller stands.
  EXPECT_EQ(*m.RepoRoot(kBg, r.repo + "/deep/er"), r.repo);

  auto blank = m.RepoRoot(kBg, "  ");
  EXPECT_EQ(CodeOf(blank), kNotGit);
  EXPECT_EQ(blank.error().message(), "working directory is required");
  fs::create_directories(r.root + "/plain");
  auto outside = m.RepoRoot(kBg, r.root + "/plain");
  EXPECT_EQ(CodeOf(outside), kNotGit);
  EXPECT_THAT(outside.error().message(), HasSubstr("not a git repository"));

  // No usable name and a folder of no ASCII letters: "worktree".
  std::string odd = r.root + "/src/日本語";
  RunGit(r.root + "/src", {"clone", "-q", r.origin, odd});
  auto info = m.Plan(kBg, odd, "!!!", false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "worktree");
  EXPECT_EQ(info->Branch, "team/worktree");
  // The two fallbacks differ: the folder key starts with "repo" when the repository folder has no
  // slug, while the worktree name becomes "worktree".
  EXPECT_EQ(info->Directory, r.worktrees + "/repo-" + Sha1Hex(odd).substr(0, 8) + "/worktree");
  // An empty name takes the repository folder's slug.
  EXPECT_EQ(m.Plan(kBg, r.repo, "", true)->Name, "app");
  // An existing directory is skipped even for a detached plan.
  fs::create_directories(m.DirectoryFor(r.repo, "app"));
  EXPECT_THAT(m.Plan(kBg, r.repo, "", true)->Name, MatchesRegex("app-[0-9a-f]{8}"));

  // Every branch taken: 26 tries, then the error.
  Recorder rec;
  // A successful show-ref means the branch exists, so answering each one with an empty success
  // makes every candidate look taken. Other commands still reach real git, which Plan needs to
  // find the repository.
  rec.answer = [](const std::vector<std::string>& args) -> std::optional<GitResult> {
    if (args[0] == "show-ref") return GitResult{};
    return std::nullopt;
  };
  Manager busy(r.worktrees, "quarn", rec.runner());
  auto none = busy.Plan(kBg, r.repo, "x", false);
  EXPECT_EQ(CodeOf(none), kNameGenerationFailed);
  EXPECT_EQ(none.error().message(), "failed to generate a unique worktree name");
  EXPECT_EQ(rec.Count("show-ref"), 26u);

  // git that cannot even start is reported as it is, without a code.
  Manager broken(
      r.worktrees, "quarn",
      [](const Context&, const std::string&, const std::vector<std::string>&) -> Result<GitResult> {
        return Fail("exec: \"git\": not found");
      });
  auto err = broken.RepoRoot(kBg, r.repo);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "exec: \"git\": not found");
  // AsError gives null for an error without a code, which is how callers can tell a git that did
  // not run from a folder that is not a repository.
  EXPECT_EQ(AsError(err.error()), nullptr);
}

TEST(Manager, AFailedAddLeavesNoBranchOrDirectoryBehind) {
  Repo r;
  Manager m = NewManager(r.worktrees, "quarn");
  // Git creates the branch, then finds it cannot make the directory under a file.
  fs::create_directories(r.worktrees);
  // A plain file in the middle of the path makes the directory impossible to create.
  r.tmp.Write("worktrees/blocker", "a file");
  Info info{"x", "quarn/x", r.worktrees + "/blocker/x"};
  auto added = m.Add(kBg, r.repo, info);
  EXPECT_EQ(CodeOf(added), kCreateFailed);
  EXPECT_THAT(added.error().message(), HasSubstr("fatal:"));
  EXPECT_FALSE(BranchExists(r.repo, "quarn/x"));
  // No registration may remain either, or the failed worktree would still show up in the list.
  EXPECT_TRUE(m.List(kBg, r.repo)->empty());

  // A directory that was there already is someone else's: refused, and kept.
  std::string taken = m.DirectoryFor(r.repo, "taken");
  fs::create_directories(taken);
  Put(taken + "/keep.txt", "mine");
  // The Info is written by hand because Plan would avoid the existing directory and choose a
  // suffixed name.
  added = m.Add(kBg, r.repo, Info{"taken", "quarn/taken", taken});
  EXPECT_EQ(CodeOf(added), kCreateFailed);
  EXPECT_THAT(added.error().message(), HasSubstr("already exists"));
  EXPECT_TRUE(fs::exists(taken + "/keep.txt"));
  EXPECT_FALSE(BranchExists(r.repo, "quarn/taken"));

  // A branch that existed before the call is never deleted by its clean-up.
  RunGit(r.repo, {"branch", "quarn/old"});
  // Here the directory is free and the branch is the obstacle. The clean-up has to tell this case
  // from the first one, where the branch was made by the failing call and had to go.
  added = m.Add(kBg, r.repo, Info{"old", "quarn/old", m.DirectoryFor(r.repo, "old")});
  EXPECT_EQ(CodeOf(added), kCreateFailed);
  EXPECT_TRUE(BranchExists(r.repo, "quarn/old"));
}

TEST(Manager, RemoveForgivesAWorktreeGitNoLongerKnowsButNotALockedOne) {
  Repo r;
  Manager m = NewManager(r.worktrees, "quarn");
  auto info = *m.Plan(kBg, r.repo, "gone", false);
  ASSERT_TRUE(m.Add(kBg, r.repo, info));
  RunGit(r.repo, {"worktree", "remove", "--force", info.Directory});  // another process
  // Git's own removal left the branch in place, so Remove still has work to do: it must get past
  // the unknown worktree and delete the branch.
  ASSERT_TRUE(m.Remove(kBg, r.repo, info.Directory, info.Branch));
  EXPECT_FALSE(BranchExists(r.repo, info.Branch));

  auto locked = *m.Plan(kBg, r.repo, "locked", false);
  ASSERT_TRUE(m.Add(kBg, r.repo, locked));
  RunGit(r.repo, {"worktree", "lock", locked.Directory});
  auto removed = m.Remove(kBg, r.repo, locked.Directory, locked.Branch);
  EXPECT_EQ(CodeOf(removed), kRemoveFailed);
  EXPECT_THAT(removed.error().message(), HasSubstr("locked"));
  // The branch stays because the locked worktree is still there and has it checked out; deleting
  // it after a failed removal could lose work.
  EXPECT_TRUE(BranchExists(r.repo, locked.Branch));
}

TEST(Manager, ResetFetchesTheDefaultBranchAndLeavesACleanTree) {
  Repo r;
  Manager m = NewManager(r.worktrees, "quarn");
  // A full ref name is returned, so it cannot be confused with a local branch that is also called
  // main.
  EXPECT_EQ(*m.DefaultBranch(kBg, r.repo), "refs/remotes/origin/main");
  auto info = *m.Plan(kBg, r.repo, "work", false);
  ASSERT_TRUE(m.Add(kBg, r.repo, info));
  ASSERT_TRUE(m.Populate(kBg, info));
  const std::string& dir = info.Directory;
  Put(dir + "/a.txt", "edited\n");
  Put(dir + "/new/untracked.txt", "x");
  Put(dir + "/debug.log", "ignored");
  // With -a the commit takes the edit of a.txt but not the untracked files. Together with the next
  // edit the tree now holds a local commit, an uncommitted change and files git does not track.
  RunGit(dir, {"commit", "-q", "-am", "local work"});
  Put(dir + "/a.txt", "edited again\n");
  // Pushed after Add, so the worktree's repository does not know this commit until something
  // fetches it.
  r.PushToOrigin("b.txt", "from origin\n");

  ASSERT_TRUE(m.Reset(kBg, r.repo, info.Directory)) << "reset";
  // Resetting to HEAD would give "edited" from the local commit; "one" shows that the target is
  // origin's branch.
  EXPECT_EQ(Slurp(dir + "/a.txt"), "one\n");
  EXPECT_EQ(Slurp(dir + "/b.txt"), "from origin\n");  // fetched before the reset
  EXPECT_FALSE(fs::exists(info.Directory + "/new"));
  EXPECT_FALSE(fs::exists(info.Directory + "/debug.log"));
  EXPECT_EQ(RunGit(info.Directory, {"status", "--porcelain"}), "");
}

TEST(Manager, DefaultBranchWithoutOrigin) {
  Repo r;
  Manager m = NewManager(r.worktrees, "quarn");
  // The seed has no remote: its own main, and no fetch.
  Recorder rec;
  // Same root as m, but its git calls are recorded so that the absence of a fetch can be checked.
  Manager recorded(r.worktrees, "quarn", rec.runner());
  EXPECT_EQ(*m.DefaultBranch(kBg, r.seed), "refs/heads/main");
  auto info = *recorded.Plan(kBg, r.seed, "local", true);
  ASSERT_TRUE(recorded.Add(kBg, r.seed, info));
  ASSERT_TRUE(recorded.Reset(kBg, r.seed, info.Directory));
  EXPECT_EQ(rec.Count("fetch"), 0u);
  // Populate was not called, so it was Reset that wrote this file.
  EXPECT_EQ(Slurp(info.Directory + "/a.txt"), "one\n");

  // With main gone, master is accepted. Once that is renamed to trunk neither known name is left,
  // and the lookup fails instead of guessing.
  RunGit(r.seed, {"branch", "-m", "main", "master"});
  EXPECT_EQ(*m.DefaultBranch(kBg, r.seed), "refs/heads/master");
  RunGit(r.seed, {"branch", "-m", "master", "trunk"});
  auto none = m.DefaultBranch(kBg, r.seed);
  EXPECT_EQ(CodeOf(none), kDefaultBranchFailed);
  EXPECT_EQ(none.error().message(), "default branch not found");
  // Reset passes on the lookup's own code rather than wrapping it as kResetFailed.
  EXPECT_EQ(CodeOf(m.Reset(kBg, r.seed, info.Directory)), kDefaultBranchFailed);
}

TEST(Manager, ResetPrunesWhatCleanCouldNotRemoveAndReportsLeftovers) {
  Repo r;
  Recorder rec;
  Manager m(r.worktrees, "quarn", rec.runner());
  auto info = *m.Plan(kBg, r.repo, "sweep", false);
  ASSERT_TRUE(m.Add(kBg, r.repo, info));
  ASSERT_TRUE(m.Populate(kBg, info));
  const std::string& dir = info.Directory;
  // Sits beside the worktree, so "../escape.txt" in a warning leads out of it.
  const std::string escape = fs::path(dir).parent_path() / "escape.txt";
  Put(dir + "/build/out.o", "obj");
  Put(dir + "/quoted dir/x", "x");
  Put(escape, "outside");
  const std::string elsewhere = r.root + "/elsewhere";
  Put(elsewhere + "/precious.txt", "keep");
  // Points out of the worktree: removing linked/precious.txt by its plain path would delete the
  // real file in elsewhere.
  fs::create_directory_symlink(elsewhere, dir + "/linked");
  int cleans = 0;
  // The first clean "fails" on four paths, the second does nothing: only the prune between
  // them can have removed anything.
  rec.answer = [&](const std::vector<std::string>& args) -> std::optional<GitResult> {
    if (args[0] != "clean") return std::nullopt;
    if (++cleans > 1) {
      // A link left in place would appear as untracked in the real status check, and Reset would
      // fail.
      fs::remove(dir + "/linked");  // what a real second clean would do with the link
      return GitResult{};
    }
    // The warnings cover a plain path, a quoted one with a space, odd case and extra blanks, a
    // path climbing out with "..", and a path through a symbolic link. The first two must be
    // pruned, the last two left alone.
    return GitResult{"",
                     "warning: failed to remove build/out.o: Permission denied\n"
                     "  WARNING:  Failed to remove 'quoted dir': Permission denied\n"
                     "warning: failed to remove ../escape.txt: Permission denied\n"
                     "warning: failed to remove linked/precious.txt: Permission denied\n",
                     1};
  };
  ASSERT_TRUE(m.Reset(kBg, r.repo, dir));
  EXPECT_EQ(cleans, 2);
  EXPECT_FALSE(fs::exists(dir + "/build/out.o"));
  EXPECT_FALSE(fs::exists(dir + "/quoted dir"));
  EXPECT_EQ(Slurp(escape), "outside");
  EXPECT_EQ(Slurp(elsewhere + "/precious.txt"), "keep");  // not through the link

  // A clean that keeps failing, and a status that still shows changes.
  rec.answer = [](const std::vector<std::string>& args) -> std::optional<GitResult> {
    // This output names no path to remove, so there is nothing to prune and git's text becomes the
    // error, without its final newline.
    if (args[0] == "clean") return GitResult{"", "fatal: cannot clean\n", 128};
    return std::nullopt;
  };
  auto failed = m.Reset(kBg, r.repo, info.Directory);
  EXPECT_EQ(CodeOf(failed), kResetFailed);
  EXPECT_EQ(failed.error().message(), "fatal: cannot clean");
  rec.answer = [](const std::vector<std::string>& args) -> std::optional<GitResult> {
    // The output is trimmed as a whole, so the first line loses its leading blank (" M a.txt"
    // becomes "M a.txt") and the empty last line disappears.
    if (args[0] == "status") return GitResult{" M a.txt\n?? junk\n\n", "", 0};
    return std::nullopt;
  };
  failed = m.Reset(kBg, r.repo, info.Directory);
  EXPECT_EQ(CodeOf(failed), kResetFailed);
  EXPECT_EQ(failed.error().message(), "worktree reset left local changes:\nM a.txt\n?? junk");
  // Without any output git's failure falls back to the step's text.
  rec.answer = [](const std::vector<std::string>& args) -> std::optional<GitResult> {
    // Blank output counts as none.
    if (args[0] == "fetch") return GitResult{" ", "", 1};
    return std::nullopt;
  };
  failed = m.Reset(kBg, r.repo, info.Directory);
  EXPECT_EQ(failed.error().message(), "failed to fetch refs/remotes/origin/main");
}

TEST(Manager, ResetResetsSubmodules) {
  Repo r;
  // These three variables hand one configuration entry to each git process started during the
  // test. Git refuses submodules over the file transport by default, and the origin here is a
  // local path, so they must stay set until the last Reset.
  testsupport::ScopedEnv count{"GIT_CONFIG_COUNT", "1"};
  testsupport::ScopedEnv key{"GIT_CONFIG_KEY_0", "protocol.file.allow"};
  testsupport::ScopedEnv value{"GIT_CONFIG_VALUE_0", "always"};
  RunGit(r.repo, {"submodule", "--quiet", "add", r.origin, "lib"});
  RunGit(r.repo, {"commit", "-q", "-m", "submodule"});
  // Reset goes to origin's main, so the submodule has to be part of that branch to survive it.
  RunGit(r.repo, {"push", "-q", "origin", "HEAD:main"});
  Manager m = NewManager(r.worktrees, "quarn");
  auto info = *m.Plan(kBg, r.repo, "subs", false);
  ASSERT_TRUE(m.Add(kBg, r.repo, info));
  ASSERT_TRUE(m.Populate(kBg, info));
  ASSERT_TRUE(m.Reset(kBg, r.repo, info.Directory));
  EXPECT_EQ(Slurp(info.Directory + "/lib/a.txt"), "one\n");
  // A plain reset and clean of the outer tree do not touch changes inside a submodule, so Reset
  // has to go into lib as well.
  Put(info.Directory + "/lib/a.txt", "dirty\n");
  Put(info.Directory + "/lib/stray.txt", "stray");
  ASSERT_TRUE(m.Reset(kBg, r.repo, info.Directory));
  EXPECT_EQ(Slurp(info.Directory + "/lib/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(info.Directory + "/lib/stray.txt"));
}

}  // namespace
}  // namespace quarn::worktree
