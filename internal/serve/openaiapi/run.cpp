#include "internal/serve/openaiapi/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/execution/recovery_coordinator.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/config/allow.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/provider/openai/responses_runtime.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/openaiapi/auth.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/session_stream.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/wake_coalescer.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/httpserver/compress.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::openaiapi {

using httpserver::Handler;
using httpserver::Mux;
using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(10);

// ---- signals ----
// The handler only writes the signal into a pipe; a thread of Run turns it into a wake-up.
// A second signal ends the process at once: a stuck shutdown must never need SIGKILL.
int g_signal_pipe[2] = {-1, -1};
std::atomic<int> g_signals_seen{0};
constexpr char kAgainInterrupt[] = "Received interrupt again, exiting now\n";
constexpr char kAgainTerminated[] = "Received terminated again, exiting now\n";

void OnServeSignal(int sig) {
  int seen = g_signals_seen.fetch_add(1) + 1;
  if (seen >= 2) {
    const char* msg = sig == SIGINT ? kAgainInterrupt : kAgainTerminated;
    size_t len = sig == SIGINT ? sizeof kAgainInterrupt - 1 : sizeof kAgainTerminated - 1;
    ssize_t ignored = ::write(STDERR_FILENO, msg, len);
    (void)ignored;
    ::_exit(1);
  }
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_signal_pipe[1], &b, 1);
  (void)ignored;
}

// Installed once per process and never removed, so that later signals during shutdown reach
// the handler rather than the default action.
void InstallServeSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnServeSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
  g_signals_seen.store(0);
}

// What Run waits for: the first of a signal, the caller's shutdown and the listener's end.
struct Wakeup {
  std::mutex mu;
  std::condition_variable cv;
  int signal = 0;                // guarded by mu
  bool shutdown = false;         // guarded by mu
  std::optional<Status> served;  // guarded by mu
  bool ready() const { return signal != 0 || shutdown || served.has_value(); }
};

std::string SandboxLevelText(const config::Config& cfg) { return cfg.sandbox.level; }

void PrintBanner(std::FILE* out, const std::string& version, const config::Config& cfg,
                 const Server& server, const std::string& work_dir) {
  std::string text;
  text += Sprintf("Quarn Serve API %s starting on %s\n", version, cfg.GetListenAddr());
  // The provider by its id ("local"), which the user configured; its adapter's name
  // ("openai") would not tell two providers of one kind apart.
  std::string provider_name = server.ProviderName();
  if (auto p = server.Provider(); provider_name.empty() && p) provider_name = p->Name();
  auto m = server.Model();
  text += Sprintf("  Provider: %s | Model: %s | Mode: %s\n", provider_name, m ? m->ID : "",
                  cfg.defaultMode);
  text += Sprintf("  WorkDir: %s\n", work_dir);
  if (cfg.auth.enabled) {
    text += Sprintf("  Auth: enabled (%d tokens)\n", static_cast<int>(cfg.auth.tokens.size()));
  } else {
    text += "  Auth: disabled\n";
  }
  if (std::string warn = config::apiSecurityWarning(cfg); !warn.empty()) {
    text += Sprintf("  WARNING: %s\n", warn);
  }
  if (cfg.sandbox.enabled) {
    text += Sprintf("  Sandbox: enabled (level: %s)\n", SandboxLevelText(cfg));
  }
  if (cfg.enableSubAgents) text += "  Sub-Agents: enabled\n";
  if (cfg.enableDelegate) text += "  Delegate: enabled\n";
  if (cfg.enableWorkflows) text += "  Workflows: enabled\n";
  if (cfg.enableWebSearch) text += "  Web search: enabled\n";
  if (cfg.enableBrowser) text += "  Browser: enabled\n";
  if (cfg.enableArtifact) text += "  Artifacts: enabled\n";
  if (cfg.enableA2AMaster) text += "  A2A master: enabled\n";
  text += Sprintf("  Tool visibility: %s | System prompt: %s\n", cfg.toolVisibility.mode,
                  cfg.systemPromptMode);
  text += "\nReady to serve.\n";
  log::Flush();  // start-up warnings come before the banner that says it is ready
  std::fputs(text.c_str(), out);
  std::fflush(out);
}

// Clean-up steps run in reverse order of registration on every return.
class Cleanups {
 public:
  void Add(std::function<void()> fn) { steps_.push_back(std::move(fn)); }
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

void registerRoutes(Mux& mux, Server& server, const APIRunOptions& options) {
  Server* s = &server;
  if (!options.DisableOpenAIAPI) {
    if (options.ChatCompletions) {
      mux.Handle("/v1/chat/completions", options.ChatCompletions(server));
    }
    mux.Handle("/api/runs/", [s](auto& w, auto& r) { HandleRunAPI(*s, w, r); });
    if (options.ResponsesRunAPI) {
      mux.Handle("/api/responses/runs/", options.ResponsesRunAPI(server));
    }
    mux.Handle("/api/attachments/", [s](auto& w, auto& r) { s->HandleAttachmentAPI(w, r); });
    mux.Handle("/api/deliveries/failures",
               [s](auto& w, auto& r) { s->HandleDeliveryFailuresAPI(w, r); });
    mux.Handle("/api/deliveries/retry", [s](auto& w, auto& r) { s->HandleDeliveryRetryAPI(w, r); });
    mux.Handle("/v1/models", [s](auto& w, auto& r) { s->handleModels(w, r); });
    mux.Handle("/api/models/catalog", [s](auto& w, auto& r) { s->handleModelCatalog(w, r); });
  }
  mux.Handle("/health", [s](auto& w, auto& r) { s->handleHealth(w, r); });
  mux.Handle("/api/provider/models", [s](auto& w, auto& r) { s->handleProviderModels(w, r); });
  mux.Handle("/api/provider/test", [s](auto& w, auto& r) { s->handleProviderModelTest(w, r); });
  mux.Handle("/ws/runs", RunWebSocketHandler(server));
  // The management API, the log stream and the web UI belong to the serve layer above.
  if (options.ExtraRoutes) options.ExtraRoutes(server, mux);
}

namespace {

// The guard and the authentication in front of `inner`, by route: the public routes of the
// outer mux pass to `open`, everything else (the API mux at "/") is authenticated. The same
// layers run twice on a real server: once on the headers alone, before a body is read, and
// again in front of the handler, where the body is known.
Handler Protect(Server& server, const APIRunOptions& options, const Mux& outer_mux, Handler inner,
                Handler open, WallClock clock) {
  auto cfg = server.Config();
  Server* s = &server;
  AuthConfigGetter auth = [s] { return s->authConfig(); };
  Handler guarded = AuthMiddlewareForConfig(auth, std::move(inner), clock, s->webUIAuthState());
  // A preflight carries no credentials: it is answered before authentication.
  if (cfg->cors.enabled) guarded = CORSPreflight(cfg->cors, guarded);
  Handler routed = [&outer_mux, guarded, open](ResponseWriter& w, const Request& r) {
    if (outer_mux.Match(r.path) == "/") return guarded(w, r);
    open(w, r);
  };
  return LocalAccessGuard(auth, options.Unsafe, cfg->cors.allowOrigins, routed);
}

}  // namespace

Handler BuildHandler(Server& server, const APIRunOptions& options, Mux& api_mux, Mux& outer_mux,
                     WallClock clock) {
  registerRoutes(api_mux, server, options);
  auto cfg = server.Config();
  Server* s = &server;
  AuthConfigGetter auth = [s] { return s->authConfig(); };
  auto state = s->webUIAuthState();

  Handler api = [&api_mux](auto& w, auto& r) { api_mux.Serve(w, r); };
  if (cfg->maxConcurrentRequests > 0) api = ConcurrencyMiddleware(cfg->maxConcurrentRequests, api);
  if (cfg->cors.enabled) api = CORSMiddleware(cfg->cors, api);
  api = LoggingMiddleware(api);

  outer_mux.Handle("/health", LoggingMiddleware([s](auto& w, auto& r) { s->handleHealth(w, r); }));
  outer_mux.Handle("/api/auth/login",
                   LoggingMiddleware(WebUILoginHandlerForConfig(auth, clock, state)));
  outer_mux.Handle("/api/auth/status",
                   LoggingMiddleware(WebUIAuthStatusHandlerForConfig(auth, clock, state)));
  outer_mux.Handle("/api/auth/logout", LoggingMiddleware(WebUILogoutHandler(auth, clock, state)));
  outer_mux.Handle("/", api);
  Handler served = [&outer_mux](auto& w, auto& r) { outer_mux.Serve(w, r); };
  // Large JSON answers (settings, the model catalogue) go out compressed to clients that
  // take gzip; the web UI's files come compressed already.
  return httpserver::CompressJSON(Protect(server, options, outer_mux, served, served, clock));
}

httpserver::AdmitFunc BuildAdmission(Server& server, const APIRunOptions& options,
                                     const Mux& outer_mux, WallClock clock) {
  // The layers write a reply when they refuse; nothing written lets the request go on.
  Handler pass = [](ResponseWriter&, const Request&) {};
  Handler open = [](ResponseWriter& w, const Request& r) {
    if (r.path != "/api/auth/login" || r.method != "POST") return;
    // Longer than a sign-in body can be: refused as a wrong password, unread.
    std::string length = r.Header("Content-Length");
    uint64_t bytes = 0;
    auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), bytes);
    if ((ec == std::errc() && bytes > kLoginBodyLimit) || ec == std::errc::result_out_of_range) {
      writeError(w, 401, "invalid password", "authentication_error");
    }
  };
  Handler gate = Protect(server, options, outer_mux, pass, open, std::move(clock));
  return [gate](const Request& head) -> std::optional<httpserver::EarlyReply> {
    httpserver::ResponseRecorder w;
    gate(w, head);
    if (w.Status() == 0) return std::nullopt;
    return httpserver::EarlyReply{w.code(), w.headers(), w.body()};
  };
}

Status Run(const std::string& version, APIRunOptions options) {
  // 1. Diagnostics switches; the caller has started the debug profiler.
  if (options.Verbose || options.Debug) quarn::config::SetVerbose(true);
  // 2-4. Settings, configuration, listen security.
  auto loaded = quarn::config::LoadSettingsWithMeta();
  if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
  auto settings = std::make_shared<quarn::config::Settings>(std::move(loaded->settings));
  config::RunOverrides overrides;
  overrides.Port = options.Port;
  overrides.WorkDir = options.WorkDir;
  overrides.Unsafe = options.Unsafe;
  overrides.Sandbox = options.Sandbox;
  overrides.MultiAgent = options.MultiAgent;
  overrides.Delegate = options.Delegate;
  overrides.Workflows = options.Workflows;
  overrides.WebSearch = options.WebSearch;
  overrides.Browser = options.Browser;
  overrides.Artifact = options.Artifact;
  overrides.A2AMaster = options.A2AMaster;
  auto cfg = std::make_shared<config::Config>(
      config::loadRunConfig(options.ServeConfig ? &options.ServeConfig->API : nullptr, overrides));
  QUARN_TRY(config::validateListenSecurity(cfg.get(), options.Unsafe));
  if (cfg->auth.enabled && std::any_of(cfg->auth.tokens.begin(), cfg->auth.tokens.end(),
                                       [](const std::string& t) {
                                         return t.size() < config::kMinPublicTokenLength;
                                       })) {
    log::Warning(Sprintf(
        "an API token shorter than %d characters is easy to guess; serve refuses it beyond "
        "loopback",
        static_cast<int64_t>(config::kMinPublicTokenLength)));
  }
  if (options.Unsafe) {
    log::Warning("serve is reachable beyond loopback without authentication");
  }
  // 5-6. Web search switch and the provider.
  if (cfg->enableWebSearch) settings->webSearch.enabled = true;
  auto [provider_id, model_id] =
      chooseProviderAndModel(options.Provider, options.Model, *cfg, *settings);
  auto created =
      provider::factory::CreateWithOptions(*settings, provider_id, model_id, std::nullopt, false);
  if (!created) return Fail(Wrap(created.error(), "create provider"));
  if (provider_id.empty()) provider_id = settings->defaultProvider;
  // 7-8. Work directory and sandbox.
  std::string work_dir = cfg->GetWorkDir();
  auto sandbox_mgr = sandbox::NewManagerWithOptions(work_dir, settings->sandbox.Options());
  if (cfg->sandbox.enabled) {
    bool strict = cfg->sandbox.level == "strict";
    Status st = sandbox_mgr->SetLevel(strict ? sandbox::Level::kStrict : sandbox::Level::kStandard);
    if (!st) return Fail(Wrap(st.error(), "strict sandbox enabled but unavailable"));
    // A standard level that fell back has already said so in its own warning line.
  } else {
    (void)sandbox_mgr->SetLevel(sandbox::Level::kNone);
  }
  // 9. The services of the composition root and the work directory's context.
  auto services = agentruntime::session::ComposeRuntimeServices(settings);
  auto wd_ctx = QUARN_TRY(buildWorkDirContext(*settings, work_dir, cfg->enableWorkflows,
                                              cfg->enableBrowser, *services));
  // 12-14. Allow list and the Server.
  std::shared_ptr<quarn::config::AllowConfig> allow = quarn::config::LoadAllow();
  Server::Parts parts;
  parts.cfg = cfg;
  parts.settings = settings;
  parts.allow = allow;
  parts.version = version;
  parts.provider = created->provider;
  parts.providerName = provider_id;
  parts.providerOverride = options.Provider;
  parts.modelOverride = options.Model;
  parts.model = std::make_shared<provider::Model>(created->model);
  parts.sandboxMgr = sandbox_mgr;
  parts.skillsMgr = wd_ctx.skills;
  parts.extraContext = wd_ctx.extraContext;
  parts.services = services;
  parts.runComplete = options.RunComplete;
  parts.runSlots = cfg->maxConcurrentRequests;
  parts.responsesRuns =
      responsesRunsFor(created->provider, settings->GetSessionDir(), provider_id);
  parts.cronStore = options.CronStore;
  parts.cronScheduler = options.CronScheduler;
  parts.logoutRecordPath = JoinPath(platform::ConfigDir(), "webui-logouts.json");
  auto server = std::make_shared<Server>(std::move(parts));
  std::string session_dir = settings->GetSessionDir();

  Cleanups cleanups;
  // 15-16. Orphaned-run recovery.
  auto [recovery_ctx, cancel_recovery] = Context::WithCancel(Context::Background());
  agentruntime::execution::RecoveryCoordinatorOptions ro;
  // Restart tests shorten the scan interval; production keeps the 5 s.
  if (const char* hook = std::getenv("QUARN_TEST_RECOVERY_SCAN_INTERVAL"); hook && *hook) {
    if (auto every = ParseDuration(hook)) ro.ScanInterval = *every;
  }
  Server* raw = server.get();
  ro.OnResult = [raw, recover = options.RecoverBackgroundRuns](
                    const agentruntime::execution::RunRecoveryResult& result) {
    if (result.Kept.empty()) return;
    if (Status st = recover ? recover(*raw) : raw->recoverResponsesBackgroundRuns(); !st) {
      std::fprintf(stderr, "Warning: failed to recover Responses background runs: %s\n",
                   st.error().message().c_str());
    }
  };
  ro.OnError = [](const Error& err) {
    std::fprintf(stderr, "Warning: failed to recover orphaned runs: %s\n", err.message().c_str());
  };
  auto coordinator = agentruntime::execution::NewRecoveryCoordinator(session_dir, ro);
  server->setRecoveryCoordinator(coordinator);
  if (Status st = coordinator->Start(recovery_ctx); !st) {
    std::fprintf(stderr, "Warning: initial orphan recovery failed: %s\n",
                 st.error().message().c_str());
  }
  cleanups.Add([cancel = cancel_recovery, coordinator] {
    cancel();
    auto [stop_ctx, cancel_stop] = Context::WithTimeout(Context::Background(), kShutdownLimit);
    (void)coordinator->Stop(stop_ctx);
    cancel_stop();
  });
  // 17. Sessions changed by other processes.
  auto coalescer = std::make_shared<session::lease::SessionWakeCoalescer>(
      [raw](const std::string& id) { raw->PublishExternalSessionUpdate(id); });
  std::function<void()> unsubscribe = session::lease::SubscribeRuntimeLeaseNotifications(
      [coordinator, coalescer](const session::lease::RuntimeLeaseNotification& n) {
        if (n.Type != "lost" && n.Type != "acquired" && n.Type != "released" &&
            n.Type != "state_changed") {
          return;
        }
        coordinator->Wake();
        coalescer->Wake(n.SessionID);
      });
  cleanups.Add([unsubscribe, coalescer] {
    if (unsubscribe) unsubscribe();
    coalescer->Drain();
  });
  // 18-19.
  cleanups.Add([raw] { raw->shutdownESM(); });
  if (options.OnServerReady) options.OnServerReady(*server);

  // 20-23. Routes and the HTTP server.
  Mux api_mux, outer_mux;
  Handler handler = BuildHandler(*server, options, api_mux, outer_mux);
  httpserver::Options http;
  if (options.HTTPOptionsForTest) http = *options.HTTPOptionsForTest;
  http.admit = BuildAdmission(*server, options, outer_mux);
  if (!options.HTTPOptionsForTest) {
    http.read_timeout = std::chrono::seconds(30);
    http.write_timeout = std::chrono::seconds(cfg->requestTimeoutSeconds + 10);
    http.idle_timeout = std::chrono::seconds(120);
  }
  http.addr = cfg->GetListenAddr();
  // The health probe reads one counter and never waits: a saturated server still answers it.
  http.run_inline = [](const httpserver::Request& r) { return r.path == "/health"; };
  auto http_server = std::make_unique<httpserver::Server>(http, handler);

  auto wake = std::make_shared<Wakeup>();
  auto notify = [wake](auto&& set) {
    {
      std::lock_guard lock(wake->mu);
      set(*wake);
    }
    wake->cv.notify_all();
  };
  std::jthread listener([&] {
    PrintBanner(stderr, version, *cfg, *server, work_dir);
    Status st = http_server->Listen();
    if (st && options.OnListening) options.OnListening(http_server->Address());
    if (st) st = http_server->Serve();
    notify([&](Wakeup& w) { w.served = st; });
  });
  // 24. Signals, read by a thread of our own that ends with Run.
  InstallServeSignals();
  std::jthread signal_reader([notify](std::stop_token stop) {
    while (!stop.stop_requested()) {
      unsigned char b = 0;
      ssize_t n = ::read(g_signal_pipe[0], &b, 1);
      if (n <= 0 || stop.stop_requested()) return;
      if (b == 0) continue;  // the wake-up byte of Run's end
      notify([b](Wakeup& w) { w.signal = b; });
      return;
    }
  });
  auto stop_reader = [&] {
    signal_reader.request_stop();
    unsigned char zero = 0;
    ssize_t ignored = ::write(g_signal_pipe[1], &zero, 1);
    (void)ignored;
    signal_reader.join();
  };
  CancelRegistration shutdown_reg;
  if (options.Shutdown) {
    shutdown_reg =
        options.Shutdown->OnCancel([notify] { notify([](Wakeup& w) { w.shutdown = true; }); });
  }

  // 25. Wait.
  std::unique_lock lock(wake->mu);
  wake->cv.wait(lock, [&] { return wake->ready(); });
  int sig = wake->signal;
  bool by_shutdown = wake->shutdown;
  std::optional<Status> served = wake->served;
  lock.unlock();

  if (served && !sig && !by_shutdown) {
    stop_reader();
    listener.join();
    if (!*served) return Fail(Wrap(served->error(), "server error"));
    return Ok();
  }
  if (sig) std::fprintf(stderr, "\nReceived %s, shutting down...\n", SignalName(sig).c_str());
  // The listener closes at once; the remaining steps share one 10-second limit.
  http_server->StopAccepting();
  if (options.OnShutdownBegin) options.OnShutdownBegin();
  auto [limit, cancel_limit] = Context::WithTimeout(Context::Background(), kShutdownLimit);
  server->shutdownESM();
  Status result = Ok();
  if (Status st = server->pool().Shutdown(limit); !st) {
    result = Fail(Wrap(st.error(), "session shutdown error"));
  }
  if (Status st = http_server->Shutdown(limit); !st && result) {
    result = Fail(Wrap(st.error(), "shutdown error"));
  }
  cancel_limit();
  listener.join();
  if (sig == 0)
    stop_reader();
  else
    signal_reader.join();
  return result;
}

}  // namespace quarn::serve::openaiapi
