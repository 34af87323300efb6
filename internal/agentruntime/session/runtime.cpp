/*
 * Implements the lifecycle, session binding and snapshots of a session hub, together with the
 * hooks that screen tool calls before they run. Getters copy a field under the shared lock, and
 * writers take the lock exclusively. Close, Shutdown and the execute hook first copy or swap out
 * what they need, then release the lock before calling other objects. BindSession does its
 * fallible work up front and publishes in one locked step. The execute hook reads the hub again on
 * each call, so it judges the present run and session, not those at the time it was made.
 */
#include "internal/agentruntime/session/runtime.hpp"

#include <mutex>

#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/session/session_services.hpp"
#include "internal/agentruntime/session/session_source.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {

// Members initialise in the order the header declares them: source is copied into source_ and
// entry_source_ before policy_ moves it away, so reordering those fields would read a moved-from
// value. A null services becomes an empty bundle, which lets Services() dereference without a
// check.
SessionRuntime::SessionRuntime(std::string id, RuntimeSource source, std::string work_dir,
                               std::shared_ptr<agent::SessionLog> log,
                               std::shared_ptr<RuntimeLeaseValidator> leases,
                               std::shared_ptr<const RuntimeServices> services)
    : id_(std::move(id)),
      source_(source),
      entry_source_(source),
      policy_(PolicyFor(std::move(source))),
      work_dir_(std::move(work_dir)),
      log_(std::move(log)),
      last_used_(Time::Now()),
      providers_(std::make_shared<const ProviderCatalog>()),
      mailbox_(std::make_shared<agent::TeamMailbox>()),
      leases_(std::move(leases)),
      services_(services ? std::move(services) : std::make_shared<const RuntimeServices>()) {}

SessionRuntime::~SessionRuntime() = default;

const RuntimeServices& SessionRuntime::Services() const { return *services_; }

// The answer can be outdated as soon as the lock is released. Code that goes on to write must test
// closed_ again under the exclusive lock, as BindSession and UnbindSession do.
Status SessionRuntime::ensureOpen() const {
  std::shared_lock lock(mu_);
  if (closed_) return Fail(kRuntimeClosed);
  return Ok();
}

Status ensureOpen(const SessionRuntime* runtime) {
  if (!runtime) return Fail(kRuntimeNil);
  return runtime->ensureOpen();
}

// The previous execution is released while mu_ is held, so if this was its last owner, its
// destructor must not call back into the hub.
void SessionRuntime::SetExecution(std::shared_ptr<ExecutionRuntime> execution) {
  std::unique_lock lock(mu_);
  execution_ = std::move(execution);
}

void SessionRuntime::SetDecisions(std::shared_ptr<DecisionService> decisions) {
  std::unique_lock lock(mu_);
  decisions_ = std::move(decisions);
}

// Safe to repeat: the first caller sets closed_ and takes the clients, later ones return at once.
// Swapping the list out lets the clients be closed without mu_, so a slow client does not block
// the snapshot getters.
void SessionRuntime::Close() {
  std::vector<std::shared_ptr<MCPClient>> clients;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    closed_ = true;
    clients.swap(mcp_clients_);
  }
  for (const auto& client : clients) {
    if (client) client->Close();
  }
}

// Decisions are cancelled even when the execution fails to stop; what depends on the stop is
// closing the hub, so a caller can try again after an error.
Status SessionRuntime::Shutdown(const Context& ctx) {
  std::shared_ptr<ExecutionRuntime> execution;
  std::shared_ptr<DecisionService> decisions;
  {
    std::shared_lock lock(mu_);
    execution = execution_;
    decisions = decisions_;
  }
  std::string run_id;
  Status stopped = Ok();
  if (execution) {
    // Read before the shutdown, since the execution may no longer report an active run afterwards.
    run_id = execution->Active().first;
    stopped = execution->ShutdownContext(ctx, "session runtime shutdown");
  }
  if (decisions) {
    if (!run_id.empty()) {
      decisions->ClearRunWithValue(run_id, "cancelled");
    } else {
      // With no known run, the decisions of whichever runs are still pending get cancelled, so
      // nobody keeps waiting for an answer.
      for (const auto& pending : decisions->Pending()) {
        decisions->ClearRunWithValue(pending.RunID, "cancelled");
      }
    }
  }
  if (stopped) Close();
  return stopped;
}

// Everything that can fail runs on locals before the exclusive lock is taken. Under the lock there
// is one last check and then plain publishing, so readers see either the old session or the new
// one in full.
Status SessionRuntime::BindSession(std::shared_ptr<quarn::session::Manager> manager,
                                   RuntimeSource source) {
  QUARN_TRY(ensureOpen());
  std::optional<quarn::session::Header> header;
  if (manager) header = manager->GetHeader();
  if (!header) return Fail("initialized session manager is required");
  if (source.empty()) {
    std::shared_lock lock(mu_);
    source = entry_source_;
  }
  auto log = agent::NewManagerSessionLog(manager);
  SourceCandidates candidates;
  candidates.Requested = source;
  // The entry source is just the requested candidate; the resolution may settle on a different
  // one. That is why source_ and entry_source_ are stored separately below.
  auto [resolution, err] = resolveManagerSource(manager.get(), candidates);
  if (err) return Fail(*err);
  auto services = QUARN_TRY(newSessionInputServices(manager->GetSessionDir(), header->Cwd));
  auto prepared = QUARN_TRY(prepareBoundSessionResources(manager));

  std::unique_lock lock(mu_);
  // Close may have run during the unlocked preparation; without this second check a closed hub
  // would get a session.
  if (closed_) return Fail(kRuntimeClosed);
  id_ = header->ID;
  source_ = resolution.Source;
  // Just the source of the policy is replaced; its other fields keep their values.
  policy_.Source = resolution.Source;
  entry_source_ = source;
  work_dir_ = header->Cwd;
  manager_ = std::move(manager);
  log_ = std::move(log);
  inputs_ = std::move(services.Inputs);
  attachments_ = std::move(services.Attachments);
  // Must follow the assignment of work_dir_, which it reads.
  expert_center_ = ExpertCenterFor(*services_, work_dir_);
  publishPreparedExpertResourcesLocked(prepared);
  return Ok();
}

// Source and policy fall back to the entry source, undoing what the last bind resolved. The work
// directory is kept, because the resources are then reloaded for it.
Status SessionRuntime::UnbindSession() {
  QUARN_TRY(ensureOpen());
  {
    std::unique_lock lock(mu_);
    if (closed_) return Fail(kRuntimeClosed);
    id_.clear();
    source_ = entry_source_;
    policy_.Source = entry_source_;
    manager_.reset();
    log_.reset();
    last_used_ = Time::Now();
  }
  // Runs after the lock scope ends. If the reload fails its error is returned, but the session is
  // already dropped by then.
  return rehydrateBoundResources();
}

Status SessionRuntime::ApplyRegistryHooks(const std::vector<RegistryHook>& hooks) {
  QUARN_TRY(ensureOpen());
  for (const auto& hook : hooks) {
    // Empty hooks are skipped, as calling an empty std::function would throw.
    if (!hook) continue;
    QUARN_TRY(hook(*this));
  }
  return Ok();
}

std::string SessionRuntime::ID() const {
  std::shared_lock lock(mu_);
  return id_;
}
RuntimeSource SessionRuntime::Source() const {
  std::shared_lock lock(mu_);
  return source_;
}
RuntimeSource SessionRuntime::EntrySource() const {
  std::shared_lock lock(mu_);
  return entry_source_;
}
ExecutionPolicy SessionRuntime::PolicySnapshot() const {
  std::shared_lock lock(mu_);
  return policy_;
}
std::string SessionRuntime::WorkDir() const {
  std::shared_lock lock(mu_);
  return work_dir_;
}
std::shared_ptr<quarn::session::Manager> SessionRuntime::Manager() const {
  std::shared_lock lock(mu_);
  return manager_;
}
std::shared_ptr<agent::SessionLog> SessionRuntime::SessionLog() const {
  std::shared_lock lock(mu_);
  return log_;
}
std::shared_ptr<tools::Registry> SessionRuntime::Registry() const {
  std::shared_lock lock(mu_);
  return registry_;
}
std::shared_ptr<sandbox::Manager> SessionRuntime::SandboxMgr() const {
  std::shared_lock lock(mu_);
  return sandbox_mgr_;
}
std::shared_ptr<skills::Manager> SessionRuntime::SkillsMgr() const {
  std::shared_lock lock(mu_);
  return skills_mgr_;
}
std::string SessionRuntime::ExtraContext() const {
  std::shared_lock lock(mu_);
  return extra_context_;
}
std::string SessionRuntime::RuleContent() const {
  std::shared_lock lock(mu_);
  return rule_content_;
}
std::shared_ptr<InputMaterializer> SessionRuntime::Inputs() const {
  std::shared_lock lock(mu_);
  return inputs_;
}
std::shared_ptr<AttachmentService> SessionRuntime::Attachments() const {
  std::shared_lock lock(mu_);
  return attachments_;
}
std::shared_ptr<ExecutionRuntime> SessionRuntime::Execution() const {
  std::shared_lock lock(mu_);
  return execution_;
}
std::shared_ptr<DecisionService> SessionRuntime::Decisions() const {
  std::shared_lock lock(mu_);
  return decisions_;
}
// Copies the list, so the caller shares ownership of the clients. After Close the list is empty,
// because Close swapped it out.
std::vector<std::shared_ptr<MCPClient>> SessionRuntime::MCPClients() const {
  std::shared_lock lock(mu_);
  return mcp_clients_;
}
Time SessionRuntime::LastUsed() const {
  std::shared_lock lock(mu_);
  return last_used_;
}
bool SessionRuntime::IsClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

namespace {

// Adapts the free lease function to the validator interface, so a hub can be given another
// implementation through its constructor.
class LeaseLayerValidator final : public RuntimeLeaseValidator {
 public:
  Status ValidateRuntimeLeaseContext(const Context& ctx, const std::string& session_dir,
                                     const std::string& session_id, const std::string& run_id,
                                     const std::string& purpose) override {
    return quarn::session::lease::ValidateRuntimeLeaseContext(ctx, session_dir, session_id,
                                                               run_id, purpose);
  }
};

}  // namespace

std::shared_ptr<RuntimeLeaseValidator> DefaultRuntimeLeaseValidator() {
  // One stateless instance serves the whole process; the language makes its first initialisation
  // thread-safe.
  static const auto validator = std::make_shared<LeaseLayerValidator>();
  return validator;
}

void to_json(ordered_json& j, const SessionConfigOptionChoice& choice) {
  j = ordered_json::object();
  j["value"] = choice.value;
  j["name"] = choice.name;
  if (!choice.description.empty()) j["description"] = choice.description;
}

// Optional fields are left out when empty, while currentValue is written even when blank.
// ordered_json keeps insertion order, so the order of these lines is the order of the keys in the
// output.
void to_json(ordered_json& j, const SessionConfigOption& option) {
  j = ordered_json::object();
  j["type"] = option.type;
  j["id"] = option.id;
  j["name"] = option.name;
  if (!option.description.empty()) j["description"] = option.description;
  if (!option.category.empty()) j["category"] = option.category;
  j["currentValue"] = option.currentValue;
  if (!option.options.empty()) j["options"] = option.options;
}

agent::ToolCallBlockResult blockToolExecutionFence(std::string_view reason) {
  // Trimming decides just whether the reason is blank; a reason such as " lost " is shown with its
  // spaces. The view points into the caller's text, which has to last until Sprintf has built the
  // message.
  std::string_view text = TrimSpace(reason).empty()
                              ? std::string_view("the execution lease could not be revalidated")
                              : reason;
  return {true, Sprintf("tool execution blocked by Runtime ownership fence: %s", text)};
}

// The policy is captured by value, so later changes to the hub's policy do not reach a hook
// already made.
agent::BeforeToolCallFunc beforeToolCallForPolicy(ExecutionPolicy policy,
                                                  agent::BeforeToolCallFunc inner,
                                                  agent::ApprovalHandlerFunc refused) {
  return [policy = std::move(policy), inner = std::move(inner), refused = std::move(refused)](
             const agent::BeforeToolCallContext& ctx) -> std::optional<agent::ToolCallBlockResult> {
    // Arguments that are not a JSON object are passed as null, so the policy judges such a call
    // without arguments.
    const ordered_json* args = ctx.Args.is_object() ? &ctx.Args : nullptr;
    ToolCallPolicyDecision decision = policy.EvaluateToolCall(ctx.ToolCall.Name, args);
    if (decision.Block) {
      // The screening refuses whatever the handler answers.
      if (refused) (void)refused(ctx.ToolCall.ID, ctx.ToolCall.Name, ctx.Args);
      return agent::ToolCallBlockResult{true, decision.Reason};
    }
    if (inner) return inner(ctx);
    return std::nullopt;
  };
}

// Returns a hook that lets a call pass with nullopt or blocks it with a reason. The cheap local
// checks come first and the lease validation last.
agent::BeforeToolExecuteFunc beforeToolExecuteForRuntime(std::shared_ptr<SessionRuntime> runtime) {
  // Held weakly: the hook lives in agents and tools the runtime itself owns through its
  // registry and agent manager, and a strong hold would keep them all alive in a ring.
  const bool fenced = runtime != nullptr;
  return
      [weak = std::weak_ptr<SessionRuntime>(runtime), fenced](
          const agent::BeforeToolExecuteContext& ctx) -> std::optional<agent::ToolCallBlockResult> {
        // The flag tells a hook made without a runtime, which blocks nothing, from one whose
        // runtime has since been destroyed, which refuses side effects. The weak pointer alone
        // looks the same in both cases.
        if (!fenced || !ctx.SideEffecting) return std::nullopt;
        std::shared_ptr<SessionRuntime> runtime = weak.lock();
        if (!runtime) return blockToolExecutionFence("the local execution is no longer active");
        std::shared_ptr<ExecutionRuntime> execution;
        std::shared_ptr<agent::SessionLog> log;
        std::string session_id;
        {
          // One lock for the three fields gives a matching set even if a bind runs at the same
          // time. It is released before the calls below, so the lease check does not hold up the
          // hub.
          std::shared_lock lock(runtime->mu_);
          execution = runtime->execution_;
          log = runtime->log_;
          session_id = runtime->id_;
        }
        // Without an execution, a log or a run ID there is no run to check against, so the call
        // passes.
        if (!execution || !log || TrimSpace(ctx.RunID).empty()) return std::nullopt;
        if (auto err = ctx.ExecutionContext.Err()) return blockToolExecutionFence(err->message());
        auto [active_run, active] = execution->Active();
        // A call left over from an earlier run is refused even though the session is busy: with
        // "run-2" active, a tool of "run-1" is blocked.
        if (!active || active_run != ctx.RunID) {
          return blockToolExecutionFence("the local execution is no longer active");
        }
        // The hub may have a log but no ID of its own; the log's header then supplies it.
        if (session_id.empty()) {
          if (auto header = log->GetHeader()) session_id = header->ID;
        }
        if (session_id.empty())
          return blockToolExecutionFence("the session identity is unavailable");
        // Without a lease layer nothing can vouch for the lease: refuse rather than run.
        if (!runtime->leases_) return blockToolExecutionFence("session runtime lease was lost");
        // leases_ is read without mu_ because it is set once at construction. Both the directory
        // and the run ID come from this call's log and context, so the lease is tested for exactly
        // this run.
        auto valid = runtime->leases_->ValidateRuntimeLeaseContext(
            ctx.ExecutionContext, log->GetSessionDir(), session_id, ctx.RunID, "execution");
        if (!valid) return blockToolExecutionFence(valid.error().message());
        return std::nullopt;
      };
}

// Either function may be empty; with both empty the call passes.
agent::BeforeToolExecuteFunc composeBeforeToolExecute(agent::BeforeToolExecuteFunc first,
                                                      agent::BeforeToolExecuteFunc second) {
  return
      [first = std::move(first), second = std::move(second)](
          const agent::BeforeToolExecuteContext& ctx) -> std::optional<agent::ToolCallBlockResult> {
        if (first) {
          auto result = first(ctx);
          // A result whose Block is false does not end the chain: it is dropped and the second
          // hook decides.
          if (result && result->Block) return result;
        }
        if (second) return second(ctx);
        return std::nullopt;
      };
}

}  // namespace quarn::agentruntime::session
