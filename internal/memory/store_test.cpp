/*
 * Runs the Store against real files in a temporary folder, with the project and configuration
 * folders both inside it. The tests cover which file is chosen, what gets created and with which
 * mode, how errors come back, and how concurrent writers share a file. They inspect the disk
 * directly instead of trusting the Store's own reads. Each test gets a fresh fixture, so none
 * depends on another.
 */
#include "internal/memory/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "internal/memory/sections.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::memory {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::TempDir;

// Masks off the file type bits, so the result compares directly with values such as 0600.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// tmp_ must be declared before config_dir_, whose initializer uses it. The variable points the
// configuration folder into the temporary one, which keeps the user's own memory file out of the
// tests.
class StoreTest : public ::testing::Test {
 protected:
  std::string Project() const { return (tmp_ / "proj").string(); }
  TempDir tmp_;
  testsupport::ScopedEnv config_dir_{"QUARN_DIR", (tmp_ / "config").c_str()};
};

// One Store sees each file as it appears, which also shows that the lookup is not cached. The
// explicit path wins even though its file is missing, and reads as empty.
TEST_F(StoreTest, ResolutionPrefersExplicitThenProjectThenGlobal) {
  Store store("", Project());
  EXPECT_EQ(store.Resolve().path, "");
  auto empty = store.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->content, "");
  EXPECT_EQ(empty->source, "");

  tmp_.Write("config/memory.md", "global");
  EXPECT_EQ(store.Resolve().source, "global");
  EXPECT_EQ(store.Resolve().path, (tmp_ / "config/memory.md").string());

  tmp_.Write("proj/.quarn/memory.md", "project");
  EXPECT_EQ(store.Resolve().source, "project");
  EXPECT_EQ(store.Read()->content, "project");

  Store explicit_store((tmp_ / "mine.md").string(), Project());
  auto got = explicit_store.Read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->source, "explicit");
  EXPECT_EQ(got->path, (tmp_ / "mine.md").string());
  EXPECT_EQ(got->content, "");
}

// Neither the folder nor the file exists beforehand, so both modes checked here are the ones
// chosen for new items.
TEST_F(StoreTest, AddCreatesTheProjectFileFromTheTemplate) {
  Store store("", Project());
  ASSERT_TRUE(store.Add("User Profile", "Prefers short answers"));
  const fs::path file = tmp_ / "proj/.quarn/memory.md";
  EXPECT_EQ(tmp_.Read("proj/.quarn/memory.md"),
            "# Agent Memory\n\n## User Profile\n- Prefers short answers\n\n## Working Memory\n\n"
            "## Lessons Learned\n");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
  EXPECT_EQ(*store.ReadSection("User"), "- Prefers short answers");
}

// With only a global file in use, the change goes there and no project folder appears. The 0644
// mode must survive, since the replacing file takes over the old one's mode.
TEST_F(StoreTest, AGlobalOnlyUserKeepsWritingTheGlobalFile) {
  tmp_.Write("config/memory.md", std::string(kMemoryTemplate));
  fs::permissions(tmp_ / "config/memory.md", fs::perms(0644));
  Store store("", Project());
  ASSERT_TRUE(store.Add("Lessons Learned", "Run the tests first"));
  EXPECT_FALSE(fs::exists(tmp_ / "proj/.quarn"));
  EXPECT_THAT(tmp_.Read("config/memory.md"),
              HasSubstr("## Lessons Learned\n- Run the tests first\n"));
  EXPECT_EQ(ModeOf(tmp_ / "config/memory.md"), 0644u);
}

// A named but missing file arrives as an empty string, not as "no file", so the template is not
// used and the text begins with the two newlines placed before a new section.
TEST_F(StoreTest, AMissingExplicitFileCountsAsEmpty) {
  Store store((tmp_ / "notes/mem.md").string(), Project());
  ASSERT_TRUE(store.Add("User Profile", "x"));
  EXPECT_EQ(tmp_.Read("notes/mem.md"), "\n\n## User Profile\n\n- x\n");
}

// Both edits are refused in the first pass, before the folder or lock file is made, so not even
// the project folder exists afterwards.
TEST_F(StoreTest, EditsWithoutAFileCreateNothing) {
  Store store("", Project());
  EXPECT_EQ(store.Update("User Profile", "a", "b").error().message(), "no memory file to update");
  EXPECT_EQ(store.Delete("User Profile", "a").error().message(), "no memory file to delete from");
  EXPECT_FALSE(fs::exists(tmp_ / "proj"));
}

// Update changes the first "parser" only, leaving "fix the lexer" and "fix the parser". Delete
// then removes the second line, and the file holds the lexer entry alone.
TEST_F(StoreTest, UpdateDeleteAndWriteAll) {
  Store store("", Project());
  ASSERT_TRUE(store.WriteAll("## Working Memory\n- fix the parser\n- fix the parser\n"));
  ASSERT_TRUE(store.Update("Work", "parser", "lexer"));
  ASSERT_TRUE(store.Delete("Working Memory", "fix the parser"));
  EXPECT_EQ(tmp_.Read("proj/.quarn/memory.md"), "## Working Memory\n- fix the lexer\n");
  EXPECT_EQ(store.Update("Working Memory", "nothing", "x").error().message(),
            "text not found in section 'Working Memory'");
}

TEST_F(StoreTest, ReadErrorsAreReported) {
  // A directory at the file's path passes the existence check but cannot be read as a file. This
  // gives an error other than "not found", which must not be mistaken for an empty memory.
  fs::create_directories(tmp_ / "proj/.quarn/memory.md");
  Store store("", Project());
  auto got = store.Read();
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("read memory file: "));
  EXPECT_FALSE(store.Add("User Profile", "x"));
}

// The content is read through the link, but the rename puts a regular file in the link's place, so
// the linked file keeps its old text.
TEST_F(StoreTest, ALinkAtTheFileIsReplacedNotWrittenThrough) {
  tmp_.Write("victim.txt", "## Working Memory\n");
  fs::create_directories(tmp_ / "proj/.quarn");
  fs::create_symlink(tmp_ / "victim.txt", tmp_ / "proj/.quarn/memory.md");
  Store store("", Project());
  ASSERT_TRUE(store.Add("Working Memory", "x"));
  EXPECT_EQ(tmp_.Read("victim.txt"), "## Working Memory\n");
  EXPECT_FALSE(fs::is_symlink(tmp_ / "proj/.quarn/memory.md"));
  EXPECT_EQ(tmp_.Read("proj/.quarn/memory.md"), "## Working Memory\n- x\n");
}

TEST_F(StoreTest, WritersInDifferentStoresLoseNothing) {
  // Two Store objects stand for the tool and a management endpoint (or two processes): each
  // change must see the other's, or entries vanish.
  Store first("", Project());
  Store second("", Project());
  ASSERT_TRUE(first.WriteAll(std::string(kMemoryTemplate)));
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads share one Store and odd threads the other, so both the mutex and the lock
      // file are put to use.
      Store& store = t % 2 == 0 ? first : second;
      for (int i = 0; i < kEach; ++i) {
        // The numbers run 0-9, 100-109, 200-209 and 300-309, so all 40 entries differ.
        EXPECT_TRUE(store.Add("Working Memory", "entry " + std::to_string(t * 100 + i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string content = tmp_.Read("proj/.quarn/memory.md");
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // The newline in the pattern keeps "entry 1" from matching inside "entry 100".
      EXPECT_THAT(content, HasSubstr("- entry " + std::to_string(t * 100 + i) + "\n"));
    }
  }
}

}  // namespace
}  // namespace quarn::memory
