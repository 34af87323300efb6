// The cross-process directory lock: real lock files, a second process, stale takeover.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/util/files.hpp"
#include "internal/worktree/test_repo.hpp"
#include "internal/worktree/worktree.hpp"
#include "testsupport/child_process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::worktree {
namespace {

using testing::kBg;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the lock of args[1] under the root args[0] until the parent closes stdin.
const bool kHoldRole =
    testsupport::RegisterChildRole("hold-worktree-lock", [](const std::vector<std::string>& args) {
      // Registered while globals are initialised, so a copy of this binary started under the role
      // name can find it. The context has no deadline, so only the lock's own timings bound the
      // wait.
      auto release = LockDirectory(Context::Background(), args[0], args[1]);
      if (!release) {
        // Reported as an output line, so a parent whose wait for "locked" fails can print the
        // reason with the child's output.
        testsupport::ChildSay("error " + release.error().message());
        return 1;
      }
      // Printed only once the lock is held. The parent waits for this line, so its own attempts
      // are certain to meet a held lock.
      testsupport::ChildSay("locked");
      testsupport::ChildWaitForStdinEnd();
      (*release)();
      return 0;
    });

// When stat fails, the test is marked failed but goes on with an all-zero struct, so the
// comparisons that follow report as well.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets access and modification time alike. The assertion leaves only this helper, so after a
// failure the calling test still runs on.
void SetMtimeAgo(const std::string& path, std::chrono::seconds ago) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= ago.count();
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(LockFilePath, DependsOnlyOnTheCleanedDirectory) {
  const std::string want = LockFilePath("/w", "/w/app-1/x");
  EXPECT_THAT(want, MatchesRegex("/w/\\.locks/[0-9a-f]{16}\\.lock"));
  // A trailing slash, "." with a doubled slash, and ".." are three spellings of one directory. The
  // root is also given with a trailing slash here, so its spelling must not matter either.
  for (const char* same : {"/w/app-1/x/", "/w/./app-1//x", "/w/app-1/y/../x"}) {
    EXPECT_EQ(LockFilePath("/w/", same), want) << same;
  }
  EXPECT_NE(LockFilePath("/w", "/w/app-1/y"), want);
}

TEST(LockDirectory, HoldsWritesItsFileAndReleasesOnce) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path().string(), dir = root + "/app/x";
  const std::string path = LockFilePath(root, dir);
  auto release = LockDirectory(kBg, root, dir);
  ASSERT_TRUE(release) << release.error().message();
  // The mask drops the file type bits of st_mode and keeps the permission bits together with
  // setuid, setgid and sticky.
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
  EXPECT_EQ(StatOf(root + "/.locks").st_mode & 07777, 0755u);
  EXPECT_THAT(*ReadFile(path), MatchesRegex(std::to_string(::getpid()) + " [0-9]+\n"));

  // A second holder waits and gives up after its time-out.
  auto second = LockDirectory(kBg, root, dir, {.timeout = 150ms});
  // Both calls come from one process, so the lock is not re-entrant: a holder asking again is
  // refused like anyone else.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "timed out acquiring the worktree lock");
  ASSERT_TRUE(AsError(second.error()));
  EXPECT_EQ(AsError(second.error())->Code, kResetFailed);

  (*release)();
  EXPECT_FALSE(fs::exists(path));
  // A new holder takes the same path before the first release function is called again, so a
  // release that deleted by path alone would be caught.
  auto other = LockDirectory(kBg, root, dir);
  ASSERT_TRUE(other);
  (*release)();  // a second call does nothing: the new holder's file stays
  EXPECT_TRUE(fs::exists(path));
  (*other)();
  EXPECT_FALSE(fs::exists(path));
}

TEST(LockDirectory, ReleasedWhenTheLastCopyOfItsReleaseGoes) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path().string();
  {
    // The release function is never called here. Leaving the block destroys it, and that alone
    // must remove the file.
    auto release = LockDirectory(kBg, root, root + "/x");
    ASSERT_TRUE(release);
    EXPECT_TRUE(fs::exists(LockFilePath(root, root + "/x")));
  }
  EXPECT_FALSE(fs::exists(LockFilePath(root, root + "/x")));
}

TEST(LockDirectory, TakesOverAStaleFileAtOnce) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path().string(), dir = root + "/x";
  const std::string path = LockFilePath(root, dir);
  fs::create_directories(root + "/.locks");
  std::ofstream(path) << "999999 1\n";
  // One second past the default stale time of 300 s, so the file already counts as abandoned on
  // the first attempt.
  SetMtimeAgo(path, 301s);
  // A time-out far below the stale time: only a takeover can succeed here.
  auto release = LockDirectory(kBg, root, dir, {.timeout = 0ms});
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_THAT(*ReadFile(path), MatchesRegex(std::to_string(::getpid()) + " [0-9]+\n"));

  // Not stale yet: waited for, not taken.
  (*release)();
  std::ofstream(path) << "999999 1\n";
  // 50 s short of the stale time, and the 100 ms wait cannot bridge that gap.
  SetMtimeAgo(path, 250s);
  auto waited = LockDirectory(kBg, root, dir, {.timeout = 100ms});
  ASSERT_FALSE(waited);
  // The unchanged text shows that the refused attempt neither rewrote nor deleted the other
  // holder's file.
  EXPECT_EQ(*ReadFile(path), "999999 1\n");
}

TEST(LockDirectory, TheHeartbeatKeepsTheFileFresh) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path().string(), dir = root + "/x";
  const std::string path = LockFilePath(root, dir);
  // The heartbeat period is a tenth of the stale time, so 2 s gives a refresh every 200 ms and
  // keeps the test short.
  auto release = LockDirectory(kBg, root, dir, {.stale_ttl = 2s});
  ASSERT_TRUE(release);
  SetMtimeAgo(path, 100s);
  const auto backdated = StatOf(path).st_mtim.tv_sec;
  // Refreshed every 200 ms: wait for the first refresh, however slow the machine is.
  for (int i = 0; i < 500 && StatOf(path).st_mtim.tv_sec == backdated; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  // A refresh sets the time to about now, some 100 s after the backdated value. Asking for 50
  // leaves room for rounding and delays.
  EXPECT_GT(StatOf(path).st_mtim.tv_sec, backdated + 50);
  (*release)();
}

TEST(LockDirectory, EndsWithTheContext) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path().string(), dir = root + "/x";
  auto release = LockDirectory(kBg, root, dir);
  ASSERT_TRUE(release);
  // The 100 ms deadline ends long before the default lock time-out of 30 s, so the error has to be
  // the context's and not the lock's.
  auto [ctx, cancel] = Context::WithTimeout(kBg, 100ms);
  auto waited = LockDirectory(ctx, root, dir);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "context deadline exceeded");

  // This directory is free, so only the cancelled context can refuse the lock, and no lock file
  // may be left by the attempt.
  auto [done, cancel2] = Context::WithCancel(kBg);
  cancel2();
  auto free_dir = LockDirectory(done, root, root + "/free");
  ASSERT_FALSE(free_dir);
  EXPECT_EQ(free_dir.error().message(), "context canceled");
  EXPECT_FALSE(fs::exists(LockFilePath(root, root + "/free")));
  (*release)();
}

TEST(LockDirectory, ArbitratesBetweenProcesses) {
  testsupport::TempDir tmp;
  const std::string root = tmp.path().string(), dir = root + "/shared";
  auto child = testsupport::SelfChild::Start("hold-worktree-lock", {root, dir});
  ASSERT_TRUE(child) << child.error().message();
  ASSERT_TRUE((*child)->WaitForLine("locked")) << (*child)->Output();

  auto refused = LockDirectory(kBg, root, dir, {.timeout = 100ms});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "timed out acquiring the worktree lock");

  // Starts waiting on another thread with the default 30 s time-out, while this thread makes the
  // child let go. The lambda borrows root and dir, which outlive it because get() is called below.
  auto waiter = std::async(std::launch::async, [&] { return LockDirectory(kBg, root, dir); });
  (*child)->CloseStdin();
  auto taken = waiter.get();
  ASSERT_TRUE(taken) << taken.error().message();
  // Exit code 0 means the child went through its normal release, so the lock was handed over and
  // not taken as stale.
  EXPECT_EQ(*(*child)->Wait(), 0);
  // The file now names this process and no longer the child.
  EXPECT_THAT(*ReadFile(LockFilePath(root, dir)),
              MatchesRegex(std::to_string(::getpid()) + " [0-9]+\n"));
  (*taken)();
}

}  // namespace
}  // namespace quarn::worktree
