/*
 * Exercises hubs and session logs from construction to closing. The build and lifecycle tests work
 * in a HubEnv with real session files, replacing the MCP connector where they need to see or
 * control what it does. The shutdown tests construct bare hubs with no log and attach small fakes
 * for the run and the decisions, then repeat the path with the real execution classes. Error texts
 * are compared literally in many places, so rewording a message in the code breaks these tests.
 */
#include "internal/agentruntime/session/builder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/hub_test_support.hpp"
#include "internal/config/trust.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agentruntime::session {
namespace {

using testing::HubEnv;

// A run that ends when asked to, or one that ignores the request and outlives the deadline.
class RunInFlight final : public ExecutionRuntime {
 public:
  explicit RunInFlight(bool stops) : stops_(stops) {}
  // The id is still reported after the run has stopped, with false beside it. That lets a test
  // check that decisions of a finished run are cancelled too.
  std::pair<std::string, bool> Active() const override { return {"run-7", !stopped_}; }
  Status ShutdownContext(const Context& ctx, const std::string& reason) override {
    reason_ = reason;
    if (stops_) {
      stopped_ = true;
      return Ok();
    }
    // Blocks until the context ends and returns its error, so the caller's deadline decides how
    // long the shutdown lasts. Under a context that never ends this would hang.
    ctx.Wait();
    return Fail(ctx.Err().value_or(Error("not stopped")));
  }
  std::string reason_;

 private:
  bool stops_;
  std::atomic<bool> stopped_{false};
};

// Reports the same two pending decisions however often they are cleared, and logs each clearing as
// "run=value". Neither pending run is "run-7", the id RunInFlight reports, so the log shows which
// source of run ids was used.
class RecordingDecisions final : public DecisionService {
 public:
  std::vector<PendingDecision> Pending() const override {
    return {{"run-a", "q1"}, {"run-b", "q2"}};
  }
  void ClearRunWithValue(const std::string& run, const std::string& value) override {
    cleared.push_back(run + "=" + value);
  }
  std::vector<std::string> cleared;
};

// Counts calls instead of noting that one happened, so a second close would show.
class CountingClient final : public MCPClient {
 public:
  void Close() override { ++closes; }
  int closes = 0;
};

TEST(Build, RefusesMissingInputsAndBuildsAnUnboundHub) {
  HubEnv env;
  Builder builder;
  // Each of the next calls supplies one more input than the last, which fixes the order of the
  // checks as well as their messages.
  EXPECT_EQ(builder.Build(nullptr, sandbox::Level::kNone).error().message(),
            "agent runtime settings are required");
  EXPECT_EQ(builder.Build(env.Settings(), sandbox::Level::kNone).error().message(),
            "agent runtime services are required");
  builder.Services = env.Services();
  EXPECT_EQ(builder.Build(env.Settings(), sandbox::Level::kNone).error().message(),
            "agent runtime work directory is required");

  builder.WorkDir = env.work;
  builder.RequestedSource = "cli";
  builder.Artifact = true;
  // Records whether the hook ran and saw a registry at the same time, since the variable becomes
  // true only in that case.
  bool hook_ran = false;
  builder.RegistryHooks.push_back([&](SessionRuntime& runtime) {
    hook_ran = runtime.Registry() != nullptr;
    return Ok();
  });
  auto hub = builder.Build(env.Settings(), sandbox::Level::kNone);
  ASSERT_TRUE(hub) << hub.error().message();
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE((*hub)->IsClosed());
  EXPECT_EQ((*hub)->Manager(), nullptr);
  // No session manager was given, so there is no directory from which input services could be
  // made.
  EXPECT_EQ((*hub)->Inputs(), nullptr);
  EXPECT_EQ((*hub)->Source(), "cli");
  EXPECT_TRUE((*hub)->ArtifactCapabilitySnapshot());
  auto registry = (*hub)->Registry();
  ASSERT_TRUE(registry);
  for (const char* name : {"read", "write", "edit", "bash", "plan", "skill_ref"}) {
    EXPECT_TRUE(registry->Get(name)) << name;
  }
  EXPECT_FALSE(registry->Get("question"));
  // Build requests the tool every time; its absence shows that the settings have the last word.
  EXPECT_FALSE(registry->Get("image_generation")) << "image generation is off in the settings";

  // Replaces the earlier hook. The message comes back without a prefix, unlike connection errors.
  builder.RegistryHooks = {[](SessionRuntime&) -> Status { return Fail("hook broke"); }};
  EXPECT_EQ(builder.Build(env.Settings(), sandbox::Level::kNone).error().message(), "hook broke");
}

TEST(Build, ConfiguredMCPServersAreHandedToTheBundlesConnector) {
  HubEnv env;
  env.dir.Write("work/.quarn/mcp.json",
                R"({"mcpServers":[{"name":"docs","command":"/nonexistent/server"},)"
                R"({"name":"off","command":"x","enabled":false}]})");
  // A copy of the bundle, so that just the connector is replaced and the other services stay as
  // composed.
  auto services = std::make_shared<RuntimeServices>(*env.Services());
  std::vector<std::string> seen;
  // Notes the names it was given and then fails, which lets one build show both the filtering of
  // disabled servers and the prefix put on the error.
  services->MCP = [&](const Context&, const std::vector<config::MCPServer>& servers,
                      const std::shared_ptr<tools::Registry>&,
                      const MCPCallbacks&) -> Result<std::vector<std::shared_ptr<MCPClient>>> {
    for (const auto& server : servers) seen.push_back(server.Name);
    return Fail("spawn docs: no such file");
  };
  ASSERT_TRUE(config::TrustProject(env.work));  // a project's own command server needs trust
  Builder builder;
  builder.Services = services;
  builder.WorkDir = env.work;
  auto hub = builder.Build(env.Settings(), sandbox::Level::kNone);
  ASSERT_FALSE(hub);
  EXPECT_EQ(hub.error().message(), "connect MCP servers: spawn docs: no such file");
  EXPECT_EQ(seen, std::vector<std::string>{"docs"}) << "disabled servers are not connected";

  // The composed bundle's connector is the MCP client: a server that cannot start fails the
  // session, naming it.
  env.dir.Write("work/.quarn/mcp.json",
                R"({"mcpServers":[{"name":"docs","command":"no-such-mcp-server"}]})");
  // The configuration has been rewritten since the first call, so trust is granted again before
  // the next build.
  ASSERT_TRUE(config::TrustProject(env.work));
  builder.Services = env.Services();
  auto failed = builder.Build(env.Settings(), sandbox::Level::kNone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(
      failed.error().message(),
      "connect MCP servers: resolve MCP server \"docs\" command \"no-such-mcp-server\": exec: "
      "\"no-such-mcp-server\": executable file not found in $PATH");
}

TEST(SessionLifecycle, CreateOpenAndBind) {
  HubEnv env;
  EXPECT_EQ(CreateSession({" ", env.sessions, "", "", ""}).error().message(),
            "session work directory is required");
  // The blanks around "local" and the channel id check two rules at once: the type is trimmed, and
  // a local session does not use the id.
  auto created = CreateSession({env.work, env.sessions, "sess-one", " local ", "ignored"});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)->GetHeader()->ChannelType, "local");
  EXPECT_FALSE(CreateSession({env.work, env.sessions, "", "wechat", ""}))
      << "a channel session needs its channel id";

  EXPECT_EQ(OpenSession(env.sessions, " ").error().message(), "session ID is required");
  EXPECT_EQ(OpenSessionForWorkDir("", env.sessions, "x").error().message(),
            "session work directory and ID are required");
  // "sess-o" is a prefix of "sess-one", which this function accepts. OpenSession matches the exact
  // id instead.
  auto opened = OpenSessionForWorkDir(env.work, env.sessions, "sess-o");
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->GetHeader()->ID, "sess-one");

  Builder builder;
  builder.Services = env.Services();
  builder.WorkDir = env.work;
  builder.RequestedSource = "tui";
  auto built = builder.Build(env.Settings(), sandbox::Level::kNone);
  ASSERT_TRUE(built) << built.error().message();
  auto hub = *built;
  EXPECT_EQ(hub->BindSession(nullptr, "").error().message(),
            "initialized session manager is required");
  // No source is named here, so the hub falls back on "tui", the entry source it was built with.
  ASSERT_TRUE(hub->BindSession(*opened, ""));
  EXPECT_EQ(hub->ID(), "sess-one");
  EXPECT_EQ(hub->EntrySource(), "tui") << "an empty source re-uses the entry source";
  ASSERT_TRUE(hub->SessionLog());
  EXPECT_EQ(hub->SessionLog()->GetHeader()->ID, "sess-one");

  ASSERT_TRUE(hub->UnbindSession());
  EXPECT_EQ(hub->ID(), "");
  EXPECT_EQ(hub->Manager(), nullptr);
  // After unbinding, the id and the manager are gone but the source survives, leaving the hub
  // ready for another session.
  EXPECT_EQ(hub->Source(), "tui");

  hub->Close();
  // The manager is still valid; the refusal comes from the hub having been closed.
  EXPECT_EQ(hub->BindSession(*opened, "").error().message(), "agent runtime is closed");
}

TEST(SessionLifecycle, DeleteRemovesTheSessionThroughTheCatalogue) {
  HubEnv env;
  auto services = env.Services();
  auto created = CreateSession({env.work, env.sessions, "sess-del", "", ""});
  ASSERT_TRUE(created);
  // The path is copied first because the next line drops the test's reference to the manager, and
  // the path is needed after the deletion to check the disk.
  const std::string handle = (*created)->GetFile();
  created->reset();
  auto missing = DeleteSession(*services, env.sessions, "missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos)
      << "the open error is returned unchanged";
  ASSERT_TRUE(DeleteSession(*services, env.sessions, "sess-del"));
  EXPECT_FALSE(OpenSession(env.sessions, "sess-del")) << "the row is gone";
  EXPECT_FALSE(std::filesystem::exists(handle)) << "and so is the handle";
  // The session no longer exists at this point, so this also shows that the missing store is
  // reported before any lookup.
  EXPECT_EQ(DeleteSession(RuntimeServices{}, env.sessions, "sess-del").error().message(),
            "session deletion is not available");
}

// The context allows five seconds, but the fake stops at once, so the test does not depend on the
// timing.
TEST(Shutdown, StopsTheRunCancelsItsDecisionsAndCloses) {
  auto hub = std::make_shared<SessionRuntime>("s", "tui", "/w", nullptr, nullptr);
  auto run = std::make_shared<RunInFlight>(true);
  auto decisions = std::make_shared<RecordingDecisions>();
  hub->SetExecution(run);
  hub->SetDecisions(decisions);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(hub->Shutdown(ctx));
  cancel();
  EXPECT_EQ(run->reason_, "session runtime shutdown");
  // The fake service lists run-a and run-b as pending, yet neither is cleared: when the execution
  // names a run, its id is used and the pending list is not.
  EXPECT_EQ(decisions->cleared, std::vector<std::string>{"run-7=cancelled"})
      << "only the last run's decisions, although it has finished";
  EXPECT_TRUE(hub->IsClosed());
}

// The short timeout is what ends the wait, because this run ignores the request. A failed shutdown
// must leave the hub usable, so that it can be tried again.
TEST(Shutdown, ARunThatDoesNotStopInTimeLeavesTheHubOpen) {
  auto hub = std::make_shared<SessionRuntime>("s", "tui", "/w", nullptr, nullptr);
  hub->SetExecution(std::make_shared<RunInFlight>(false));
  auto decisions = std::make_shared<RecordingDecisions>();
  hub->SetDecisions(decisions);
  auto [ctx, cancel] =
      Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50));
  auto stopped = hub->Shutdown(ctx);
  cancel();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context deadline exceeded");
  EXPECT_FALSE(hub->IsClosed());
  // The run's decisions are cancelled even though the run itself did not stop in time.
  EXPECT_EQ(decisions->cleared.size(), 1u);

  // With no execution attached there is no run id to go by, so every pending decision is cleared
  // under its own run.
  auto idle = std::make_shared<SessionRuntime>("s", "tui", "/w", nullptr, nullptr);
  auto all = std::make_shared<RecordingDecisions>();
  idle->SetDecisions(all);
  ASSERT_TRUE(idle->Shutdown(Context::Background()));
  EXPECT_EQ(all->cleared, (std::vector<std::string>{"run-a=cancelled", "run-b=cancelled"}));
  EXPECT_TRUE(idle->IsClosed());
}

// Repeats the path with the real execution and decision classes behind their adapters, so a
// mismatch that the fakes would hide shows up here.
TEST(Shutdown, EndsTheRealRuntimesRunAndItsDecisions) {
  auto hub = std::make_shared<SessionRuntime>("s", "tui", "/w", nullptr, nullptr);
  auto runtime = std::make_shared<execution::ExecutionRuntime>();
  auto run_ctx = runtime->Begin(Context::Background(), "run-9");
  ASSERT_TRUE(run_ctx) << run_ctx.error().message();
  auto decisions = std::make_shared<execution::DecisionService>();
  ASSERT_TRUE(decisions->Register({.ID = "q1", .RunID = "run-9", .SessionID = "s", .Kind = "question"}));
  hub->SetExecution(ExecutionOf(runtime));
  hub->SetDecisions(DecisionsOf(decisions));
  EXPECT_EQ(hub->Execution()->Active(), std::make_pair(std::string("run-9"), true));

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  ASSERT_TRUE(hub->Shutdown(ctx));
  cancel();
  EXPECT_FALSE(runtime->Active().second);
  // The context handed out when the run began carries an error now, which is how work under it
  // learns that it was ended.
  EXPECT_TRUE(run_ctx->Err().has_value());
  EXPECT_TRUE(decisions->Pending().empty());
  EXPECT_TRUE(hub->IsClosed());
  // Adapting a null runtime gives null and not a wrapper around nothing, so callers can still test
  // for absence.
  EXPECT_EQ(ExecutionOf(nullptr), nullptr);
}

TEST(Close, ClosesEachMCPClientOnce) {
  HubEnv env;
  auto client = std::make_shared<CountingClient>();
  auto services = std::make_shared<RuntimeServices>(*env.Services());
  // Returns the same client whatever servers it is given, so all closes land on one counter.
  services->MCP = [client](const Context&, const std::vector<config::MCPServer>&,
                           const std::shared_ptr<tools::Registry>&,
                           const MCPCallbacks&) -> Result<std::vector<std::shared_ptr<MCPClient>>> {
    return std::vector<std::shared_ptr<MCPClient>>{client};
  };
  Builder builder;
  builder.Services = services;
  builder.WorkDir = env.work;
  auto hub = builder.Build(env.Settings(), sandbox::Level::kNone);
  ASSERT_TRUE(hub);
  MCPPolicy policy;
  config::MCPServer off;
  off.Name = "off";
  off.Enabled = false;
  policy.Servers.push_back(off);
  ASSERT_TRUE((*hub)->ConnectMCP(Context::Background(), policy)) << "only disabled servers";
  // The stub would have returned a client for any list, so an empty result shows that a policy of
  // disabled servers takes nothing from the connector.
  EXPECT_TRUE((*hub)->MCPClients().empty());
  config::MCPServer docs;
  docs.Name = "docs";
  policy.Servers.push_back(docs);
  ASSERT_TRUE((*hub)->ConnectMCP(Context::Background(), policy));
  (*hub)->Close();
  (*hub)->Close();
  // The second Close on the hub must not reach the client again.
  EXPECT_EQ(client->closes, 1);
  // Even an empty list of hooks is refused, so the closed check does not depend on there being a
  // hook to run.
  EXPECT_TRUE(IsError((*hub)->ApplyRegistryHooks({}).error(), kRuntimeClosed));
}

}  // namespace
}  // namespace quarn::agentruntime::session
