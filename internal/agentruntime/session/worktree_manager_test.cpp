/*
 * Drives a worktree manager against a git repository made by the fixture and checks three things
 * together: the stored records, the emitted events and what git leaves on disk. Create hands back
 * a pending record while the work goes on, Wait blocks until it has ended, and a fresh Get then
 * shows the outcome. Managers made within one test share the session directory, the worktree root
 * and the event recorder. The last test needs no repository and checks what the constructors and
 * the adapter refuse.
 */
#include "internal/agentruntime/session/worktree_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "internal/config/settings.hpp"
#include "internal/util/duration.hpp"
#include "internal/worktree/test_repo.hpp"

namespace quarn::agentruntime::session {
namespace {

namespace fs = std::filesystem;
using worktree::testing::Repo;
using worktree::testing::RunGit;

// Flattens an event to "type:name", or "type:name:message" when it has a message, so that a whole
// history can be compared as plain strings. The mutex lets events arrive on one thread while the
// test reads on another.
struct Recorder : WorktreeEventSink {
  void EmitWorktreeEvent(const WorktreeEvent& event) override {
    std::lock_guard lock(mu);
    events.push_back(event.Type + ":" + event.Name + (event.Message.empty() ? "" : ":" + event.Message));
  }
  // Returns a copy taken under the lock, so a comparison works on a fixed list even if more events
  // arrive.
  std::vector<std::string> Snapshot() {
    std::lock_guard lock(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

class WorktreeManagerTest : public ::testing::Test {
 protected:
  Repo repo;
  // Shared by every manager the test makes, so the history runs across them; after a second
  // manager starts, only the latest entries belong to it.
  std::shared_ptr<Recorder> events = std::make_shared<Recorder>();

  std::shared_ptr<WorktreeManager> Manager(std::string start = "",
                                           std::chrono::nanoseconds limit = {}) {
    WorktreeManagerOptions options;
    options.SessionDir = repo.root + "/sessions";
    options.Root = repo.worktrees;
    options.EventSink = events;
    options.DefaultStartCommand = std::move(start);
    options.StartCommandLimit = limit;
    auto made = NewWorktreeManager(options);
    EXPECT_TRUE(made);
    return *made;
  }

  // The record returned by Create is a snapshot and stays "pending", hence the second read by ID
  // once Wait returns. The empty fourth field of the request leaves the manager's default start
  // command in force.
  Worktree CreateAndWait(WorktreeManager& mgr, std::string name) {
    auto created = mgr.Create(Context(), {repo.repo, std::move(name), false, "", ""});
    EXPECT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->Status, "pending");
    mgr.Wait();
    auto record = mgr.Get(Context(), created->ID);
    EXPECT_TRUE(record);
    return *record;
  }
};

TEST_F(WorktreeManagerTest, CreatesPopulatesAndRemoves) {
  auto mgr = Manager();
  // The given name is turned into a slug, "Feature One" to "feature-one", and the branch is that
  // slug behind "quarn/".
  const Worktree ready = CreateAndWait(*mgr, "Feature One");
  EXPECT_EQ(ready.Status, "ready");
  EXPECT_EQ(ready.Name, "feature-one");
  EXPECT_EQ(ready.Branch, "quarn/feature-one");
  EXPECT_EQ(ready.RepositoryRoot, repo.repo);
  EXPECT_TRUE(fs::exists(ready.Directory + "/a.txt")) << "files checked out";
  // "sub/.." leads back to the worktree's own directory, which must still count as authorized.
  EXPECT_TRUE(mgr->IsAuthorized(ready.Directory + "/sub/.."));
  EXPECT_EQ(events->Snapshot(), (std::vector<std::string>{"pending:feature-one", "ready:feature-one"}));

  // The trailing slash must not keep the repository from matching the root stored in the record.
  auto listed = mgr->List(Context(), repo.repo + "/", "");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, ready.ID);

  auto resolved = mgr->ResolveOrCreate(Context(), repo.repo, "feature-one");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, ready.Directory) << "a ready worktree of that name is reused";

  ASSERT_TRUE(mgr->Remove(Context(), ready.ID, ""));
  EXPECT_FALSE(fs::exists(ready.Directory));
  EXPECT_FALSE(mgr->IsAuthorized(ready.Directory));
  // Get succeeds for an ID without a record and returns an empty one, so absence shows in the
  // empty ID and not in an error.
  EXPECT_TRUE(mgr->Get(Context(), ready.ID)->ID.empty()) << "the record is deleted";
  EXPECT_EQ(events->Snapshot().back(), "removed:feature-one");

  auto unknown = mgr->Remove(Context(), "nope", "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "worktree \"nope\" not found");
  ASSERT_NE(worktree::AsError(unknown.error()), nullptr);
  EXPECT_EQ(worktree::AsError(unknown.error())->Code, "remove_failed");
  // Arguments of nothing but blanks count as not given.
  auto neither = mgr->Reset(Context(), " ", " ");
  ASSERT_FALSE(neither);
  EXPECT_EQ(neither.error().message(), "worktree id or directory is required");
  auto wait_unknown = mgr->WaitForReady(Context(), "nope");
  ASSERT_FALSE(wait_unknown);
  EXPECT_EQ(wait_unknown.error().message(), "worktree \"nope\" not found");
}

TEST_F(WorktreeManagerTest, OutsideARepositoryNothingIsStored) {
  auto mgr = Manager();
  fs::create_directories(repo.root + "/plain");
  // Create itself refuses here, before there is a pending record to wait for, and the empty list
  // below shows that the refusal left no trace.
  auto created = mgr->Create(Context(), {repo.root + "/plain", "", false, "", ""});
  ASSERT_FALSE(created);
  ASSERT_NE(worktree::AsError(created.error()), nullptr);
  EXPECT_EQ(worktree::AsError(created.error())->Code, "not_git");
  auto listed = mgr->List(Context(), "", "");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(WorktreeManagerTest, StartCommandFailureAndTimeout) {
  // The error text is framed by a fixed prefix and the command's stderr output; the part between
  // them is left open by the checks.
  auto failing = Manager("echo 'no deps here' >&2; exit 3");
  const Worktree failed = CreateAndWait(*failing, "broken");
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_TRUE(failed.Error.starts_with("worktree start command failed: ")) << failed.Error;
  EXPECT_TRUE(failed.Error.ends_with(": no deps here")) << failed.Error;
  // The event carries the same text as the record's Error, behind the type and the name.
  EXPECT_EQ(events->Snapshot().back(), "failed:broken:" + failed.Error);
  // WaitForReady fills the out parameter even when it fails, so a caller can still tell which
  // worktree broke.
  Worktree seen;
  auto waited = failing->WaitForReady(Context(), failed.ID, &seen);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), failed.Error);
  EXPECT_EQ(seen.ID, failed.ID);

  // The command would sleep 30 seconds and is allowed 300 ms. The 20 second bound below lies
  // between the two: it proves that the command was cut short, yet leaves room for a slow machine.
  const auto limit = std::chrono::milliseconds(300);
  auto slow = Manager("sleep 30", limit);
  const auto started = std::chrono::steady_clock::now();
  const Worktree timed_out = CreateAndWait(*slow, "slow");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(timed_out.Status, "failed");
  EXPECT_EQ(timed_out.Error, "worktree start command timed out after " + FormatDuration(limit));
  EXPECT_EQ(FormatDuration(kStartCommandLimit), "10m0s");

  // A request's own command replaces the default.
  auto patient = Manager("sleep 30");
  // The fourth field is the request's start command; `true` exits with 0 at once, so the worktree
  // becomes ready without the 30 second sleep.
  auto created = patient->Create(Context(), {repo.repo, "quick", false, "true", ""});
  ASSERT_TRUE(created);
  patient->Wait();
  EXPECT_EQ(patient->Get(Context(), created->ID)->Status, "ready")
      << patient->Get(Context(), created->ID)->Error;
}

TEST_F(WorktreeManagerTest, ListReconcilesWithGit) {
  auto mgr = Manager();
  const Worktree gone = CreateAndWait(*mgr, "gone");
  const Worktree kept = CreateAndWait(*mgr, "kept");
  // Both changes bypass the manager: one of its worktrees is taken away and a foreign one is
  // added, so its records and git's own list disagree in both directions.
  RunGit(repo.repo, {"worktree", "remove", "--force", gone.Directory});
  const std::string by_hand = repo.root + "/by-hand";
  RunGit(repo.repo, {"worktree", "add", "-q", "-b", "hand", by_hand});

  auto listed = mgr->List(Context(), repo.repo, "");
  ASSERT_TRUE(listed) << listed.error().message();
  // Two entries remain of three: "gone" is dropped, "kept" comes first, and the worktree added by
  // hand follows. The latter has no record, so it is marked external and has no ID.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ID, kept.ID);
  EXPECT_TRUE((*listed)[1].External);
  EXPECT_TRUE((*listed)[1].ID.empty());
  EXPECT_EQ((*listed)[1].Directory, by_hand);
  EXPECT_EQ((*listed)[1].Branch, "hand");
  EXPECT_EQ((*listed)[1].Status, "ready");
  // Listing changed the stored status as well. Unlike after a successful Remove, the record can
  // still be read.
  EXPECT_EQ(mgr->Get(Context(), gone.ID)->Status, "removed");

  // Git no longer knows the directory, so Remove fails, and a failed Remove must not delete the
  // record.
  auto unregistered = mgr->Remove(Context(), gone.ID, "");
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(),
            "directory is not a registered worktree of this repository");
  EXPECT_EQ(mgr->Get(Context(), gone.ID)->ID, gone.ID) << "the record stays";
}

TEST(WorktreeManagerOptions, Validation) {
  auto blank = NewWorktreeManager({});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "worktree manager requires a session directory");
  auto no_settings = NewDefaultWorktreeManager(nullptr);
  ASSERT_FALSE(no_settings);
  EXPECT_EQ(no_settings.error().message(), "worktree manager requires settings");
  config::Settings settings;
  settings.worktree.enabled = false;
  auto disabled = NewDefaultWorktreeManager(&settings);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().message(), "worktrees are disabled");
  // The adapter can be built without a manager and reports the lack only when it is asked to
  // resolve.
  WorktreeProviderAdapter adapter(nullptr);
  auto unavailable = adapter.ResolveWorktree("/x", {});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().message(), "worktree manager is unavailable");
}

}  // namespace
}  // namespace quarn::agentruntime::session
