/*
 * Brings a serve process up and takes it down again. Run settles the token, configuration and
 * settings, opens the log hub and the watchers, builds the channel runtime through startChannels
 * and then hands the API server a set of hooks. The platforms start only from the hook that
 * reports the server ready, after the dispatcher has been linked to it. When a run ends, the
 * server calls back into onRunComplete, which finds the answer or error and sends it to the chat
 * bound to that session. Each resource is released in the reverse order of its acquisition.
 */
#include "internal/serve/runtime/runtime.hpp"

#include <cstdio>
#include <cstdlib>

#include "internal/agentruntime/knowledge/service.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/base_runtime.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/delivery_planning.hpp"
#include "internal/agentruntime/session/maintenance.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/cron/scheduler.hpp"
#include "internal/cron/store.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/debugpprof/debugpprof.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/background/recovery.hpp"
#include "internal/serve/openaiapi/background/runs_api.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/serve/openaiapi/run.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/serve/openaiapi/stream_state.hpp"
#include "internal/session/bindings.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::runtime {

void writeJSON(httpserver::ResponseWriter& w, int status, const ordered_json& value) {
  // Header, status and body go out in this order, as an HTTP response needs them.
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(WriteJSON(value, {.trailing_newline = true}));
}

void writeJSONError(httpserver::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, ordered_json{{"error", message}});
}

void writeJSONError(httpserver::ResponseWriter& w, int status, const Error& err) {
  // A full database overrides the status the caller chose, so a client can tell it from other
  // failures.
  if (db::isSQLiteFull(err)) {
    return writeJSONError(w, openaiapi::kStatusInsufficientStorage,
                          agentruntime::execution::kStorageFullMessage);
  }
  writeJSONError(w, status, err.message());
}

// Covers a runtime whose owner did not stop it; after an earlier stop() this does nothing.
channelRuntime::~channelRuntime() { stop(); }

// Returns a clone, so the caller can read or change it without holding mu and without touching the
// shared configuration. Null when none is set.
std::shared_ptr<config::Config> channelRuntime::configSnapshot() const {
  std::shared_lock lock(mu);
  return cfg ? config::cloneServeConfig(cfg.get()) : nullptr;
}

// Returns the stored state, or makes one from the current configuration on first use; path and
// layer count only in that case. It is built without the lock because configSnapshot takes mu
// itself, and tested again before storing, so when two threads build at once the first stored
// state wins and both return it.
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

void channelRuntime::publishManagementEvent(const std::string& type, const ordered_json& data,
                                            const ordered_json& status) {
  if (!hub) return;
  hub->publish(type, "", Time::Now(), status, data);
}

channels::DispatcherConfig buildConfigFromServeConfig(const config::Config& given) {
  // Works on a copy, since applyRuntimeFeatures changes the configuration it is given.
  config::Config c = given;
  config::applyRuntimeFeatures(c);
  channels::DispatcherConfig dc;
  dc.DefaultProvider = c.API.provider;
  dc.DefaultModel = c.API.model;
  dc.MultiAgent = c.API.enableSubAgents;
  // Either switch is enough; printChannelSandbox tests the same pair when it decides whether to
  // warn.
  dc.Sandbox = c.API.sandbox.enabled || c.Channels.Sandbox;
  dc.WebSearch = c.API.enableWebSearch;
  dc.Browser = c.API.enableBrowser;
  dc.A2AMaster = c.API.enableA2AMaster;
  dc.Artifact = c.Channels.Artifact;  // the channel switch, not the API's
  dc.WorkDir = c.API.GetWorkDir();
  dc.Wechat = c.Channels.Wechat;
  dc.Feishu = c.Channels.Feishu;
  dc.Cron = c.Cron;
  dc.Memory = c.Memory;
  dc.Security = c.Security;
  dc.Hooks = c.Hooks;
  dc.Agent = c.Agent;
  return dc;
}

// Builds the dispatcher and the runtime around it but starts no platform; that waits for
// startPlatforms, which Run calls once the server exists. A failed dispatcher returns before the
// runtime is made.
Result<std::shared_ptr<channelRuntime>> startChannels(
    std::shared_ptr<const config::Config> cfg, std::shared_ptr<quarn::config::Settings> settings,
    const std::string& version) {
  channels::DispatcherConfig dc = buildConfigFromServeConfig(*cfg);
  // Copied now because dc is moved into the dispatcher below, while the scheduler still needs it.
  const channels::DispatcherConfig cron_cfg = dc;
  // Stays empty without settings; Run then takes the directory from the server when that is ready.
  std::string session_dir = settings ? settings->GetSessionDir() : std::string();
  std::shared_ptr<cron::CronStore> cron_store;
  if (dc.Cron.Enabled) cron_store = std::make_shared<cron::SQLiteCronStore>(session_dir);
  channels::Dispatcher::Options o;
  o.version = version;
  o.cronStore = cron_store;
  auto made = channels::Dispatcher::NewDispatcher(std::move(dc), settings, std::move(o));
  if (!made) return Fail(Errorf("create channel dispatcher: %w", made.error()));
  auto rt = std::make_shared<channelRuntime>();
  rt->identityMux = session::lease::NewIdentityLocks();
  (*made)->SetIdentityLocks(rt->identityMux);
  rt->cfg = std::move(cfg);
  rt->version = version;
  rt->channelDispatcher = *made;
  rt->dispatcher = *made;
  rt->cronStore = cron_store;
  if (cron_store) rt->cronStorePath = JoinPath(session_dir, "sessions.db");
  rt->sessionDir = session_dir;
  // Restart tests shorten the wait for a candidate platform; production keeps the 30 s.
  if (const char* hook = std::getenv("QUARN_TEST_PLATFORM_READY_LIMIT"); hook && *hook) {
    // A value that does not parse leaves the default in place.
    if (auto limit = ParseDuration(hook)) {
      rt->readinessLimit = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
    }
  }
  // Has to be set before any platform starts, as runPlatform and startPlatformCandidate pass it to
  // Start.
  rt->messageHandler = channelMessageHandler(*made);
  rt->setupCronScheduler(cron_cfg);
  // Its passes do nothing until a platform is registered.
  rt->startDeliveryRecovery();
  return rt;
}

void printServeBanner(std::ostream& out, const std::string& version, const config::Config& cfg) {
  std::string addr = cfg.API.listen.empty() ? "127.0.0.1:7872" : cfg.API.listen;
  if (addr.starts_with(":")) addr = "127.0.0.1" + addr;
  out << Sprintf("Quarn Serve %s starting\n", version);
  if (cfg.Features.openaiAPI) {
    out << Sprintf("  OpenAI API: http://%s/v1/chat/completions\n", addr);
  } else {
    out << "  OpenAI API: disabled\n";
  }
  if (cfg.WebUI.Enabled) {
    out << Sprintf("  Web UI: http://%s/\n", addr);
  } else {
    out << "  Web UI: disabled\n";
  }
  out.flush();
}

// Picks the text a chat is shown for a run that did not complete. Status "failed" with "  quota
// hit " gives "quota hit", with a blank text it gives "failed", and with both empty "run failed".
// A completed or incomplete run gives no error, whatever error_text holds.
std::optional<Error> errorFromRun(const std::string& status, const std::string& error_text) {
  if (status == "completed" || status == "incomplete") return std::nullopt;
  std::string text(TrimSpace(error_text));
  if (text.empty()) text = status;
  if (text.empty()) text = "run failed";
  return Error(text);
}

// Links the dispatcher to the API server, so that chat runs and their sub-agents show up there and
// background work goes through it. Without a dispatcher, as after stop(), it does nothing.
void channelRuntime::configureAPI(openaiapi::Server& server) {
  std::shared_ptr<channels::Dispatcher> d;
  {
    std::shared_lock lock(mu);
    d = channelDispatcher;
  }
  if (!d) return;
  // The observers keep this raw pointer, so the server has to outlive the dispatcher's runs.
  openaiapi::Server* s = &server;
  d->SetRunObserver(
      [s](const std::string& session_id) { s->PublishExternalSessionUpdate(session_id); });
  d->SetSubAgentObserver([s](const std::string& session_id, const agent::Event& event) {
    openaiapi::PublishExternalSubAgentEvent(*s, session_id, event);
  });
  d->SetBackgroundSubmitter(openaiapi::background::BindSubmitter(server));
}

namespace {

bool IsSuccessfulStatus(const std::string& status) {
  return ToLowerASCII(TrimSpace(status)) == "completed";
}

}  // namespace

void channelRuntime::onRunComplete(openaiapi::Server& server, const std::string& session_id,
                                   const std::string& run_id, const std::string& status,
                                   const std::string& error_text) {
  if (session_id.empty()) return;
  // Only a session bound to a chat platform hears of its runs; the others are not worth
  // reading the whole history for at the end of every run.
  auto binding = session::FindBindingBySessionID(sessionDir, session_id);
  // A binding to another channel type and a missing binding both end here. A failed lookup falls
  // through on purpose: pushBoundSessionResult looks again and logs the failure.
  if (binding && *binding) {
    const std::string& type = (*binding)->ChannelType;
    if (type != messaging::kPlatformWechat && type != messaging::kPlatformFeishu) return;
  } else if (binding) {
    return;
  }
  // A run whose answer the chat delivers itself (a chat message's background run sends it as
  // it ends, or the chat's next message replays it) is not pushed as well: that doubled it.
  if (auto events = session::ListRunEvents(Context::Background(), sessionDir, run_id);
      events && !agentruntime::session::ReplayDeliveries(*events).empty()) {
    return;
  }
  std::string text;
  std::string err_text = error_text;
  if (IsSuccessfulStatus(status)) {
    if (auto messages = server.GetSessionMessages(session_id)) {
      // Only this run's answer: walking on past its user message would send an earlier
      // run's answer again when this one answered with blanks.
      for (auto it = messages->rbegin(); it != messages->rend() && it->Role != "user"; ++it) {
        // Walks from the newest message back, so the last answer that is not blank is taken.
        if (it->Role == "assistant" && !TrimSpace(it->Content).empty()) {
          text = it->Content;
          break;
        }
      }
    }
  } else if (TrimSpace(err_text).empty()) {
    // Read only when the run failed without a text of its own; the newest event with an error text
    // wins.
    if (auto events = server.GetSessionRunEvents(session_id)) {
      for (auto it = events->rbegin(); it != events->rend(); ++it) {
        const ordered_json& ev = *it;
        // The events of a session cover several runs, so those of other runs are passed over, as
        // are events whose data is not an object.
        if (!ev.contains("runId") || ev["runId"] != run_id) continue;
        if (!ev.contains("data") || !ev["data"].is_object()) continue;
        const ordered_json& data = ev["data"];
        if (data.contains("error") && data["error"].is_string() &&
            !TrimSpace(data["error"].get<std::string>()).empty()) {
          err_text = data["error"].get<std::string>();
          break;
        }
      }
    }
  }
  pushBoundSessionResult(session_id, text, errorFromRun(status, err_text));
}

// Sends one message for a finished run to its bound chat. Nothing is returned: a failed lookup, a
// missing platform and a refused send are logged, while an unbound session and an empty message
// end silently.
void channelRuntime::pushBoundSessionResult(const std::string& session_id, const std::string& text,
                                            const std::optional<Error>& err) {
  if (session_id.empty()) return;
  auto binding = session::FindBindingBySessionID(sessionDir, session_id);
  if (!binding) {
    log::Warn("serve", Sprintf("find channel binding for session %s: %s", session_id,
                               binding.error().message()));
    return;
  }
  // The lookup worked but the session is bound to no chat, which is no reason for a warning.
  if (!*binding) return;
  const std::string& type = (*binding)->ChannelType;
  if (type != messaging::kPlatformWechat && type != messaging::kPlatformFeishu) return;
  // The shared pointer keeps the platform alive during the send, even if a restart swaps it out
  // meanwhile.
  std::shared_ptr<messaging::Platform> platform;
  for (const auto& p : platformSnapshot()) {
    if (p && ToLowerASCII(p->Name()) == ToLowerASCII(type)) {
      platform = p;
      break;
    }
  }
  if (!platform) {
    log::Warn("serve", Sprintf("no %s platform for bound session %s", type, session_id));
    return;
  }
  std::string message(TrimSpace(text));
  if (err) {
    std::string part = "Error: " + std::string(TrimSpace(err->message()));
    // Text and error share one message: "partial" with "stopped by user" becomes "partial", a
    // blank line, then "Error: stopped by user". An error alone is sent without the blank line.
    message = message.empty() ? part : message + "\n\n" + part;
  }
  // A run that answered with blanks and had no error leaves nothing to say.
  if (message.empty()) return;
  if (Status st = platform->SendMessage(Context::Background(), (*binding)->ChannelID, message);
      !st) {
    log::Warn("serve",
              Sprintf("send %s result for session %s: %s", type, session_id, st.error().message()));
  }
}

namespace {

// Undoes one acquisition when Run returns, in the reverse order of acquisition.
class runRelease {
 public:
  explicit runRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~runRelease() {
    // Calling an empty std::function throws, and a throw from a destructor ends the process.
    if (fn_) fn_();
  }
  // A copy would run the release a second time.
  runRelease(const runRelease&) = delete;
  runRelease& operator=(const runRelease&) = delete;

 private:
  std::function<void()> fn_;
};

constexpr std::string_view kPlaceholderWarning =
    "WARNING: serve.json ships the placeholder API token "
    "(zz-placeholder-token-000000000000000000000000),\n         which is public. Replace "
    "api.auth.tokens before enabling auth or exposing this server.";

// Each serve.json the load read, and for the project's whether its trust record vouched
// for it.
void printConfigReads(std::ostream& out, const std::vector<config::ConfigRead>& reads) {
  for (const auto& read : reads) {
    if (read.Layer != "project") {
      out << Sprintf("  Read: %s (%s)\n", read.Path, read.Layer);
    } else if (read.Trusted) {
      out << Sprintf("  Read: %s (project, trusted)\n", read.Path);
    } else {
      std::string ignored;
      // Joins the ignored keys with commas; the separator is left out before the first.
      for (const auto& key : read.Ignored) ignored += (ignored.empty() ? "" : ", ") + key;
      out << Sprintf("  Read: %s (project, not trusted: %s ignored)\n", read.Path, ignored);
    }
  }
}

// Channel sessions answer whoever holds a chat account: said aloud when they run unconfined.
void printChannelSandbox(std::ostream& out, const config::Config& cfg,
                         const quarn::config::Settings& settings) {
  if (!cfg.Channels.Wechat.Enabled && !cfg.Channels.Feishu.Enabled) return;
  if (!cfg.API.sandbox.enabled && !cfg.Channels.Sandbox) {
    out << "  Warning: channel sessions run without the sandbox (\"channels\": {\"sandbox\": "
           "false}): a chat message's commands run with all of your account's access\n";
    return;
  }
  // The switch alone does not show that a sandbox can be had here, so a manager is asked for one
  // and its error goes into the warning.
  auto mgr = sandbox::NewManagerWithOptions(cfg.API.GetWorkDir(), settings.sandbox.Options());
  if (auto usable = mgr->GetForLevel(sandbox::Level::kStandard); !usable) {
    out << Sprintf(
        "  Warning: the sandbox is not available (%v): channel sessions run their commands "
        "unconfined\n",
        usable.error());
  } else {
    out << "  Channels: sessions run in the sandbox\n";
  }
}

// The token a start made, once, with the web UI's address that signs in with it.
void printNewToken(std::ostream& out, const std::string& addr, const std::string& token,
                   const std::string& path, bool web_ui) {
  std::string host, port;
  if (!openaiapi::config::SplitHostPort(addr, host, port)) port = "7872";
  // A server can listen on a wildcard address but a browser needs a real host, so the sign-in link
  // uses loopback.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  // An IPv6 address needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  out << Sprintf("  API token created (shown once; stored in %s): %s\n", path, token);
  if (web_ui) out << Sprintf("  Web UI sign-in: http://%s:%s/#token=%s\n", host, port, token);
  out.flush();
}

}  // namespace

Status Run(const std::string& version, const config::RunOptions& options,
           const RoutesFactory& routes,
           std::function<httpserver::Handler(openaiapi::Server&)> chat_completions) {
  // 1. Diagnostics.
  if (options.Verbose || options.Debug) quarn::config::SetVerbose(true);
  if (options.Debug) {
    ::setenv("LOOMCRAFTS_DEBUG", "1", 1);
    debugpprof::StartForDebug(stderr);
  }
  // 2-3. Configuration state and settings.
  // A token is the default: a start that has none makes one, so that neither another account
  // on this machine nor a page in the user's browser drives the server; --unsafe keeps the
  // open mode for those who ask for it. Looked at before the load that counts, so that its
  // warnings are said once, about the files as they then are.
  std::string new_token;
  std::string token_path;
  if (!options.Unsafe) {
    auto look = options.ConfigPath.empty() ? config::LoadConfig(nullptr, /*warn=*/false)
                                           : config::LoadConfigFrom(options.ConfigPath);
    // A look that fails is passed over, and loadServeConfigState below decides whether the start
    // can go on. new_token stays empty when the file already holds a token, and then nothing is
    // printed later.
    if (look && look->API.auth.tokens.empty()) {
      token_path = options.ConfigPath.empty() ? config::ConfigPath() : options.ConfigPath;
      auto made = config::EnsureAuthToken(token_path);
      if (!made) return Fail(Errorf("create API token: %w", made.error()));
      new_token = *made;
    }
  }
  auto state = QUARN_TRY(config::loadServeConfigState(options));
  if (!options.Unsafe) {
    // Tests the merged configuration and not the single file, as another layer can empty the list
    // again.
    if (state->Effective()->API.auth.tokens.empty()) {
      // Still empty when the look above made no token; the message needs the path either way.
      if (token_path.empty()) {
        token_path = options.ConfigPath.empty() ? config::ConfigPath() : options.ConfigPath;
      }
      return Fail(Sprintf(
          "no API token is in force although %s holds one (a project serve.json clears "
          "auth.tokens); remove that, or start with --unsafe to serve without a token",
          token_path));
    }
  }
  std::shared_ptr<const config::Config> cfg = state->Effective();
  auto loaded = quarn::config::LoadSettingsWithMeta();
  if (!loaded) return Fail(Wrap(loaded.error(), "load settings"));
  auto settings = std::make_shared<quarn::config::Settings>(std::move(loaded->settings));
  // The serve configuration can switch web search on for this process but does not switch it off
  // when the settings have it on.
  if (cfg->API.enableWebSearch) settings->webSearch.enabled = true;
  // 4. Banner.
  printServeBanner(std::cerr, version, *cfg);
  // 5. The log hub beside the process logger's output; given back last.
  auto hub = std::make_shared<logHub>();
  std::function<void()> remove_sink = log::AddSink([hub](log::Level, std::string_view text) {
    // Runs under the logger's lock: publishing only queues, it never blocks or logs.
    size_t start = 0;
    // Publishes each line that is not blank as its own event: "a\n\nb\n" gives "a" and "b". A
    // final line without a newline is published too, and the loop then breaks.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string_view piece =
          TrimSpace(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
      if (!piece.empty()) hub->publish("log", std::string(piece), Time::Now(), nullptr, nullptr);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  });
  // The sink goes first, so no log line is published to a closed hub. Declared before the other
  // release objects, this one is destroyed after them, and their last lines still reach the hub.
  runRelease release_hub([&] {
    remove_sink();
    hub->Close();
  });
  // 6. The lease bus's lines reach the hub only.
  std::function<void()> unsubscribe_leases =
      session::lease::SubscribeRuntimeLeaseLogs([hub](std::string_view line) {
        hub->publish("log", std::string(line), Time::Now(), nullptr, nullptr);
      });
  runRelease release_leases([&] { unsubscribe_leases(); });
  // 7. Rebuilt databases of other processes are reopened on next use.
  std::function<void()> unwatch_rebuilds = session::WatchDatabaseRebuilds();
  runRelease release_rebuilds([&] { unwatch_rebuilds(); });
  // 8-9. The channel runtime; stopped before the watchers go.
  auto rt = QUARN_TRY(startChannels(cfg, settings, version));
  {
    // configStateSnapshot reads this field under the same mutex; from here on it returns this
    // state and builds none of its own.
    std::unique_lock lock(rt->mu);
    rt->configState = state;
  }
  // Events are dropped while the runtime has no hub. The platforms start later, in OnServerReady,
  // so their events find it set.
  rt->hub = hub;
  runRelease release_runtime([&] {
    rt->stop();
    // Index jobs end with the server: their runs are cancelled and their threads joined.
    std::shared_ptr<agentruntime::knowledge::KnowledgeBaseService> knowledge;
    {
      // Only the pointer is copied under the lock; Shutdown joins threads and runs outside it.
      std::lock_guard lock(rt->knowledgeMu);
      knowledge = rt->knowledgeService;
    }
    if (knowledge) knowledge->Shutdown();
    rt->apiServer = nullptr;
  });
  // 10-11.
  if (cfg->AutopilotMode) {
    std::cerr << "  Autopilot mode: enabled (yolo, no sandbox, sub-agents on)\n";
  }
  std::cerr << Sprintf("  Config: %s\n", state->WritablePath());
  printConfigReads(std::cerr, state->Reads());
  if (config::UsesPlaceholderAuthToken(cfg.get())) std::cerr << kPlaceholderWarning << "\n";
  if (!options.Unsafe && !openaiapi::config::TokensInForce(cfg->API.auth)) {
    std::cerr << "  Warning: serve.json turns authentication off (\"auth\": {\"enabled\": "
                 "false}): any local account and any web page open in your browser can drive "
                 "this server as you\n";
  }
  printChannelSandbox(std::cerr, *cfg, *settings);
  std::cerr.flush();

  // 12. The API server, with the route hook and the ready hook.
  openaiapi::APIRunOptions a;
  a.ServeConfig = cfg;
  a.DisableOpenAIAPI = !cfg->Features.openaiAPI;
  a.Provider = options.Provider;
  a.Model = options.Model;
  a.WorkDir = options.WorkDir;
  a.Unsafe = options.Unsafe;
  a.Sandbox = options.Sandbox;
  a.MultiAgent = options.MultiAgent;
  a.Delegate = options.Delegate;
  a.Workflows = options.Workflows;
  a.WebSearch = options.WebSearch;
  a.Browser = options.Browser;
  a.Artifact = options.Artifact;
  a.A2AMaster = options.A2AMaster;
  a.Verbose = options.Verbose;
  a.Debug = options.Debug;
  // Called before the server exists, so the factory gets the runtime itself and the path where
  // changes are written.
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
  // The API server's own cron tools keep the store and scheduler of the start.
  a.CronStore = rt->cronSnapshot();
  a.CronScheduler = rt->cronSchedulerSnapshot();
  // The order matters: the session directory and the dispatcher's observers are in place before
  // the platforms start, because a chat message can arrive as soon as one is connected. The
  // caller's own hook runs after that.
  a.OnServerReady = [rt, on_ready = options.OnReady](openaiapi::Server& server) {
    rt->apiServer = &server;
    if (rt->sessionDir.empty()) rt->sessionDir = server.SessionDir();
    rt->configureAPI(server);
    rt->startPlatforms();
    if (on_ready) {
      std::shared_ptr<channels::Dispatcher> d;
      {
        std::shared_lock lock(rt->mu);
        d = rt->channelDispatcher;
      }
      if (d) on_ready(server, *d);
    }
    openaiapi::Server* s = &server;
    // Held weakly, so the observer kept by the server does not keep the runtime alive; once the
    // runtime is gone, a late completion is ignored.
    std::weak_ptr<channelRuntime> weak = rt;
    server.SetRunCompleteObserver([s, weak](const std::string& session_id,
                                            const std::string& run_id, const std::string& status,
                                            const std::string& error_text) {
      if (auto r = weak.lock()) r->onRunComplete(*s, session_id, run_id, status, error_text);
    });
  };
  // The channel runtime stops and the log streams end, with their last "stopped" event,
  // before the server waits for its connections; the release steps below then find them done.
  a.OnShutdownBegin = [rt, hub] {
    rt->stop();
    hub->Close();
  };
  // The sign-in address is printed from here because the real port is known only once the server
  // listens, for instance when port 0 was asked for. The values are captured by copy.
  a.OnListening = [ready = options.Ready, new_token, token_path,
                   web_ui = cfg->WebUI.Enabled](const std::string& addr) {
    if (!new_token.empty()) printNewToken(std::cerr, addr, new_token, token_path, web_ui);
    if (ready) ready(addr);
  };
  a.Shutdown = options.Shutdown;
  // 13. The release steps run in reverse as Run returns.
  return openaiapi::Run(version, std::move(a));
}

}  // namespace quarn::serve::runtime
