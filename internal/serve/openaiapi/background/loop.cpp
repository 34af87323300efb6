// The run thread of a Responses background run: preparation, the poll loop with its local
// tool rounds, continuations, replays and deadlines, and the one exit sequence every way out
// takes.
#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/openai/provider.hpp"
#include "internal/provider/openai/responses_runtime.hpp"
#include "internal/serve/openaiapi/background/background.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/serve/openaiapi/transcript.hpp"
#include "internal/session/manager.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::background {

namespace execution = agentruntime::execution;
namespace rsession = agentruntime::session;

namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);

bool bgSameUserMessage(const provider::Message& a, const provider::Message& b) {
  return a.Role == b.Role && a.Content == b.Content && a.Contents == b.Contents;
}

// A retry whose user message already stands in the history.
bool bgRetriesPersistedMessage(Server& server, const std::string& run_id,
                               const std::vector<provider::Message>& replayed,
                               const provider::Message& user) {
  if (!server.Settings() || run_id.empty()) return false;
  auto row =
      quarn::session::GetSessionRunContext(Context::Background(), server.SessionDir(), run_id);
  if (!row || !*row || (**row).RetryOf.empty()) return false;
  for (auto it = replayed.rbegin(); it != replayed.rend(); ++it) {
    if (it->Role != "user" || it->SystemInjected) continue;
    if (bgSameUserMessage(*it, user)) return true;
  }
  return false;
}

// The last assistant message with text or attachments: (text, attachments).
std::pair<std::string, std::vector<provider::Attachment>> lastAssistantAnswer(
    const APISessionPtr& session) {
  if (!session->Manager) return {};
  auto replay = session->Manager->GetReplayState();
  for (auto it = replay.Messages.rbegin(); it != replay.Messages.rend(); ++it) {
    if (it->Role != "assistant") continue;
    std::string text = it->Content;
    if (text.empty()) {
      for (const auto& block : it->Contents) {
        if (block.Type == "text") text += block.Text;
      }
    }
    if (TrimSpace(text).empty() && it->Attachments.empty()) continue;
    return {text, it->Attachments};
  }
  return {};
}

}  // namespace

std::chrono::seconds backgroundRunMaxDuration(Server& server) {
  auto cfg = server.Config();
  if (cfg && cfg->backgroundRunMaxSeconds > 0) {
    return std::chrono::seconds(cfg->backgroundRunMaxSeconds);
  }
  return kDefaultBackgroundRunMax;
}

std::optional<std::chrono::steady_clock::time_point> responsesHostedDeadline(
    const std::shared_ptr<provider::Provider>& p) {
  auto* openai = dynamic_cast<provider::openai::Provider*>(p.get());
  if (!openai) return std::nullopt;
  auto limit = openai->ResponsesHostedTimeout();
  if (limit.count() <= 0) return std::nullopt;
  return std::chrono::steady_clock::now() + limit;
}

std::string replayTurnKey(const std::string& run_id, const std::string& current_turn_id) {
  if (current_turn_id.empty() || current_turn_id == run_id) return run_id + ":replay";
  return run_id + ":" + current_turn_id + ":replay";
}

void executeResponsesBackgroundRun(Server& server, const APISessionPtr& session,
                                   const std::string& run_id, std::function<void()> release,
                                   provider::ModelPtr model, const std::string& mode,
                                   bool transcript_direct, provider::Message message,
                                   Context run_ctx) {
  responsesBackgroundRunConfig config;
  config.Message = std::move(message);
  config.RunContext = std::move(run_ctx);
  executeResponsesBackgroundRunWithConfig(server, session, run_id, std::move(release),
                                          std::move(model), mode, transcript_direct,
                                          std::move(config));
}

void executeResponsesBackgroundRunWithConfig(Server& server, const APISessionPtr& session,
                                             const std::string& run_id,
                                             std::function<void()> release,
                                             provider::ModelPtr model, const std::string& mode,
                                             bool transcript_direct,
                                             responsesBackgroundRunConfig config) {
  // 1-2. Status, identity and the exit sequence.
  std::string status = "failed";
  std::string source(kBackgroundSource);
  std::string run_mode = mode;
  const std::string model_id = model ? model->ID : "";
  const bool durable = session->isDurableRun(run_id);
  CancelFunc local_cancel;
  std::shared_ptr<channels::BackgroundRunDriver> driver;
  provider::ResponseRun current;
  // A stop of the run: the local context ends and the remote run is cancelled on the way out.
  runStopLinks stops;
  CancelRegistration abort_agent;
  // The data of the closing event: a durable run's log keeps only its finish event.
  ordered_json closing = ordered_json::object();

  exitSteps exits;
  exits.Add([&] {
    // 5. The caller's release comes last of all.
    if (release) release();
  });
  exits.Add([&] {
    // 1. The local context, and the remote run when a stop asked for it.
    stops.Release();
    if (local_cancel) local_cancel();
    if (stops.RemoteCancelRequested()) cancelRemoteRun(driver, session->ID, current.LocalRunID);
    // 2. The durable finish, then the web bookkeeping.
    auto rt = session->executionRuntime();
    if (durable && rt) {
      execution::RunEvent ev;
      ev.SessionID = session->ID;
      ev.RunID = run_id;
      ev.EventType = status == "failed" ? "failed" : "finished";
      ev.Source = source;
      ev.Status = status;
      ev.Model = model_id;
      ev.Mode = run_mode;
      ev.Timestamp = Time::Now();
      ev.Data = rawEventData(closing);
      if (Status st = rt->FinishDurableWithRetry(Context::Background(), run_id,
                                                 webUIRunState(status, ""), "", ev);
          !st && rt->Active().second) {
        (void)server.recordSessionRunEvent(session, run_id, "failed", "failed",
                                           {{"error", st.error().message()}}, source, model_id,
                                           run_mode);
      }
    }
    server.FinalizeRun(session, run_id, status, "");
    // 3. The caller hears of the answer.
    if (config.OnDone) {
      auto [text, attachments] = lastAssistantAnswer(session);
      std::optional<Error> err;
      if (status != "completed" && status != "incomplete") {
        err = Error(Sprintf("background Responses run ended with status %s", status));
      }
      config.OnDone(text, attachments, err);
    }
    // 4. The run lock the caller took.
    session->Unlock();
  });
  auto record_closing = [&](const std::string& type, const std::string& st, ordered_json data) {
    closing = data;
    (void)server.recordSessionRunEvent(session, run_id, type, st, std::move(data), source, model_id,
                                       run_mode);
  };
  auto fail_event = [&](const std::string& text) {
    record_closing("failed", "failed", {{"error", text}});
  };

  // 3. The canonical identity.
  if (auto policy = server.resolveSessionPolicy(session, mode); !policy) {
    return fail_event(policy.error().message());
  } else {
    run_mode = policy->second;
  }
  // 4. The driver.
  driver = backgroundDriver(server);
  if (!driver) return;

  // 5. The agent.
  rsession::AgentBuildOptions options =
      config.Options ? *config.Options : backgroundAgentOptions(server, session, model, run_mode);
  options.ConversationTurnID =
      options.IntentID.empty() ? "turn-" + run_id : "turn-" + options.IntentID;
  options.RunID = run_id;
  options.ConversationTurn = true;
  options.RuntimeOwnsTurnEnd = true;
  options.ProviderName = server.ProviderName();
  options.Provider = server.Provider();
  if (model) options.Model = model;
  auto runtime = session->Runtime;
  if (!runtime) return fail_event("session runtime is nil");
  auto built = runtime->BuildAgent(std::move(options));
  if (!built) return fail_event(built.error().message());
  std::shared_ptr<agent::Agent> agent = *built;

  // 6-7. History, and whether the user message already stands in it.
  quarn::session::ReplayState replay;
  if (session->Manager) replay = session->Manager->GetReplayState();
  if (!replay.Messages.empty()) {
    agent->LoadHistoryState(replay.Messages, replay.EntryIDs);
  } else if (!config.InitialHistory.empty()) {
    agent->LoadHistoryMessages(config.InitialHistory);
  }
  bool persisted = bgRetriesPersistedMessage(server, run_id, replay.Messages, config.Message);
  if (!persisted && !run_id.empty()) {
    persisted = std::find(replay.EntryIDs.begin(), replay.EntryIDs.end(), "run-user-" + run_id) !=
                replay.EntryIDs.end();
  }
  // 8-9. Parameters and the user message in the log.
  auto params = persisted ? agent->BuildBackgroundContinuationParams(run_id)
                          : agent->BuildBackgroundChatParams(run_id, config.Message);
  if (!params) return fail_event(params.error().message());
  if (!persisted) {
    if (!session->Manager) return fail_event("session log is not available");
    if (auto appended = session->Manager->AppendMessage(config.Message); !appended) {
      return fail_event(appended.error().message());
    }
  }
  // 10. The first remote run.
  {
    auto [ctx, cancel] = driverCallContext();
    auto started = driver->Start(ctx, session->ID, run_id, *params);
    cancel();
    if (!started) return fail_event(started.error().message());
    current = std::move(*started);
  }
  // 11. The local context, ended by a stop of the run or by the server's shutdown once its
  // grace has passed; its end aborts the agent too.
  auto [local_ctx, cancel_local] = Context::WithCancel(server.pool().tasksContext());
  local_cancel = cancel_local;
  abort_agent = local_ctx.OnCancel([agent] { agent->Abort(); });
  // 12. The session may have let the run go meanwhile; the remote run must not go on costing.
  if (!session->attachRunAgent(run_id, agent, local_cancel)) {
    cancelRemoteRun(driver, session->ID, current.LocalRunID);
    return;
  }
  // 13. One stop for the whole chain of remote runs, whichever road it takes. Neither road
  // blocks its caller for a provider call: the remote cancel is left to this thread's way out.
  stops.Link(server, run_id, session->ID, current.LocalRunID, config.RunContext, cancel_local);
  // 14-15. Running.
  if (auto rt = session->executionRuntime(); durable && rt) {
    (void)rt->UpdateDurable(run_id, "running", "");
  } else {
    (void)execution::RunStore(server.SessionDir()).Update(run_id, "running", "");
  }
  (void)server.recordSessionRunEvent(session, run_id, "remote_started", "running",
                                     {{"responseRunId", current.LocalRunID},
                                      {"responseId", current.ResponseID},
                                      {"state", current.State}},
                                     source, model_id, run_mode);
  server.publishSessionRuntime(session);

  // 16. Deadlines.
  const auto hosted_deadline = responsesHostedDeadline(server.Provider());
  const auto max_deadline = std::chrono::steady_clock::now() + backgroundRunMaxDuration(server);
  bool replayed = false;

  auto replay_run = [&](const std::string& turn_id) -> Result<provider::ResponseRun> {
    auto replay_params = agent->BuildBackgroundReplayParams(turn_id);
    if (!replay_params) return Fail(replay_params.error());
    auto [ctx, cancel] = driverCallContext();
    auto started = driver->Start(ctx, session->ID, replayTurnKey(run_id, turn_id), *replay_params);
    cancel();
    return started;
  };
  auto record_replay = [&](const provider::ResponseRun& next, const std::string& previous,
                           const char* reason) {
    (void)server.recordSessionRunEvent(session, run_id, "remote_state_replay", "running",
                                       {{"responseRunId", next.LocalRunID},
                                        {"previousResponseRunId", previous},
                                        {"reason", reason}},
                                       source, model_id, run_mode);
  };
  auto stop_incomplete = [&](const char* reason) {
    cancelRemoteRun(driver, session->ID, current.LocalRunID);
    status = "incomplete";
    record_closing("finished", "incomplete",
                   {{"responseRunId", current.LocalRunID},
                    {"responseId", current.ResponseID},
                    {"incompleteReason", reason}});
  };

  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= max_deadline) return stop_incomplete("quarn_background_run_max_duration");
    if (hosted_deadline && now >= *hosted_deadline) {
      return stop_incomplete("quarn_code_interpreter_timeout");
    }
    if (provider::openai::isTerminalResponsesRunState(current.State)) {
      if (ToLowerASCII(TrimSpace(current.State)) == "expired" && !replayed) {
        if (auto next = replay_run(current.LocalTurnID)) {
          record_replay(*next, current.LocalRunID, "remote Responses state expired");
          replayed = true;
          current = std::move(*next);
          continue;
        }
      }
      auto calls = responsesBackgroundFunctionCallsForRun(server.SessionDir(), session->ID,
                                                          current.LocalTurnID);
      if (!calls) return fail_event(calls.error().message());
      if (!calls->empty()) {
        auto [outputs, ok] = executeResponsesBackgroundToolsWithProgress(
            server, local_ctx, session, agent, run_id, current.LocalTurnID, *calls, false,
            config.Progress);
        if (!ok) return;
        const std::string key = run_id + ":" + current.LocalRunID;
        Result<provider::ResponseRun> next = Fail("continuation was not started");
        {
          auto [ctx, cancel] = driverCallContext();
          next = driver->Continue(ctx, session->ID, key, current, outputs, *params);
          cancel();
        }
        if (next) {
          (void)server.recordSessionRunEvent(
              session, run_id, "remote_continuation", "running",
              {{"responseRunId", next->LocalRunID}, {"responseId", next->ResponseID}}, source,
              model_id, run_mode);
          current = std::move(*next);
          continue;
        }
        const Error continue_error = next.error();
        if (agent->ResponsesStateFallbackError(continue_error)) {
          if (auto replay_params = agent->BuildBackgroundReplayParams(key)) {
            auto [ctx, cancel] = driverCallContext();
            auto fresh = driver->Start(ctx, session->ID, key + ":replay", *replay_params);
            cancel();
            if (fresh) {
              record_replay(*fresh, current.LocalRunID, "remote Responses state unavailable");
              current = std::move(*fresh);
              continue;
            }
          }
        }
        record_closing(
            "failed", "failed",
            {{"error", continue_error.message()}, {"responseRunId", current.LocalRunID}});
        return;
      }
      status = finalizeResponsesBackgroundResult(server, session, run_id, model_id, run_mode,
                                                 &current, transcript_direct, &closing);
      return;
    }
    // Not settled yet: wait a second from the end of the last check.
    if (local_ctx.WaitFor(kPollInterval)) {
      status = "cancelled";
      return;
    }
    Result<provider::ResponseRun> polled = Fail("poll was not sent");
    {
      auto [ctx, cancel] = driverCallContext(local_ctx);
      polled = driver->Get(ctx, session->ID, current.LocalRunID);
      cancel();
    }
    if (!polled && local_ctx.Err()) {
      status = "cancelled";
      return;
    }
    if (polled) {
      // A poll that changes nothing (the common case) leaves followers' snapshots as they are.
      if (polled->State != current.State) server.publishSessionRuntime(session);
      current = std::move(*polled);
      continue;
    }
    if (!replayed && agent->ResponsesStateFallbackError(polled.error())) {
      if (auto next = replay_run(current.LocalTurnID)) {
        record_replay(*next, current.LocalRunID,
                      "remote Responses state unavailable during background poll");
        replayed = true;
        current = std::move(*next);
        continue;
      }
    }
    return fail_event(polled.error().message());
  }
}

rsession::AgentBuildOptions backgroundAgentOptions(Server& server, const APISessionPtr& session,
                                                   const provider::ModelPtr& model,
                                                   const std::string& mode) {
  rsession::AgentBuildOptions build;
  build.Model = model;
  if (auto settings = server.Settings()) {
    auto copy = std::make_shared<quarn::config::Settings>(*settings);
    copy->webSearch.enabled = session->WebSearch;
    build.Settings = copy;
  }
  build.Allow = server.getAllow();
  build.Mode = mode;
  if (auto cfg = server.Config()) build.ThinkingLevel = cfg->defaultThinkingLevel;
  build.MultiAgent = session->MultiAgent;
  build.DelegateMode = session->DelegateMode;
  build.Workflows = session->Workflows;
  return build;
}

}  // namespace quarn::serve::openaiapi::background
