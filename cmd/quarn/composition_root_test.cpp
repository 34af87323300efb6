// The composition root as the program builds it: settings loaded from the configuration folder,
// the bundle composed from them, and each service run against real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cmd/quarn/pure.hpp"
#include "internal/agentruntime/session/builder.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/expert.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/test_fixture.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/session/capabilities.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/worktree/test_repo.hpp"

namespace quarn::cli {
namespace {

namespace fs = std::filesystem;
namespace hub = agentruntime::session;

class CompositionRootTest : public config::testing::ConfigTest {
 protected:
  // The settings file has to exist before LoadSettingsFor reads it, and the services are composed
  // from the loaded result. The sessions path is pasted into the JSON without escaping, so it must
  // hold no quotes or backslashes.
  void SetUp() override {
    ConfigTest::SetUp();
    Write(global_file(), R"({"sessionDir":")" + sessions() + R"("})");
    auto loaded = config::LoadSettingsFor("");
    ASSERT_TRUE(loaded) << loaded.error().message();
    settings_ = std::make_shared<const config::Settings>(std::move(*loaded));
    // The warning callback keeps `this`, so the services must not call it after the fixture is
    // gone.
    services_ = hub::ComposeRuntimeServices(
        settings_, {[this](const std::string& line) { warnings_.push_back(line); }});
  }
  std::string sessions() const { return (tmp_ / "sessions").string(); }

  // A session with one completed exchange, as a finished run leaves it.
  std::shared_ptr<session::Manager> SessionWithOneExchange(const std::string& id) {
    // The helper returns a value, so it uses EXPECT: gtest's ASSERT macros need a void function.
    // The turn is opened before the messages and closed after them, and its ids come from the
    // session id, for example "sess-src-t1".
    auto created = hub::CreateSession({project().string(), sessions(), id, "", ""});
    EXPECT_TRUE(created) << created.error().message();
    auto& log = **created;
    EXPECT_TRUE(log.StartConversationTurn(id + "-t1", id + "-i1", id + "-r1"));
    EXPECT_TRUE(log.AppendMessage(provider::NewUserMessage("hello")));
    EXPECT_TRUE(log.AppendMessage(
        provider::NewAssistantMessage({provider::ContentBlock{.Type = "text", .Text = "hi"}})));
    EXPECT_TRUE(log.EndConversationTurn(id + "-t1", "completed", "stop"));
    return *created;
  }

  std::shared_ptr<const config::Settings> settings_;
  std::shared_ptr<const hub::RuntimeServices> services_;
  std::vector<std::string> warnings_;
};

TEST_F(CompositionRootTest, EveryServiceIsFilled) {
  const hub::RuntimeServices& s = *services_;
  // The members are tested for being set and are not called, so a service left out of the
  // composition shows here and not at its first use.
  EXPECT_TRUE(s.Store.SetExpertBinding && s.Store.LoadSessionCapabilities &&
              s.Store.SaveSessionCapabilities && s.Store.DeleteSessionWithMutation);
  EXPECT_TRUE(s.Forker && s.Experts && s.MCP && s.Memory && s.Worktrees && s.ReclaimArtifacts);
}

TEST_F(CompositionRootTest, TheHubStoresCapabilitiesOffersMemoryForksAndDeletes) {
  auto manager = SessionWithOneExchange("sess-src");
  hub::Builder builder;
  builder.Services = services_;
  builder.SessionID = "sess-src";
  builder.WorkDir = project().string();
  // The builder is given the manager the test already holds for this session id.
  builder.Manager = manager;
  builder.RequestedSource = "cli";
  builder.Memory = true;
  auto built = builder.Build(settings_, sandbox::Level::kNone);
  ASSERT_TRUE(built) << built.error().message();
  auto runtime = *built;

  ASSERT_TRUE(runtime->SetCapabilityOption("web_search", true));
  // The option is set through the runtime but read back from the session folder, so a value kept
  // in memory alone would fail. The outer check is for the query, the inner one for a row being
  // there.
  auto row = session::LoadSessionCapabilities(sessions(), "sess-src");
  ASSERT_TRUE(row && *row) << "the capability row is stored";
  EXPECT_TRUE((*row)->WebSearch);

  ASSERT_TRUE(runtime->Registry()->Get("memory")) << "the memory tool over the project's file";

  hub::ForkOptions options;
  options.SourceSessionID = "sess-src";
  options.RequestID = "fork-1";
  // No expert is named, so the fork's kind is "session" and the child's header has an empty expert
  // id.
  auto forked = hub::ForkWithExpert(*services_, Context::Background(), sessions(), "", options);
  ASSERT_TRUE(forked) << forked.error().message();
  EXPECT_EQ(forked->ParentSessionID, "sess-src");
  EXPECT_EQ(forked->ForkKind, "session");
  auto child = hub::OpenSession(sessions(), forked->SessionID);
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ((*child)->GetHeader()->ExpertID, "");

  // The runtime is closed and the child's handle released before the deletion; child->reset()
  // clears the shared pointer inside the result, not the result itself.
  runtime->Close();
  child->reset();
  ASSERT_TRUE(hub::DeleteSession(*services_, sessions(), forked->SessionID));
  EXPECT_FALSE(hub::OpenSession(sessions(), forked->SessionID)) << "the child is deleted";
  EXPECT_TRUE(hub::OpenSession(sessions(), "sess-src")) << "its source stays";
}

TEST_F(CompositionRootTest, WorktreesComeFromTheRealManagerOverRealGit) {
  worktree::testing::Repo repo;
  auto manager = services_->Worktrees(repo.worktrees);
  ASSERT_TRUE(manager) << manager.error().message();
  auto created = (*manager)->Create(Context::Background(), {repo.repo, "side", false, "", ""});
  ASSERT_TRUE(created) << created.error().message();
  (*manager)->Wait();
  // Create hands back its record before Wait, so the final state is fetched again by id;
  // `ready->Error` explains a failed set-up in the test output.
  auto ready = (*manager)->Get(Context::Background(), created->ID);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Status, "ready") << ready->Error;
  EXPECT_TRUE(fs::exists(ready->Directory + "/a.txt"));
  EXPECT_EQ(ready->Branch, "quarn/side");
  ASSERT_TRUE((*manager)->Remove(Context::Background(), created->ID, ""));
  EXPECT_FALSE(fs::exists(ready->Directory));
}

TEST_F(CompositionRootTest, PureReclaimsAttachmentStorageOfADeletedSession) {
  auto manager = SessionWithOneExchange("sess-att");
  // The session's two messages hold plain text and do not refer to this folder. Its content is
  // 4096 bytes, which the report must print as 4.0 KB.
  tmp_.Write("sessions/artifacts/00000000000000cc/content", std::string(4096, 'a'));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  // The file and its folder are both set back 30 days, and only after the write, because creating
  // the file gives the folder a fresh modification time.
  fs::last_write_time(sessions() + "/artifacts/00000000000000cc/content", old);
  fs::last_write_time(sessions() + "/artifacts/00000000000000cc", old);
  manager.reset();
  std::ostringstream out, err;
  pureFlags flags;
  flags.sessionDir = sessions();
  flags.pruneUnreferenced = true;
  ASSERT_TRUE(runPureWith(out, err, flags, *services_)) << out.str() << err.str();
  EXPECT_NE(out.str().find("Reclaimed 1 unreferenced attachment directory (4.0 KB)"),
            std::string::npos)
      << out.str();
  EXPECT_FALSE(fs::exists(sessions() + "/artifacts/00000000000000cc"));
}

TEST_F(CompositionRootTest, TheMCPConnectorIsTheClient) {
  // The command cannot be found on the PATH, so connecting fails while the command is resolved.
  // The error comes back as the result, and the warning callback stays silent.
  config::MCPServer docs;
  docs.Name = "docs";
  docs.Command = "no-such-mcp-server";
  auto registry = tools::NewRegistry(project().string(), nullptr);
  auto clients = hub::ConnectServers(services_->MCP, Context::Background(), {docs}, registry, {});
  ASSERT_FALSE(clients);
  EXPECT_EQ(clients.error().message(),
            "resolve MCP server \"docs\" command \"no-such-mcp-server\": exec: "
            "\"no-such-mcp-server\": executable file not found in $PATH");
  EXPECT_TRUE(warnings_.empty());
}

}  // namespace
}  // namespace quarn::cli
