// Worktrees through a real server record: real git repositories, the real worktree manager
// and real prompt runs that a removal or reset has to stop first.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/acp/server/prompt_server_fixture.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/worktree/test_repo.hpp"

namespace quarn::acp::server {
namespace {

// Drives worktree requests through a server record and checks the replies, the status
// notifications and the effect on disk. SetUp gives the record a manager over a test repository,
// whose events the server sends out as worktree status notifications. Sessions whose provider
// stalls stand for running work: a plain remove or reset must refuse them, a forced one must
// cancel them. The helpers work in order: queue the stall, send the prompt, wait for its running
// status, and only then try the worktree request.
class WorktreeTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    s_->worktrees = Manager();
    std::lock_guard lock(s_->mu);
    // The test repository becomes the workspace, so requests naming a directory elsewhere are
    // refused as outside it.
    s_->workspaceCwd = repo_.repo;
  }
  std::shared_ptr<hub::WorktreeManager> Manager() {
    hub::WorktreeManagerOptions options;
    options.SessionDir = settings_->GetSessionDir();
    options.Root = repo_.worktrees;
    // The sink takes a plain pointer: the record holds the manager, which is given this sink, so
    // an owning pointer could keep the record alive through itself.
    auto* s = s_.get();
    options.EventSink =
        std::make_shared<hub::WorktreeEventSinkFunc>([s](const hub::WorktreeEvent& e) {
          s->notifyWorktreeStatus(e.Type, e.ID, e.Name, e.Branch, e.Directory, e.Message);
        });
    auto made = hub::NewWorktreeManager(std::move(options));
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }
  static bool WorktreeStatus(const ordered_json& m, std::string_view status) {
    // Replies carry no method, so this test has to come first: indexing a const JSON value by a
    // missing key is not allowed.
    return m.value("method", "") == "quarn/worktree/status" &&
           m["params"]["worktree"].value("status", "") == status;
  }
  // A prompt of a session working in `dir` whose provider never answers: a running tool.
  std::string RunningSessionIn(const std::string& dir, const std::string& prompt_id) {
    auto made = Call("session/new", {{"cwd", dir}, {"mcpServers", ordered_json::array()}});
    EXPECT_TRUE(made.contains("result")) << made.dump();
    const std::string sid = made["result"]["sessionId"];
    StartPrompt(sid, prompt_id);
    return sid;
  }
  // The answer to `id`, also when it came while another call was awaited.
  ordered_json Answer(const std::string& id) {
    // A message with both an id and a method is a request, not an answer. Ids are compared in
    // their JSON form, which is why callers pass them with quotes, as "\"p1\"".
    for (const auto& n : notes_) {
      if (n.contains("id") && !n.contains("method") && WriteJSON(n["id"]) == id) return n;
    }
    return Await(id);
  }
  void StartPrompt(const std::string& sid, const std::string& prompt_id) {
    // Queued before the prompt is sent, so that the run finds the stall when it first asks the
    // provider.
    provider_.Enqueue(testsupport::Stall());
    // Sent without waiting for the reply, which comes only when the run ends; the stalled provider
    // does not end it.
    Send("session/prompt", {{"sessionId", sid}, {"prompt", {{{"type", "text"}, {"text", "go"}}}}},
         prompt_id);
    Until([](const ordered_json& m) { return RunStatus(m, "running"); });
  }

  worktree::testing::Repo repo_;
};

TEST_F(WorktreeTest, CreateListAndTheProtectionOfRunningSessions) {
  ordered_json created = Call("quarn/worktree/create", nullptr);
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const ordered_json& wt = created["result"]["worktree"];
  // The reply comes while the worktree is still pending; readiness is told later by a
  // notification.
  EXPECT_EQ(wt["status"], "pending");
  EXPECT_EQ(wt["repositoryRoot"], repo_.repo);
  const std::string id = wt["id"], dir = wt["directory"];
  Until([](const ordered_json& m) { return WorktreeStatus(m, "ready"); });
  // The pending notice may have come before the ready one was awaited, so the kept messages are
  // searched instead of waiting again.
  EXPECT_TRUE(std::any_of(notes_.begin(), notes_.end(),
                          [](const ordered_json& m) { return WorktreeStatus(m, "pending"); }));

  ordered_json listed = Call("quarn/worktree/list", ordered_json::object());
  ASSERT_EQ(listed["result"]["worktrees"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["worktrees"][0]["status"], "ready");

  const std::string sid = RunningSessionIn(dir, "\"p1\"");
  // Without force both methods must refuse, and the refusal names the session that holds the
  // worktree.
  for (const std::string method : {"quarn/worktree/remove", "quarn/worktree/reset"}) {
    ordered_json refused = Call(method, {{"id", id}});
    EXPECT_EQ(refused["error"]["message"], "worktree is in use by running session " + sid)
        << method << refused.dump();
    EXPECT_EQ(refused["error"]["data"]["code"], "worktree_in_use");
  }
  EXPECT_TRUE(std::filesystem::exists(dir));

  // Forced: the run is cancelled and over before git touches the directory.
  ordered_json reset = Call("quarn/worktree/reset", {{"id", id}, {"force", true}});
  EXPECT_EQ(reset["result"]["reset"], true) << reset.dump();
  // The prompt's answer can arrive while the reset's reply is still awaited, so it is also looked
  // for among the kept messages.
  EXPECT_EQ(Answer("\"p1\"")["result"]["stopReason"], "cancelled");

  // The session outlives the reset, so a second run in the same directory can show what a forced
  // removal does.
  StartPrompt(sid, "\"p2\"");
  // Addressed by directory here and by id above, which covers both ways of naming a worktree.
  ordered_json removed = Call("quarn/worktree/remove", {{"directory", dir}, {"force", true}});
  EXPECT_EQ(removed["result"]["removed"], true) << removed.dump();
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(Answer("\"p2\"")["result"]["stopReason"], "cancelled");
  // The limit of 10 lies above the two expected runs, so a surplus third one would show up in the
  // count.
  auto runs = quarn::session::ListSessionRuns(settings_->GetSessionDir(), sid, 10);
  ASSERT_TRUE(runs && runs->size() == 2u);
  for (const auto& run : *runs) EXPECT_EQ(run.Status, "cancelled") << run.ID;
}

TEST_F(WorktreeTest, RequestErrors) {
  struct Case {
    std::string method;
    std::string params;
    int code;
    std::string message;
    std::string data;
  };
  // Malformed parameters give -32602, the JSON-RPC code for invalid params; well-formed requests
  // that the server turns down give -32000 with a code of their own in the data.
  const std::vector<Case> cases = {
      {"quarn/worktree/remove", "", -32602, "invalid params", "invalid_params"},
      {"quarn/worktree/reset", "{}", -32602, "id or directory is required", "invalid_params"},
      {"quarn/worktree/remove", R"({"id":"nope"})", -32000, "worktree \"nope\" not found",
       "worktree_not_found"},
      {"quarn/worktree/remove", R"({"directory":"/elsewhere"})", -32000,
       "cwd is outside the negotiated workspace", "unauthorized"},
      {"quarn/worktree/list", R"({"repositoryRoot":"/elsewhere"})", -32000,
       "cwd is outside the negotiated workspace", "unauthorized"},
      {"quarn/worktree/create", R"({"name":7})", -32602, "invalid params", "invalid_params"},
  };
  for (const auto& c : cases) {
    // The line is put together by hand so that empty params leave the member out altogether, which
    // differs from sending "{}".
    const std::string line = R"({"jsonrpc":"2.0","id":"e","method":")" + c.method + "\"" +
                             (c.params.empty() ? "" : ",\"params\":" + c.params) + "}";
    s_->handleLine(*rpc::decodeRequest(rpc::Line::Copy(line)));
    // Each case reuses the id "e", so its reply has to be taken before the next request is sent.
    ordered_json r = Await("\"e\"");
    EXPECT_EQ(r["error"]["code"], c.code) << c.method << " " << c.params << r.dump();
    EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    EXPECT_EQ(r["error"]["data"]["code"], c.data) << r.dump();
  }

  // A changed copy is published, which leaves the fixture's own settings object as it was.
  auto disabled = std::make_shared<config::Settings>(*settings_);
  disabled->worktree.enabled = false;
  s_->publishSettings(disabled);
  EXPECT_EQ(Call("quarn/worktree/create", nullptr)["error"]["data"]["code"], "worktrees_disabled");
}

TEST_F(WorktreeTest, RecordedWorktreesOfTheWorkspaceAreAcceptedAfterARestart) {
  const std::string mine = repo_.worktrees + "/mine", above = repo_.worktrees + "/above";
  // Both directories exist and are recorded as ready; apart from their names the records differ
  // only in the repository root, which decides acceptance below.
  for (const auto& [dir, root] : {std::pair{mine, repo_.repo}, std::pair{above, repo_.root}}) {
    std::filesystem::create_directories(dir);
    quarn::session::Worktree record;
    record.ID = std::filesystem::path(dir).filename().string();
    record.Name = record.ID;
    record.Directory = dir;
    record.RepositoryRoot = root;
    record.Status = "ready";
    ASSERT_TRUE(quarn::session::CreateWorktreeRecord(settings_->GetSessionDir(), record));
  }
  s_->worktrees = Manager();  // a new process's manager knows no directory yet
  auto open = [&](const std::string& dir) {
    return Call("session/new", {{"cwd", dir}, {"mcpServers", ordered_json::array()}});
  };
  // The record on disk is not enough: until the worktrees are reauthorized, a session in the
  // directory is refused.
  EXPECT_TRUE(open(mine).contains("error"));
  s_->reauthorizeWorktrees();
  EXPECT_TRUE(open(mine).contains("result"));
  // Reauthorizing takes in only the record whose root is the workspace repository; the other stays
  // outside.
  EXPECT_EQ(open(above)["error"]["message"], "cwd is outside the negotiated workspace");
}

}  // namespace
}  // namespace quarn::acp::server
