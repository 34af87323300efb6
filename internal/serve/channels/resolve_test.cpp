/*
 * Drives dispatchers through the lookup of a chat's session and checks which session object,
 * stored binding and tool set come back. The fixture points QUARN_DIR at a temporary home and
 * gives its dispatchers one session directory, so a second dispatcher made in the same test stands
 * for a restart. A typical case resolves a chat, changes something around it (stored tool rows, a
 * build held open, a run lease) and resolves again. Equal pointers show that the cache was used;
 * equal SessionID values show that the stored session was.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/cron/store.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/log.hpp"
#include "testsupport/scoped_env.hpp"
#include "testsupport/temp_dir.hpp"

namespace quarn::serve::channels {
namespace {

namespace rt = agentruntime::session;

// The defaults must name entries added here: "loop" is the provider's map key and "m1" the id of
// its single model. The tests resolve sessions without sending a message to the model, so the
// loopback address just fills its field.
std::shared_ptr<config::Settings> resolveSettings(const std::string& session_dir) {
  auto settings = std::make_shared<config::Settings>();
  config::ProviderConfig pc;
  pc.api = "openai-chat";
  pc.baseUrl = "http://127.0.0.1:9";
  pc.apiKey = "sk-test";
  config::ModelConfig m;
  m.id = "m1";
  m.name = "m1";
  m.contextWindow = 64000;
  m.input = {"text"};
  pc.models.push_back(m);
  settings->providers["loop"] = pc;
  settings->defaultProvider = "loop";
  settings->defaultModel = "m1";
  settings->sessionDir = session_dir;
  return settings;
}

// Reads the session's own registry, so the names reflect what was registered for that object, not
// what the stored rows ask for now.
std::set<std::string> toolNames(const ChannelSession& s) {
  std::set<std::string> names;
  for (const auto& tool : s.Registry->All()) names.insert(tool->Name());
  return names;
}

class ResolveTest : public ::testing::Test {
 protected:
  ResolveTest() : home_("QUARN_DIR", (tmp_ / "home").c_str()) {
    // The sessions directory is not made here, so whatever a test finds there was put there by the
    // code it ran.
    std::filesystem::create_directories(tmp_ / "home");
    std::filesystem::create_directories(tmp_ / "work");
  }
  std::string sessionDir() const { return (tmp_ / "sessions").string(); }
  std::string workDir() const { return (tmp_ / "work").string(); }

  // Order matters: edit changes the settings before the services are composed from them, while
  // services changes the composed bundle before it becomes const, which lets a test swap a single
  // service such as MCP. A failed construction is recorded as a test failure and returned as null.
  std::shared_ptr<Dispatcher> make(Config cfg = DefaultConfig(),
                                   std::function<void(config::Settings&)> edit = {},
                                   std::function<void(rt::RuntimeServices&)> services = {},
                                   std::shared_ptr<cron::CronStore> cron_store = nullptr) {
    // "." is the default working directory; replacing it keeps sessions out of the directory the
    // test binary runs in. A directory set by the test stays as it is.
    if (cfg.WorkDir == ".") cfg.WorkDir = workDir();
    auto settings = resolveSettings(sessionDir());
    if (edit) edit(*settings);
    Dispatcher::Options options;
    options.allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
    rt::RuntimeServices bundle = *rt::ComposeRuntimeServices(settings);
    if (services) services(bundle);
    options.services = std::make_shared<const rt::RuntimeServices>(std::move(bundle));
    options.cronStore = std::move(cron_store);
    auto d = Dispatcher::NewDispatcher(std::move(cfg), settings, options);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : nullptr;
  }

  // Must stay declared before home_, whose initializer builds its value from this path.
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_;
};

// Follows a chat's identity through three stages: the same object from the cache, the same
// SessionID through the binding after a restart, and a new SessionID on a platform that has no
// binding.
TEST_F(ResolveTest, BoundChatGetsOneSessionAndKeepsIt) {
  auto d = make();
  auto first = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(first) << first.error().message();
  auto again = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());
  auto binding = session::FindBinding(sessionDir(), "wechat", "wx1");
  // Two levels: the lookup itself can fail, or succeed and find no binding. Both are ruled out
  // before the record is read.
  ASSERT_TRUE(binding && binding->has_value());
  EXPECT_EQ((*binding)->SessionID, (*first)->SessionID);
  EXPECT_EQ((*first)->WorkDir, workDir());
  EXPECT_EQ((*first)->Mode, "yolo");
  // Default tools, plan and memory; no cron without a store.
  auto names = toolNames(**first);
  for (const char* tool : {"read", "bash", "write", "plan", "memory"}) {
    EXPECT_TRUE(names.contains(tool)) << tool;
  }
  EXPECT_FALSE(names.contains("cron"));

  // A new dispatcher (a restart) reopens the bound session.
  auto restarted = make();
  auto reopened = restarted->resolveSession("wechat", "wx1");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->SessionID, (*first)->SessionID);

  // Other platforms are never bound: a fresh session per cache miss.
  auto other = d->resolveSession("matrix", "u1");
  ASSERT_TRUE(other);
  // The cache key is "channels/", the platform, "/" and the user. Dropping it forces the next
  // lookup to build, and with no binding to reopen, that build starts a new session.
  d->RemoveSession("channels/matrix/u1");
  auto other2 = d->resolveSession("matrix", "u1");
  ASSERT_TRUE(other2);
  EXPECT_NE((*other)->SessionID, (*other2)->SessionID);
}

// Stored rows replace the defaults instead of adding to them: once browser and cron are stored,
// read, bash and memory are off because no row names them.
TEST_F(ResolveTest, StoredToolChoicesDecideAndUnavailableToolsStayOff) {
  // Handed to the second dispatcher below but not to the first, which therefore runs without cron
  // on the same session directory.
  auto store = std::make_shared<cron::SQLiteCronStore>(sessionDir());
  {
    auto d = make();
    auto s = d->resolveSession("feishu", "ou_1");
    ASSERT_TRUE(s);
    ASSERT_TRUE(session::SetChannelTools(sessionDir(), (*s)->SessionID,
                                         {{"browser", true}, {"cron", true}}));
    // Without a store "cron" is unavailable, whatever the stored rows say.
    auto states = d->SessionToolStates((*s)->SessionID, "feishu");
    ASSERT_TRUE(states) << states.error().message();
    // The same number shows up as the generation of the session rebuilt below.
    EXPECT_EQ(states->second, 1);
    for (const auto& st : states->first) {
      if (st.name == "cron") {
        EXPECT_TRUE(st.requestedEnabled);
        EXPECT_FALSE(st.available);
        EXPECT_FALSE(st.effectiveEnabled);
        EXPECT_EQ(st.reason, "cron scheduler is disabled");
      }
      // The request comes from the stored rows, registration from the live session. They differ
      // until a rebuild, since this session got its default tools before the rows existed.
      if (st.name == "read") {
        EXPECT_FALSE(st.requestedEnabled);
        EXPECT_TRUE(st.registered) << "built before the rows were stored";
      }
      if (st.name == "a2a_dispatch") {
        EXPECT_EQ(st.reason, "A2A master is disabled");
      }
    }
    // Storing rows does not alter the live session. The refresh makes the next lookup build
    // another object, which then reads them.
    d->RefreshSessionTools((*s)->SessionID);
    auto rebuilt = d->resolveSession("feishu", "ou_1");
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt->get(), s->get());
    EXPECT_EQ((*rebuilt)->generation, 1);
    auto names = toolNames(**rebuilt);
    EXPECT_FALSE(names.contains("read"));
    EXPECT_FALSE(names.contains("bash"));
    EXPECT_FALSE(names.contains("memory"));
    EXPECT_FALSE(names.contains("cron"));
  }
  // The cron row was kept while the tool was unavailable, so a dispatcher that has a store honours
  // it without the choice being stored again.
  auto with_cron = make(DefaultConfig(), {}, {}, store);
  auto s = with_cron->resolveSession("feishu", "ou_1");
  ASSERT_TRUE(s);
  auto names = toolNames(**s);
  EXPECT_TRUE(names.contains("cron"));
  EXPECT_FALSE(names.contains("read"));
}

TEST_F(ResolveTest, CatalogueRowsFollowTheDispatcherFlags) {
  Config cfg = DefaultConfig();
  cfg.MultiAgent = true;
  auto d = make(cfg);
  auto catalog = d->ToolCatalog("wechat");
  ASSERT_FALSE(catalog.empty());
  EXPECT_EQ(catalog.front().name, "read");
  // at() throws on a missing name, so a row that vanished from the catalogue fails the test as
  // well.
  std::map<std::string, ToolCatalogItem> by_name;
  for (const auto& item : catalog) by_name[item.name] = item;
  EXPECT_TRUE(by_name.at("memory").defaultOn);
  EXPECT_TRUE(by_name.at("subagent_spawn").defaultOn);
  EXPECT_FALSE(by_name.at("browser").defaultOn);
  EXPECT_FALSE(by_name.at("cron").available);
  EXPECT_FALSE(by_name.at("a2a_dispatch").available);
}

TEST_F(ResolveTest, ConcurrentFirstMessagesShareOneBuild) {
  auto d = make();
  std::vector<std::future<Result<std::shared_ptr<ChannelSession>>>> calls;
  for (int i = 0; i < 4; ++i) {
    // The async policy gives the calls threads of their own; a deferred call would run inside
    // get(), one after another, and the lookups would not overlap.
    calls.push_back(
        std::async(std::launch::async, [&] { return d->resolveSession("wechat", "wx"); }));
  }
  std::set<ChannelSession*> seen;
  for (auto& call : calls) {
    auto s = call.get();
    ASSERT_TRUE(s) << s.error().message();
    seen.insert(s->get());
  }
  EXPECT_EQ(seen.size(), 1u);
  auto bindings = session::ListBindings(sessionDir());
  ASSERT_TRUE(bindings);
  EXPECT_EQ(bindings->size(), 1u);
}

// Two promises order the threads: the build sets entered once it is inside the MCP hook, then
// waits until the test sets release.
TEST_F(ResolveTest, SlowBuildHoldsUpOnlyItsOwnKey) {
  // One MCP server is configured; the connection of the armed build is held open.
  std::string slow_dir = (tmp_ / "slow").string();
  std::filesystem::create_directories(slow_dir);
  std::ofstream(tmp_ / "home/mcp.json")
      << R"({"mcpServers": [{"name": "slow", "type": "stdio", "command": "/bin/true"}]})";
  std::promise<void> entered;
  std::promise<void> release;
  // Shared, because the hook captures it by value and is stored in a copyable function, which a
  // plain future would not allow.
  auto released = release.get_future().share();
  std::atomic<bool> armed{false};
  std::atomic<bool> entered_once{false};
  Config cfg = DefaultConfig();
  // A directory of its own lets the PlatformWorkDir check below tell feishu's setting from the
  // general one.
  cfg.Feishu.WorkDir = slow_dir;
  auto d = make(cfg, {}, [&](rt::RuntimeServices& services) {
    services.MCP = [&, released](const Context&, const std::vector<config::MCPServer>&,
                                 const std::shared_ptr<tools::Registry>&, const rt::MCPCallbacks&)
        -> Result<std::vector<std::shared_ptr<rt::MCPClient>>> {
      // While armed is false the exchange is not reached, so building the cached chat does not use
      // up the single hold. Later the first build takes it and the one for wx_new passes; a second
      // set_value would throw.
      if (armed && !entered_once.exchange(true)) {
        entered.set_value();
        released.wait();
      }
      return std::vector<std::shared_ptr<rt::MCPClient>>{};
    };
  });
  auto cached = d->resolveSession("wechat", "wx_cached");
  ASSERT_TRUE(cached) << cached.error().message();
  armed = true;
  auto slow =
      std::async(std::launch::async, [&] { return d->resolveSession("feishu", "ou_slow"); });
  entered.get_future().wait();
  // While that build waits: the cached chat, a new chat of another key and the
  // configuration all go on.
  auto again = d->resolveSession("wechat", "wx_cached");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), cached->get());
  EXPECT_TRUE(d->resolveSession("wechat", "wx_new"));
  EXPECT_EQ(d->PlatformWorkDir("feishu"), slow_dir);
  d->RemoveSession("channels/feishu/ou_slow");  // lands on the build in flight
  release.set_value();
  auto built = slow.get();
  ASSERT_TRUE(built) << built.error().message();
  // The waiting caller still receives its session, but the removal has marked it: it gets no run
  // lease, and the next lookup builds another object for the same binding.
  EXPECT_TRUE((*built)->invalidated);
  EXPECT_FALSE(d->acquireSessionLease((*built)->Key, "feishu", "ou_slow", *built));
  auto fresh = d->resolveSession("feishu", "ou_slow");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->get(), built->get());
  EXPECT_EQ((*fresh)->SessionID, (*built)->SessionID) << "the same bound session, rebuilt";
}

TEST_F(ResolveTest, RefusedWorkDirCreatesNothing) {
  Config cfg = DefaultConfig();
  cfg.Security.AllowedWorkDirs = std::vector<std::string>{(tmp_ / "allowed").string()};
  // The allowed directory exists, so the refusal comes from the working directory lying outside
  // it.
  std::filesystem::create_directories(tmp_ / "allowed");
  auto d = make(cfg);
  auto s = d->resolveSession("wechat", "wx1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "working directory " + workDir() + " not in allowed_work_dirs");
  auto bindings = session::ListBindings(sessionDir());
  // A listing that fails counts too: either way no binding was stored for the refused chat.
  EXPECT_TRUE(!bindings || bindings->empty());
  EXPECT_EQ(d->cachedSession("channels/wechat/wx1"), nullptr);
}

TEST_F(ResolveTest, SandboxWithoutBubblewrapFallsBackToDirectExecution) {
  Config cfg = DefaultConfig();
  cfg.Sandbox = true;
  // The path names a file that does not exist, so the sandbox cannot start, yet resolving must
  // succeed and keep the cause in FallbackError.
  auto d = make(
      cfg, [&](config::Settings& s) { s.sandbox.bwrapPath = (tmp_ / "no-such-bwrap").string(); });
  log::CaptureForTest capture;
  auto s = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->SandboxMgr->FallbackError().has_value());
  EXPECT_NE(capture.Text().find("[channels] sandbox unavailable; using direct execution: "),
            std::string::npos)
      << capture.Text();
}

// The test itself holds the run lease, in place of a running agent. Unforced, the rotation reports
// busy and leaves the binding alone; forced, it calls the canceller and moves on once the lease is
// released.
TEST_F(ResolveTest, RotationWaitsForTheRunOrStopsItWhenForced) {
  auto d = make();
  auto s = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(s);
  std::string old_id = (*s)->SessionID;
  auto run_lease = agentruntime::execution::AcquireExecutionAdmission(Context::Background(),
                                                                      sessionDir(), old_id);
  ASSERT_TRUE(run_lease) << run_lease.error().message();

  Status busy = d->RotateSession("wechat", "wx1", false);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(IsError(busy.error(), ErrChannelSessionBusy));
  EXPECT_EQ((*session::FindBinding(sessionDir(), "wechat", "wx1"))->SessionID, old_id);

  // A forced rotation stops the run, whose lease then goes.
  std::vector<std::string> stopped;
  d->SetSessionRunCanceller([&](const std::string& id) {
    stopped.push_back(id);
    (*run_lease)->Release();
  });
  ASSERT_TRUE(d->RotateSession("wechat", "wx1", true));
  // Exactly one entry: the canceller ran once, with the old session's ID, and the refused rotation
  // before it stopped nothing.
  EXPECT_EQ(stopped, std::vector<std::string>{old_id});
  std::string new_id = (*session::FindBinding(sessionDir(), "wechat", "wx1"))->SessionID;
  EXPECT_NE(new_id, old_id);
  // Whoever still holds the old object can tell from this flag that the chat has moved on.
  EXPECT_TRUE((*s)->invalidated);
  auto next = d->resolveSession("wechat", "wx1");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->SessionID, new_id);
}

}  // namespace
}  // namespace quarn::serve::channels
