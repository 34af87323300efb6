#include "internal/util/work_pool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "internal/util/dirents.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn {
namespace {

// A tree of tasks, each spawning children from inside the pool: Wait returns only once the
// whole tree has run, and every task runs exactly once.
TEST(WorkPool, RunsTasksSpawnedByTasks) {
  WorkPool pool(4);
  std::atomic<int> ran{0};
  std::function<void(int)> spawn = [&](int depth) {
    ++ran;
    if (depth == 0) return;
    for (int i = 0; i < 3; ++i) pool.Submit([&, depth](size_t) { spawn(depth - 1); });
  };
  pool.Submit([&](size_t worker) {
    EXPECT_LT(worker, 4u);
    spawn(5);
  });
  pool.Wait();
  EXPECT_EQ(ran.load(), 1 + 3 + 9 + 27 + 81 + 243);
  pool.Submit([&](size_t) { ++ran; });  // the pool is reusable after a Wait
  pool.Wait();
  EXPECT_EQ(ran.load(), 365);
}

TEST(ReadDirEntries, ListsNamesAndTypes) {
  testsupport::TempDir dir;
  dir.Write("a.txt", "");
  dir.Write("sub/b.txt", "");
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::vector<DirEntryName> entries;
  ASSERT_TRUE(ReadDirEntries(fd, entries));
  ::close(fd);
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 2u);  // "." and ".." left out
  EXPECT_EQ(entries[0].name, "a.txt");
  EXPECT_EQ(entries[1].name, "sub");
  EXPECT_TRUE(entries[1].type == DT_DIR || entries[1].type == DT_UNKNOWN);
  std::vector<DirEntryName> none;
  EXPECT_FALSE(ReadDirEntries(-1, none));
}

}  // namespace
}  // namespace quarn
