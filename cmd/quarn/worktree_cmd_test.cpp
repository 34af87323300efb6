#include "cmd/quarn/worktree_cmd.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "internal/config/test_fixture.hpp"

namespace quarn::cli {
namespace {

// Stands in for the session worktree manager, which is built elsewhere: records the calls
// and answers with scripted records.
class FakeWorktrees : public WorktreeService {
 public:
  std::vector<session::Worktree> listed;
  session::Worktree created;
  std::string calls;
  Result<std::vector<session::Worktree>> List(const Context&, std::string_view repo,
                                              std::string_view project) override {
    calls += "list " + std::string(repo) + " " + std::string(project) + ";";
    return listed;
  }
  Result<session::Worktree> Create(const Context&, const WorktreeCreateRequest& r) override {
    calls += "create " + r.BaseCwd + " " + r.Name + (r.Detached ? " detached" : "") + ";";
    return created;
  }
  void Wait() override { calls += "wait;"; }
  Status Remove(const Context&, std::string_view id, std::string_view dir) override {
    calls += "remove [" + std::string(id) + "][" + std::string(dir) + "];";
    return Ok();
  }
  Status Reset(const Context&, std::string_view id, std::string_view dir) override {
    calls += "reset [" + std::string(id) + "][" + std::string(dir) + "];";
    if (id == "gone") return Fail(Error("worktree \"gone\" not found"));
    return Ok();
  }
};

class WorktreeCmdTest : public config::testing::ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    fake_ = std::make_shared<FakeWorktrees>();
    SetWorktreeManagerFactory([this](const WorktreeManagerConfig& c)
                                  -> Result<std::unique_ptr<WorktreeService>> {
      config_ = c;
      struct Shared : WorktreeService {
        std::shared_ptr<FakeWorktrees> f;
        Result<std::vector<session::Worktree>> List(const Context& x, std::string_view a,
                                                    std::string_view b) override {
          return f->List(x, a, b);
        }
        Result<session::Worktree> Create(const Context& x, const WorktreeCreateRequest& r) override {
          return f->Create(x, r);
        }
        void Wait() override { f->Wait(); }
        Status Remove(const Context& x, std::string_view a, std::string_view b) override {
          return f->Remove(x, a, b);
        }
        Status Reset(const Context& x, std::string_view a, std::string_view b) override {
          return f->Reset(x, a, b);
        }
      };
      auto s = std::make_unique<Shared>();
      s->f = fake_;
      return std::unique_ptr<WorktreeService>(std::move(s));
    });
  }
  void TearDown() override {
    SetWorktreeManagerFactory({});
    ConfigTest::TearDown();
  }
  std::shared_ptr<FakeWorktrees> fake_;
  WorktreeManagerConfig config_;
};

TEST(WorktreeTarget, SlashMeansDirectory) {
  EXPECT_EQ(worktreeTarget(" abc "), std::make_pair(std::string("abc"), std::string()));
  EXPECT_EQ(worktreeTarget("./wt"), std::make_pair(std::string(), std::string("./wt")));
  EXPECT_EQ(worktreeTarget("/abs/wt"), std::make_pair(std::string(), std::string("/abs/wt")));
}

TEST_F(WorktreeCmdTest, ListTableJSONAndManagerConfig) {
  Write(global_file(),
        R"({"sandbox":{"enabled":true,"level":"strict"},"worktree":{"branchPrefix":" wt ","startCommand":"  make  "}})");
  std::ostringstream out;
  ASSERT_TRUE(runWorktreeList(Context::Background(), out, {"", "p1", " /r ", false}));
  EXPECT_EQ(out.str(), "no worktrees\n");
  EXPECT_EQ(config_.root, "/r");
  EXPECT_EQ(config_.branchPrefix, "wt");
  EXPECT_EQ(config_.startCommand, "make");
  EXPECT_EQ(config_.sandboxLevel, sandbox::Level::kStrict);

  session::Worktree rec;
  rec.ID = "id1";
  rec.Status = "ready";
  rec.Name = "feat";
  rec.Branch = "wt/feat";
  rec.Directory = "/w/feat";
  session::Worktree ext;
  ext.External = true;
  ext.Status = "ready";
  ext.Name = "hand";
  ext.Directory = "/elsewhere/hand";
  fake_->listed = {rec, ext};
  std::ostringstream table;
  ASSERT_TRUE(runWorktreeList(Context::Background(), table, {}));
  EXPECT_EQ(table.str(),
            "ID          STATUS  NAME  BRANCH   DIRECTORY\n"
            "id1         ready   feat  wt/feat  /w/feat\n"
            "(external)  ready   hand           /elsewhere/hand\n");
  fake_->listed.clear();
  std::ostringstream json;
  ASSERT_TRUE(runWorktreeList(Context::Background(), json, {"", "", "", true}));
  EXPECT_EQ(json.str(), "[]\n");
}

TEST_F(WorktreeCmdTest, CreateFailsWhenTheWorktreeEndsFailed) {
  fake_->created.ID = "";
  fake_->created.Name = "feat";
  fake_->created.Status = "failed";
  fake_->created.Error = "start command exited 1";
  std::ostringstream out;
  worktreeCreateFlags flags;
  flags.name = "feat";
  flags.json = true;
  Status st = runWorktreeCreate(Context::Background(), out, flags);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "worktree \"feat\" failed: start command exited 1");
  EXPECT_NE(out.str().find("\"status\":\"failed\""), std::string::npos) << out.str();
  EXPECT_NE(fake_->calls.find("wait;"), std::string::npos);

  fake_->created.Status = "ready";
  fake_->created.Error.clear();
  std::ostringstream plain;
  flags.json = false;
  ASSERT_TRUE(runWorktreeCreate(Context::Background(), plain, flags));
  EXPECT_EQ(plain.str(), "ready\tfeat\t\t\n");
}

TEST_F(WorktreeCmdTest, RemoveResetAndDisabledWorktrees) {
  std::ostringstream out;
  ASSERT_TRUE(runWorktreeRemove(Context::Background(), out, "", "./wt"));
  ASSERT_TRUE(runWorktreeReset(Context::Background(), out, "", "abc"));
  EXPECT_EQ(out.str(), "removed\nreset\n");
  EXPECT_NE(fake_->calls.find("remove [][./wt];reset [abc][];"), std::string::npos) << fake_->calls;
  EXPECT_EQ(runWorktreeReset(Context::Background(), out, "", "gone").error().message(),
            "worktree \"gone\" not found");

  Write(global_file(), R"({"worktree":{"enabled":false}})");
  EXPECT_EQ(runWorktreeList(Context::Background(), out, {}).error().message(),
            "worktree manager is unavailable");
  EXPECT_EQ(runWorktreeRemove(Context::Background(), out, "", "x").error().message(),
            "worktree manager is unavailable");
  EXPECT_EQ(runWorktreeCreate(Context::Background(), out, {}).error().message(),
            "worktree creation is disabled (settings.json worktree.enabled)");
}

}  // namespace
}  // namespace quarn::cli
