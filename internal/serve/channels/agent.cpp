// The agent of one channel run: the session runtime builds it (so the runtime's channel fence
// wraps our hooks), with the channel's limits, hook scripts, approval policy and history.
#include "internal/agent/agent.hpp"

#include "internal/agent/agent_adapter.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/agentruntime/session/source.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::channels {

namespace {

// Hooks get the arguments only when they are a JSON object; anything else, such as null or an
// array, reaches them as a null pointer. The pointer refers into the caller's arguments and is
// good only for the duration of the call.
const ordered_json* objectArgs(const tools::ToolArgs& args) {
  return args.is_object() ? &args : nullptr;
}

}  // namespace

// Fills the build options from one snapshot of the dispatcher and from the session, lets the
// session runtime build the agent, then registers it and loads the stored history. The caller must
// check the agent for null and call `finish` once the run is over. The hooks and `finish` hold
// `this`, so the dispatcher must outlive them.
Dispatcher::ChannelAgent Dispatcher::buildAgent(const Context& ctx,
                                                const std::shared_ptr<ChannelSession>& session,
                                                agent::ApprovalHandlerFunc approval) {
  // Returned when there is no runtime or the build fails; its `finish` does nothing, so calling it
  // is harmless.
  ChannelAgent none{nullptr, [](const std::optional<Error>&) {}};
  if (!session || !session->Runtime) return none;
  dispatcherRuntimeSnapshot snap = runtimeSnapshot();
  const Config cfg = snap.cfg ? *snap.cfg : DefaultConfig();
  auto settings = snap.settings ? snap.settings : std::make_shared<const config::Settings>();

  agentruntime::session::AgentBuildOptions options;
  options.Provider = snap.provider;
  options.ProviderName = snap.providerName;
  options.Model = snap.model;
  options.Settings = settings;
  options.Allow = snap.allow;
  options.Mode = session->Mode;
  options.ThinkingLevel = settings->defaultThinkingLevel;
  // The features follow the tools the session really has: a registry with "workflow_run" but no
  // "subagent_spawn" turns on Workflows and leaves MultiAgent off.
  if (session->Registry) {
    options.MultiAgent = session->Registry->Get("subagent_spawn") != nullptr;
    options.DelegateMode = session->Registry->Get("delegate_subagent") != nullptr;
    options.Workflows = session->Registry->Get("workflow_run") != nullptr;
  }
  options.ApprovalHandler = std::move(approval);
  options.MaxIterations = cfg.Agent.MaxTurns;
  options.ContextPressure = cfg.Agent.ContextPressureThreshold;
  options.BudgetPressure = cfg.Agent.BudgetPressureThreshold;
  std::string platform = session->Platform;
  std::string user_id = session->UserID;
  // The pre hook reads the live configuration on every call, so a changed script applies
  // from the next tool call; a failing script blocks the call.
  options.BeforeToolCall =
      [this, ctx, platform, user_id](
          const agent::BeforeToolCallContext& call) -> std::optional<agent::ToolCallBlockResult> {
    auto manager = runtimeSnapshot().hooksMgr;
    auto verdict = hooks::EvaluatePreToolCall(manager.get(), ctx, call.ToolCall.Name,
                                              objectArgs(call.Args), platform, user_id);
    if (!verdict.block) return std::nullopt;
    agent::ToolCallBlockResult block;
    block.Block = true;
    block.Reason = verdict.reason;
    return block;
  };
  options.AfterToolCall =
      [post = snap.hooksMgr, ctx, platform,
       user_id](const agent::AfterToolCallContext& call) -> std::optional<agent::ToolCallResult> {
    // Unlike the pre hook, this one keeps the hooks manager of the snapshot taken at build time.
    // It only reports the call and returns no replacement result.
    if (post && post->HasPostHook()) {
      const auto& result = call.Result;
      // Either flag marks a failure; the content is then passed twice, as the result and as the
      // error text. On success the error text is empty.
      bool failed = result.IsError || call.IsError;
      post->PostToolCall(ctx, call.ToolCall.Name, objectArgs(call.Args), result.Content,
                         failed ? result.Content : "", platform, user_id);
    }
    return std::nullopt;
  };
  // The turn belongs to the run's intent; without one each agent gets a turn id of its own,
  // as a repeated id would refuse the session's next turn.
  std::string run_id, intent_id;
  {
    // Both ids are copied under one lock, so they belong to the same run.
    std::lock_guard lock(session->runStateMu);
    run_id = session->runID;
    intent_id = session->runIntentID;
  }
  options.IntentID = intent_id;
  options.RunID = run_id;
  // An intent id of "i7" gives "turn-i7".
  options.ConversationTurnID = "turn-" + (intent_id.empty() ? GenerateID() : intent_id);
  options.GetSteeringMessages = esmSteeringMessages(session.get());
  options.ConversationTurn = true;
  options.RuntimeOwnsTurnEnd = true;

  auto built = session->Runtime->BuildAgent(std::move(options));
  if (!built) return none;
  std::shared_ptr<agent::Agent> agent = *built;
  std::shared_ptr<agent::AgentManager> manager = session->AgentMgr;
  // The session's own manager wins over the dispatcher's shared one, which is read under `mu_`.
  // The copied pointer keeps the manager alive until `finish` has used it.
  if (!manager) {
    std::shared_lock lock(mu_);
    manager = agentMgr_;
  }
  std::function<void(const std::optional<Error>&)> finish = [](const std::optional<Error>&) {};
  if (manager) {
    manager->Register(std::make_shared<agent::AgentAdapter>(agent));
    registerAgentSession(agent->ID(), session->SessionID);
    // Undoes both registrations above, in the same order. It captures the id and not the agent, so
    // it does not prolong the agent's life.
    finish = [this, manager, id = agent->ID()](const std::optional<Error>& err) {
      manager->Finish(id, err);
      releaseAgentSession(manager, id);
    };
  }
  // One-shot: the flag is cleared once handed over, so the session's next agent does not get it
  // again.
  if (session->ForceCompact) {
    agent->SetForceCompact();
    session->ForceCompact = false;
  }
  if (session->Manager) {
    auto replay = session->Manager->GetReplayState();
    // Messages and entry ids are handed over together; with no stored messages the agent keeps its
    // initial state.
    if (!replay.Messages.empty()) {
      agent->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
    }
  }
  return {agent, std::move(finish)};
}

// Tries the sources from the most to the least specific: the one the runtime's policy resolves,
// the one mapped from the platform, then the trimmed platform name, so an unmapped " foo " gives
// "channel:foo". A null session or a blank platform without any other source gives "".
std::string channelRunSource(const ChannelSession* session) {
  if (session == nullptr) return "";
  if (session->Runtime) {
    auto [resolution, err] = session->Runtime->ResolvePolicy(session->Mode, "", "yolo");
    if (!err && !resolution.Resolution.Source.empty()) return resolution.Resolution.Source;
  }
  auto source = agentruntime::session::SourceFromChannelType(session->Platform);
  if (!source.empty()) return source;
  std::string trimmed(TrimSpace(session->Platform));
  if (!trimmed.empty()) return "channel:" + trimmed;
  return "";
}

}  // namespace quarn::serve::channels
