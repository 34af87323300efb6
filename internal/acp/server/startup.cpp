// Start-up and shutdown of the editor server, and the coded start-up failures.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/acp/server/catalog.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/agentruntime/execution/recovery_coordinator.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/base_runtime.hpp"
#include "internal/agentruntime/session/composition.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/agentruntime/session/worktree_manager.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/debugpprof/debugpprof.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/wake_coalescer.hpp"
#include "internal/session/rebuild_notices.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/version/version.hpp"

namespace quarn::acp::server {

namespace {

// Upper bound for one wait in shutdown: stop_recovery hands it to the recovery coordinator's Stop,
// so leaving Run is not held up by a recovery attempt that is slow to end.
constexpr std::chrono::seconds kRecoveryStopLimit{1};

startupError MakeStartupError(std::string code, std::string message, std::string fix,
                              std::optional<Error> cause) {
  return {std::move(code), std::move(message), std::move(fix), std::move(cause)};
}

// Writes the whole text, however many write calls that takes: after a partial write of 10 of 25
// bytes, the next round sends the last 15. EINTR is retried. Any other error, or a return of zero,
// drops the rest silently, so callers must not rely on delivery.
void WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The shutdown steps registered so far, run last first on every way out of Run.
class ShutdownSteps {
 public:
  // Covers exits that skip the explicit RunAll, such as an exception. After an explicit RunAll the
  // list is empty and this does nothing.
  ~ShutdownSteps() { RunAll(); }
  void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void RunAll() {
    while (!steps_.empty()) {
      // The step leaves the list before it is called, so it cannot run twice, and a step that adds
      // another does not disturb the one being run.
      auto step = std::move(steps_.back());
      steps_.pop_back();
      step();
    }
  }

 private:
  std::vector<std::function<void()>> steps_;
};

// Returns the current directory's path, or a cwd_invalid failure whose cause says which of the
// three checks failed: the lookup, the stat or the directory test.
Result<std::string> CheckWorkDirectory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    return Fail(StartupFailure(MakeStartupError("cwd_invalid", "working directory is unavailable",
                                                "Start quarn from an existing directory",
                                                Error(Sprintf("getwd: %s", ec.message())))));
  }
  struct stat st {};
  if (::stat(cwd.c_str(), &st) != 0) {
    return Fail(StartupFailure(MakeStartupError(
        "cwd_invalid", "working directory is unavailable", "Start quarn from an existing directory",
        Error(Sprintf("stat %s: %s", cwd.string(), std::strerror(errno))))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(StartupFailure(MakeStartupError(
        "cwd_invalid", "working directory is unavailable", "Start quarn from an existing directory",
        Errorf("working directory %q is not a directory", cwd.string()))));
  }
  return cwd.string();
}

Error SettingsFailure(const Error& cause) {
  return StartupFailure(MakeStartupError("config_invalid", "settings could not be loaded",
                                         "Fix settings.json syntax", cause));
}

}  // namespace

// The cause wins over the general message. A failed stat therefore reads "stat /x: ..." as an
// Error, while Message keeps the wording that writeACPStartupError prints.
std::string startupError::Text() const { return Cause ? Cause->message() : Message; }

Error StartupFailure(startupError record) {
  // The text must be taken before the record is moved into the payload on the next line. The
  // payload is what lets classifyACPStartupError get code and fix back unchanged.
  std::string text = record.Text();
  return Error(kStartupError, std::move(text)).WithPayload(std::move(record));
}

// An error that already carries a startupError returns that record as it is. Any other error is
// sorted by words in its lower-cased text, and the order of the tests matters. The result is empty
// only when there is no error.
std::optional<startupError> classifyACPStartupError(const std::optional<Error>& err) {
  if (!err) return std::nullopt;
  if (const startupError* rec = err->As<startupError>()) return *rec;
  const std::string text = ToLowerASCII(err->message());
  auto has = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  // Tested before the model rule: "unknown provider p1 for model m1" also contains "model" and
  // "unknown" and would otherwise come out as model_unknown.
  if (has("unknown provider")) {
    return MakeStartupError("provider_unknown", "selected provider is not configured",
                            "Choose a configured provider", err);
  }
  if (has("model") && (has("available") || has("unknown"))) {
    return MakeStartupError("model_unknown", "selected model is not available for the provider",
                            "Choose a model listed for this provider", err);
  }
  // Everything that mentions neither an API key nor a base URL ends here, so config_invalid is the
  // catch-all and provider_unusable needs one of those two phrases.
  if (!has("api key") && !has("base url")) {
    return MakeStartupError("config_invalid", "ACP configuration is invalid",
                            "Check settings.json and ACP options", err);
  }
  return MakeStartupError("provider_unusable", "selected provider is unusable",
                          "Configure the provider API key and base URL", err);
}

// Turns a check's detail into a message. "P1: Missing API key" becomes "default provider P1 has no
// API key", with the name's case kept. Other text is trimmed and lower-cased, and blank text gets
// a fixed sentence, so the result is never empty.
std::string doctorStartupMessage(std::string_view detail) {
  detail = TrimSpace(detail);
  if (detail.empty()) return "configuration is unusable";
  if (auto colon = detail.find(':'); colon != std::string_view::npos) {
    std::string rest = ToLowerASCII(TrimSpace(detail.substr(colon + 1)));
    // The match covers everything after the first colon, so a detail with more text behind
    // "missing API key" falls through to the plain lower-cased form.
    if (rest == "missing api key") {
      return "default provider " + std::string(TrimSpace(detail.substr(0, colon))) +
             " has no API key";
    }
  }
  return ToLowerASCII(detail);
}

// Reports the first check whose status is "error" and ignores later ones, so the order of the
// checks decides which problem is shown. Warnings and other statuses are passed over, and the
// result is empty if no check failed.
std::optional<startupError> startupErrorFromDoctor(const std::vector<doctor::Check>& checks) {
  for (const doctor::Check& c : checks) {
    if (c.Status != "error") continue;
    startupError rec;
    rec.Fix = c.Fix;
    if (c.ID == "cwd") {
      rec.Code = "cwd_invalid";
      rec.Message = "working directory is unavailable";
    } else if (c.ID == "provider.default") {
      rec.Code = ToLowerASCII(c.Detail).find("unknown provider") != std::string::npos
                     ? "provider_unknown"
                     : "provider_unusable";
      rec.Message = doctorStartupMessage(c.Detail);
    } else if (c.ID == "model.default") {
      rec.Code = "model_unknown";
      rec.Message = doctorStartupMessage(c.Detail);
    } else {
      rec.Code = "config_invalid";
      rec.Message = ToLowerASCII(TrimSpace(c.Detail));
    }
    // Only the last branch can leave the message empty, when the check has a blank detail;
    // doctorStartupMessage supplies its own text for that case.
    if (rec.Message.empty()) rec.Message = ToLowerASCII(c.Title) + " check failed";
    return rec;
  }
  return std::nullopt;
}

// Writes one line, the QUARN_ACP_ERROR marker followed by a JSON object with code, message and, if
// there is one, fix. A reader must accept that fix may be absent.
void writeACPStartupError(int fd, const Error& err) {
  auto rec = classifyACPStartupError(err);
  if (!rec) return;
  ordered_json j = {{"code", rec->Code}, {"message", rec->Message}};
  if (!rec->Fix.empty()) j["fix"] = rec->Fix;
  std::string text;
  // Serialising can throw, for instance on text that is not valid UTF-8. The report is then
  // dropped, so that the caller can still return the original error.
  try {
    text = WriteJSON(j);
  } catch (const std::exception&) {
    return;
  }
  WriteFd(fd, "QUARN_ACP_ERROR " + text + "\n");
}

namespace {

// Start-up steps up to the read loop; each failure ends Run. `steps` receives the shutdown
// steps as their services start.
Status startServer(server& s, const RunOptions& opts, const ServerIO& io, ShutdownSteps& steps,
                   std::unique_ptr<session::lease::SessionWakeCoalescer>& coalescer) {
  config::SetVerbose(opts.Verbose || opts.Debug);
  if (opts.Debug) {
    ::setenv("LOOMCRAFTS_DEBUG", "1", 1);
    debugpprof::StartForDebug(stderr);
  }
  // Comes before any settings are read, because LoadSettingsFor takes this directory.
  s.cwd = QUARN_TRY(CheckWorkDirectory());
  const std::string version(TrimSpace(opts.Version));
  s.version = version.empty() ? version::Current() : opts.Version;

  auto strict = config::LoadSettingsFor(s.cwd);
  if (!strict) return Fail(SettingsFailure(strict.error()));
  // An unset variable and one set to an empty string both give "" as the model, so the third
  // argument tells resolveACPProviderSelection which of the two it was.
  const char* requested = std::getenv("ROVUDE_ACP_REQUESTED_MODEL");
  auto selection =
      resolveACPProviderSelection(&*strict, requested ? requested : "", requested != nullptr, opts);
  if (!selection) return Fail(selection.error());

  auto loaded = config::LoadSettingsWithMeta();
  if (!loaded) return Fail(SettingsFailure(loaded.error()));
  // The settings used from here on come from this second load; the strict one serves only the
  // provider selection. They are shared because the catalog, runtime services and agent manager
  // are all given the same object.
  auto settings = std::make_shared<config::Settings>(std::move(loaded->settings));

  // Orphaned runs of earlier processes are recovered before the first request.
  agentruntime::execution::RecoveryCoordinatorOptions recovery_options;
  recovery_options.ScanInterval = agentruntime::execution::kRecoveryScanInterval;
  recovery_options.AttemptTimeout = agentruntime::execution::kRecoveryCoordinatorAttemptTimeout;
  auto recovery =
      agentruntime::execution::NewRecoveryCoordinator(settings->GetSessionDir(), recovery_options);
  auto [recovery_ctx, recovery_cancel] = Context::WithCancel(Context::Background());
  // Cancels the running work first, then waits for Stop under a new context. One derived from
  // recovery_ctx would already be cancelled and leave no time to wait. A failed Stop is ignored so
  // the remaining shutdown goes on.
  auto stop_recovery = [recovery, recovery_cancel] {
    recovery_cancel();
    auto [limited, cancel] = Context::WithTimeout(Context::Background(), kRecoveryStopLimit);
    (void)recovery->Stop(limited);
    cancel();
  };
  if (Status started = recovery->Start(recovery_ctx); !started) {
    // The step is not registered yet, so a failed start has to be undone here by hand.
    stop_recovery();
    return Fail(Errorf("recover orphaned runs: %w", started.error()));
  }
  // Registered first and therefore run last, after the sessions and their threads have been shut
  // down.
  steps.Add(stop_recovery);

  // Changes only the loaded copy in memory, and does so before the catalog and services receive
  // it.
  if (opts.WebSearch) settings->webSearch.enabled = true;
  s.allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  // The option or the setting can turn this on, while artifactOverride records the option alone.
  // With the option off and the setting true, artifact is true and artifactOverride false.
  s.artifact = opts.Artifact || settings->enableACPArtifact.value_or(false);
  s.artifactOverride = opts.Artifact;
  s.permissionTimeout = opts.PermissionTimeout;
  s.questionTimeout = opts.QuestionTimeout;
  s.multiAgent = opts.MultiAgent;
  s.delegate = opts.Delegate;
  s.workflows = opts.Workflows;
  s.browser = opts.Browser;

  // Run status of sessions that other processes change.
  coalescer = std::make_unique<session::lease::SessionWakeCoalescer>(
      [&s](const std::string& id) { s.notifyExternalRunStatus(id); });
  // A raw pointer is enough because runServer owns the coalescer and resets it only after all
  // shutdown steps have run.
  auto* wake = coalescer.get();
  auto unsubscribe_leases =
      session::lease::SubscribeRuntimeLeaseNotifications([wake](const auto& n) {
        // Only these four lease events wake the coalescer; other types are ignored.
        if (n.Type == "lost" || n.Type == "acquired" || n.Type == "released" ||
            n.Type == "state_changed") {
          wake->Wake(n.SessionID);
        }
      });
  // Unsubscribing comes first, so that no new notification wakes the coalescer once it has been
  // drained.
  steps.Add([unsubscribe_leases, wake] {
    unsubscribe_leases();
    wake->Drain();
  });
  auto unwatch_rebuilds = session::WatchDatabaseRebuilds();
  steps.Add(unwatch_rebuilds);
  // Worktree population threads report to the editor: they end before the writer goes,
  // after the request threads that may start them.
  steps.Add([&s] {
    // The step is registered before the worktree manager exists, so the pointer is still null if
    // start-up fails in between.
    if (s.worktrees) s.worktrees->Wait();
  });
  steps.Add([&s] {
    s.shutdownAllSessionRuntimes();
    s.joinThreads();
  });
  steps.Add([&s] { s.shutdownKnowledgeService(); });
  // As the last step added, this runs first. Shutdown then goes through the knowledge service,
  // sessions and request threads, worktree threads, the rebuild watch, lease notifications and
  // recovery.
  steps.Add([&s] { s.stopManageCron(); });

  std::string default_id = selection->first;
  if (default_id.empty()) default_id = std::string(TrimSpace(settings->defaultProvider));
  catalogView view = s.buildCatalog(settings, default_id, selection->second, true);
  // A missing default provider is not fatal: the catalog is published all the same and the server
  // starts with a warning.
  if (view.providerStartup) {
    WriteFd(io.err, Sprintf("Warning: ACP starts without a usable default provider: %s (fix: %s)\n",
                            view.providerStartup->Message, view.providerStartup->Fix));
  }
  s.publishCatalog(view);

  // The option wins over the setting, and "yolo" applies only if both are empty. The thinking
  // level below has no such last resort and can stay empty.
  s.mode = !opts.Mode.empty() ? opts.Mode
                              : (!settings->defaultMode.empty() ? settings->defaultMode : "yolo");
  s.thinkingLevel = !opts.Thinking.empty() ? opts.Thinking : settings->defaultThinkingLevel;

  s.sbMgr = sandbox::NewManagerWithOptions(s.cwd, settings->sandbox.Options());
  sandbox::Level level = sandbox::Level::kNone;
  if (opts.Sandbox || settings->sandbox.enabled) {
    // Any configured level other than "strict", including an empty one, gives the standard level.
    // With the sandbox off, level stays kNone, which the worktree manager is also given further
    // down.
    level =
        settings->sandbox.level == "strict" ? sandbox::Level::kStrict : sandbox::Level::kStandard;
    if (Status set = s.sbMgr->SetLevel(level); !set) {
      return Fail(
          StartupFailure(MakeStartupError("config_invalid", "sandbox is unavailable",
                                          "Disable strict sandbox or install bwrap", set.error())));
    }
    // The standard level falls back to direct execution rather than failing.
    if (auto why = s.sbMgr->FallbackError()) {
      WriteFd(io.err, Sprintf("Warning: sandbox unavailable; using direct execution: %v\n", *why));
    }
  }

  s.services = hub::ComposeRuntimeServices(settings);
  hub::WorktreeManagerOptions worktree_options;
  worktree_options.SessionDir = settings->GetSessionDir();
  worktree_options.BranchPrefix = settings->WorktreeBranchPrefix();
  worktree_options.DefaultStartCommand = settings->WorktreeStartCommand();
  worktree_options.SandboxOptions = settings->sandbox.Options();
  worktree_options.SandboxLevel = level;
  worktree_options.EventSink =
      std::make_shared<hub::WorktreeEventSinkFunc>([&s](const hub::WorktreeEvent& ev) {
        s.notifyWorktreeStatus(ev.Type, ev.ID, ev.Name, ev.Branch, ev.Directory, ev.Message);
      });
  auto worktrees = hub::NewWorktreeManager(std::move(worktree_options));
  // This error carries no startup record, so runServer classifies it by its words. With a cause
  // such as "disk full" it becomes config_invalid.
  if (!worktrees) return Fail(Errorf("initialize worktree manager: %w", worktrees.error()));
  s.worktrees = std::move(*worktrees);

  auto resources = QUARN_TRY(hub::LoadContextResourcesWithExpert(
      *settings, s.cwd, opts.Workflows, opts.Browser, nullptr, s.services->CoreTools));
  s.skillsMgr = resources.SkillsMgr;
  s.extraContext = resources.ExtraContext;
  s.ruleContent = resources.RuleContent;

  // Must follow the sandbox, services and resource steps above, since it copies their results out
  // of the server's fields.
  hub::BaseRuntimeOptions base;
  base.Source = "acp";
  base.EntrySource = "acp";
  base.WorkDir = s.cwd;
  base.SandboxMgr = s.sbMgr;
  base.SkillsMgr = s.skillsMgr;
  base.ExtraContext = s.extraContext;
  base.RuleContent = s.ruleContent;
  base.Providers = *view.providers;
  base.Settings = settings;
  base.Services = s.services;
  base.Artifact = s.artifact;
  s.runtime = hub::NewBaseSessionRuntime(base);

  // Any one of the three options creates the manager, but only with a usable provider. MultiAgent
  // is then set to true regardless: with Workflows alone, MultiAgent and Workflows are true and
  // DelegateMode is false.
  if ((opts.MultiAgent || opts.Delegate || opts.Workflows) && view.p) {
    hub::AgentManagerOptions manager;
    manager.Runtime = s.runtime;
    manager.Provider = view.p;
    manager.Model = view.m;
    manager.Settings = settings;
    manager.ProviderName = view.providerName;
    manager.Allow = s.allow;
    manager.MultiAgent = true;
    manager.DelegateMode = opts.Delegate;
    manager.Workflows = opts.Workflows;
    manager.WorktreeManager = std::make_shared<hub::WorktreeProviderAdapter>(s.worktrees);
    manager.WorktreePerChild = settings->worktree.perChildSubagents;
    auto created = hub::NewAgentManager(manager);
    if (!created) return Fail(Errorf("create agent manager: %w", created.error()));
    s.agentMgr = std::move(*created);
  }

  if (s.cronEnabled) {
    if (!view.p || !view.m) {
      // Not a fault: the scheduler starts once a default provider is saved.
      WriteFd(io.err, "Scheduled jobs wait until a default provider is set.\n");
    } else if (Status cron = s.ensureManageCron(); !cron) {
      // A scheduler that fails to start is only logged; the server goes on without it.
      log::Info("acp", Sprintf("start management cron runtime: %v", cron.error()));
    }
  }
  return Ok();
}

// Reads and dispatches lines until the input ends or a write failed (the result), or until a
// line's request is to run on a thread of its own (none, with `job` holding it).
std::optional<Status> readLines(server& s, std::function<void()>& job) {
  // Lets the request handling reach this reader's local job. readRole must clear the pointer
  // before that local goes away.
  s.readerJob = &job;
  for (;;) {
    rpc::LineReader::Item item = s.r.Next();
    switch (item.kind) {
      case rpc::LineReader::Kind::kEnd:
        return Ok();
      case rpc::LineReader::Kind::kBlank:
        continue;
      case rpc::LineReader::Kind::kTooLong:
      case rpc::LineReader::Kind::kError: {
        // The answer carries the request's id if the reader could still find one, and otherwise
        // JSON null.
        const std::string_view id = item.id.empty() ? std::string_view("null") : item.id;
        if (Status st = s.writeResponse(id, nullptr,
                                        rpc::RPCError{rpc::kParseError, "parse error", nullptr});
            !st) {
          return st;
        }
        // A read error ends the loop once it has been answered, while a line that is too long
        // costs only that line.
        if (item.kind == rpc::LineReader::Kind::kError) return Status(Fail(*item.error));
        continue;
      }
      case rpc::LineReader::Kind::kLine:
        break;
    }
    auto req = rpc::decodeRequest(item.line);
    if (!req) {
      if (Status st = s.writeResponse("null", nullptr,
                                      rpc::RPCError{rpc::kParseError, "parse error", nullptr});
          !st) {
        return st;
      }
      continue;
    }
    s.handleLine(*req);
    // Checked before job, so once output is broken a request waiting in job is not started.
    if (auto broken = s.w.Broken()) return Status(Fail(*broken));
    if (job) return std::nullopt;
  }
}

// The end of reading, for the thread that waits for it.
struct readEnd {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> status;  // guarded by mu
};

// One thread at a time reads. A request that runs on a thread of its own is run by the thread
// that read it, after it has handed reading on to a pool thread: the request need not wait
// for another thread to wake, the next line's reader wakes while it runs.
void readRole(server& s, readEnd& end) {
  std::function<void()> job;
  std::optional<Status> status = readLines(s, job);
  // Cleared before reading is handed on. Done later, it could wipe the pointer that the next
  // reader has just set.
  s.readerJob = nullptr;
  if (!status) {
    // The handover has to come before job(), or no line would be read while the request runs. The
    // reference to end stays valid because readLoop waits until some reader has stored a status.
    s.runOnThread([&s, &end] { readRole(s, end); });
    job();
    return;
  }
  std::lock_guard lock(end.mu);
  end.status = std::move(status);
  // Notifying with mu held keeps readLoop from waking, returning and destroying end before this
  // call has finished.
  end.cv.notify_all();
}

}  // namespace

// The calling thread is the first reader. After running its first handed-over request it waits
// here while pool threads take turns reading. The predicate covers an end that was stored before
// the wait began. Other requests may still be running on their threads when this returns.
Status readLoop(server& s) {
  readEnd end;
  readRole(s, end);
  std::unique_lock lock(end.mu);
  end.cv.wait(lock, [&] { return end.status.has_value(); });
  return *end.status;
}

namespace {

// Starts the server, reads until the end, then runs the shutdown steps before any failure is
// reported. The coalescer is declared outside the inner block because the steps use it and it must
// outlive them.
Status runServer(server& s, const RunOptions& opts, const ServerIO& io) {
  std::unique_ptr<session::lease::SessionWakeCoalescer> coalescer;
  Status result;
  {
    ShutdownSteps steps;
    result = startServer(s, opts, io, steps, coalescer);
    if (result) result = readLoop(s);
    steps.RunAll();
  }
  coalescer.reset();
  // The coded line is written only while the client has not initialized; a later failure is
  // returned as it is.
  if (!result && !s.acpInitialized()) {
    // An error that is already a startup failure is kept rather than wrapped again. The others,
    // including a read or write failure before initialization, get their code from their text.
    Error failure = IsError(result.error(), kStartupError)
                        ? result.error()
                        : StartupFailure(*classifyACPStartupError(result.error()));
    writeACPStartupError(io.err, failure);
    return Fail(failure);
  }
  return result;
}

}  // namespace

// The server is a local here, so it outlives the shutdown steps and callbacks in runServer that
// hold references to it.
Status Run(const RunOptions& opts, ServerIO io) {
  server s(io.in, io.out);
  return runServer(s, opts, io);
}

}  // namespace quarn::acp::server
