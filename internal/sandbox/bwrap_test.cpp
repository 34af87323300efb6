/*
 * Checks the sandbox at two depths. The argument, environment and Git path tests inspect what the
 * code builds and need no working bwrap; the BwrapRun tests start real commands and compare their
 * output with what appeared on the host. Project supplies a temporary project directory and
 * sandboxes made by the Manager, RunIn wraps and executes one command, and REQUIRE_BWRAP skips the
 * run tests where no sandbox can be had. Find turns argument order into indices, because a later
 * mount covers an earlier one.
 */
#include "internal/sandbox/bwrap.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/sandbox/manager.hpp"
#include "internal/util/process.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::sandbox {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ScopedEnv;
using testsupport::TempDir;
namespace fs = std::filesystem;

// The index of the first occurrence of the sequence `seq` in `args`, or -1.
int Find(const std::vector<std::string>& args, std::vector<std::string> seq) {
  // The sequence must be contiguous, so an option is matched together with its own operands and
  // not with a path that appears elsewhere.
  auto it = std::search(args.begin(), args.end(), seq.begin(), seq.end());
  return it == args.end() ? -1 : int(it - args.begin());
}

// A temporary directory with a "proj" inside it, which leaves room for siblings that lie outside
// the project.
struct Project {
  TempDir tmp;
  std::string dir;
  Project() {
    fs::create_directories(tmp / "proj");
    // Canonical because the tests compare path text, and the temporary directory may itself be
    // reached through a symlink.
    dir = fs::canonical(tmp / "proj").string();
  }
  std::shared_ptr<Sandbox> Sandboxed(Level level, Options options = {}) {
    // The Manager lives only for this call; the returned shared pointer keeps the sandbox. A level
    // that cannot be provided gives null, which REQUIRE_BWRAP turns into a skip.
    Manager manager(dir, options);
    auto sandbox = manager.GetForLevel(level);
    if (!sandbox) return nullptr;
    return *sandbox;
  }
};

// Uses bash rather than sh because the network test depends on bash's /dev/tcp redirection.
Result<ProcessResult> RunIn(Sandbox& sandbox, std::string_view command, ExecOpts opts = {},
                          bool git_access = false) {
  PreparedCommand cmd;
  if (git_access) {
    // The reference cast throws if the sandbox does not support Git access, so a wrong type cannot
    // pass unnoticed.
    cmd = dynamic_cast<GitAccessSandbox&>(sandbox).WrapCommandWithGitAccess(
        Context::Background(), "/bin/bash", command, opts);
  } else {
    cmd = sandbox.WrapCommand(Context::Background(), "/bin/bash", command, opts);
  }
  return RunProcess(cmd.ctx, cmd.ToProcessOptions());
}

// Skips the test when bwrap cannot run on this machine, naming why.
#define REQUIRE_BWRAP(sandbox_ptr, project)                                           \
  do {                                                                                \
    if (!(sandbox_ptr)) {                                                             \
      BwrapSandbox probe((project).dir, Level::kStandard, Options{});                 \
      probe.IsAvailable();                                                            \
      auto why = probe.AvailabilityError();                                           \
      GTEST_SKIP() << "bwrap cannot run here: " << (why ? why->message() : "unknown"); \
    }                                                                                 \
  } while (0)

TEST(BwrapArgs, OrderOfBindsAndHiddenPaths) {
  Project p;
  // Pins the home directory, so the position of its tmpfs can be looked up under a known name.
  ScopedEnv home("HOME", "/root");
  fs::create_directories(p.tmp / "data");
  const std::string data = fs::canonical(p.tmp / "data").string();
  Options policy;
  // Each entry has its own role: /dev/null must be skipped as a device path, and `data` must be
  // skipped because a denied path lies inside it.
  policy.AllowedRead = {"/dev/null", "/usr", data};
  policy.AllowedWrite = {p.dir + "/missing-out"};
  // One entry for each way of hiding: a file, directories, a path that does not exist, and a child
  // of an allowed directory.
  policy.DeniedPaths = {"/etc/passwd", "/root", "/no/such/place", data + "/x"};
  // Taken as it is: the manager's normalisation would refuse the overlap outright.
  auto normalized = &policy;

  BwrapSandbox strict(p.dir, Level::kStrict, *normalized);
  auto args = strict.BuildArgs("/bin/sh", "echo hi", {});
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"--unshare-user", "--new-session", "--unshare-pid",
                                      "--unshare-ipc", "--unshare-uts", "--unshare-net",
                                      "--die-with-parent"}));
  // Positions are compared, not just presence: the project bind has to follow the tmpfs over the
  // home directory.
  const int home_tmpfs = Find(args, {"--tmpfs", "/root"});
  const int project = Find(args, {"--ro-bind", p.dir, p.dir});
  ASSERT_GE(home_tmpfs, 0);
  EXPECT_GT(project, home_tmpfs) << "the project shows again inside an emptied home";
  EXPECT_EQ(Find(args, {"--ro-bind", "/dev/null", "/dev/null"}), -1)
      << "/dev comes from the sandbox's own /dev";
  EXPECT_EQ(Find(args, {"--ro-bind", data, data}), -1) << "an allowed path holding a denied one";
  EXPECT_EQ(Find(args, {"--bind", p.dir + "/missing-out", p.dir + "/missing-out"}), -1)
      << "missing bind sources are left out";
  // A regular file is hidden by binding /dev/null over it.
  EXPECT_GE(Find(args, {"--ro-bind", "/dev/null", "/etc/passwd"}), 0);
  // The directory is created first, since there is nothing at that path to mount on.
  EXPECT_GE(Find(args, {"--dir", "/no/such/place", "--tmpfs", "/no/such/place"}), 0);
  EXPECT_GT(Find(args, {"--tmpfs", "/root"}), 0);
  EXPECT_GE(Find(args, {"--hostname", "sandbox", "--chdir", p.dir, "/bin/sh", "-c", "echo hi"}),
            0) << "an empty WorkDir starts in the project";
  EXPECT_EQ(args.back(), "echo hi");

  // The same policy at the standard level differs in the project bind, which is now writable.
  BwrapSandbox standard(p.dir, Level::kStandard, *normalized);
  ExecOpts opts;
  opts.WorkDir = p.dir;
  // A recognisable value that must not turn up anywhere in the arguments, where other users could
  // read it.
  opts.EnvVars = {{"TOKEN", "s3cret"}};
  auto std_args = standard.BuildArgs("/bin/sh", "true", opts);
  EXPECT_GE(Find(std_args, {"--bind", p.dir, p.dir}), 0);
  EXPECT_THAT(std_args, Not(Contains("--setenv")));
  EXPECT_THAT(std_args, Not(Contains("s3cret"))) << "values never enter the argument list";

  Options networked = *normalized;
  networked.AllowNetwork = true;
  BwrapSandbox open(p.dir, Level::kStandard, networked);
  // Allowing the network removes the option altogether, so the command shares the host's network.
  EXPECT_THAT(open.BuildArgs("/bin/sh", "true", {}), Not(Contains("--unshare-net")));
}

TEST(BwrapEnv, PassesOnlyListedVariables) {
  Project p;
  // Set on the host but listed nowhere, so it must not come through.
  ScopedEnv secret("QUARN_TEST_SECRET", "key");
  ScopedEnv extra_a("QUARN_TEST_A", "a");
  ScopedEnv extra_b("QUARN_TEST_B", "b");
  ScopedEnv listed("QUARN_TEST_LISTED", "yes");
  // The spaces around the comma check that each name is trimmed before it is compared.
  ScopedEnv pass("LOOMCRAFTS_SANDBOX_PASS_ENV", "QUARN_TEST_A , QUARN_TEST_B");
  ScopedEnv home("HOME", "/home/ada");
  Options policy;
  policy.PassEnv = {"QUARN_TEST_LISTED"};
  BwrapSandbox sandbox(p.dir, Level::kStandard, policy);

  ExecOpts opts;
  opts.EnvVars = {{"FROM_FILE", "1"}};
  auto env = sandbox.BuildEnv(opts);
  EXPECT_THAT(env, Contains("QUARN_TEST_A=a"));
  EXPECT_THAT(env, Contains("QUARN_TEST_B=b"));
  EXPECT_THAT(env, Contains("QUARN_TEST_LISTED=yes"));
  EXPECT_THAT(env, Contains("FROM_FILE=1"));
  EXPECT_THAT(env, Contains("HOME=/home/ada"));
  EXPECT_THAT(env, Not(Contains("QUARN_TEST_SECRET=key")));

  // A HOME from the request replaces the host's, and the count shows that it does not appear
  // twice.
  opts.EnvVars["HOME"] = "/work";
  env = sandbox.BuildEnv(opts);
  EXPECT_EQ(std::count_if(env.begin(), env.end(),
                          [](const std::string& e) { return e.starts_with("HOME="); }),
            1);
  EXPECT_THAT(env, Contains("HOME=/work"));

  // With HOME unset and none in the request, the fallback is /tmp.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_THAT(sandbox.BuildEnv({}), Contains("HOME=/tmp"));
}

TEST(GitPaths, LinkedWorktreePointsAtItsGitDirectory) {
  TempDir tmp;
  fs::create_directories(tmp / "main/.git/worktrees/feature");
  fs::create_directories(tmp / "wt");
  // The relative target is resolved against the worktree, not the current directory, and the
  // trailing newline must not become part of the path.
  tmp.Write("wt/.git", "gitdir: ../main/.git/worktrees/feature\n");
  const std::string wt = fs::canonical(tmp / "wt").string();
  EXPECT_EQ(ProtectedGitPaths(wt),
            (std::vector<std::string>{
                wt + "/.git", fs::canonical(tmp / "main/.git/worktrees/feature").string()}));
  // A ".git" file without the "gitdir:" prefix adds no second path.
  tmp.Write("other/.git", "not a pointer");
  const std::string other = fs::canonical(tmp / "other").string();
  EXPECT_EQ(ProtectedGitPaths(other), (std::vector<std::string>{other + "/.git"}));
  const std::string main = fs::canonical(tmp / "main").string();
  // Here ".git" is a directory, so reading it as a file fails and only the directory itself is
  // listed.
  EXPECT_EQ(ProtectedGitPaths(main), (std::vector<std::string>{main + "/.git"}));

  EXPECT_TRUE(IsGitDeniedPath("/p/.git"));
  EXPECT_TRUE(IsGitDeniedPath("/p/.git/hooks/"));
  EXPECT_FALSE(IsGitDeniedPath("/p/.github"));
  // A relative name has no slash in front of ".git" and is therefore not matched.
  EXPECT_FALSE(IsGitDeniedPath(".git"));
}

// The negative cases hold "git" inside a longer word: "legit" fails on the letter before it,
// "gitx" and ".github" on the letter after it.
TEST(GitAccessRequired, MatchesGitLikeCommands) {
  struct Case {
    const char* command;
    bool want;
  } cases[] = {
      {"git status", true},           {"cd app && git log", true}, {"which git", true},
      {"cat .git/config", true},      {"ls .git", true},           {"x --git-dir=/r log", true},
      {"git_dir=/x make", true},      {"GIT_DIR=/x make", true},   {"legit status", false},
      {"digits", false},              {"echo gitx", false},        {"ls .github", false},
  };
  for (const auto& c : cases) EXPECT_EQ(GitAccessRequired(c.command, ""), c.want) << c.command;
  EXPECT_FALSE(GitAccessRequired("git status", "/p")) << "a work directory needs .git named";
  // The uppercase spelling shows that the second check ignores case too.
  EXPECT_TRUE(GitAccessRequired("cat /p/.GIT/config", "/p"));
}

TEST(BwrapRun, StrictKeepsTheProjectAndEverythingOutsideFromBeingWritten) {
  Project p;
  fs::create_directories(p.tmp / "outside");
  const std::string outside = fs::canonical(p.tmp / "outside").string();
  auto strict = p.Sandboxed(Level::kStrict);
  // The skip has to return from the test body itself, which a helper function could not do.
  REQUIRE_BWRAP(strict, p);

  // The echo after each touch runs only if the write succeeded, so a leaked write would add a line
  // to the output. The last step shows that /tmp stays writable even at the strict level.
  auto result = RunIn(*strict,
                    "hostname; touch inside.txt 2>/dev/null && echo wrote-inside; "
                    "touch " + outside + "/f 2>/dev/null && echo wrote-outside; "
                    "echo ok > /tmp/scratch && cat /tmp/scratch");
  ASSERT_TRUE(result) << result.error().message();
  // "sandbox" is the host name set inside, which also shows that the command did not run directly
  // on the host.
  EXPECT_EQ(result->stdout_data, "sandbox\nok\n") << result->stderr_data;
  // Checked on the host as well, so a write that the shell failed to report would still be caught.
  EXPECT_FALSE(fs::exists(p.tmp / "proj/inside.txt"));
  EXPECT_FALSE(fs::exists(p.tmp / "outside/f"));
}

TEST(BwrapRun, StandardWritesTheProjectButNotItsGitMetadata) {
  Project p;
  fs::create_directories(p.tmp / "proj/.git");
  p.tmp.Write("secret/key", "hidden");
  Options policy;
  policy.ProtectGit = true;
  // The denied directory is a sibling of the project and holds a real file, so a failing cat means
  // it was hidden and not that it was never there.
  policy.DeniedPaths = {fs::canonical(p.tmp / "secret").string()};
  auto standard = p.Sandboxed(Level::kStandard, policy);
  REQUIRE_BWRAP(standard, p);

  // Three outcomes in one run: the project write succeeds silently, the Git write falls through to
  // "git-ro", and the hidden file to "hidden-away".
  auto result = RunIn(*standard,
                    "echo data > made.txt; touch .git/HEAD 2>/dev/null || echo git-ro; "
                    "cat " + fs::canonical(p.tmp / "secret").string() + "/key 2>/dev/null || "
                    "echo hidden-away");
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->stdout_data, "git-ro\nhidden-away\n") << result->stderr_data;
  // Read from the host, which proves that the project is the real directory and not a scratch
  // copy.
  EXPECT_EQ(p.tmp.Read("proj/made.txt"), "data\n");
  EXPECT_FALSE(fs::exists(p.tmp / "proj/.git/HEAD"));

  // One command may write Git metadata once the user allowed it, even at the strict level.
  auto strict = p.Sandboxed(Level::kStrict, policy);
  // An assertion and not a skip, because the standard sandbox has just shown that bwrap works
  // here.
  ASSERT_TRUE(strict);
  // The same touch was refused above. Now the writable bind of ".git" lies over the read-only
  // project.
  auto granted = RunIn(*strict, "touch .git/HEAD && echo granted", {}, /*git_access=*/true);
  ASSERT_TRUE(granted) << granted.error().message();
  EXPECT_EQ(granted->stdout_data, "granted\n") << granted->stderr_data;
  EXPECT_TRUE(fs::exists(p.tmp / "proj/.git/HEAD"));
}

TEST(BwrapRun, RequestVariablesReachTheCommand) {
  Project p;
  ScopedEnv secret("QUARN_TEST_SECRET", "key");
  auto standard = p.Sandboxed(Level::kStandard);
  REQUIRE_BWRAP(standard, p);
  ExecOpts opts;
  opts.EnvVars = {{"FROM_FILE", "value"}};
  // The ":-unset" default makes an absent variable visible, so one line shows both that the
  // request's value arrived and that the host's did not.
  auto result = RunIn(*standard, "echo \"$FROM_FILE:${QUARN_TEST_SECRET:-unset}\"", opts);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->stdout_data, "value:unset\n") << result->stderr_data;
}

// A listener on the host's loopback interface; the sandbox reaches it only with the network.
class LoopbackListener {
 public:
  LoopbackListener() {
    // Close-on-exec keeps the sandboxed child from inheriting the listener, so a connection has to
    // go through the network.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays zero, so the kernel picks a free one and getsockname reads it back; no fixed
    // port can clash with another process.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Nothing ever calls accept: the kernel completes connections up to the backlog, which is all
    // the probe needs.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(BwrapRun, NetworkOnlyWhenAllowed) {
  Project p;
  LoopbackListener listener;
  // The descriptor is opened in a subshell, so it closes by itself and a failure only decides
  // which word is printed.
  const std::string probe = "(exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(listener.port()) +
                            ") 2>/dev/null && echo connected || echo refused";
  // With its own network namespace the sandbox has a separate loopback interface, where nothing
  // listens on this port.
  auto closed = p.Sandboxed(Level::kStandard);
  REQUIRE_BWRAP(closed, p);
  auto refused = RunIn(*closed, probe);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_EQ(refused->stdout_data, "refused\n");

  // Same listener and same probe with only AllowNetwork changed, so the different result comes
  // from that option.
  Options networked;
  networked.AllowNetwork = true;
  auto open = p.Sandboxed(Level::kStandard, networked);
  ASSERT_TRUE(open);
  auto connected = RunIn(*open, probe);
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(connected->stdout_data, "connected\n");
}

}  // namespace
}  // namespace quarn::sandbox
