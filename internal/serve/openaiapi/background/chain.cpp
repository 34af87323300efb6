/*
 * Follows a background run through successive remote responses, with current_ naming the one in
 * hand and status_ the outcome so far. TakeDriver has to succeed before anything is started or
 * polled, Attach supplies the context that Poll and Settle work under, and StartClock has to
 * precede PastDeadline. Poll refreshes current_ from the driver; once its state is terminal,
 * Settle either puts a successor in current_ or ends the chain. Closing events leave their data in
 * closing_, which Finish hands to the durable log before the web bookkeeping.
 */
#include "internal/serve/openaiapi/background/chain.hpp"

#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/agent_assembly.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/openaiapi/run_executor.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi::background {

namespace execution = agentruntime::execution;

remoteRunChain::remoteRunChain(Server& server, APISessionPtr session, std::string run_id,
                               std::string model_id, std::string mode)
    : server_(server),
      session_(std::move(session)),
      run_id_(std::move(run_id)),
      model_id_(std::move(model_id)),
      mode_(std::move(mode)) {}

// Start, Poll and Settle use driver_ unchecked, so a false here has to end the run before any of
// them; CancelRemote tolerates a null driver.
bool remoteRunChain::TakeDriver() {
  driver_ = backgroundDriver(server_);
  return driver_ != nullptr;
}

void remoteRunChain::Record(const std::string& type, const std::string& state, ordered_json data) {
  (void)server_.recordSessionRunEvent(session_, run_id_, type, state, std::move(data),
                                      std::string(kBackgroundSource), model_id_, mode_);
}

void remoteRunChain::RecordClosing(const std::string& type, const std::string& state,
                                   ordered_json data) {
  // Copied before the next call moves data away; a later closing event replaces an earlier one.
  closing_ = data;
  Record(type, state, std::move(data));
}

// Leaves status_ alone: it starts as "failed", so recording and returning is enough as long as
// nothing has set another outcome.
void remoteRunChain::RecordFailure(const std::string& text) {
  RecordClosing("failed", "failed", {{"error", text}});
}

std::shared_ptr<agent::Agent> remoteRunChain::BuildAgent(
    agentruntime::session::AgentBuildOptions options, const provider::ModelPtr& model) {
  // Provider and name replace whatever the caller put in the options, while a null model keeps the
  // options' own.
  options.ProviderName = server_.ProviderName();
  options.Provider = server_.Provider();
  if (model) options.Model = model;
  auto runtime = session_->Runtime;
  if (!runtime) {
    RecordFailure("session runtime is nil");
    return nullptr;
  }
  auto built = runtime->BuildAgent(std::move(options));
  if (!built) {
    RecordFailure(built.error().message());
    return nullptr;
  }
  return *built;
}

// The call's context has only the driver time limit and does not descend from the local context. A
// stop therefore does not break it off: a run that did start still reaches current_, where Finish
// finds it to cancel.
Result<provider::ResponseRun> remoteRunChain::Start(const std::string& key,
                                                    const provider::ChatParams& params) {
  auto [ctx, cancel] = driverCallContext();
  auto started = driver_->Start(ctx, session_->ID, key, params);
  cancel();
  return started;
}

bool remoteRunChain::Begin(const provider::ChatParams& params) {
  auto started = Start(run_id_, params);
  if (!started) {
    RecordFailure(started.error().message());
    return false;
  }
  current_ = std::move(*started);
  return true;
}

void remoteRunChain::CancelRemote() { cancelRemoteRun(driver_, session_->ID, current_.LocalRunID); }

std::optional<Context> remoteRunChain::Attach(const std::shared_ptr<agent::Agent>& agent,
                                              const Context& run_ctx) {
  // A child of the pool's task context. local_cancel_ and the abort registration are stored before
  // the session is asked, so after a refusal Finish can still end the context.
  auto [local_ctx, cancel_local] = Context::WithCancel(server_.pool().tasksContext());
  local_cancel_ = cancel_local;
  abort_agent_ = local_ctx.OnCancel([agent] { agent->Abort(); });
  if (!session_->attachRunAgent(run_id_, agent, local_cancel_)) return std::nullopt;
  // One stop for the whole chain of remote runs, whichever road it takes. Neither road blocks
  // its caller for a provider call: the remote cancel is left to the way out.
  stops_.Link(server_, run_id_, session_->ID, current_.LocalRunID, run_ctx, cancel_local);
  return local_ctx;
}

void remoteRunChain::StartClock() {
  hosted_deadline_ = responsesHostedDeadline(server_.Provider());
  max_deadline_ = std::chrono::steady_clock::now() + backgroundRunMaxDuration(server_);
}

// The overall limit is tested first and names the reason when both have passed. Before StartClock,
// max_deadline_ is the clock's epoch, and the run would be given up at once.
bool remoteRunChain::PastDeadline() {
  const auto now = std::chrono::steady_clock::now();
  const char* reason = nullptr;
  if (now >= max_deadline_) {
    reason = "quarn_background_run_max_duration";
  } else if (hosted_deadline_ && now >= *hosted_deadline_) {
    reason = "quarn_code_interpreter_timeout";
  } else {
    return false;
  }
  CancelRemote();
  status_ = "incomplete";
  RecordClosing("finished", "incomplete",
                {{"responseRunId", current_.LocalRunID},
                 {"responseId", current_.ResponseID},
                 {"incompleteReason", reason}});
  return true;
}

// Both early returns leave current_ and the log untouched, so the caller can still report the
// error that led here.
bool remoteRunChain::Restart(agent::Agent& agent, const std::string& turn_id,
                             const std::string& key, const char* reason) {
  auto replay_params = agent.BuildBackgroundReplayParams(turn_id);
  if (!replay_params) return false;
  auto next = Start(key, *replay_params);
  if (!next) return false;
  // Recorded before current_ is replaced, since previousResponseRunId is read from it.
  Record("remote_state_replay", "running",
         {{"responseRunId", next->LocalRunID},
          {"previousResponseRunId", current_.LocalRunID},
          {"reason", reason}});
  current_ = std::move(*next);
  return true;
}

bool remoteRunChain::ReplayOnce(agent::Agent& agent, const char* reason) {
  if (replayed_) return false;
  const std::string turn_id = current_.LocalTurnID;
  if (!Restart(agent, turn_id, replayTurnKey(run_id_, turn_id), reason)) return false;
  // Spent only by a replay that started; a failed attempt leaves the allowance in place.
  replayed_ = true;
  return true;
}

pollAnswer remoteRunChain::Poll(const Context& local_ctx, agent::Agent& agent,
                                const char* replay_reason) {
  Result<provider::ResponseRun> polled = Fail("poll was not sent");
  {
    // Bound to the local context, unlike the start calls, so a stop also reaches a poll in flight.
    auto [ctx, cancel] = driverCallContext(local_ctx);
    polled = driver_->Get(ctx, session_->ID, current_.LocalRunID);
    cancel();
  }
  // Tested before the error is examined, so that a poll cut short by a stop counts as cancelled
  // and causes no replay or failure event. A poll that succeeded is used even if the context has
  // ended since.
  if (!polled && local_ctx.Err()) {
    Stopped();
    return pollAnswer::kStopped;
  }
  if (polled) {
    current_ = std::move(*polled);
    return pollAnswer::kPolled;
  }
  if (!replayed_ && agent.ResponsesStateFallbackError(polled.error()) &&
      ReplayOnce(agent, replay_reason)) {
    return pollAnswer::kReplayed;
  }
  // Also reached when the replay could not start; the text is then still the poll's error.
  RecordFailure(polled.error().message());
  return pollAnswer::kFailed;
}

chainStep remoteRunChain::Settle(const Context& local_ctx,
                                 const std::shared_ptr<agent::Agent>& agent,
                                 const provider::ChatParams& params, const settleWay& way) {
  // Case and outer blanks are ignored, so " Expired " matches. Without a replay the response goes
  // on below: archived local calls are still run, and if there are none finalisation turns
  // "expired" into "failed".
  if (ToLowerASCII(TrimSpace(current_.State)) == "expired" &&
      ReplayOnce(*agent, way.ExpiredReason)) {
    return chainStep::kFollow;
  }
  auto calls = responsesBackgroundFunctionCallsForRun(server_.SessionDir(), session_->ID,
                                                      current_.LocalTurnID);
  if (!calls) {
    RecordFailure(calls.error().message());
    return chainStep::kDone;
  }
  if (calls->empty()) {
    status_ = finalizeResponsesBackgroundResult(server_, session_, run_id_, model_id_, mode_,
                                                &current_, way.TranscriptDirect, &closing_);
    return chainStep::kDone;
  }
  auto [outputs, ok] = executeResponsesBackgroundToolsWithProgress(
      server_, local_ctx, session_, agent, run_id_, current_.LocalTurnID, *calls, way.Recovering,
      way.Progress);
  if (!ok) return chainStep::kDone;
  // Derived from the settled run, so each round gets its own key: run "r1" settled at "b2"
  // continues under "r1:b2", and the replay below starts under "r1:b2:replay".
  const std::string key = run_id_ + ":" + current_.LocalRunID;
  // A recovered continuation chains on the settled response alone.
  std::optional<provider::ChatParams> on_settled;
  if (way.Recovering) {
    on_settled = params;
    on_settled->ResponseOptions = provider::ResponseOptions{};
    on_settled->ResponseOptions->PreviousResponseID = current_.ResponseID;
  }
  Result<provider::ResponseRun> next = Fail("continuation was not started");
  {
    auto [ctx, cancel] = driverCallContext();
    next = driver_->Continue(ctx, session_->ID, key, current_, outputs,
                             on_settled ? *on_settled : params);
    cancel();
  }
  if (next) {
    Record("remote_continuation", "running",
           {{"responseRunId", next->LocalRunID}, {"responseId", next->ResponseID}});
    current_ = std::move(*next);
    return chainStep::kFollow;
  }
  const Error continue_error = next.error();
  // Goes to Restart directly, so this replay neither needs nor uses up the allowance in replayed_.
  if (agent->ResponsesStateFallbackError(continue_error) &&
      Restart(*agent, key, key + ":replay", "remote Responses state unavailable")) {
    return chainStep::kFollow;
  }
  // Reports the continuation's error even when a replay was tried and failed.
  RecordClosing("failed", "failed",
                {{"error", continue_error.message()}, {"responseRunId", current_.LocalRunID}});
  return chainStep::kDone;
}

void remoteRunChain::Finish(bool durable, const std::string& durable_source) {
  // 1. The local context, and the remote run when a stop asked for it.
  stops_.Release();
  // Empty when the run ended before Attach. Calling it does not raise the stop flag, so an
  // ordinary end leaves the remote run alone.
  if (local_cancel_) local_cancel_();
  if (stops_.RemoteCancelRequested()) CancelRemote();
  // 2. The durable finish, then the web bookkeeping.
  auto rt = session_->executionRuntime();
  if (durable && rt) {
    execution::RunEvent ev;
    ev.SessionID = session_->ID;
    ev.RunID = run_id_;
    // "cancelled" and "incomplete" count as finished here; Status keeps the exact outcome.
    ev.EventType = status_ == "failed" ? "failed" : "finished";
    ev.Source = durable_source;
    ev.Status = status_;
    ev.Model = model_id_;
    ev.Mode = mode_;
    ev.Timestamp = Time::Now();
    ev.Data = rawEventData(closing_);
    if (Status st = rt->FinishDurableWithRetry(Context::Background(), run_id_,
                                               webUIRunState(status_, ""), "", ev);
        !st && rt->Active().second) {
      Record("failed", "failed", {{"error", st.error().message()}});
    }
  }
  server_.FinalizeRun(session_, run_id_, status_, "");
}

}  // namespace quarn::serve::openaiapi::background
