/*
 * Turns build options and the hub's state into the configuration of an agent or of a sub-agent
 * manager. BuildAgent fills empty options from the hub, while BuildTransientAgent brings its own
 * registry and no session log; both end in buildAgent, which writes the loop configuration.
 * NewAgentManager sets up a factory instead, with callbacks that settle mode and screening from a
 * child's session log. Hub fields are copied under a shared lock on the hub's mutex, and the
 * assembly then works on the copies.
 */
#include "internal/agentruntime/session/agent_assembly.hpp"

#include <mutex>

#include "internal/agent/factory.hpp"
#include "internal/agent/follow_ups.hpp"
#include "internal/agent/iteration_budget_tool.hpp"
#include "internal/agent/mailbox.hpp"
#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/session/session_source.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

// The lead's team mailbox as the follow-up composer reads it.
class TeamMailboxSource final : public agent::MemberMailbox {
 public:
  explicit TeamMailboxSource(std::shared_ptr<agent::TeamMailbox> mailbox)
      : mailbox_(std::move(mailbox)) {}
  std::vector<provider::Message> DrainSteering() override { return mailbox_->DrainSteering(); }
  bool RunningChildren() const override { return mailbox_->RunningChildren(); }
  Result<bool> WaitForActivity(const Context& ctx, std::chrono::nanoseconds timeout) override {
    return mailbox_->WaitForActivity(ctx, timeout);
  }

 private:
  // Shared ownership keeps the mailbox alive for as long as the composer holds this source.
  std::shared_ptr<agent::TeamMailbox> mailbox_;
};

bool isChannelSource(std::string_view source) { return source == "wechat" || source == "feishu"; }

// The settings an agent of this session reads: the session's own directory in place of the
// configured one. Shared as they are when that changes nothing, as copying them copies the
// whole provider catalogue.
std::shared_ptr<const config::Settings> withSessionDir(
    const std::shared_ptr<const config::Settings>& settings, const std::string& session_dir) {
  // An empty directory means there is nothing to override, so a caller without a session log gets
  // the shared record back.
  if (settings && (session_dir.empty() || settings->sessionDir == session_dir)) return settings;
  // Absent settings start from a default record, so the result is never null and callers use it
  // unchecked.
  auto own = std::make_shared<config::Settings>(settings ? *settings : config::Settings{});
  if (!session_dir.empty()) own->sessionDir = session_dir;
  return own;
}

}  // namespace

// Without an explicit limit, a model with 32000 gives 8192, one with 4096 keeps 4096, and one with
// -5 gives 0.
int64_t agentTokenLimit(const provider::Model* model, bool options_set, int64_t options_tokens) {
  // The flag decides, not the value: an explicit 0 is returned as 0 even when the model has a
  // limit.
  if (options_set) return options_tokens;
  if (!model) return 0;
  if (model->MaxTokensSet) return model->MaxTokens;
  if (model->MaxTokens <= 0) return 0;
  return model->MaxTokens >= 8192 ? 8192 : model->MaxTokens;
}

Result<std::shared_ptr<agent::Agent>> SessionRuntime::BuildAgent(AgentBuildOptions options) {
  QUARN_TRY(ensureOpen());
  std::shared_ptr<tools::Registry> registry;
  std::shared_ptr<agent::SessionLog> log;
  agent::IterationBudgetPolicy budget;
  {
    // Covers only the copying. buildAgent locks the same mutex itself, so this block has to end
    // before that call.
    std::shared_lock lock(mu_);
    registry = registry_;
    log = log_;
    budget = policy_.IterationBudget;
    if (!options.Provider) options.Provider = provider_;
    if (options.ProviderName.empty()) options.ProviderName = provider_name_;
    if (!options.Model) options.Model = model_;
    if (options.Mode.empty()) options.Mode = mode_;
    if (options.ThinkingLevel.empty()) options.ThinkingLevel = thinking_level_;
  }
  // A policy equal to the default one counts as not given, so passing the default explicitly also
  // yields the hub's.
  if (options.IterationBudget == agent::IterationBudgetPolicy{}) options.IterationBudget = budget;
  // `true` marks a main agent, but a ParentID or AuxiliaryRole in the options still keeps the
  // iteration budget away.
  return buildAgent(std::move(registry), std::move(log), true, std::move(options));
}

Result<std::shared_ptr<agent::Agent>> SessionRuntime::BuildTransientAgent(
    std::shared_ptr<tools::Registry> registry, AgentBuildOptions options) {
  QUARN_TRY(ensureOpen());
  if (!registry) return Fail("transient agent registry is required");
  // Provider, model and mode are not filled in here. The null log and `false` also mean no mailbox
  // steering, no follow-ups and no iteration budget.
  return buildAgent(std::move(registry), nullptr, false, std::move(options));
}

Result<std::shared_ptr<agent::Agent>> SessionRuntime::buildAgent(
    std::shared_ptr<tools::Registry> registry, std::shared_ptr<agent::SessionLog> log,
    bool main_agent, AgentBuildOptions options) {
  if (!registry) return Fail("agent runtime registry is required");
  // For BuildAgent this comes after the filling, so it fails only when the hub has no provider or
  // model either.
  if (!options.Provider || !options.Model) return Fail("agent provider and model are required");
  // All three conditions are needed before the runtime takes over the user entry. The ID is
  // derived from the run, so run "r9" gives "run-user-r9" each time; an ID the caller supplied is
  // kept.
  if (options.ConversationTurn && options.RuntimeOwnsTurnEnd && !options.RunID.empty()) {
    options.RuntimeOwnsUserEntry = true;
    if (options.UserEntryID.empty()) options.UserEntryID = "run-user-" + options.RunID;
  }
  std::shared_ptr<sandbox::Manager> sandbox_mgr;
  RuntimeSource source;
  RuntimeSource entry;
  std::string extra_context;
  std::string rule_content;
  std::shared_ptr<const ExpertBinding> expert;
  std::shared_ptr<agent::TeamMailbox> mailbox;
  {
    // One lock for all the fields gives a set that belongs together, even if the hub is
    // reconfigured while the agent is being built.
    std::shared_lock lock(mu_);
    sandbox_mgr = options.SandboxMgr ? options.SandboxMgr : sandbox_mgr_;
    source = source_;
    entry = entry_source_;
    extra_context = extra_context_;
    rule_content = rule_content_;
    expert = expert_;
    mailbox = mailbox_;
  }
  // Only an explicit false drops the sandbox, and it also drops a manager passed in the options.
  // An absent value leaves the choice made above.
  if (options.SandboxEnabled.has_value() && !*options.SandboxEnabled) sandbox_mgr.reset();

  agent::AgentLoopConfig cfg;
  const bool team = expert && expert->Team;
  // A team expert needs its members, so it turns multi-agent on whatever the options say.
  if (team) options.MultiAgent = true;
  if (expert) {
    cfg.ExpertIdentity = expert->IdentityPrompt;
    cfg.ExpertRoster = expert->RosterPrompt;
  }

  // Auxiliary agents and agents without a log get only the caller's steering function, so they
  // take nothing out of the hub's mailbox.
  if (log && !options.AuxiliaryRole) {
    agent::SteeringFunc front = options.GetSteeringMessages;
    if (front || mailbox) {
      // The caller's messages come first, then those drained from the mailbox. The lambda owns a
      // reference to the mailbox because it runs long after this method returns. With neither
      // source present the function stays empty.
      cfg.GetSteeringMessages = [front, mailbox]() {
        std::vector<provider::Message> out;
        if (front) out = front();
        if (mailbox) {
          auto drained = mailbox->DrainSteering();
          out.insert(out.end(), std::make_move_iterator(drained.begin()),
                     std::make_move_iterator(drained.end()));
        }
        return out;
      };
    }
    // Needs a mailbox in either case; a session without a team expert gets follow-ups only when
    // WaitsForMembers accepts the hub's source.
    if (mailbox && (team || WaitsForMembers(source))) {
      cfg.GetFollowUpMessages =
          agent::ComposeFollowUps(front, std::make_shared<TeamMailboxSource>(mailbox));
    }
  } else {
    cfg.GetSteeringMessages = options.GetSteeringMessages;
  }

  std::shared_ptr<const config::Settings> settings =
      withSessionDir(options.Settings, log ? log->GetSessionDir() : std::string());

  std::string tool_mode = options.ToolExecutionMode.empty()
                              ? settings->toolExecution.EffectiveMode()
                              : options.ToolExecutionMode;
  int64_t concurrency = options.MaxToolConcurrency;
  // Values below 1, including the default 0, mean that the settings decide.
  if (concurrency < 1) concurrency = settings->toolExecution.EffectiveMaxConcurrency();

  auto policy = QUARN_TRY(resolvedExecutionPolicy("yolo"));
  // The policy has the last word: a hub bound to a chat channel turns a requested "plan" into
  // "yolo". An unknown mode ends the build here, before the registry is touched.
  auto mode = QUARN_TRY(policy.ResolveMode("", options.Mode.empty() ? "yolo" : options.Mode));

  // The policy's source decides whether calls are screened, while the entry source decides whether
  // the approval handler hears of it. Without a channel source or a caller's hook, BeforeToolCall
  // stays empty.
  if (isChannelSource(policy.Source) || options.BeforeToolCall) {
    // A chat run's approval handler hears of a high-risk call the screening refuses (in yolo
    // it is never asked otherwise), so the chat learns what was blocked. Another front end
    // on a chat-bound session is not asked about a call that is refused whatever it answers.
    cfg.BeforeToolCall = beforeToolCallForPolicy(
        policy, options.BeforeToolCall, isChannelSource(entry) ? options.ApprovalHandler : nullptr);
  }
  // shared_from_this requires the hub to be owned by a shared_ptr already.
  agent::BeforeToolExecuteFunc fence = beforeToolExecuteForRuntime(shared_from_this());
  // The caller's hook is combined with the fence and cannot replace it.
  cfg.BeforeToolExecute = options.BeforeToolExecute
                              ? composeBeforeToolExecute(fence, options.BeforeToolExecute)
                              : fence;

  agent::IterationBudgetPolicy budget;
  // Installing the budget changes the registry (it gains the "extend_budget" tool), so it must
  // happen before the registry is moved into the agent. Children, auxiliary agents and transient
  // agents keep the default policy.
  if (main_agent && !options.AuxiliaryRole && options.ParentID.empty()) {
    budget =
        agent::installIterationBudget(*registry, options.IterationBudget, options.MaxIterations);
  }

  cfg.ID = options.ID;
  cfg.ParentID = options.ParentID;
  cfg.Provider = options.Provider;
  cfg.Vendor = options.ProviderName;
  cfg.Model = options.Model;
  cfg.Mode = mode;
  cfg.ThinkingLevel = options.ThinkingLevel;
  cfg.MaxTokens = agentTokenLimit(options.Model.get(), options.MaxTokensSet, options.MaxTokens);
  cfg.MaxTokensUserSet = options.MaxTokensSet;
  cfg.SandboxMgr = sandbox_mgr;
  cfg.CompactionSettings = settings->compaction;
  cfg.Settings = settings;
  cfg.Allow = options.Allow;
  cfg.Session = log;
  // A stored session keeps its tool executions and Responses turns in its own database.
  if (agent::SessionManagerOf(log)) {
    cfg.ToolExecutions = agent::NewSessionToolExecutionStore();
    cfg.ResponseStorage = agent::NewSessionResponseStore();
  }
  // A text in the options replaces the hub's; the two are not joined.
  cfg.ExtraContext = options.ExtraContext.empty() ? extra_context : options.ExtraContext;
  cfg.RuleContent = options.RuleContent.empty() ? rule_content : options.RuleContent;
  cfg.ApprovalHandler = options.ApprovalHandler;
  cfg.ApprovalDecisionLookup = options.ApprovalDecisionLookup;
  cfg.MultiAgent = options.MultiAgent;
  cfg.DelegateMode = options.DelegateMode;
  cfg.Workflows = options.Workflows;
  cfg.ConversationTurnID = options.ConversationTurnID;
  cfg.IntentID = options.IntentID;
  cfg.RunID = options.RunID;
  cfg.ConversationTurn = options.ConversationTurn;
  cfg.RuntimeOwnsTurnEnd = options.RuntimeOwnsTurnEnd;
  cfg.RuntimeOwnsUserEntry = options.RuntimeOwnsUserEntry;
  cfg.UserEntryID = options.UserEntryID;
  cfg.ForcedMode = policy.ForcedMode();
  cfg.ToolExecutionMode = tool_mode;
  cfg.MaxToolConcurrency = concurrency;
  cfg.MaxIterations = options.MaxIterations;
  cfg.IterationBudget = budget;
  cfg.AfterToolCall = options.AfterToolCall;
  cfg.ContextPressureThreshold = options.ContextPressure;
  cfg.BudgetPressureThreshold = options.BudgetPressure;
  return agent::Agent::NewWithLoopConfig(std::move(registry), std::move(cfg));
}

// Unlike BuildAgent, this takes no provider or model from the hub; the caller has to supply both.
Result<std::shared_ptr<agent::AgentManager>> NewAgentManager(const AgentManagerOptions& options) {
  if (!options.Runtime) return Fail("agent runtime is required");
  if (!options.Settings) return Fail("agent runtime settings are required");
  if (!options.Provider) return Fail("agent provider is required");
  if (!options.Model) return Fail("agent model is required");
  SessionRuntime& runtime = *options.Runtime;
  auto policy = QUARN_TRY(runtime.resolvedExecutionPolicy("yolo"));

  std::shared_ptr<quarn::session::Manager> own_manager;
  std::shared_ptr<agent::SessionLog> own_log;
  RuntimeSource entry;
  std::shared_ptr<sandbox::Manager> sandbox_mgr;
  std::string extra_context;
  std::string rule_content;
  {
    // Reads the hub's private fields in one locked step; the callbacks below work on these copies
    // and do not see later changes to the hub's fields.
    std::shared_lock lock(runtime.mu_);
    own_manager = runtime.manager_;
    own_log = runtime.log_;
    entry = runtime.entry_source_;
    sandbox_mgr = runtime.sandbox_mgr_;
    extra_context = runtime.extra_context_;
    rule_content = runtime.rule_content_;
  }
  std::shared_ptr<const config::Settings> settings =
      withSessionDir(options.Settings, own_log ? own_log->GetSessionDir() : std::string());
  auto [expert, mailbox] = runtime.ExpertState();
  const bool team = expert && expert->Team;

  agent::AgentFactoryOptions factory_options;
  factory_options.CompactionSettings = settings->compaction;
  factory_options.MultiAgentEnabled = options.MultiAgent || team;
  factory_options.DelegateEnabled = options.DelegateMode;
  factory_options.WorkflowsEnabled = options.Workflows;
  factory_options.ProviderName = options.ProviderName;
  factory_options.Allow = options.Allow;
  if (expert) {
    factory_options.ExpertIdentity = expert->IdentityPrompt;
    factory_options.ExpertRoster = expert->RosterPrompt;
  }
  if (isChannelSource(policy.Source)) {
    // No approval handler is passed, so refused calls of children are not announced to one.
    factory_options.BeforeToolCall = beforeToolCallForPolicy(policy, nullptr);
  }
  factory_options.BeforeToolExecute = beforeToolExecuteForRuntime(options.Runtime);
  factory_options.ForcedMode = policy.ForcedMode();
  // Children the factory builds without a session log get stored sessions of their own.
  factory_options.NewSession = agent::NewManagerSessionFactory();

  // A child's log is recognised as the hub's own by identity; any other child resolves its
  // source from its own session.
  auto candidates_for = [policy, own_log, entry](const std::shared_ptr<agent::SessionLog>& log) {
    SourceCandidates candidates;
    // Both users of this callback deal with a null log first, so a missing log is not mistaken for
    // a hub that has none.
    candidates.Current = log == own_log ? policy.Source : RuntimeSource{};
    candidates.Requested = entry;
    return candidates;
  };
  auto manager_of =
      [own_log, own_manager](
          const std::shared_ptr<agent::SessionLog>& log) -> const quarn::session::Manager* {
    if (log == own_log) return own_manager.get();
    return agent::SessionManagerOf(log).get();
  };
  factory_options.ResolveMode = [policy, candidates_for, manager_of](
                                    const std::shared_ptr<agent::SessionLog>& log,
                                    const std::string& requested) -> Result<std::string> {
    // Without a log there is no session to resolve a source from, so the hub's own policy applies.
    if (!log) return policy.ResolveMode("", requested);
    auto [resolved, err] =
        resolveManagerPolicy(manager_of(log), candidates_for(log), "", requested, "yolo");
    if (err) return Fail(*err);
    return resolved.Mode;
  };
  factory_options.BeforeToolCallForSession =
      [candidates_for,
       manager_of](const std::shared_ptr<agent::SessionLog>& log) -> agent::BeforeToolCallFunc {
    // Null means that the session adds no hook of its own.
    if (!log) return nullptr;
    auto [resolution, err] = resolveManagerSource(manager_of(log), candidates_for(log));
    if (err) {
      // The return type has no room for an error, so a source that cannot be resolved becomes a
      // hook that blocks each call and gives the reason. Returning null instead would let the
      // child run unscreened.
      std::string reason = err->message();
      return [reason](
                 const agent::BeforeToolCallContext&) -> std::optional<agent::ToolCallBlockResult> {
        return agent::ToolCallBlockResult{true, reason};
      };
    }
    if (isChannelSource(resolution.Source)) {
      // Screening follows the source resolved for the child's session, which may differ from the
      // hub's.
      return beforeToolCallForPolicy(PolicyFor(resolution.Source, "yolo"), nullptr);
    }
    return nullptr;
  };

  auto factory =
      agent::NewAgentFactoryWithOptions(options.Provider, options.Model, settings, sandbox_mgr,
                                        extra_context, rule_content, std::move(factory_options));
  auto manager = agent::AgentManager::New(factory);

  // With a mailbox but no expert, `members` stays null and the expert ID is empty; the mailbox
  // still has to reach the manager.
  if (expert || mailbox) {
    std::shared_ptr<agent::MemberDefRegistry> members;
    if (expert) {
      std::vector<agent::MemberDef> defs;
      for (const auto& def : expert->MemberDefs) {
        // Null definitions and those without an ID are left out of the registry.
        if (def && !def->ID.empty()) defs.push_back(*def);
      }
      members = std::make_shared<agent::MemberDefRegistry>(defs);
    }
    manager->SetMemberContext(members, mailbox, expert ? expert->ID : "");
    // Waiting for members is for team experts only; an expert without a team gets its context but
    // no waiting.
    manager->SetMemberWaitEnabled(team);
  }
  if (options.WorktreeManager) manager->SetWorktreeProvider(options.WorktreeManager);
  // Only ever switched on here; when the option is false the manager keeps its own default.
  if (options.WorktreePerChild) manager->SetWorktreePerChild(true);
  return manager;
}

}  // namespace quarn::agentruntime::session
