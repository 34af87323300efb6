// Approvals and questions of channel runs as decisions: nobody in a chat can answer a dialog
// mid-run, so each one is opened and settled within the same call, and both ends are recorded
// as decision events of the run so that their history survives the process.
#include "internal/agent/agent.hpp"
#include "internal/agentruntime/execution/decision.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/runtime.hpp"
#include "internal/agentruntime/session/execution_link.hpp"
#include "internal/agentruntime/session/runtime.hpp"
#include "internal/serve/channels/dispatcher.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::serve::channels {

namespace ex = agentruntime::execution;

namespace {

// Takes runStateMu itself, so it must be called without that lock held.
std::string decisionRunIDOf(ChannelSession* session) {
  std::lock_guard lock(session->runStateMu);
  return session->runID;
}

}  // namespace

// Creates the session's decision service on first use and returns the same one afterwards.
// Creation happens under runStateMu, so two callers cannot each install their own, and a runtime
// that exists at that moment is linked to the new service.
std::shared_ptr<ex::DecisionService> Dispatcher::channelDecisionService(
    ChannelSession* session) const {
  if (session == nullptr) return nullptr;
  std::lock_guard lock(session->runStateMu);
  if (!session->Decisions) {
    session->Decisions = std::make_shared<ex::DecisionService>();
    if (session->Runtime) {
      session->Runtime->SetDecisions(agentruntime::session::DecisionsOf(session->Decisions));
    }
  }
  return session->Decisions;
}

// Opens a decision for the session's current run and returns whether the id is open afterwards.
// Callers use the result to choose between settling through the service and doing without it.
bool Dispatcher::registerChannelDecision(ChannelSession* session, const std::string& id,
                                         std::string_view kind) const {
  if (session == nullptr || id.empty()) return false;
  auto decisions = channelDecisionService(session);
  ex::DecisionRequest request;
  request.ID = id;
  request.RunID = decisionRunIDOf(session);
  request.SessionID = session->SessionID;
  request.Kind = std::string(kind);
  // Refused without an active run; a duplicate keeps the first registration open.
  if (decisions->Register(std::move(request))) return true;
  for (const auto& open : decisions->Pending()) {
    if (open.ID == id) return true;
  }
  return false;
}

// Settles as cancelled whatever the current run left open, and records each one. It relies on
// runID still being set: once that is cleared there is no run to look up and nothing happens.
void Dispatcher::clearChannelDecisions(ChannelSession* session) const {
  if (session == nullptr) return;
  std::shared_ptr<ex::DecisionService> decisions;
  {
    // The lock covers only the copy, because decisionRunIDOf and the recording below take it
    // again.
    std::lock_guard lock(session->runStateMu);
    decisions = session->Decisions;
  }
  if (!decisions) return;
  std::string run_id = decisionRunIDOf(session);
  if (run_id.empty()) return;
  const ordered_json reason = {{"reason", "channel run ended before the decision was resolved"}};
  // The requests removed from the service are recorded one at a time, and a record that fails does
  // not keep the rest from being written.
  for (const auto& request : decisions->ClearRunWithValue(run_id, "")) {
    (void)persistChannelDecision(session, request.ID, request.Kind, ex::kDecisionStatusCancelled,
                                 reason, "");
  }
}

namespace {

// The run details that a decision event carries besides the request itself, gathered once for each
// record.
struct decisionRecordTarget {
  std::string runID;
  std::string source;
  std::string mode;
};

// Yields nothing when there is no session, decision id, session id or active run, since an event
// could not be tied to a run then. Both persist methods treat that as nothing to do.
std::optional<decisionRecordTarget> decisionTarget(ChannelSession* session, const std::string& id) {
  if (session == nullptr || id.empty() || session->SessionID.empty()) return std::nullopt;
  std::string run_id = decisionRunIDOf(session);
  if (run_id.empty()) return std::nullopt;
  return decisionRecordTarget{run_id, channelRunSource(session), session->Mode};
}

ex::DecisionEventInput decisionInput(ChannelSession* session, const std::string& id,
                                     std::string_view kind, std::string_view status,
                                     const ordered_json& payload, std::string_view value,
                                     const decisionRecordTarget& target) {
  ex::DecisionEventInput input;
  input.Request.ID = id;
  input.Request.RunID = target.runID;
  input.Request.SessionID = session->SessionID;
  input.Request.Kind = std::string(kind);
  input.Status = std::string(status);
  input.Value = std::string(value);
  input.Payload = payload;
  input.Source = target.source;
  input.Mode = target.mode;
  return input;
}

}  // namespace

// Writes the closing event of a decision to the session's run events. Ok means either that it was
// recorded or that there was no run to record it for, so callers cannot take it as proof of a
// stored event.
Status Dispatcher::persistChannelDecision(ChannelSession* session, const std::string& id,
                                          std::string_view kind, std::string_view status,
                                          const ordered_json& payload,
                                          std::string_view value) const {
  auto target = decisionTarget(session, id);
  if (!target) return Ok();
  ex::SessionRunEventSink sink(sessionDir_);
  auto recorded = ex::RecordDecisionEvent(
      &sink, decisionInput(session, id, kind, status, payload, value, *target));
  if (!recorded) return Fail(recorded.error());
  return Ok();
}

// Writes the opening, pending event of a decision. A failure is only logged, so the decision goes
// on without its opening record.
void Dispatcher::persistChannelDecisionRequestWithDeadline(ChannelSession* session,
                                                           const std::string& id,
                                                           std::string_view kind,
                                                           const ordered_json& payload,
                                                           Time expires) const {
  auto target = decisionTarget(session, id);
  if (!target) return;
  ex::SessionRunEventSink sink(sessionDir_);
  auto input = decisionInput(session, id, kind, ex::kDecisionStatusPending, payload, "", *target);
  input.ExpiresAt = expires;
  auto recorded = ex::RecordDecisionEvent(&sink, input);
  if (!recorded) {
    log::Warn("channels", Sprintf("save decision request %s: %v", id, recorded.error()));
  }
}

// Opens a question and settles it as cancelled with an empty answer within the same call. The
// order matters: register and record it as pending, mark the run as waiting, bind the agent's
// reply, notify the observer, settle, then resume the run.
void Dispatcher::handleChannelQuestion(const std::shared_ptr<ChannelSession>& session,
                                       const agent::Event& event, agent::Agent* agent) const {
  if (!session) return;
  const std::string& id = event.QuestionID;
  bool registered = registerChannelDecision(session.get(), id, ex::kDecisionQuestion);
  ordered_json payload = {{"question", event.QuestionText},
                          {"options", event.QuestionOptions},
                          {"context", event.QuestionContext}};
  // The deadline is the present moment, because the question is not going to stay open for an
  // answer.
  persistChannelDecisionRequestWithDeadline(session.get(), id, ex::kDecisionQuestion, payload,
                                            Time::Now());
  // Read once, so that waiting and resuming name the same run even if the session's run changes in
  // between.
  std::string run_id = decisionRunIDOf(session.get());
  std::shared_ptr<ex::ExecutionRuntime> execution;
  std::shared_ptr<ex::DecisionService> decisions;
  {
    // Both pointers are copied so that the calls below run without the lock; the callback that
    // records the outcome takes runStateMu again.
    std::lock_guard lock(session->runStateMu);
    execution = session->Execution;
    decisions = session->Decisions;
  }
  if (execution) {
    if (Status st = execution->WaitForQuestion(run_id); !st) {
      log::Debug("channels", Sprintf("question %s: wait: %v", id, st.error()));
    }
  }
  // A question that was not registered cannot be settled through the service. Dropping the pointer
  // leads to the branch that answers the agent directly.
  if (!registered) decisions = nullptr;
  if (decisions && agent != nullptr) {
    (void)decisions->Bind(id, [agent, id](const std::string& value) -> Status {
      agent->HandleQuestionResponse(id, value);
      return Ok();
    });
  }
  notifyQuestionObserver(session->SessionID, event);
  if (decisions) {
    auto [request, err] = decisions->ResolveWith(
        id, ex::kDecisionQuestion, ex::kDecisionStatusCancelled, "",
        [this, session](const ex::DecisionRequest& req) {
          return persistChannelDecision(session.get(), req.ID, ex::kDecisionQuestion,
                                        ex::kDecisionStatusCancelled, nullptr, "");
        });
    // `err` is a status that is true on success, so the warning is logged on failure.
    if (!err) log::Warn("channels", Sprintf("resolve question %s: %v", id, err.error()));
  } else if (agent != nullptr && !id.empty()) {
    // Without a decision service the agent still must not wait for an answer forever.
    agent->HandleQuestionResponse(id, "");
  }
  if (execution) {
    // Tried whatever the outcome above, so a failed settlement does not leave the run waiting.
    if (Status st = execution->Resume(run_id); !st) {
      log::Debug("channels", Sprintf("question %s: resume: %v", id, st.error()));
    }
  }
}

// The approval decisions of one run: opened for each call and settled before it returns,
// whichever way the policy decided.
agent::ApprovalHandlerFunc Dispatcher::messagingApprovalHandler(
    const std::shared_ptr<ChannelSession>& session,
    std::function<void(const std::string&)> progress, const dispatcherRuntimeSnapshot& snap) const {
  // The mode is fixed when the handler is made, so a later "/mode" does not affect approvals of
  // this run. Without a session it is yolo.
  std::string mode = session ? session->Mode : "yolo";
  // The handler shares ownership of the session and keeps the snapshot's security settings, so a
  // configuration applied during the run does not change them. It holds the dispatcher by plain
  // pointer and must not outlive it.
  return [this, session, security = snap.security, mode, progress = std::move(progress)](
             const std::string& call_id, const std::string& tool, const tools::ToolArgs& args) {
    bool registered = registerChannelDecision(session.get(), call_id, ex::kDecisionApproval);
    // The policy decides at once and with no session lock held; nobody in the chat is asked.
    bool approved = DecideChannelApproval(security.get(), tool, args, mode, progress);
    std::shared_ptr<ex::DecisionService> decisions;
    if (session) {
      std::lock_guard lock(session->runStateMu);
      decisions = session->Decisions;
    }
    if (decisions && registered) {
      // Approved and refused calls are both settled as resolved with an empty value, so this event
      // tells that the decision was made but not which way it went.
      auto [request, err] = decisions->ResolveWith(
          call_id, ex::kDecisionApproval, ex::kDecisionStatusResolved, "",
          [this, session](const ex::DecisionRequest& req) {
            return persistChannelDecision(session.get(), req.ID, ex::kDecisionApproval,
                                          ex::kDecisionStatusResolved, nullptr, "");
          });
      if (!err) log::Warn("channels", Sprintf("resolve decision %s: %v", call_id, err.error()));
    }
    // The policy's answer is returned even when settling or recording failed, which only adds a
    // warning to the log.
    return approved;
  };
}

}  // namespace quarn::serve::channels
