/*
 * Carries one agent run started from the terminal interface from admission to its final record,
 * and closes what a run of a dead process left open. With a session, a run holds a runtime lease
 * and is written to the session's store; without one it lives in memory only. Calls go in the
 * order newTUIRun, start, any decisions, finish. finish may arrive while start is still at work,
 * so the two settle through flags under mu_ which of them winds the run up. The lease is given
 * back last, after the closing events.
 */
#include "internal/tui/app/run_bridge.hpp"

#include <unistd.h>

#include "internal/agentruntime/execution/admission.hpp"
#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/agentruntime/execution/orphan.hpp"
#include "internal/agentruntime/execution/run_events.hpp"
#include "internal/agentruntime/execution/run_records.hpp"
#include "internal/agentruntime/execution/run_store.hpp"
#include "internal/session/lease/active_leases.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::app {

namespace {

// ordered_json keeps the order of insertion, so sorting on output makes the stored text
// independent of the order in which the keys are set below.
constexpr JSONWriteOptions kSortedJSON{.sort_keys = true};
constexpr std::string_view kRunEndedReason = "TUI run ended before the decision was resolved";

// An empty list is stored as null, not as [].
ordered_json listOrNull(ordered_json list) { return list.empty() ? ordered_json(nullptr) : list; }

// The accepted input in its own JSON form, as the intent request stores it.
ordered_json submissionJSON(const agentruntime::session::InputSubmission& s) {
  ordered_json resources = ordered_json::array();
  for (const auto& r : s.Resources) {
    ordered_json item = ordered_json::object();
    item["ResourceID"] = r.ResourceID;
    item["RelativePath"] = r.RelativePath;
    item["Filename"] = r.Filename;
    item["MediaType"] = r.MediaType;
    item["Bytes"] = r.Bytes;
    resources.push_back(std::move(item));
  }
  ordered_json refs = ordered_json::array();
  for (const auto& r : s.KnowledgeBaseReferences) {
    refs.push_back({{"KnowledgeBaseID", r.KnowledgeBaseID}, {"Required", r.Required}});
  }
  ordered_json capsules = ordered_json::array();
  for (const auto& c : s.KnowledgeCapsules) {
    // Each capsule's citations follow the same rule as the outer lists: none gives null.
    ordered_json citations = ordered_json::array();
    for (const auto& cite : c.Citations) citations.push_back(cite);
    capsules.push_back({{"KnowledgeBaseID", c.KnowledgeBaseID},
                        {"KnowledgeBaseName", c.KnowledgeBaseName},
                        {"SnapshotID", c.SnapshotID},
                        {"Text", c.Text},
                        {"Citations", listOrNull(std::move(citations))}});
  }
  ordered_json j = ordered_json::object();
  j["Text"] = s.Text;
  j["Resources"] = listOrNull(std::move(resources));
  j["KnowledgeBaseReferences"] = listOrNull(std::move(refs));
  j["KnowledgeCapsules"] = listOrNull(std::move(capsules));
  j["IdempotencyKey"] = s.IdempotencyKey;
  return j;
}

}  // namespace

// Every run state gives the same answer, so "completed" and "failed" alike close open decisions as
// "cancelled". finish passes the result on to clearDecisions.
std::string decisionTerminalStatus(const std::string& state) {
  // Only a decision whose time ran out is "timed_out"; one left open by its run's end,
  // whatever that end, was never answered.
  (void)state;
  return "cancelled";
}

namespace {

constexpr std::string_view kNotRecoverableReason = "TUI execution stack was not recoverable";

// Records the closing event of one decision whose run has no live tuiRun here, which is why it
// writes through a sink of its own instead of an ExecutionRuntime. The caller has to hold the
// run's recovery lease.
Status persistRecoveredTUIDecision(const std::string& session_dir,
                                   const quarn::session::SessionRun& run, const std::string& status,
                                   const execution::DecisionRecord& record) {
  execution::DecisionEventInput input;
  input.Request.ID = record.ID;
  input.Request.RunID = run.ID;
  input.Request.SessionID = run.SessionID;
  input.Request.Kind = record.Kind;
  input.Status = status;
  ordered_json payload = ordered_json::object();
  payload["reason"] = kNotRecoverableReason;
  input.Payload = payload;
  input.Source = "tui";
  input.Model = run.Model;
  input.Mode = run.Mode;
  auto event = execution::BuildDecisionEvent(input);
  if (!event) return Fail(event.error());
  execution::SessionRunEventSink sink(session_dir);
  if (auto recorded = sink.Record(*event); !recorded) return Fail(recorded.error());
  return Ok();
}

// Another process renews a lease of the session: its run is alive, not orphaned.
bool leaseLiveElsewhere(const std::string& session_dir, const std::string& session_id) {
  auto leases = quarn::session::lease::ActiveRuntimeLeases(session_dir);
  if (!leases) return false;
  const Time now = Time::Now();
  for (const auto& l : *leases) {
    // A lease counts only if it is for this session, belongs to another process and has time left.
    // One that expires exactly now is already over, and this process's own leases never block the
    // recovery.
    if (l.SessionID == session_id && l.OwnerPID != ::getpid() && now < l.ExpiresAt) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Closes the open decisions of the session's active run and then fails that run. It does nothing,
// and returns Ok, when there is no session, no active run, a run from another source or a live
// lease in another process.
Status recoverTUIOrphanedDecisions(const std::string& session_dir, const std::string& session_id) {
  if (session_dir.empty() || session_id.empty()) return Ok();
  auto active =
      quarn::session::GetActiveSessionRunContext(Context::Background(), session_dir, session_id);
  if (!active) return Fail(active.error());
  if (!*active) return Ok();
  const quarn::session::SessionRun run = **active;
  // Runs from other sources are left alone. Blanks and case do not matter, so " TUI " matches too.
  if (ToLowerASCII(TrimSpace(run.Source)) != "tui") return Ok();
  if (leaseLiveElsewhere(session_dir, session_id)) return Ok();
  auto records = execution::LoadRunDecisionRecords(session_dir, session_id, run.ID);
  if (!records) return Fail(records.error());
  // One instant serves both calls below, so a deadline that falls between them cannot make them
  // disagree about a decision.
  const Time now = Time::Now();
  std::vector<execution::DecisionRecord> expired = execution::ExpiredDecisions(*records, now);
  execution::DecisionRecordMap open = execution::ReplayDecisionsAt(*records, now);
  // The recovery lease is taken only when there is an event to write.
  if (!expired.empty() || !open.empty()) {
    // The dead process's lease row still stands; run events are taken only from the holder
    // of a lease, so the decisions are closed under the run's recovery lease.
    auto guard = quarn::session::lease::AcquireRecovery(session_dir, session_id, run.ID);
    if (!guard) return Fail(guard.error());
    // A failed write gives the lease back and returns before the run itself is failed. Events
    // already written stay.
    for (const auto& record : expired) {
      if (Status ok = persistRecoveredTUIDecision(session_dir, run, "timed_out", record); !ok) {
        (*guard)->Release();
        return ok;
      }
    }
    for (const auto& [id, record] : open) {
      if (Status ok = persistRecoveredTUIDecision(session_dir, run, "cancelled", record); !ok) {
        (*guard)->Release();
        return ok;
      }
    }
    (*guard)->Release();
  }
  // Only the run examined above is failed; any other run the recovery asks about is kept as
  // remote, because nothing here has checked whether it is alive.
  const std::string active_id = run.ID;
  auto [result, status] = execution::RecoverOrphanedRuns(
      session_dir, [active_id](const quarn::session::SessionRun& r) -> execution::RecoveryAction {
        return std::string(r.ID == active_id ? execution::kRecoveryFailLocal
                                             : execution::kRecoveryKeepRemote);
      });
  return status;
}

// Prepares a run without starting it. An empty session id is allowed and makes start take the path
// without lease or stored records.
std::shared_ptr<tuiRun> tuiRun::newTUIRun(std::string session_id, std::string session_dir) {
  std::shared_ptr<tuiRun> run(new tuiRun());
  run->session_id_ = std::move(session_id);
  run->session_dir_ = std::move(session_dir);
  run->id_ = "tui_" + GenerateID();
  run->execution_ = std::make_shared<execution::ExecutionRuntime>();
  run->decisions_ = std::make_shared<execution::DecisionService>();
  // Reads the member, because the parameter was moved from above.
  run->execution_->SetEventSink(
      std::make_shared<execution::SessionRunEventSink>(run->session_dir_));
  return run;
}

bool tuiRun::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

// Admits the run, records it, then sets the agent going and returns its event stream. A failure
// before the agent starts undoes the start and returns the error. Once finish has been called, the
// run cannot be started.
Result<agent::EventChannel> tuiRun::start(const Context& ctx_in,
                                          std::shared_ptr<agent::Agent> agent,
                                          const agentruntime::session::InputSubmission& submission,
                                          const provider::Message& user_message) {
  if (!execution_ || !agent) return Fail("tui run is not ready");
  {
    std::lock_guard lock(mu_);
    if (finished_) return Fail("tui run was finished before it started");
    // From here until it is cleared, finish leaves the winding up to this call.
    starting_ = true;
  }
  // Every failure from here on has to pass through this. Otherwise starting_ would stay set,
  // finish would keep leaving the lease to a start that has already returned, and the lease would
  // stay held. Without a lease the release does nothing.
  auto not_starting = [this] {
    std::lock_guard lock(mu_);
    starting_ = false;
    releaseLocked();
  };
  const Context ctx = ctx_in;
  Context run_ctx = ctx;
  if (!session_id_.empty()) {
    auto guard = execution::AcquireExecutionAdmission(ctx, session_dir_, session_id_);
    if (!guard) {
      not_starting();
      return Fail(Error::WithCause(
          Sprintf("session %s cannot start execution: %v", session_id_, guard.error()),
          guard.error()));
    }
    // Shared, so that the closure below owns the lease and keeps it until release_runtime_ has
    // run.
    std::shared_ptr<quarn::session::lease::RuntimeLeaseGuard> lease(std::move(*guard));
    {
      std::lock_guard lock(mu_);
      release_runtime_ = [lease] { lease->Release(); };
    }
    // Runs with the lease held but mu_ free, so the hook may call finish, which takes that lock.
    if (admissionHook) admissionHook();

    const Time started = Time::Now();
    execution_->SetRunStore(std::make_shared<execution::RunStore>(session_dir_));
    ordered_json request = ordered_json::object();
    request["input"] = submissionJSON(submission);
    request["mode"] = mode;
    request["model"] = model;
    request["workDir"] = workDir;
    ordered_json policy = ordered_json::object();
    policy["approvalPolicy"] = "runtime";
    policy["mode"] = mode;
    policy["questionPolicy"] = "runtime";
    policy["source"] = "tui";
    policy["workDir"] = workDir;
    execution::DurableRunRecords records = execution::NewDurableRunRecords({
        .sessionID = session_id_,
        .runID = id_,
        .source = "tui",
        .model = model,
        .mode = mode,
        .workDir = workDir,
        .request = WriteJSON(request, kSortedJSON),
        .policy = WriteJSON(policy, kSortedJSON),
        .inputResourceIDs = submission.ResourceIDs(),
        // The runtime admits the user's own prompts only; the agent stores an injected one.
        .userMessage = user_message.SystemInjected ? std::nullopt
                                                   : std::optional<provider::Message>(user_message),
        .started = started,
    });
    // Both ids are copied first, because the intent is moved into the call below.
    const std::string turn_id = records.turnID;
    const std::string intent_id = records.intent.ID;
    // The intent, run and start records go in before the agent is touched, so a refusal here means
    // that nothing has run.
    auto begun = execution_->BeginIntentDurable(ctx, std::move(records.intent),
                                                std::move(records.run), std::move(records.start));
    if (!begun) {
      not_starting();
      return Fail(begun.error());
    }
    run_ctx = *begun;
    agent->SetConversationTurn(turn_id, intent_id, id_);
  } else {
    // Without a session there is no lease, no stored record and no conversation turn to set; only
    // the run's id is known to the runtime.
    auto begun = execution_->Begin(ctx, id_);
    if (!begun) {
      not_starting();
      return Fail(begun.error());
    }
    run_ctx = *begun;
  }
  execution_->SetAgent(agent);
  agent::EventChannel events = agent->RunWithUserMessage(run_ctx, user_message);
  bool late = false;
  {
    // Setting the flags and reading finished_ under one lock leaves exactly one side to wind up.
    // If finish came earlier, late is true and it is done here; if it comes later, it sees begun_
    // and does it itself.
    std::lock_guard lock(mu_);
    begun_ = true;
    starting_ = false;
    late = finished_;
  }
  if (late) {
    // finish ran while the start was under way and left the wind-up to it.
    execution_->Cancel();
    agent->Abort();
    // The outcome is "cancelled" whatever state finish was given. A background context is used, so
    // that a cancelled caller's context does not stop the final record.
    if (!session_id_.empty()) {
      (void)execution_->FinishDurableWithRetry(Context::Background(), id_, "cancelled", "",
                                               finishEvent("cancelled"));
    } else {
      (void)execution_->FinishWithState(id_, "cancelled");
    }
    // Only now, since the final event above is written under the lease.
    std::lock_guard lock(mu_);
    releaseLocked();
    // The caller drops the stream; it still has to be read to its end.
  }
  return events;
}

// The event type stays "finished" for every outcome; the outcome itself is in Status.
execution::RunEvent tuiRun::finishEvent(const std::string& state) const {
  execution::RunEvent ev;
  ev.EventType = "finished";
  ev.Source = "tui";
  ev.SessionID = session_id_;
  ev.RunID = id_;
  ev.Status = state;
  ev.Model = model;
  ev.Mode = mode;
  ev.Timestamp = Time::Now();
  return ev;
}

// The caller must hold mu_, and the release runs under it, so a release function must not take
// that lock. The member is emptied before the call, which makes a second call do nothing.
void tuiRun::releaseLocked() {
  if (release_runtime_) {
    auto release = std::move(release_runtime_);
    release_runtime_ = nullptr;
    release();
  }
}

// Registers in memory first, so a refused registration leaves no "pending" event behind.
Status tuiRun::registerDecision(const std::string& id, const std::string& kind) {
  if (!decisions_) return Ok();
  execution::DecisionRequest request;
  request.ID = id;
  request.RunID = id_;
  request.SessionID = session_id_;
  request.Kind = kind;
  if (Status registered = decisions_->Register(request); !registered) return registered;
  return persistDecision(id, kind, "pending", "", ordered_json(nullptr));
}

Status tuiRun::persistDecision(const std::string& id, const std::string& kind,
                               const std::string& status, const std::string& value,
                               const ordered_json& payload) {
  // Without a session there is nowhere to record, which counts as success, so decisions still work
  // in memory.
  if (session_dir_.empty() || session_id_.empty() || id_.empty() || !execution_) return Ok();
  execution::DecisionEventInput input;
  input.Request.ID = id;
  input.Request.RunID = id_;
  input.Request.SessionID = session_id_;
  input.Request.Kind = kind;
  input.Status = status;
  input.Value = value;
  input.Payload = payload;
  input.Source = "tui";
  auto event = execution::BuildDecisionEvent(input);
  if (!event) return Fail(event.error());
  auto recorded = execution_->RecordEvent(*event);
  if (!recorded) return Fail(recorded.error());
  return Ok();
}

Status tuiRun::resolveDecision(const std::string& id, const std::string& kind,
                               const std::string& value) {
  if (!decisions_) return Ok();
  // The event is written from inside the service's call, with the id and kind the service holds,
  // and a failed write is reported back to it through the returned Status.
  auto [request, status] =
      decisions_->ResolveWith(id, kind, execution::kDecisionStatusResolved, value,
                              [this, value](const execution::DecisionRequest& r) {
                                ordered_json payload = ordered_json::object();
                                payload["value"] = value;
                                return persistDecision(r.ID, r.Kind, "resolved", value, payload);
                              });
  return status;
}

void tuiRun::clearDecisions(const std::string& status) {
  if (!decisions_) return;
  // A failed write is passed over, so that the remaining decisions still get their event.
  for (const auto& cleared : decisions_->ClearRunWithValue(id_, "")) {
    ordered_json payload = ordered_json::object();
    payload["reason"] = kRunEndedReason;
    (void)persistDecision(cleared.ID, cleared.Kind, status, "", payload);
  }
}

void tuiRun::waitForApproval() {
  if (execution_) (void)execution_->WaitForApproval(id_);
}
void tuiRun::waitForQuestion() {
  if (execution_) (void)execution_->WaitForQuestion(id_);
}
void tuiRun::resume() {
  if (execution_) (void)execution_->Resume(id_);
}
// Stops the execution only. The flags and the lease stay as they are until finish.
void tuiRun::cancel() {
  if (execution_) execution_->Cancel();
}

// Only the first call has an effect, and its state is the one that counts. The flags are copied
// under the lock and acted on after it is dropped, so the recording below does not run with mu_
// held.
void tuiRun::finish(const std::string& state) {
  bool begun = false;
  bool in_flight = false;
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    finished_ = true;
    begun = begun_;
    in_flight = starting_;
  }
  // Closed here in every case, even when the rest is left to start.
  if (artifacts) {
    artifacts->Close();
    artifacts = nullptr;
  }
  // A start still under way sees the flag and winds the run up itself.
  if (in_flight) return;
  // A run that never began has no decisions or final event to record, and goes straight to the
  // release.
  if (begun) {
    // Open decisions are closed before the run's final event, and both come before the lease is
    // given back.
    clearDecisions(decisionTerminalStatus(state));
    if (execution_) {
      if (!session_id_.empty()) {
        (void)execution_->FinishDurableWithRetry(Context::Background(), id_, state, "",
                                                 finishEvent(state));
      } else {
        (void)execution_->FinishWithState(id_, state);
      }
    }
  }
  std::lock_guard lock(mu_);
  releaseLocked();
}

}  // namespace quarn::tui::app
