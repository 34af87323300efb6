// The thread of one prompt's run: every agent event goes to the execution runtime and then to
// the update stream; the response is written first, then the durable run is finished, the
// terminal run status sent and the admission lease released last.
#include "internal/acp/server/failure.hpp"
#include "internal/acp/server/server.hpp"
#include "internal/acp/server/update_stream.hpp"
#include "internal/agent/agent.hpp"
#include "internal/agent/bridge.hpp"
#include "internal/agent/manager.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/artifact_collector.hpp"

namespace quarn::acp::server {

namespace execution = agentruntime::execution;

// Drains the agent's event channel until it closes, folding the events into a stop reason, an
// optional error and its classified detail. Those three then decide both the reply to the editor
// and the state stored for the run. The session record is shared with other threads, so its run
// fields are touched only under cancelMu. runFinishing is true from just before the reply until
// the lease is released, which marks the time when the editor has its answer but the run is not
// yet over.
void server::runPrompt(promptRun run) {
  auto& exec = *run.rec->execution;
  std::string stop_reason = "end_turn";
  std::optional<Error> run_error;
  std::optional<execution::ErrorInfo> error_info;
  bool terminal_seen = false;
  bool finished_seen = false;

  agent::EventChannel events = run.agent->RunWithUserMessage(run.runCtx, run.userMessage);
  while (auto ev = events->Recv()) {
    // A sub-agent's error or finish is kept from the runtime, so it cannot set this run's
    // error_info, but it still reaches the update stream below.
    const bool sub_agent_end = !ev->AgentID.empty() && (ev->Type == agent::EventType::kError ||
                                                        ev->Type == agent::EventType::kRunFinished);
    if (!sub_agent_end) {
      auto observed = exec.ObserveAgentEvent(*ev);
      if (!observed) {
        acpLogf("[acp] observe agent event for %s: %v", run.runID, observed.error());
      } else if (observed->Error) {
        error_info = observed->Error;
      }
    }
    const sdk::Event pub = agent::EventToPublic(*ev);
    handleAgentEvent(run.sessionID, pub);
    // Only events without an AgentID may decide how the run ended.
    if (!pub.AgentID.empty()) continue;
    switch (pub.Type) {
      // The lambda holds copies because pub ends with this loop pass and the question may outlive
      // it.
      case sdk::EventType::kQuestion:
        // The run goes on streaming while the editor is asked.
        runOnThread([this, ctx = run.runCtx, rec = run.rec, run_id = run.runID, pub,
                     agent = run.agent] { handleQuestion(ctx, rec, run_id, pub, agent); });
        break;
      case sdk::EventType::kDone:
        // A finished event outranks done and error events that follow it: after "canceled", a late
        // kDone leaves the stop reason at "cancelled".
        if (finished_seen) break;
        stop_reason = acpStopReason(pub.StopReason);
        terminal_seen = true;
        break;
      case sdk::EventType::kError:
        if (finished_seen) break;
        run_error = pub.Error ? *pub.Error : Error("agent error event without error detail");
        stop_reason = acpStopReason(pub.StopReason);
        terminal_seen = true;
        break;
      case sdk::EventType::kRunFinished: {
        const std::string& status = pub.Status.str();
        if (status == "error") {
          run_error = pub.Error ? *pub.Error : Error("run failed");
          stop_reason = acpStopReason(pub.StopReason);
        } else if (status == "canceled") {
          stop_reason = "cancelled";
        } else if (status == "incomplete") {
          stop_reason = "max_tokens";
        } else {
          stop_reason = acpStopReason(pub.StopReason);
        }
        finished_seen = true;
        break;
      }
      default:
        break;
    }
  }
  // The channel closed with no outcome, so stop_reason still reads "end_turn"; setting run_error
  // keeps this from being answered as a normal end.
  if (!terminal_seen && !finished_seen && !run_error) {
    run_error = Error("event stream closed without terminal result");
    execution::ErrorClassificationOptions opts;
    opts.Code = "event_stream_interrupted";
    opts.Type = "transport_error";
    opts.Phase = "transport";
    opts.Message = "The run stopped before it could finish.";
    opts.MessageKey = "run.error.streamInterrupted";
    auto [info, recorded] = exec.RecordFailure(run_error, opts);
    if (!recorded) {
      acpLogf("[acp] record interrupted stream for %s: %v", run.runID, recorded.error());
    }
    error_info = info;
  }

  // The response comes before the finish, so the editor never waits on persistence.
  {
    std::lock_guard lock(run.rec->cancelMu);
    run.rec->runFinishing = true;
  }
  // Cancellation wins over an error here: a run with both gets a normal result with "cancelled",
  // not an RPC error.
  if (!run_error || stop_reason == "cancelled") {
    (void)writeResponse(run.requestID, {{"stopReason", stop_reason}});
  } else {
    acpLogf("[acp] agent prompt %s failed: %v", run.runID, *run_error);
    (void)writeResponse(run.requestID, nullptr,
                        acpFailureRPCError(*run_error, error_info, "model"));
  }

  // Finish.
  if (run.agentMgr && run.rec->agent) run.agentMgr->Finish(run.agent->ID(), run_error);
  bool closed = false;
  {
    // The fields are cleared only while they still belong to this prompt, else a newer prompt's
    // state would be wiped. closed is copied out so that closeResources runs without the lock.
    std::lock_guard lock(run.rec->cancelMu);
    closed = run.rec->closed;
    if (run.rec->promptID == run.promptID) {
      run.rec->cancel = nullptr;
      run.rec->promptID.clear();
      run.rec->runID.clear();
      run.rec->messageID.clear();
      run.rec->thoughtMessageID.clear();
      run.rec->userMessageID.clear();
      run.rec->activeModel = nullptr;
      run.rec->activeMode.clear();
      run.rec->activeThinking.clear();
    }
  }
  if (closed) run.rec->closeResources();
  exec.Cancel();

  std::string state = "completed";
  // The deadline is tested first, so a run answered as "cancelled" whose error is
  // kDeadlineExceeded is stored as "timed_out".
  if (run_error && IsError(*run_error, kDeadlineExceeded)) {
    state = "timed_out";
  } else if (stop_reason == "cancelled" || (run_error && IsError(*run_error, kCanceled))) {
    state = "cancelled";
  } else if (run_error) {
    state = "failed";
  }
  // The event is stored under a background context, so the end of runCtx does not stop the write.
  execution::RunEvent finish;
  finish.EventType = "finished";
  finish.SessionID = run.sessionID;
  finish.RunID = run.runID;
  finish.Source = run.source;
  finish.Status = state;
  finish.Model = run.model;
  finish.Mode = run.mode;
  finish.Timestamp = Time::Now();
  std::string error_text;
  if (run_error) {
    const execution::ErrorInfo info = acpFailureInfo(run_error, error_info, "model");
    error_text = execution::DisplayErrorMessage(info);
    ordered_json data = {{"error", error_text}, {"errorInfo", info}};
    finish.Data = WriteJSON(data);
  }
  (void)exec.FinishDurableWithRetry(Context::Background(), run.runID, state, error_text,
                                    std::move(finish));
  (void)notifyRunStatus(run.sessionID, run.runID, acpRunStatus(state));

  if (run.collector) run.collector->Close();
  if (run.release) run.release();
  {
    // The flag changes under the mutex before the notify, so a waiter testing it under cancelMu
    // cannot miss the wake-up.
    std::lock_guard lock(run.rec->cancelMu);
    run.rec->runFinishing = false;
  }
  run.rec->runDone.notify_all();
}

}  // namespace quarn::acp::server
