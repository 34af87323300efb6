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
#include "internal/serve/openaiapi/background/chain.hpp"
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
  // Read from the end in growing steps: the answer is almost always the last message, and a
  // long history is neither copied nor decoded for it.
  std::optional<std::pair<std::string, std::vector<provider::Attachment>>> found;
  std::size_t step = 16;
  for (std::size_t end = session->Manager->MessageCount(); end > 0 && !found; step *= 2) {
    const std::size_t begin = end > step ? end - step : 0;
    session->Manager->VisitMessages(begin, end, [&](std::string_view, const provider::Message& m) {
      if (m.Role != "assistant") return;
      std::string text = m.Content;
      if (text.empty()) {
        for (const auto& block : m.Contents) {
          if (block.Type == "text") text += block.Text;
        }
      }
      if (TrimSpace(text).empty() && m.Attachments.empty()) return;
      found.emplace(std::move(text), m.Attachments);  // the chunk's last one wins
    });
    end = begin;
  }
  return found.value_or(std::pair<std::string, std::vector<provider::Attachment>>{});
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
  // 1-2. Identity and the exit sequence.
  const bool durable = session->isDurableRun(run_id);
  remoteRunChain chain(server, session, run_id, model ? model->ID : "", mode);

  exitSteps exits;
  exits.Add([&] {
    // 5. The caller's release comes last of all.
    if (release) release();
  });
  exits.Add([&] {
    // 1-2. The local and remote runs, the durable finish and the web bookkeeping.
    chain.Finish(durable, std::string(kBackgroundSource));
    // 3. The caller hears of the answer.
    if (config.OnDone) {
      auto [text, attachments] = lastAssistantAnswer(session);
      std::optional<Error> err;
      if (chain.Outcome() != "completed" && chain.Outcome() != "incomplete") {
        err = Error(Sprintf("background Responses run ended with status %s", chain.Outcome()));
      }
      config.OnDone(text, attachments, err);
    }
    // 4. The run lock the caller took.
    session->Unlock();
  });

  // 3. The canonical identity.
  if (auto policy = server.resolveSessionPolicy(session, mode); !policy) {
    return chain.RecordFailure(policy.error().message());
  } else {
    chain.SetMode(policy->second);
  }
  // 4. The driver.
  if (!chain.TakeDriver()) return;

  // 5. The agent.
  rsession::AgentBuildOptions options =
      config.Options ? *config.Options
                     : backgroundAgentOptions(server, session, model, chain.Mode());
  options.ConversationTurnID =
      options.IntentID.empty() ? "turn-" + run_id : "turn-" + options.IntentID;
  options.RunID = run_id;
  options.ConversationTurn = true;
  options.RuntimeOwnsTurnEnd = true;
  std::shared_ptr<agent::Agent> agent = chain.BuildAgent(std::move(options), model);
  if (!agent) return;

  // 6-7. History, and whether the user message already stands in it.
  quarn::session::ReplayState replay;
  if (session->Manager) replay = session->Manager->GetReplayState();
  // Asked of the replay before the agent takes it over.
  bool persisted = bgRetriesPersistedMessage(server, run_id, replay.Messages, config.Message);
  if (!persisted && !run_id.empty()) {
    persisted = std::find(replay.EntryIDs.begin(), replay.EntryIDs.end(), "run-user-" + run_id) !=
                replay.EntryIDs.end();
  }
  if (!replay.Messages.empty()) {
    agent->LoadHistoryState(std::move(replay.Messages), std::move(replay.EntryIDs));
  } else if (!config.InitialHistory.empty()) {
    agent->LoadHistoryMessages(config.InitialHistory);
  }
  // 8-9. Parameters and the user message in the log.
  auto params = persisted ? agent->BuildBackgroundContinuationParams(run_id)
                          : agent->BuildBackgroundChatParams(run_id, config.Message);
  if (!params) return chain.RecordFailure(params.error().message());
  if (!persisted) {
    if (!session->Manager) return chain.RecordFailure("session log is not available");
    if (auto appended = session->Manager->AppendMessage(config.Message); !appended) {
      return chain.RecordFailure(appended.error().message());
    }
  }
  // 10. The first remote run.
  if (!chain.Begin(*params)) return;
  // 11-13. The local context and the stop of the run. The session may have let the run go
  // meanwhile; the remote run must not go on costing.
  const std::optional<Context> local_ctx = chain.Attach(agent, config.RunContext);
  if (!local_ctx) return chain.CancelRemote();
  // 14-15. Running.
  if (auto rt = session->executionRuntime(); durable && rt) {
    (void)rt->UpdateDurable(run_id, "running", "");
  } else {
    (void)execution::RunStore(server.SessionDir()).Update(run_id, "running", "");
  }
  chain.Record("remote_started", "running",
               {{"responseRunId", chain.Current().LocalRunID},
                {"responseId", chain.Current().ResponseID},
                {"state", chain.Current().State}});
  server.publishSessionRuntime(session);

  // 16. Deadlines.
  chain.StartClock();
  const settleWay way{.Recovering = false,
                      .Progress = config.Progress,
                      .TranscriptDirect = transcript_direct,
                      .ExpiredReason = "remote Responses state expired"};
  while (true) {
    if (chain.PastDeadline()) return;
    if (provider::openai::isTerminalResponsesRunState(chain.Current().State)) {
      if (chain.Settle(*local_ctx, agent, *params, way) == chainStep::kDone) return;
      continue;
    }
    // Not settled yet: wait a second from the end of the last check.
    if (local_ctx->WaitFor(kPollInterval)) return chain.Stopped();
    const std::string state = chain.Current().State;
    switch (chain.Poll(*local_ctx, *agent,
                       "remote Responses state unavailable during background poll")) {
      case pollAnswer::kPolled:
        // A poll that changes nothing (the common case) leaves followers' snapshots as they are.
        if (chain.Current().State != state) server.publishSessionRuntime(session);
        continue;
      case pollAnswer::kReplayed:
        continue;
      case pollAnswer::kStopped:
      case pollAnswer::kFailed:
        return;
    }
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
