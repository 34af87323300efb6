// Recovery of background runs left by a stopped process: linking an orphan to its newest
// remote run, reattaching it (lease, lock, durable record, bookkeeping) and the monitor thread
// that polls the remote run to its end, with the exit sequence every way out takes.
#include "internal/serve/openaiapi/background/recovery.hpp"

#include <algorithm>
#include <atomic>

#include "internal/agent/agent.hpp"
#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/execution/orphan.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/openai/responses_runtime.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/background/chain.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi::background {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;
using quarn::session::SessionRun;

namespace {

constexpr auto kMonitorPollInterval = std::chrono::seconds(1);
constexpr int kLinkedRunLimit = 100;

// The run's conversation turn as its submission opened it, so the finish closes that turn.
std::string recoveredTurnID(const SessionRun& run, const provider::ResponseRun& remote) {
  if (!run.IntentID.empty()) return "turn-" + run.IntentID;
  return remote.LocalTurnID;
}

void failOrphanLocally(Server& server, const SessionRun& run) {
  auto fail_local = [](const SessionRun&) { return execution::RecoveryAction("fail_local"); };
  (void)execution::RecoverOrphanedSessionRunContext(Context::Background(), server.SessionDir(),
                                                    run.SessionID, fail_local, nullptr);
}

// The monitor of a reattached run. It owns the session's run lock and `release` (the
// recovery lease) and gives both back on its way out.
void monitorRecoveredResponsesBackgroundRun(Server& server, const APISessionPtr& session,
                                            provider::ResponseRun remote, provider::ModelPtr model,
                                            std::function<void()> release, SessionRun run,
                                            Context run_ctx) {
  // 1. The exit sequence.
  const std::string run_id = run.ID;
  remoteRunChain chain(server, session, run_id, model ? model->ID : "", run.Mode);
  chain.Follow(remote);

  exitSteps exits;
  exits.Add([&] {
    if (release) release();
  });
  exits.Add([&] {
    chain.Finish(session->isDurableRun(run_id), run.Source);
    session->Unlock();
  });
  auto record_stop = [&] {
    chain.Stopped();
    chain.RecordClosing("canceled", "cancelled", {{"reason", "local run context cancelled"}});
  };
  if (!model || !chain.TakeDriver()) return;

  // 2. The agent, with the approvals given before the restart.
  rsession::AgentBuildOptions options = backgroundAgentOptions(server, session, model, run.Mode);
  options.IntentID = run.IntentID;
  options.RunID = run_id;
  options.ConversationTurnID = recoveredTurnID(run, remote);
  options.ConversationTurn = !options.ConversationTurnID.empty();
  options.RuntimeOwnsTurnEnd = options.ConversationTurn;
  Server* s = &server;
  const std::string session_id = session->ID;
  options.ApprovalDecisionLookup = [s, session_id, run_id](const std::string& call_id,
                                                           const std::string& tool,
                                                           const tools::ToolArgs& args) {
    auto [approved, found] = s->recoveredApprovalDecision(session_id, run_id, call_id, tool, args);
    return agent::ApprovalDecision{.Approved = approved, .Found = found};
  };
  std::shared_ptr<agent::Agent> agent = chain.BuildAgent(std::move(options), model);
  if (!agent) return;

  // 3. The session's log is the only history.
  if (session->Manager) {
    auto replay = session->Manager->GetReplayState();
    if (!replay.Messages.empty())
      agent->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
  }
  // 4. Parameters of the turn without a new user message.
  auto params = agent->BuildBackgroundContinuationParams(remote.LocalTurnID);
  if (!params) return chain.RecordFailure(params.error().message());

  // 5. The local context; a stop of the run ends it, and so does the server's shutdown once its
  // grace has passed.
  const std::optional<Context> local_ctx = chain.Attach(agent, run_ctx);
  if (!local_ctx) return;
  server.publishSessionRuntime(session);

  // 6. Deadlines count from the reattachment.
  chain.StartClock();
  const settleWay way{.Recovering = true,
                      .Progress = nullptr,
                      .TranscriptDirect = false,
                      .ExpiredReason = "remote Responses state expired during recovery"};
  // 7. Poll at once, then a second after each check.
  while (true) {
    if (chain.PastDeadline()) return;
    switch (
        chain.Poll(*local_ctx, *agent, "remote Responses state unavailable during recovery poll")) {
      case pollAnswer::kPolled:
        break;
      case pollAnswer::kReplayed:
        continue;
      case pollAnswer::kStopped:
        return record_stop();
      case pollAnswer::kFailed:
        return;
    }
    if (!provider::openai::isTerminalResponsesRunState(chain.Current().State)) {
      server.publishSessionRuntime(session);
      if (local_ctx->WaitFor(kMonitorPollInterval)) return record_stop();
      continue;
    }
    if (chain.Settle(*local_ctx, agent, *params, way) == chainStep::kDone) return;
  }
}

}  // namespace

bool isTerminalSessionRunState(std::string_view state) {
  const std::string s = ToLowerASCII(TrimSpace(state));
  return s == "failed" || s == "expired" || s == "canceled" || s == "cancelled" ||
         s == "completed" || s == "cancelling" || s == "incomplete" || s == "terminalizing";
}

bool responsesTurnBelongsToRun(std::string_view local_turn_id, std::string_view run_id) {
  if (run_id.empty()) return false;
  if (local_turn_id == run_id) return true;
  return local_turn_id.size() > run_id.size() && local_turn_id.starts_with(run_id) &&
         local_turn_id[run_id.size()] == ':';
}

std::optional<quarn::session::ResponseRun> linkedResponsesRun(
    const std::vector<quarn::session::ResponseRun>& remote, const std::string& run_id) {
  const quarn::session::ResponseRun* best = nullptr;
  for (const auto& candidate : remote) {
    if (!responsesTurnBelongsToRun(candidate.LocalTurnID, run_id)) continue;
    if (!best || candidate.UpdatedAt > best->UpdatedAt) best = &candidate;
  }
  if (!best) return std::nullopt;
  return *best;
}

Status recoverResponsesBackgroundRuns(Server& server) {
  if (!server.Settings() || !backgroundDriver(server)) return Ok();
  const std::string dir = server.SessionDir();
  auto orphans = quarn::session::ListOrphanedSessionRunsContext(Context::Background(), dir);
  if (!orphans) return Fail(orphans.error());
  for (const SessionRun& run : *orphans) {
    auto remote = quarn::session::ListResponseRuns(dir, run.SessionID, kLinkedRunLimit);
    if (!remote) return Fail(remote.error());
    auto linked = linkedResponsesRun(*remote, run.ID);
    // A remote run that never got a response id cannot be followed; the run ends here.
    if (linked && linked->ResponseID.empty()) {
      failOrphanLocally(server, run);
      continue;
    }
    if (!linked) {
      // Runs of other sources without a remote run are the orphan scan's own business.
      if (run.Source == kBackgroundSource) failOrphanLocally(server, run);
      continue;
    }
    auto reattached =
        reattachResponsesBackgroundRun(server, agent::ProviderResponseRun(*linked), run);
    if (!reattached && !IsError(reattached.error(), errResponsesBackgroundBusy)) {
      failOrphanLocally(server, run);
    }
  }
  return Ok();
}

Result<bool> reattachResponsesBackgroundRun(Server& server, const provider::ResponseRun& remote,
                                            SessionRun run) {
  // 1-3.
  auto driver = backgroundDriver(server);
  if (!driver || !server.Settings()) return Fail("Responses background runtime is unavailable");
  if (run.ID.empty() || run.SessionID.empty() || remote.SessionID != run.SessionID) {
    return Fail("invalid Responses background run linkage");
  }
  if (isTerminalSessionRunState(run.Status)) return false;
  // 4.
  auto session = server.getOrCreateSession(run.SessionID, run.WorkDir);
  if (!session || !*session) return Fail("unable to restore session for Responses background run");
  APISessionPtr api = *session;
  const std::string dir = server.SessionDir();
  // 5-6. The recovery lease, then the run lock without waiting.
  auto guard =
      quarn::session::lease::AcquireRecoveryContext(Context::Background(), dir, api->ID, run.ID);
  if (!guard) return Fail(Error(errResponsesBackgroundBusy));
  auto lease = std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard>(std::move(*guard));
  std::function<void()> release = [lease] { lease->Release(); };
  if (!api->TryLock()) {
    release();
    return Fail(Error(errResponsesBackgroundBusy));
  }
  auto give_back = [&] {
    api->Unlock();
    release();
  };
  // 7.
  if (api->Manager) {
    if (Status st = api->Manager->Reload(); !st) {
      give_back();
      return Fail(Errorf("reload session before Responses recovery: %w", st.error()));
    }
  }
  // 8.
  provider::ModelPtr model;
  if (auto p = server.Provider(); p && !run.Model.empty()) model = p->GetModel(run.Model);
  if (!model) model = server.Model();
  if (!model) {
    give_back();
    return Fail("model for Responses background run is unavailable");
  }
  // 9. The canonical mode; an IM run keeps its channel source and so its delivery.
  if (run.Source.empty()) run.Source = std::string(kBackgroundSource);
  auto policy = server.resolveSessionPolicy(api, run.Mode);
  if (!policy) {
    give_back();
    return Fail(Errorf("resolve mode for Responses recovery: %w", policy.error()));
  }
  run.Mode = policy->second;
  // 10.
  auto exec = api->ensureExecution();
  exec->SetRunStore(std::make_shared<execution::RunStore>(dir));
  exec->SetEventSink(std::make_shared<runtimeRunEventSink>(&server, api));
  if (api->Runtime) api->Runtime->SetExecution(rsession::ExecutionOf(exec));
  // 11.
  execution::DurableRun durable;
  durable.ID = run.ID;
  durable.SessionID = run.SessionID;
  durable.IntentID = run.IntentID;
  durable.Attempt = run.Attempt;
  durable.WorkDir = run.WorkDir;
  durable.Source = run.Source;
  durable.Model = run.Model;
  durable.Mode = run.Mode;
  durable.Status = run.Status;
  durable.StartedAt = run.StartedAt;
  durable.ConversationTurnID = recoveredTurnID(run, remote);
  durable.ConversationTurn = !durable.ConversationTurnID.empty();
  const std::string state = webUIActiveRunState(run.Status);
  execution::RunEvent event;
  event.SessionID = run.SessionID;
  event.RunID = run.ID;
  event.EventType = "reattached";
  event.Source = run.Source;
  event.Status = state;
  event.Model = run.Model;
  event.Mode = run.Mode;
  event.Timestamp = Time::Now();
  event.Data = WriteJSON({{"sessionId", run.SessionID},
                          {"runId", run.ID},
                          {"source", run.Source},
                          {"status", run.Status},
                          {"model", run.Model},
                          {"mode", run.Mode},
                          {"at", FormatRFC3339Nano(event.Timestamp.UTC())}});
  auto reattached = exec->ReattachDurableRun(Context::Background(), durable, state, event);
  if (!reattached) {
    give_back();
    return Fail(Errorf("reattach durable Responses run: %w", reattached.error()));
  }
  const Context run_ctx = *reattached;
  // The runtime keeps the start event of a reattachment in memory only; the log gets it here.
  (void)server.recordSessionRunEvent(api, run.ID, "reattached", state,
                                     ParseJSON(event.Data).value_or(ordered_json::object()),
                                     run.Source, run.Model, run.Mode);
  // 12.
  api->beginRunBookkeeping(run.ID);
  api->markDurableRun(run.ID);
  (void)server.runManager().Register(run);
  // 13. From here the monitor owns the lock and the lease.
  Server* s = &server;
  auto task = [s, api, remote, model, release, run, run_ctx](const Context&) {
    monitorRecoveredResponsesBackgroundRun(*s, api, remote, model, release, run, run_ctx);
  };
  if (!server.pool().Go(task)) {
    // The server is going down: the run is left to the next process's recovery.
    api->finishRun(run.ID);
    give_back();
    return Fail(Error(errResponsesBackgroundBusy, "server shutting down"));
  }
  return true;
}

}  // namespace quarn::serve::openaiapi::background
