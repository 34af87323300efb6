/*
 * Checks the worktree commands on two levels: argument parsing and the table on hand-made values,
 * and the commands themselves against a git repository on disk. The fixture's settings put session
 * data under the temporary folder, and the flags place the worktrees in the repository fixture's
 * own folder. The long test is one chain, in which the id and directory printed by create drive
 * the later reset and removal.
 */
#include "cmd/quarn/worktree_cmd.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "internal/config/test_fixture.hpp"
#include "internal/util/json.hpp"
#include "internal/worktree/test_repo.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;

// The commands against a real repository cloned from a bare origin, through the manager the
// composition root builds from the settings.
class WorktreeCmdTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    Write(global_file(), R"({"sessionDir":")" + (tmp_ / "sessions").string() + R"("})");
  }
  worktree::testing::Repo repo_;
  // Initialised from repo_, so it has to stay declared after it: members are built in declaration
  // order.
  std::string root_ = repo_.worktrees;
};

TEST(WorktreeTarget, SlashMeansDirectory) {
  EXPECT_EQ(worktreeTarget(" abc "), std::make_pair(std::string("abc"), std::string()));
  EXPECT_EQ(worktreeTarget("./wt"), std::make_pair(std::string(), std::string("./wt")));
  EXPECT_EQ(worktreeTarget("/abs/wt"), std::make_pair(std::string(), std::string("/abs/wt")));
}

TEST(WorktreeTable, ExternalRowsHaveNoID) {
  session::Worktree rec;
  rec.ID = "id1";
  rec.Status = "ready";
  rec.Name = "feat";
  rec.Branch = "wt/feat";
  rec.Directory = "/w/feat";
  session::Worktree ext;
  // External with an empty ID is what brings up the placeholder; Branch is left empty too, to show
  // that a blank cell keeps its column.
  ext.External = true;
  ext.Status = "ready";
  ext.Name = "hand";
  ext.Directory = "/elsewhere/hand";
  std::ostringstream table;
  printWorktreeTable(table, {rec, ext});
  // The widest cell sets the column: "(external)" has 10 characters and 2 of padding follow, so
  // STATUS starts after 12.
  EXPECT_EQ(table.str(),
            "ID          STATUS  NAME  BRANCH   DIRECTORY\n"
            "id1         ready   feat  wt/feat  /w/feat\n"
            "(external)  ready   hand           /elsewhere/hand\n");
  std::ostringstream empty;
  printWorktreeTable(empty, {});
  EXPECT_EQ(empty.str(), "no worktrees\n");
}

TEST_F(WorktreeCmdTest, CreateListResetAndRemoveARealWorktree) {
  const Context ctx = Context::Background();
  std::ostringstream created;
  worktreeCreateFlags create;
  create.repo = repo_.repo;
  create.name = "feat";
  create.root = root_;
  create.json = true;
  ASSERT_TRUE(runWorktreeCreate(ctx, created, create)) << created.str();
  auto record = ParseJSON(created.str());
  ASSERT_TRUE(record) << created.str();
  // Create waits for the background work, so the printed status is final and the files can be
  // checked at once.
  EXPECT_EQ((*record)["status"], "ready") << created.str();
  const std::string dir = (*record)["directory"];
  const std::string id = (*record)["id"];
  ASSERT_TRUE(fs::exists(dir + "/a.txt")) << dir;
  EXPECT_EQ(worktree::testing::RunGit(dir, {"rev-parse", "--abbrev-ref", "HEAD"}), "quarn/feat\n");

  std::ostringstream listed;
  // The flags are filled by position: repo, project, root, json. False picks the table, which must
  // show the values create printed.
  ASSERT_TRUE(runWorktreeList(ctx, listed, {repo_.repo, "", root_, false}));
  for (const std::string& part : {id, std::string("ready"), std::string("quarn/feat"), dir}) {
    EXPECT_NE(listed.str().find(part), std::string::npos) << part << " in " << listed.str();
  }

  // Reset throws away local changes.
  Write(dir + "/a.txt", "changed\n");
  // A file the repository does not know, so the reset has to delete it as well as restore a.txt.
  Write(dir + "/new.txt", "stray\n");
  std::ostringstream out;
  ASSERT_TRUE(runWorktreeReset(ctx, out, root_, id));
  EXPECT_EQ(Read(dir + "/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(dir + "/new.txt"));

  // Reset was given the id and remove gets the directory, so both forms of worktreeTarget reach
  // the manager.
  ASSERT_TRUE(runWorktreeRemove(ctx, out, root_, dir)) << "by directory";
  EXPECT_EQ(out.str(), "reset\nremoved\n");
  EXPECT_FALSE(fs::exists(dir));
  std::ostringstream after;
  ASSERT_TRUE(runWorktreeList(ctx, after, {repo_.repo, "", root_, true}));
  // Only a remaining "ready" row fails the test; the list need not be empty.
  EXPECT_EQ(after.str().find("\"status\":\"ready\""), std::string::npos) << after.str();

  // An id that matches no worktree has to come back as an error, not as a silent success.
  Status gone = runWorktreeReset(ctx, out, root_, "0000000000000000");
  ASSERT_FALSE(gone);
}

TEST_F(WorktreeCmdTest, DisabledWorktreesAreRefused) {
  Write(global_file(), R"({"worktree":{"enabled":false}})");
  std::ostringstream out;
  EXPECT_EQ(runWorktreeList(Context::Background(), out, {}).error().message(),
            "worktrees are disabled");
  EXPECT_EQ(runWorktreeRemove(Context::Background(), out, "", "x").error().message(),
            "worktrees are disabled");
  EXPECT_EQ(runWorktreeCreate(Context::Background(), out, {}).error().message(),
            "worktree creation is disabled (settings.json worktree.enabled)");
}

}  // namespace
}  // namespace quarn::cli
