#include "cmd/quarn/runtime_setup.hpp"

#include <cstdio>
#include <mutex>

#include "internal/agent/agent_adapter.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agent/factory.hpp"
#include "internal/agent/session_stores.hpp"
#include "internal/contextfiles/context_files.hpp"
#include "internal/contextfiles/rule_file.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/execution_intent.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::cli {

namespace execution = agentruntime::execution;

namespace {

// The durable run of one session directory, kept by the execution runtime.
class runtimeExecution final : public printExecution {
 public:
  explicit runtimeExecution(const std::string& session_dir)
      : runtime_(std::make_shared<execution::ExecutionRuntime>()) {
    runtime_->SetRunStore(std::make_shared<execution::RunStore>(session_dir));
    runtime_->SetEventSink(std::make_shared<execution::SessionRunEventSink>(session_dir));
  }

  Result<Context> BeginIntentDurable(const Context& ctx, const session::ExecutionIntent& intent,
                                     const printDurableRun& begun,
                                     const session::SessionRunEvent& start) override {
    const session::SessionRun& r = begun.Run;
    execution::DurableRun run;
    run.ID = r.ID;
    run.SessionID = r.SessionID;
    run.IntentID = r.IntentID;
    run.Attempt = r.Attempt;
    run.WorkDir = r.WorkDir;
    run.Source = r.Source;
    run.Model = r.Model;
    run.Mode = r.Mode;
    run.Status = r.Status;
    run.StartedAt = r.StartedAt;
    run.InputResourceIDs = r.InputResourceIDs;
    run.UserEntryID = r.UserEntryID;
    run.UserMessage = r.UserMessage;
    run.ConversationTurnID = begun.ConversationTurnID;
    run.ConversationTurn = begun.ConversationTurn;
    return runtime_->BeginIntentDurable(ctx, intent, std::move(run),
                                        execution::runEventFromSession(start));
  }

  void SetAgent(std::shared_ptr<agent::Agent> agent) override {
    runtime_->SetAgent(std::move(agent));
  }

  Status FinishDurableWithRetry(const Context& ctx, const std::string& run_id,
                                const std::string& state, const std::string& error_text,
                                const printTerminalEvent& terminal) override {
    execution::RunEvent event = execution::runEventFromSession(terminal.Event);
    event.AssistantEntryID = terminal.AssistantEntryID;
    if (terminal.AssistantMessage) event.AssistantMessage = *terminal.AssistantMessage;
    return runtime_->FinishDurableWithRetry(ctx, run_id, state, error_text, std::move(event));
  }

 private:
  const std::shared_ptr<execution::ExecutionRuntime> runtime_;
};

// The session runtime assembled from the agent factory, the sandbox manager and the session
// log. Agents it builds stay owned by it until it goes.
class directRuntime final : public printSessionRuntime {
 public:
  directRuntime(std::shared_ptr<sandbox::Manager> sandbox_mgr,
                std::shared_ptr<session::Manager> manager, std::string work_dir)
      : sandbox_mgr_(std::move(sandbox_mgr)),
        manager_(std::move(manager)),
        work_dir_(std::move(work_dir)) {}

  Result<printSubmission> AcceptInput(const Context&, const std::string&,
                                      const std::string& text) override {
    if (Status open = ensureOpen(); !open) return Fail(open.error());
    return printSubmission{text, {}};
  }

  Result<provider::Message> BuildUserMessage(const Context&,
                                             const printSubmission& submission) override {
    if (Status open = ensureOpen(); !open) return Fail(open.error());
    provider::Message m;
    m.Role = "user";
    m.Content = std::string(TrimSpace(submission.Text));
    m.Timestamp = Time::Now();
    return m;
  }

  Result<std::shared_ptr<printExecution>> NewExecution(const std::string& session_dir) override {
    return std::shared_ptr<printExecution>(std::make_shared<runtimeExecution>(session_dir));
  }

  Result<std::unique_ptr<printArtifactCollector>> BeginArtifactCollection(
      const std::string&) override {
    return std::unique_ptr<printArtifactCollector>();
  }

  Result<std::shared_ptr<agent::Agent>> BuildAgent(const printAgentOptions& o) override {
    if (Status open = ensureOpen(); !open) return Fail(open.error());
    // The factory takes the thinking level from the settings' default.
    auto settings = std::make_shared<config::Settings>(*o.Settings);
    if (!o.ThinkingLevel.empty()) settings->defaultThinkingLevel = o.ThinkingLevel;
    agent::AgentFactoryOptions fo;
    fo.ProviderName = o.ProviderName;
    fo.Allow = o.Allow;
    fo.MultiAgentEnabled = o.MultiAgent;
    fo.DelegateEnabled = o.DelegateMode;
    fo.WorkflowsEnabled = o.Workflows;
    auto factory = agent::NewAgentFactoryWithOptions(o.Provider, o.Model, settings, sandbox_mgr_,
                                                     o.ExtraContext, o.RuleContent, fo);
    agent::AgentOptions ao;
    ao.Mode = o.Mode;
    ao.WorkDir = work_dir_;
    if (manager_) ao.Session = agent::NewManagerSessionLog(manager_);
    std::shared_ptr<sdk::Agent> built = factory->Create(ao);
    std::shared_ptr<agent::Agent> inner = agent::InnerAgent(built.get());
    if (!inner) return Fail("build agent: the factory returned no agent");
    std::lock_guard lock(mu_);
    built_.push_back(std::move(built));
    return inner;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    built_.clear();
  }

 private:
  Status ensureOpen() {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("agent runtime is closed");
    return Ok();
  }

  const std::shared_ptr<sandbox::Manager> sandbox_mgr_;
  const std::shared_ptr<session::Manager> manager_;
  const std::string work_dir_;
  std::mutex mu_;
  bool closed_ = false;                            // guarded by mu_
  std::vector<std::shared_ptr<sdk::Agent>> built_;  // guarded by mu_
};

}  // namespace

sandbox::Level sandboxLevelFor(bool sandbox_flag, const config::SandboxSettings& s) {
  if (!sandbox_flag && !s.enabled) return sandbox::Level::kNone;
  return s.level == "strict" ? sandbox::Level::kStrict : sandbox::Level::kStandard;
}

void logRuntimeModes(const runOptions& o) {
  if (!o.verbose) return;
  if (o.multiAgent) std::fprintf(stderr, "Multi-agent mode enabled\n");
  if (o.delegate) std::fprintf(stderr, "Delegate mode enabled\n");
  if (o.workflows) std::fprintf(stderr, "Workflow mode enabled\n");
  if (o.cron) std::fprintf(stderr, "Cron mode enabled\n");
}

Result<runtimeSetup> setupAgentRuntime(const Context&, std::shared_ptr<provider::Provider>,
                                       const std::string&, provider::ModelPtr,
                                       std::shared_ptr<const config::Settings> settings,
                                       std::shared_ptr<session::Manager> manager,
                                       const runOptions& opts) {
  // Switches whose subsystems this build does not have yet fail clearly instead of running
  // without what the user asked for.
  if (opts.enableA2AMaster) return Fail("A2A master mode is not available in this build");
  if (opts.cron) return Fail("cron mode is not available in this build");
  const std::string expert(TrimSpace(opts.expert));
  if (!expert.empty()) {
    if (!manager || !manager->GetHeader()) return Fail("expert binding requires a session");
    return Fail(Errorf("bind expert %q: %w", expert,
                       Error("expert bundles are not available in this build")));
  }

  runtimeSetup setup;
  const sandbox::Level level = sandboxLevelFor(opts.sandbox, settings->sandbox);
  setup.sandboxMgr = sandbox::NewManagerWithOptions(opts.workDir, settings->sandbox.Options());
  if (Status st = setup.sandboxMgr->SetLevel(level); !st) return Fail(st.error());
  // A sandbox that cannot run is not an error: the manager has warned and commands run
  // without it.
  setup.allow = std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  setup.ruleContent = contextfiles::LoadRuleFile(opts.workDir);
  if (settings->contextFiles.enabled) {
    setup.extraContext = contextfiles::BuildContextString(contextfiles::LoadContextFiles(
        opts.workDir, platform::ConfigDir(), settings->contextFiles.extraFiles));
  }
  auto runtime = std::make_shared<directRuntime>(setup.sandboxMgr, manager, opts.workDir);
  setup.runtime = runtime;
  setup.cleanup = [runtime] { runtime->Close(); };
  logRuntimeModes(opts);
  return setup;
}

std::vector<std::string> filterReloadArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "--continue") continue;
    if (a == "-r" || a == "--resume" || a == "--session") {
      ++i;
      continue;
    }
    if (a.starts_with("--resume=") || a.starts_with("--session=")) continue;
    out.push_back(a);
  }
  return out;
}

Status runInteractive(const runOptions&) {
  return Fail(
      "the interactive terminal UI is not available in this build; use -P/--print to answer "
      "one prompt");
}

}  // namespace quarn::cli
