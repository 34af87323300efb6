#include "internal/serve/runtime/runtime.hpp"

#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/base_runtime.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/openaiapi/background/recovery.hpp"
#include "internal/serve/openaiapi/background/runs_api.hpp"
#include "internal/serve/openaiapi/run.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::runtime {

void writeJSON(httpserver::ResponseWriter& w, int status, const ordered_json& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(WriteJSON(value, {.trailing_newline = true}));
}

void writeJSONError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ordered_json{{"error", message}});
}

channelRuntime::~channelRuntime() {
  std::lock_guard lock(cronMu);
  stopCronSchedulerLocked();
}

std::shared_ptr<config::Config> channelRuntime::configSnapshot() const {
  std::shared_lock lock(mu);
  return cfg ? config::cloneServeConfig(cfg.get()) : nullptr;
}

std::shared_ptr<config::ServeConfigState> channelRuntime::configStateSnapshot(
    const std::string& path, const std::string& layer) {
  {
    std::shared_lock lock(mu);
    if (configState) return configState;
  }
  auto snapshot = configSnapshot();
  auto state = std::make_shared<config::ServeConfigState>(path, layer, config::RunOptions{}, "");
  state->SetEffective(std::move(snapshot));
  std::unique_lock lock(mu);
  if (!configState) configState = std::move(state);
  return configState;
}

Status channelRuntime::applyConfigUpdate(std::shared_ptr<const config::Config> next) {
  if (!next) return Ok();
  auto copy = std::make_shared<config::Config>(*next);
  config::applyRuntimeFeatures(*copy);
  std::shared_ptr<channels::ChannelDispatcher> d;
  {
    std::shared_lock lock(mu);
    d = dispatcher;
  }
  if (d) {
    channels::DispatcherConfig dc;
    dc.Wechat = copy->Channels.Wechat;
    dc.Feishu = copy->Channels.Feishu;
    dc.Artifact = copy->Channels.Artifact;
    dc.Cron = copy->Cron;
    dc.Memory = copy->Memory;
    dc.Security = copy->Security;
    dc.Hooks = copy->Hooks;
    dc.Agent = copy->Agent;
    if (Status st = d->ApplyConfig(dc); !st) {
      return Fail(Errorf("apply channel dispatcher config: %w", st.error()));
    }
  }
  {
    std::unique_lock lock(mu);
    cfg = std::move(copy);
  }
  syncCronRuntime();
  // The IM platforms join here: they are restarted against the previous configuration, and
  // a failure gives the dispatcher and the runtime the previous configuration again.
  return Ok();
}

void channelRuntime::publishManagementEvent(const std::string& type, const ordered_json& data,
                                            const ordered_json& status) {
  if (!hub) return;
  hub->publish(type, "", Time::Now(), status, data);
}

std::vector<std::shared_ptr<Platform>> channelRuntime::platformSnapshot() const {
  std::shared_lock lock(mu);
  return platforms;
}

namespace {

std::chrono::seconds CronIntervalOf(const config::Config& c) {
  return std::chrono::seconds(c.Cron.Interval > 0 ? c.Cron.Interval : 30);
}

}  // namespace

void channelRuntime::setupCronScheduler() {
  auto current = configSnapshot();
  if (!current || !current->Features.cron || !cronFactory) return;
  std::lock_guard lock(cronMu);
  if (cronScheduler) return;
  cronParts parts = cronFactory(sessionDir, CronIntervalOf(*current));
  if (!parts.scheduler) return;
  cronStore = parts.store;
  // The path the management API compares against: equal paths keep the running scheduler.
  cronStorePath = JoinPath(sessionDir, "sessions.db");
  cronScheduler = parts.scheduler;
  cronInterval = CronIntervalOf(*current);
  cronScheduler->Start();
}

void channelRuntime::syncCronRuntime() {
  auto current = configSnapshot();
  bool want = current && current->Features.cron;
  {
    std::lock_guard lock(cronMu);
    bool same_interval = current && cronInterval == CronIntervalOf(*current);
    if (cronScheduler && want && same_interval) return;
    stopCronSchedulerLocked();
    if (!want) cronStore = nullptr;
  }
  if (want) setupCronScheduler();
}

void channelRuntime::stopCronSchedulerLocked() {
  if (cronScheduler) cronScheduler->Stop();
  cronScheduler = nullptr;
}

httpserver::Handler handleWechatLogin(std::shared_ptr<channelRuntime> rt, std::string) {
  return [rt](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    auto idle = [&] {
      auto cfg = rt ? rt->configSnapshot() : nullptr;
      writeJSON(w, 200,
                {{"state", "idle"},
                 {"enabled", cfg && cfg->Channels.Wechat.Enabled},
                 {"loggedIn", false}});
    };
    if (r.method == "GET" || r.method == "DELETE") return idle();
    if (r.method == "POST") return writeJSONError(w, 503, "channel runtime unavailable");
    w.WriteHeader(405);
  };
}

httpserver::Handler handleWechatLoginQR(std::shared_ptr<channelRuntime>) {
  return [](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.method != "GET") {
      w.WriteHeader(405);
      return;
    }
    writeJSONError(w, 404, "no WeChat login in progress");
  };
}

namespace {

// Agent jobs need an agent manager; one over a base runtime of the default work folder, as
// the other front ends give their schedulers. Without one the scheduler would claim agent
// jobs only to fail them, so cron then stays off.
CronFactory ServerCronFactory(openaiapi::Server& server, std::weak_ptr<channelRuntime> owner) {
  return [&server, owner](const std::string& session_dir,
                          std::chrono::seconds interval) -> cronParts {
    auto settings = server.Settings();
    auto cfg = server.Config();
    if (!settings || !cfg || !server.Provider() || !server.Model()) return {};
    std::string work_dir = cfg->GetWorkDir();
    agentruntime::session::BaseRuntimeOptions o;
    o.Source = "cron";
    o.EntrySource = "cron";
    o.WorkDir = work_dir;
    o.SandboxMgr = sandbox::NewManagerWithOptions(work_dir, settings->sandbox.Options());
    o.Settings = settings;
    o.Services = agentruntime::session::ComposeRuntimeServices(settings);
    auto base = agentruntime::session::NewBaseSessionRuntime(o);
    agentruntime::session::AgentManagerOptions mo;
    mo.Runtime = base;
    mo.Provider = server.Provider();
    mo.Model = server.Model();
    mo.Settings = settings;
    mo.ProviderName = server.ProviderName();
    mo.Allow = server.getAllow();
    mo.MultiAgent = true;
    auto manager = agentruntime::session::NewAgentManager(mo);
    if (!manager) {
      log::Warning(Sprintf("cron scheduler not started: create cron agent manager: %s",
                           manager.error().message()));
      return {};
    }
    auto store = std::make_shared<cron::SQLiteCronStore>(session_dir);
    cron::SchedulerOptions so;
    so.store = store;
    so.manager = *manager;
    so.interval = interval;
    so.sessionDir = session_dir;
    so.jobHandler = [owner](const Context& ctx, const cron::CronJob& job) {
      auto rt = owner.lock();
      return rt ? rt->runKnowledgeBaseCronJob(ctx, job) : cron::JobHandlerOutcome{};
    };
    auto scheduler = std::make_shared<cron::Scheduler>(std::move(so));
    scheduler->SetMaintenancePolicy(cronMaintenancePolicy());
    return {store, scheduler};
  };
}

}  // namespace

Status Run(const std::string& version, const config::RunOptions& options,
           const RoutesFactory& routes,
           std::function<httpserver::Handler(openaiapi::Server&)> chat_completions) {
  auto state = QUARN_TRY(config::loadServeConfigState(options));
  auto rt = std::make_shared<channelRuntime>();
  std::shared_ptr<const config::Config> cfg = state->Effective();
  rt->cfg = cfg;
  rt->configState = state;
  rt->hub = std::make_shared<logHub>();
  rt->identityMux = session::lease::NewIdentityLocks();
  if (config::UsesPlaceholderAuthToken(cfg.get())) {
    log::Warning(Sprintf("%s uses the public placeholder API token; replace auth.tokens",
                         state->WritablePath()));
  }
  std::shared_ptr<logHub> hub = rt->hub;
  std::function<void()> remove_sink = log::AddSink([hub](log::Level, std::string_view line) {
    hub->publish("log", std::string(line), Time::Now(), nullptr, nullptr);
  });

  openaiapi::APIRunOptions a;
  a.ServeConfig = cfg;
  a.DisableOpenAIAPI = !cfg->Features.openaiAPI;
  // The rest of the options are already in the configuration; these the server needs apart.
  a.Unsafe = options.Unsafe;
  a.Provider = options.Provider;
  a.Model = options.Model;
  a.Verbose = options.Verbose;
  a.Debug = options.Debug;
  if (routes) a.ExtraRoutes = routes(rt, state->WritablePath());
  a.ChatCompletions = std::move(chat_completions);
  a.ResponsesRunAPI = [](openaiapi::Server& server) -> httpserver::Handler {
    openaiapi::Server* s = &server;
    return [s](httpserver::ResponseWriter& w, const httpserver::Request& r) {
      openaiapi::background::HandleResponsesRunAPI(*s, w, r);
    };
  };
  a.RecoverBackgroundRuns = [](openaiapi::Server& server) {
    return openaiapi::background::recoverResponsesBackgroundRuns(server);
  };
  a.OnServerReady = [rt](openaiapi::Server& server) {
    rt->apiServer = &server;
    rt->sessionDir = server.SessionDir();
    rt->cronFactory = ServerCronFactory(server, rt);
    rt->setupCronScheduler();
  };
  a.OnListening = options.Ready;
  a.Shutdown = options.Shutdown;
  Status st = openaiapi::Run(version, std::move(a));
  {
    std::lock_guard lock(rt->cronMu);
    rt->stopCronSchedulerLocked();
    rt->cronFactory = nullptr;
  }
  // Index jobs end with the server: their runs are cancelled and their threads joined.
  std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService> knowledge;
  {
    std::lock_guard lock(rt->knowledgeMu);
    knowledge = rt->knowledgeService;
  }
  if (knowledge) knowledge->Shutdown();
  remove_sink();
  hub->Close();
  rt->apiServer = nullptr;
  return st;
}

}  // namespace quarn::serve::runtime
