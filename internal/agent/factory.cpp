// Sub-agent rules (an agent with a parent id): a sub-agent session when none is given; no
// sub-agent or delegate tools; the operating contract in its context text; no delegate mode,
// workflows, expert prompts or team-mailbox hooks. Everything else follows the rules of a
// top-level agent.
#include "internal/agent/factory.hpp"

#include <filesystem>
#include <system_error>

#include "internal/agent/agent.hpp"
#include "agent/builder.hpp"
#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/external_tool.hpp"
#include "internal/agent/mailbox.hpp"
#include "internal/agent/session_stores.hpp"
#include "internal/agent/subagent_tools.hpp"
#include "internal/config/env.hpp"
#include "internal/platform/platform.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"

namespace quarn::agent {

// Create appends this after the factory's extra context and before the request's own
// SystemPromptExtra. The text opens with a newline and Create adds another, so the heading stands
// after a blank line. The last guideline tells the model in words what removing kChildlessTools
// enforces in the registry.
const std::string_view kSubAgentContract =
    "\n"
    "## Sub-Agent Operating Contract\n"
    "You are a worker sub-agent. Execute only the delegated task, stay within the requested "
    "scope, and do not broaden the objective.\n"
    "\n"
    "### Reporting Format\n"
    "Structure your final response using these sections:\n"
    "**Result:** The direct answer, completed change, or conclusion. Be specific and "
    "actionable.\n"
    "**Evidence:** Files inspected (with paths), commands run, test outputs, key observations. "
    "Summarize — do not paste entire file contents.\n"
    "**Changes:** Files modified (with paths and brief description of each change). If no "
    "changes, write \"None\".\n"
    "**Risks:** Assumptions made, uncertainty, potential issues, follow-up needed. If none, "
    "write \"None\".\n"
    "\n"
    "### Guidelines\n"
    "- Prioritize accuracy over completeness — it is better to report \"uncertain\" than to "
    "guess.\n"
    "- When searching, report what you found AND what you did not find (negative results save "
    "the parent agent from re-searching).\n"
    "- When making code changes, run relevant tests if available and report pass/fail.\n"
    "- Keep the response concise but complete — the parent agent needs enough detail to act "
    "without re-doing your work.\n"
    "- If blocked or the task is unsafe, say so explicitly and explain why.\n"
    "- Do not ask the user directly unless the task explicitly requires it.\n"
    "- Do not create nested sub-agents or delegate further.\n";

namespace {

// The seven tools no child may have.
constexpr std::string_view kChildlessTools[] = {
    "subagent_spawn",   "subagent_status", "subagent_send",    "subagent_answer",
    "subagent_destroy", "subagent_wait",   "delegate_subagent"};

// An unreadable current directory gives an empty string; the error_code overload reports that case
// instead of throwing.
std::string CurrentDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// 8192 output tokens unless the user set the model's maximum.
int64_t DefaultMaxTokens(const provider::Model* model) {
  if (model == nullptr) return 0;
  // A maximum set by the user is passed on as it is, without the cap below.
  if (model->MaxTokensSet) return model->MaxTokens;
  if (model->MaxTokens <= 0) return 0;
  // For a limit the user did not set, 4096 stays 4096 and 200000 becomes 8192.
  return model->MaxTokens < 8192 ? model->MaxTokens : 8192;
}

}  // namespace

// Moves the options into a new factory, whose fields Create reads later. The manager, the member
// mailbox and the tool execution mode and concurrency are not set here and keep their initial
// values.
std::shared_ptr<AgentFactory> NewAgentFactoryWithOptions(
    std::shared_ptr<provider::Provider> provider, provider::ModelPtr model,
    std::shared_ptr<const config::Settings> settings, std::shared_ptr<sandbox::Manager> sandbox_mgr,
    std::string extra_context, std::string rule_content, AgentFactoryOptions options) {
  auto f = std::make_shared<AgentFactory>();
  f->provider_ = std::move(provider);
  f->providerName_ = std::move(options.ProviderName);
  f->model_ = std::move(model);
  f->settings_ = std::move(settings);
  // The allow configuration is loaded only when the caller supplies none, so a caller can share
  // one instance.
  f->allow_ = options.Allow ? std::move(options.Allow)
                            : std::shared_ptr<config::AllowConfig>(config::LoadAllow());
  f->sandboxMgr_ = std::move(sandbox_mgr);
  f->extraContext_ = std::move(extra_context);
  f->ruleContent_ = std::move(rule_content);
  f->compactionSettings_ = std::move(options.CompactionSettings);
  f->approvalHandler_ = std::move(options.ApprovalHandler);
  f->multiAgentEnabled_ = options.MultiAgentEnabled;
  f->delegateEnabled_ = options.DelegateEnabled;
  f->workflowsEnabled_ = options.WorkflowsEnabled;
  f->beforeToolCall_ = std::move(options.BeforeToolCall);
  f->beforeToolExecute_ = std::move(options.BeforeToolExecute);
  f->forcedMode_ = std::move(options.ForcedMode);
  f->resolveMode_ = std::move(options.ResolveMode);
  f->beforeToolCallForSession_ = std::move(options.BeforeToolCallForSession);
  f->expertIdentity_ = std::move(options.ExpertIdentity);
  f->expertRoster_ = std::move(options.ExpertRoster);
  f->buildSystemPrompt_ = std::move(options.BuildSystemPrompt);
  f->newSession_ = std::move(options.NewSession);
  f->toolExecutions_ = std::move(options.ToolExecutions);
  f->responseStorage_ = std::move(options.ResponseStorage);
  return f;
}

// Copies this factory and overwrites what the parent's loop configuration decides, so agents
// created from the copy use the parent's provider, model, forced mode, rules and approval handler.
// The session maker, sandbox manager, feature switches and stores stay those of this factory,
// which is itself left unchanged.
std::shared_ptr<AgentFactory> AgentFactory::withParentRuntimeConfig(
    const AgentLoopConfig& parent) const {
  auto f = std::make_shared<AgentFactory>(*this);
  f->provider_ = parent.Provider;
  f->providerName_ = parent.Vendor;
  f->model_ = parent.Model;
  f->settings_ = parent.Settings;
  f->allow_ = parent.Allow;
  f->extraContext_ = parent.ExtraContext;
  f->ruleContent_ = parent.RuleContent;
  f->compactionSettings_ = parent.CompactionSettings;
  f->approvalHandler_ = parent.ApprovalHandler;
  f->beforeToolCall_ = parent.BeforeToolCall;
  f->beforeToolExecute_ = parent.BeforeToolExecute;
  f->forcedMode_ = parent.ForcedMode;
  f->toolExecutionMode_ = parent.ToolExecutionMode;
  f->maxToolConcurrency_ = parent.MaxToolConcurrency;
  return f;
}

// A forced mode wins over both the request and the resolver. Otherwise the resolver decides and
// may refuse with an error, which Create turns into "plan". Without a resolver the requested mode
// stands.
Result<std::string> AgentFactory::resolveAgentMode(const std::shared_ptr<SessionLog>& session,
                                                   const std::string& mode) const {
  if (!forcedMode_.empty()) return forcedMode_;
  if (resolveMode_) return resolveMode_(session, mode);
  return mode;
}

// Returns null when the factory has no session maker. The directory from the settings comes first,
// and the platform's fills in when that is empty.
std::shared_ptr<SessionLog> AgentFactory::defaultSession(const std::string& work_dir,
                                                         bool sub_agent) const {
  if (!newSession_) return nullptr;
  std::string session_dir = settings_ ? settings_->GetSessionDir() : std::string();
  if (session_dir.empty()) session_dir = platform::SessionDir();
  return newSession_(work_dir, session_dir, sub_agent);
}

// An enabled sandbox confines commands in every mode: a mode decides what needs approval,
// not whether the sandbox applies (the session runtime follows the same rule).
std::shared_ptr<sandbox::Sandbox> AgentFactory::sandboxForMode(const std::string&) const {
  // Without a manager the agent gets the none sandbox. With one, its active sandbox is used; the
  // none level is requested only if nothing is active, and a fresh none sandbox covers a failure
  // of that request.
  if (!sandboxMgr_) return sandbox::NewNoneSandbox();
  std::shared_ptr<sandbox::Sandbox> active = sandboxMgr_->GetActive();
  if (active) return active;
  auto none = sandboxMgr_->GetForLevel(sandbox::Level::kNone);
  return none ? *none : sandbox::NewNoneSandbox();
}

// Resolves the settings from the most specific source to the most general and gathers them in one
// AgentLoopConfig. The order of steps matters: the session must be chosen before the mode, model,
// thinking level and hooks that depend on it, and the registry must be filled and trimmed before
// the agent receives it.
std::shared_ptr<sdk::Agent> AgentFactory::Create(const AgentOptions& options) const {
  AgentOptions opts = options;
  // The parent id, not IsSubAgent, switches on the rules for children. IsSubAgent affects only the
  // default session and the mailbox.
  const bool has_parent = !opts.ParentID.empty();

  // 1-2. Work directory and session.
  std::string work_dir = !opts.WorkDir.empty() ? opts.WorkDir : CurrentDir();
  std::shared_ptr<SessionLog> session =
      opts.Session ? opts.Session : defaultSession(work_dir, opts.IsSubAgent || has_parent);

  // 3. Mode. A refused mode must not run as asked: the agent gets "plan", the mode with
  // the most checks.
  std::string mode = opts.Mode.empty() ? "yolo" : opts.Mode;
  // The default "yolo" is resolved like a requested mode, so a forced mode or the resolver can
  // still replace it.
  auto resolved = resolveAgentMode(session, mode);
  mode = resolved ? *resolved : std::string("plan");

  // 4. Model: the request's, else the session's latest known choice, else the factory's.
  provider::ModelPtr model = opts.Model;
  if (!model) {
    model = model_;
    // The cast gives null for a missing session or one that records no choices, and the factory's
    // model then stays. It also stays when the provider does not know the recorded id. A model
    // named in the request skips this lookup altogether.
    const auto* choices = dynamic_cast<const SessionChoices*>(session.get());
    if (choices && provider_) {
      if (auto change = choices->GetLatestModelChange(); change && !change->ModelID.empty()) {
        if (provider::ModelPtr found = provider_->GetModel(change->ModelID)) model = found;
      }
    }
  }

  // 5-6. Tool execution mode and concurrency.
  std::string exec_mode = opts.ToolExecutionMode;
  // An empty string means unset: the request is tried first, then the factory, then the settings,
  // and "parallel" is used when there are no settings.
  if (exec_mode.empty()) exec_mode = toolExecutionMode_;
  if (exec_mode.empty()) {
    exec_mode = settings_ ? settings_->toolExecution.EffectiveMode() : std::string("parallel");
  }
  int64_t concurrency = opts.MaxToolConcurrency;
  // Values below 1 count as unset. With 0 in the request, 0 in the factory and 4 in the settings
  // the result is 4; without settings it is 10.
  if (concurrency < 1) concurrency = maxToolConcurrency_;
  if (concurrency < 1 && settings_) concurrency = settings_->toolExecution.maxConcurrency;
  if (concurrency < 1) concurrency = 10;

  // 7-8. Sandbox and registry.
  tools::RegistryConfig rc;
  rc.WorkDir = work_dir;
  rc.Sandbox = sandboxForMode(mode);
  rc.Tools = opts.Tools;
  // The setting is optional, so unset differs from false: the plan tool is left out only when the
  // settings turn it off explicitly.
  rc.EnablePlanTool = settings_ && settings_->enablePlanTool ? *settings_->enablePlanTool : true;
  rc.EnvVars = config::LoadEnv().Vars;
  std::shared_ptr<tools::Registry> registry = tools::NewRegistryWithConfig(rc);

  // 9. Removals.
  if (has_parent) {
    // Trimming after the registry is built means a child loses these tools whatever opts.Tools
    // asked for.
    for (std::string_view name : kChildlessTools) registry->Remove(name);
  }
  for (const auto& name : opts.ExcludeTools) registry->Remove(name);

  // 10. Context text.
  std::string extra = extraContext_;
  if (has_parent) {
    extra += "\n";
    extra += kSubAgentContract;
  }
  if (!opts.SystemPromptExtra.empty()) extra += "\n" + opts.SystemPromptExtra;

  // 11. Feature switches; delegation and workflows never reach a child.
  const bool multi_agent = opts.MultiAgent.value_or(multiAgentEnabled_ && !has_parent);
  // A value in the request wins; otherwise the factory's switch applies, and only to top-level
  // agents. With the switch on and no value in the request, a top-level agent gets true and a
  // child gets false.
  bool delegate_mode = opts.DelegateMode.value_or(delegateEnabled_ && !has_parent);
  bool workflows = opts.Workflows.value_or(workflowsEnabled_ && !has_parent);
  // Needed because value_or above lets an explicit request through even for a child.
  if (has_parent) delegate_mode = workflows = false;

  // 12. The sub-agent tools of a top-level multi-agent agent.
  std::shared_ptr<AgentManager> manager = manager_.lock();
  // The manager is held weakly, so the factory does not keep it alive. Once it is gone, the agent
  // is built without these tools.
  if (!has_parent && multi_agent && manager) RegisterSubAgentTools(registry, manager);

  // 13. Thinking level: the settings' default, then the session's latest choice.
  std::string thinking = settings_ ? settings_->defaultThinkingLevel : std::string("medium");
  if (const auto* choices = dynamic_cast<const SessionChoices*>(session.get())) {
    // An empty recorded level is ignored, which leaves the default in place.
    if (auto level = choices->GetLatestThinkingLevelChange(); level && !level->empty()) {
      thinking = *level;
    }
  }

  // 16-17. Approval handler and the before-tool-call hook.
  ApprovalHandlerFunc approval = opts.ApprovalHandler ? opts.ApprovalHandler : approvalHandler_;
  BeforeToolCallFunc before = beforeToolCall_;
  // The session may be null here, and the maker may return no hook. When both hooks exist they are
  // combined, with the session's passed first, so that neither replaces the other.
  if (beforeToolCallForSession_) {
    if (BeforeToolCallFunc per_session = beforeToolCallForSession_(session)) {
      before = before ? composeBeforeToolCall(per_session, before) : per_session;
    }
  }

  // 18. The loop configuration.
  AgentLoopConfig cfg;
  cfg.ID = opts.ID;
  cfg.ParentID = opts.ParentID;
  cfg.Provider = provider_;
  cfg.Vendor = providerName_;
  cfg.Model = model;
  cfg.Mode = mode;
  cfg.ThinkingLevel = thinking;
  cfg.MaxTokens = DefaultMaxTokens(model.get());
  cfg.MaxTokensUserSet = false;
  cfg.SandboxMgr = sandboxMgr_;
  cfg.Settings = settings_;
  cfg.Allow = allow_;
  cfg.Session = session;
  // A stored session keeps its tool executions and Responses turns in its own database.
  const bool stored_session = SessionManagerOf(session) != nullptr;
  // A store given to the factory wins over the session's own. A session without a session manager
  // gets none.
  cfg.ToolExecutions = toolExecutions_ ? toolExecutions_
                       : stored_session ? NewSessionToolExecutionStore()
                                        : nullptr;
  cfg.ResponseStorage = responseStorage_ ? responseStorage_
                        : stored_session ? NewSessionResponseStore()
                                         : nullptr;
  cfg.BuildSystemPrompt = buildSystemPrompt_;
  cfg.ExtraContext = extra;
  cfg.RuleContent = ruleContent_;
  cfg.ExpertIdentity = has_parent ? std::string() : expertIdentity_;
  cfg.ExpertRoster = has_parent ? std::string() : expertRoster_;
  cfg.CompactionSettings = compactionSettings_;
  cfg.ApprovalHandler = approval;
  cfg.MultiAgent = multi_agent;
  cfg.DelegateMode = delegate_mode;
  cfg.Workflows = workflows;
  cfg.ForcedMode = forcedMode_;
  cfg.ToolExecutionMode = exec_mode;
  cfg.MaxToolConcurrency = concurrency;
  // Only 0 selects the default of 200; a negative value passes through unchanged.
  cfg.MaxIterations = opts.MaxIterations == 0 ? 200 : opts.MaxIterations;
  cfg.BeforeToolCall = before;
  cfg.BeforeToolExecute = beforeToolExecute_;

  // 19. The team mailbox of a lead.
  const bool mailbox_owner = !opts.IsSubAgent || opts.OwnsSessionMailbox;
  // An agent without a parent id that is marked IsSubAgent gets the mailbox only if it also has
  // OwnsSessionMailbox. An auxiliary role rules the mailbox out in either case.
  if (!has_parent && !opts.AuxiliaryRole && memberMailbox_ && mailbox_owner) {
    attachMailbox(cfg, memberMailbox_, memberWaitEnabled_);
  }
  // Independent of the mailbox rules, so a child gets steering too when the request carries it. It
  // must be attached before cfg is moved into the agent below.
  if (opts.Steering) attachSteering(cfg, opts.Steering);

  // 20.
  return std::make_shared<AgentAdapter>(Agent::NewWithLoopConfig(registry, std::move(cfg)));
}

// Uses nothing of this factory, because the builder's configuration supplies the provider, tools
// and session. A failure comes back as null without its reason; buildFromPublicBuilder returns the
// error itself.
std::shared_ptr<sdk::Agent> AgentFactory::CreateFromPublicOptions(
    const sdk::Builder* builder) const {
  if (builder == nullptr) return nullptr;
  auto agent = buildFromPublicBuilder(*builder);
  return agent ? *agent : nullptr;
}

// Builds an agent from the builder's configuration alone, with no settings, mode resolver or
// recorded session choices. The errors returned here all concern a requested sandbox.
Result<std::shared_ptr<sdk::Agent>> buildFromPublicBuilder(const sdk::Builder& builder) {
  sdk::BuilderConfig c = builder.Config();
  std::shared_ptr<ProviderAdapter> adapter = NewProviderAdapter(c.Provider);

  provider::ModelPtr model = adapter->GetModel(c.ModelID);
  // An id the provider does not know is not an error: it gets a bare model that carries the id as
  // its name too.
  if (!model) {
    auto m = std::make_shared<provider::Model>();
    m->ID = c.ModelID;
    m->Name = c.ModelID;
    model = m;
  }

  config::CompactionSettings compaction;
  compaction.enabled = c.CompactionEnabled;
  // 0 counts as unset and gives a reserve of 16384, while 8000 stays 8000.
  compaction.reserveTokens = c.CompactionReserve == 0 ? 16384 : c.CompactionReserve;

  std::shared_ptr<sandbox::Manager> sandbox_mgr;
  if (c.SandboxEnabled) {
    sandbox::Options options;
    options.ProtectGit = true;
    sandbox_mgr = sandbox::NewManagerWithOptions(c.WorkDir, options);
    // Success here is not enough, because a fallback is reported separately; both checks must pass
    // before the manager is used.
    Status level = sandbox_mgr->SetLevel(sandbox::Level::kStandard);
    if (!level) return Fail(Wrap(level.error(), "strict sandbox enabled but unavailable"));
    // The standard level falls back to unconfined commands; an embedder who asked for the
    // sandbox gets an error instead of commands that run unconfined.
    if (std::optional<Error> fallback = sandbox_mgr->FallbackError()) {
      return Fail(Wrap(*fallback, "strict sandbox enabled but unavailable"));
    }
  }

  // A session log that knows only where it lives; its first append creates the session.
  const std::string session_dir = c.SessionDir.empty() ? platform::SessionDir() : c.SessionDir;
  std::shared_ptr<SessionLog> session =
      NewManagerSessionLog(session::Manager::New(c.WorkDir, session_dir));

  // Stays the none sandbox unless one was requested. For a requested one, the order of fallbacks
  // is that of sandboxForMode.
  std::shared_ptr<sandbox::Sandbox> sb = sandbox::NewNoneSandbox();
  if (sandbox_mgr) {
    sb = sandbox_mgr->GetActive();
    if (!sb) {
      auto none = sandbox_mgr->GetForLevel(sandbox::Level::kNone);
      sb = none ? *none : sandbox::NewNoneSandbox();
    }
  }

  std::shared_ptr<tools::Registry> registry;
  // c.Tools is not read on this path. External tools are added below on either path.
  if (c.DisableBuiltinTools) {
    registry = tools::NewRegistry(c.WorkDir, sb);
  } else {
    tools::RegistryConfig rc;
    rc.WorkDir = c.WorkDir;
    rc.Sandbox = sb;
    rc.Tools = c.Tools;
    registry = tools::NewRegistryWithConfig(rc);
  }
  for (const auto& tool : c.ExternalTools) {
    // Null entries are skipped because the adapter calls through its inner tool without checking
    // it.
    if (tool) registry->Register(NewExternalToolAdapter(tool));
  }

  AgentLoopConfig cfg;
  cfg.Provider = adapter;
  cfg.Model = model;
  cfg.Mode = c.Mode;
  cfg.ThinkingLevel = c.ThinkingLevel;
  // A positive limit is marked as the user's. Otherwise the model's own limit applies in full:
  // 32000 stays 32000 here, where DefaultMaxTokens would cut a limit the user did not set to 8192.
  if (c.MaxTokens > 0) {
    cfg.MaxTokens = c.MaxTokens;
    cfg.MaxTokensUserSet = true;
  } else {
    cfg.MaxTokens = model->MaxTokens > 0 ? model->MaxTokens : 0;
  }
  cfg.SandboxMgr = sandbox_mgr;
  cfg.Session = session;
  cfg.ExtraContext = c.SystemPromptExtra;
  cfg.CompactionSettings = compaction;
  if (c.ApprovalHandler) {
    // The lambda keeps its own copy of the handler, since c is local to this function and the
    // agent outlives it.
    sdk::ApprovalHandler handler = c.ApprovalHandler;
    cfg.ApprovalHandler = [handler](const std::string& id, const std::string& tool,
                                    const tools::ToolArgs& args) { return handler(id, tool, args); };
  }
  cfg.MultiAgent = c.MultiAgent;
  cfg.DelegateMode = c.DelegateMode;
  cfg.ToolExecutionMode = c.ToolExecutionMode;
  cfg.MaxToolConcurrency = c.MaxToolConcurrency;
  cfg.MaxIterations = c.MaxIterations;
  std::shared_ptr<sdk::Agent> agent =
      std::make_shared<AgentAdapter>(Agent::NewWithLoopConfig(registry, std::move(cfg)));
  return agent;
}

}  // namespace quarn::agent
