/*
 * Runs the file helpers against real temporary folders and checks results, error texts, file modes
 * and what is left in the folder afterwards. The atomic-write tests provoke a failing rename and a
 * failing write, then compare the folder's full listing, so a leftover temporary file shows up as
 * an extra name. Some tests change process-wide state (umask, file-size limit, signal handling)
 * and put it back before they go on. The cross-process lock test starts this same binary as a
 * child and talks to it through an environment variable, its stdout and its stdin.
 */
#include "internal/util/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/util/process.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::TempDir;

// The mask drops the file-type bits, so a regular file's 0100600 compares equal to 0600. If stat
// fails, the test is marked failed but goes on, and the zeroed struct gives mode 0.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Directory iteration has no fixed order, hence the sort. Dot-files are included, which is what
// exposes a temporary file named ".<target>.tmp-...". Subfolders are not entered.
std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadFile, ReturnsBytesOrNamesTheFailure) {
  TempDir dir;
  // The length is given because the text holds a NUL: without it the string would end after "a"
  // instead of holding all 5 bytes.
  std::string binary("a\0b\xff\n", 5);
  dir.Write("data", binary);
  auto read = ReadFile(dir / "data");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, binary);

  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "missing").string() + ": no such file or directory");
  EXPECT_TRUE(IsError(missing.error(), kNotExist));
  ASSERT_NE(missing.error().As<SysErrno>(), nullptr);
  EXPECT_EQ(missing.error().As<SysErrno>()->value, ENOENT);

  // A folder can be opened for reading but not read, so the error names the "read" step rather
  // than "open".
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path().string() + ": is a directory");
  EXPECT_FALSE(IsError(folder.error(), kNotExist));
}

TEST(EnsureDir, CreatesChainsAndRejectsFilesInTheWay) {
  TempDir dir;
  ASSERT_TRUE(EnsureDir(dir / "a/b/c/", 0700));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);
  // Existing folders are fine and keep their mode.
  ASSERT_TRUE(EnsureDir(dir / "a/b", 0755));
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);

  dir.Write("file", "x");
  struct Case {
    std::string path;
    std::string want;
  };
  // The file stands in the way once as the last component and once as a parent. In both cases the
  // message names the whole path asked for, not the component that blocked it.
  for (const Case& c : std::vector<Case>{
           {"file", "mkdir " + (dir / "file").string() + ": not a directory"},
           {"file/sub", "mkdir " + (dir / "file/sub").string() + ": not a directory"},
       }) {
    auto st = EnsureDir(dir / c.path, 0755);
    ASSERT_FALSE(st) << c.path;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

TEST(WriteFileAtomic, SetsExactModesAndCreatesFolders) {
  TempDir dir;
  // A strict umask must not change the file's mode; folders follow mkdir's rules.
  mode_t old_umask = ::umask(027);
  struct Case {
    std::string name;
    Status (*write)(const std::filesystem::path&, std::string_view, bool);
    mode_t file_mode;
    mode_t dir_mode;
  };
  // The umask separates the two rules: 0644 would shrink to 0640 if it applied to files, while
  // 0755 & ~027 gives 0750 for folders.
  for (const Case& c : std::vector<Case>{
           {"private", WritePrivateFile, 0600, 0700},
           {"public", WritePublicFile, 0644, 0750},  // 0755 under umask 027
       }) {
    for (bool sync : {false, true}) {
      // Each sync setting gets its own outer folder, so every round has two missing levels to
      // create.
      auto file = dir / (c.name + (sync ? "-sync" : "")) / "nested/state.json";
      auto st = c.write(file, "{}\n", sync);
      ASSERT_TRUE(st) << c.name << ": " << st.error().message();
      EXPECT_EQ(ModeOf(file), c.file_mode) << c.name;
      EXPECT_EQ(ModeOf(file.parent_path()), c.dir_mode) << c.name;
      EXPECT_EQ(ModeOf(file.parent_path().parent_path()), c.dir_mode) << c.name;
      EXPECT_EQ(*ReadFile(file), "{}\n");
    }
  }
  ::umask(old_umask);

  // An explicit mode replaces the old file's mode too.
  auto target = dir.Write("plain", "old");
  ::chmod(target.c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(target, "new", {.mode = 0640}));
  EXPECT_EQ(ModeOf(target), 0640u);
  EXPECT_EQ(dir.Read("plain"), "new");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"plain", "private", "private-sync",
                                                           "public", "public-sync"}));

  // create_dirs is off by default, so a missing parent is an error, and its kind must survive the
  // added prefix.
  auto no_folder = WriteFileAtomic(dir / "absent/file", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error().message(), StartsWith("create temporary file for " +
                                                      (dir / "absent/file").string() + ": open "));
  EXPECT_TRUE(IsError(no_folder.error(), kNotExist));
}

TEST(WriteFileAtomic, FailedRenameLeavesTargetAndNoTemporary) {
  TempDir dir;
  // Renaming a file over a non-empty folder fails for root too.
  dir.Write("target/keep", "kept");
  // The data is already written to the temporary file when the rename fails, so this covers
  // clean-up at a late step.
  auto st = WriteFileAtomic(dir / "target", "new content");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("rename "));
  EXPECT_THAT(st.error().message(), HasSubstr(" " + (dir / "target").string() + ": "));
  EXPECT_EQ(dir.Read("target/keep"), "kept");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFileAtomic, FailedWriteLeavesOldFileAndNoTemporary) {
  TempDir dir;
  auto target = dir.Write("settings.json", "old settings");
  ::chmod(target.c_str(), 0600);
  // A file-size limit makes the write itself fail, whoever runs the test.
  struct sigaction ignore {
  }, old_action{};
  // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, write returns an error instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit drops; the hard limit stays, so an unprivileged process can raise it
  // again.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFileAtomic(target, std::string(5000, 'x'), {.mode = 0644});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);

  // Checked after the limit and handler are restored, because a failed ASSERT returns from the
  // test at once.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("write " + dir.path().string() + "/."));
  EXPECT_THAT(st.error().message(), HasSubstr(": file too large"));
  EXPECT_EQ(dir.Read("settings.json"), "old settings");
  // Still 0600 although 0644 was requested: the new mode must reach the temporary file only.
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomic, ReadersNeverSeeAPartialFile) {
  TempDir dir;
  auto target = dir / "shared";
  std::vector<std::string> contents;
  // Each content is one repeated letter, so a mixed or shortened read equals none of the four.
  for (char c : std::string("abcd")) contents.push_back(std::string(200000, c));
  // Written before the reader starts, so that the target exists from its first read on.
  ASSERT_TRUE(WriteFileAtomic(target, contents[0]));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (size_t w = 0; w < contents.size(); ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < 15; ++round) {
        auto st = WriteFileAtomic(target, contents[w]);
        EXPECT_TRUE(st) << st.error().message();
      }
    });
  }
  std::jthread reader([&] {
    while (!stop) {
      auto got = ReadFile(target);
      ASSERT_TRUE(got);
      EXPECT_NE(std::find(contents.begin(), contents.end(), *got), contents.end())
          << "partial content of size " << got->size();
    }
  });
  // Destroying the jthreads joins them, so the reader keeps checking until the last write is done;
  // only then is it told to stop.
  writers.clear();
  stop = true;
  reader.join();
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"shared"});
}

TEST(FileLock, ExcludesWithinOneProcess) {
  TempDir dir;
  auto path = dir / "run.lock";
  auto first = TryLockFile(path);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(ModeOf(path), 0600u);
  auto second = TryLockFile(path);
  // A lock held elsewhere is a success with an empty optional, not an error.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  FileLock moved = std::move(**first);
  EXPECT_TRUE(moved.IsHeld());
  EXPECT_FALSE((*first)->IsHeld());
  // Still busy: the move must hand over the descriptor without releasing the lock.
  EXPECT_FALSE(*TryLockFile(path));
  moved.Unlock();
  auto third = TryLockFile(path);
  ASSERT_TRUE(third && *third);

  auto no_folder = TryLockFile(dir / "absent/x.lock");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(),
            "open " + (dir / "absent/x.lock").string() + ": no such file or directory");
}

// Run in a child process by FileLock.ContendsAcrossProcesses: holds the lock named by
// QUARN_TEST_LOCK_PATH until its stdin closes.
TEST(FileLockChild, DISABLED_HoldsLockUntilStdinCloses) {
  const char* path = std::getenv("QUARN_TEST_LOCK_PATH");
  if (path == nullptr) GTEST_SKIP() << "only run as a child";
  auto lock = LockFile(Context::Background(), path);
  ASSERT_TRUE(lock) << lock.error().message();
  // Sent only once the lock is held, and with a plain write so that no buffering delays it.
  ASSERT_EQ(::write(STDOUT_FILENO, "locked\n", 7), 7);
  char buf[64];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
}

TEST(FileLock, ContendsAcrossProcesses) {
  TempDir dir;
  auto path = dir / "shared.lock";
  // Declared before the child, so they are destroyed after it; the stdout callback refers to all
  // three.
  std::mutex mu;
  std::condition_variable cv;
  std::string out;
  ProcessOptions options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests",
                  "--gtest_filter=FileLockChild.DISABLED_HoldsLockUntilStdinCloses"};
  options.extra_env = {"QUARN_TEST_LOCK_PATH=" + path.string()};
  ProcessStreams streams;
  streams.stdin_mode = Stdio::kPipe;
  streams.on_stdout = [&](std::string_view chunk) {
    std::lock_guard lock(mu);
    out.append(chunk);
    cv.notify_all();
  };
  streams.stderr_mode = Stdio::kInherit;
  auto child = Process::Start(Context::Background(), options, std::move(streams));
  ASSERT_TRUE(child) << child.error().message();
  {
    std::unique_lock lock(mu);
    // Without this wait the parent could take the lock before the child does. The whole output is
    // searched because the marker may arrive split or among the test runner's own lines.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return out.find("locked\n") != std::string::npos; }))
        << out;
  }

  auto busy = TryLockFile(path);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(*busy);
  auto [short_ctx, cancel] = Context::WithTimeout(Context::Background(), 60ms);
  auto timed_out = LockFile(short_ctx, path, 5ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "lock " + path.string() + ": context deadline exceeded");
  EXPECT_TRUE(IsError(timed_out.error(), kDeadlineExceeded));

  // The waiter gets the lock once the holder lets go.
  std::jthread release([&] { (*child)->CloseStdin(); });
  auto [ctx, cancel_wait] = Context::WithTimeout(Context::Background(), 10s);
  auto got = LockFile(ctx, path, 5ms);
  ASSERT_TRUE(got) << got.error().message();
  auto status = (*child)->Wait();
  ASSERT_TRUE(status);
  // The child is a test run too, so exit code 0 also shows that its own assertions held.
  EXPECT_EQ(status->exit_code, 0);
}

}  // namespace
}  // namespace quarn
