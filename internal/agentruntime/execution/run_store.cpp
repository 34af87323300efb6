/*
 * Turns runtime records into session-layer rows and passes them on, returning that layer's errors
 * to the caller. The create methods share one path: check the identity, fill defaults on a copy,
 * convert the copy to a row, and where a turn is wanted derive it from the same copy. Later writes
 * address the run by id and carry just the fields they change. The lease methods at the end
 * compare what this process holds with what the sessions folder records.
 */
#include "internal/agentruntime/execution/run_store.hpp"

#include "internal/session/conversation_turns.hpp"
#include "internal/session/execution_facts.hpp"
#include "internal/session/lease/errors.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/run_create.hpp"
#include "internal/session/run_finish.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {
namespace {

// Each create method calls this before converting anything, so a run without its ids is refused
// before the session layer is reached.
Status CheckRunIdentity(const DurableRun& run) {
  if (run.ID.empty() || run.SessionID.empty()) {
    return Fail("durable run ID and session ID are required");
  }
  return Ok();
}

// Takes the run by value, so the caller's record stays unchanged. Values already present win: a
// run whose IntentID is "intent_a" keeps it whatever intent is passed. A null intent leaves
// IntentID as it was.
DurableRun WithDefaults(DurableRun run, const ExecutionIntent* intent) {
  if (run.Status.empty()) run.Status = kStateRunning;
  if (intent && run.IntentID.empty()) run.IntentID = intent->ID;
  return run;
}

// Expects a run that has been through WithDefaults; otherwise the turn could lack the IntentID
// that the run row receives.
session::ConversationTurn TurnOf(const DurableRun& run) {
  session::ConversationTurn turn;
  turn.ID = run.ConversationTurnID;
  turn.SessionID = run.SessionID;
  turn.IntentID = run.IntentID;
  turn.RunID = run.ID;
  turn.Attempt = run.Attempt;
  turn.StartedAt = run.StartedAt;
  return turn;
}

Status RequireRunID(std::string_view run_id) {
  if (run_id.empty()) return Fail("durable run ID is required");
  return Ok();
}

}  // namespace

// The test is equality with a default-constructed record, so a single field that differs from its
// default is enough to produce the full JSON object.
std::string marshalErrorInfo(const ErrorInfo& info) {
  if (info == ErrorInfo{}) return "{}";
  ordered_json j = info;
  return WriteJSON(j);
}

std::string marshalRetryInfo(const RetryInfo& info) {
  if (info == RetryInfo{}) return "{}";
  ordered_json j = info;
  return WriteJSON(j);
}

namespace {

// The planned fields both plan forms share, copied in either direction.
template <class From, class To>
void copyPlannedIntent(const From& from, To& to) {
  // The template matches fields by name alone, so both plan types must keep these names. A planned
  // field added to both types has to be added here too, or a conversion silently drops it.
  to.ID = from.ID;
  to.SessionID = from.SessionID;
  to.RunID = from.RunID;
  to.Platform = from.Platform;
  to.TargetID = from.TargetID;
  to.ReplyMessageID = from.ReplyMessageID;
  to.TransportContext = from.TransportContext;
  to.Status = from.Status;
  to.CreatedAt = from.CreatedAt;
}

// Leaves out IntentID and UpdatedAt, which belong to the session row and are filled in by
// sessionDeliveryPlan.
template <class From, class To>
void copyPlannedOperation(const From& from, To& to) {
  to.ID = from.ID;
  to.OperationKey = from.OperationKey;
  to.ArtifactID = from.ArtifactID;
  to.OperationKind = from.OperationKind;
  to.Sequence = from.Sequence;
  to.DependsOn = from.DependsOn;
  to.IdempotencyKey = from.IdempotencyKey;
  to.PayloadDigest = from.PayloadDigest;
  to.Status = from.Status;
  to.CreatedAt = from.CreatedAt;
}

}  // namespace

std::optional<session::DeliveryPlan> sessionDeliveryPlan(const std::optional<DeliveryPlan>& plan) {
  if (!plan) return std::nullopt;
  session::DeliveryPlan out;
  copyPlannedIntent(plan->Intent, out.Intent);
  // A plan being converted for its first write has had no later change, so its update time starts
  // equal to its creation time.
  out.Intent.UpdatedAt = plan->Intent.CreatedAt;
  out.Operations.reserve(plan->Operations.size());
  for (const OrderedDeliveryOperationPlan& op : plan->Operations) {
    session::DeliveryOperation row;
    copyPlannedOperation(op, row);
    // The parent link is taken from the plan's intent, since a runtime operation is tied to it
    // just by sitting in the same plan. Two operations under intent "d1" both become rows with
    // IntentID "d1", in their original order.
    row.IntentID = plan->Intent.ID;
    row.UpdatedAt = op.CreatedAt;
    out.Operations.push_back(std::move(row));
  }
  return out;
}

// The reverse of sessionDeliveryPlan. A runtime plan sent there and back keeps its planned fields,
// while the rows' UpdatedAt and the operations' IntentID have no place in the result and are
// dropped.
DeliveryPlan executionDeliveryPlan(const session::DeliveryPlan& plan) {
  DeliveryPlan out;
  copyPlannedIntent(plan.Intent, out.Intent);
  out.Operations.reserve(plan.Operations.size());
  for (const session::DeliveryOperation& op : plan.Operations) {
    OrderedDeliveryOperationPlan row;
    copyPlannedOperation(op, row);
    out.Operations.push_back(std::move(row));
  }
  return out;
}

// The run's turn id and delivery plan are not carried over. The turn travels as a separate
// argument of the create calls, and the plan is attached by FinishRunAndConversationTurn.
session::SessionRun sessionRunFromDurable(const DurableRun& run) {
  session::SessionRun row;
  row.ID = run.ID;
  row.SessionID = run.SessionID;
  row.IntentID = run.IntentID;
  row.RetryOf = run.RetryOf;
  row.Attempt = run.Attempt;
  row.WorkDir = run.WorkDir;
  row.Source = run.Source;
  row.Model = run.Model;
  row.Mode = run.Mode;
  row.Status = run.Status;
  row.StartedAt = run.StartedAt;
  // A new row counts as last updated when the run started.
  row.UpdatedAt = run.StartedAt;
  row.FinishedAt = run.FinishedAt;
  row.Error = run.Error;
  // The session row holds error and retry details as JSON text, so the structured records are
  // serialized here.
  row.ErrorInfo = marshalErrorInfo(run.ErrorInfo);
  row.Progress = marshalRetryInfo(run.Progress);
  row.Usage = run.Usage;
  row.ContextUsage = run.ContextUsage;
  row.InputResourceIDs = run.InputResourceIDs;
  row.SubmissionKeyHash = run.SubmissionKeyHash;
  row.SubmissionScope = run.SubmissionScope;
  row.SubmissionFingerprint = run.SubmissionFingerprint;
  row.UserEntryID = run.UserEntryID;
  row.UserMessage = run.UserMessage;
  row.AssistantEntryID = run.AssistantEntryID;
  row.AssistantMessage = run.AssistantMessage;
  return row;
}

Status RunStore::Create(const DurableRun& run) {
  QUARN_TRY(CheckRunIdentity(run));
  // With no intent to borrow from, an empty IntentID stays empty.
  return session::CreateSessionRun(SessionDir, sessionRunFromDurable(WithDefaults(run, nullptr)));
}

Status RunStore::CreateIntentAndRun(const ExecutionIntent& intent, const DurableRun& run) {
  QUARN_TRY(CheckRunIdentity(run));
  // Passing the intent lets a run with no IntentID be linked to it before both are handed over in
  // one call.
  return session::CreateExecutionIntentAndSessionRun(
      SessionDir, intent, sessionRunFromDurable(WithDefaults(run, &intent)));
}

Result<std::string> RunStore::CreateIntentAndRunWithEvent(const ExecutionIntent& intent,
                                                          const DurableRun& run,
                                                          const RunEvent& start) {
  QUARN_TRY(CheckRunIdentity(run));
  // The null argument stands where the turn variant passes its turn, so the intent, run and event
  // are created without one.
  return session::createExecutionIntentAndSessionRunEvent(
      SessionDir, nullptr, intent, sessionRunFromDurable(WithDefaults(run, &intent)),
      sessionRunEventFromRuntime(start));
}

Result<std::string> RunStore::CreateIntentAndRunWithEventAndTurn(const ExecutionIntent& intent,
                                                                 const DurableRun& run,
                                                                 const RunEvent& start) {
  QUARN_TRY(CheckRunIdentity(run));
  // Completed once and used for both the turn and the row, so the two agree on the intent id.
  const DurableRun full = WithDefaults(run, &intent);
  session::ConversationTurn turn = TurnOf(full);
  return session::createExecutionIntentAndSessionRunEvent(
      SessionDir, &turn, intent, sessionRunFromDurable(full), sessionRunEventFromRuntime(start));
}

Result<std::string> RunStore::CreateRunWithEvent(const DurableRun& run, const RunEvent& start) {
  QUARN_TRY(CheckRunIdentity(run));
  // Same event path as the intent variants, but for a run whose intent is not part of this call;
  // IntentID is stored as the caller set it.
  return session::createSessionRunAndEvent(SessionDir, nullptr,
                                           sessionRunFromDurable(WithDefaults(run, nullptr)),
                                           sessionRunEventFromRuntime(start));
}

Result<std::string> RunStore::CreateRunWithEventAndTurn(const DurableRun& run,
                                                        const RunEvent& start) {
  QUARN_TRY(CheckRunIdentity(run));
  // The turn is built from the completed copy here as well, so turn and row come from one source
  // even without an intent at hand.
  const DurableRun full = WithDefaults(run, nullptr);
  session::ConversationTurn turn = TurnOf(full);
  return session::createSessionRunAndEvent(SessionDir, &turn, sessionRunFromDurable(full),
                                           sessionRunEventFromRuntime(start));
}

// Passes no finish time, which is what separates this from Finish.
Status RunStore::Update(std::string_view run_id, std::string_view state, std::string_view message) {
  if (run_id.empty() || state.empty()) return Fail("durable run ID and state are required");
  return session::UpdateSessionRunStatus(SessionDir, run_id, state, message, std::nullopt);
}

Status RunStore::Finish(std::string_view run_id, std::string_view state, std::string_view message) {
  // Checked before the write, because this call also stamps a finish time and a run that can still
  // continue must not get one.
  if (!isTerminalRunState(state)) {
    return Fail(Sprintf("durable run terminal state is invalid: %s", state));
  }
  return session::UpdateSessionRunStatus(SessionDir, run_id, state, message, Time::Now());
}

// Goes straight to the session layer with a fixed state, so it needs neither Finish's terminal
// check nor a finish time.
Status RunStore::MarkTerminalizing(std::string_view run_id, std::string_view message) {
  QUARN_TRY(RequireRunID(run_id));
  return session::UpdateSessionRunStatus(SessionDir, run_id, kStateTerminalizing, message,
                                         std::nullopt);
}

Status RunStore::UpdateErrorInfo(std::string_view run_id, const ErrorInfo& info) {
  QUARN_TRY(RequireRunID(run_id));
  // A zero info is sent as "{}", not as an empty text.
  return session::UpdateSessionRunErrorInfo(SessionDir, run_id, marshalErrorInfo(info));
}

Status RunStore::UpdateProgress(std::string_view run_id, const RetryInfo& info) {
  QUARN_TRY(RequireRunID(run_id));
  return session::UpdateSessionRunProgress(SessionDir, run_id, marshalRetryInfo(info));
}

Status RunStore::UpdateUsage(std::string_view run_id, std::string_view usage,
                             std::string_view context_usage) {
  QUARN_TRY(RequireRunID(run_id));
  return session::UpdateSessionRunUsage(SessionDir, run_id, usage, context_usage);
}

// A run without a turn is a normal case and gives success, so callers can use this for any run
// without checking first.
Status RunStore::FinishConversationTurn(const DurableRun& run, std::string_view state,
                                        std::string_view message) {
  if (!run.ConversationTurn || run.ConversationTurnID.empty() || run.SessionID.empty()) {
    return Ok();
  }
  return session::EndConversationTurn(SessionDir, run.SessionID, run.ConversationTurnID, state,
                                      message, Time::Now());
}

Result<std::string> RunStore::FinishRunAndConversationTurn(const DurableRun& run,
                                                           std::string_view state,
                                                           std::string_view message,
                                                           const RunEvent& terminal) {
  // Fails where FinishConversationTurn would quietly succeed: this call also has to finish the run
  // and record its terminal event, and reporting success with neither done would mislead the
  // caller.
  if (!run.ConversationTurn || run.ConversationTurnID.empty()) {
    return Fail("conversation turn is not configured");
  }
  // Filled by hand rather than with sessionRunFromDurable, so the row carries just the identity,
  // the outcome, the assistant message and the delivery plan. The other fields keep their defaults
  // and are not the run's real values.
  session::SessionRun row;
  row.ID = run.ID;
  row.SessionID = run.SessionID;
  row.Status = state;
  // Taken at the moment of the call; the run's own FinishedAt is not consulted.
  row.FinishedAt = Time::Now();
  row.Error = message;
  row.AssistantEntryID = run.AssistantEntryID;
  row.AssistantMessage = run.AssistantMessage;
  // The plan goes in with the finish, so run, turn, event and deliveries are handed over in one
  // call. A run without a plan yields nullopt.
  row.DeliveryPlan = sessionDeliveryPlan(run.DeliveryPlan);
  return session::FinishSessionRunAndConversationTurn(SessionDir, run.ConversationTurnID, state,
                                                      message, std::move(row),
                                                      sessionRunEventFromRuntime(terminal));
}

Result<std::optional<ExecutionIntent>> RunStore::GetIntent(std::string_view intent_id) {
  return session::GetExecutionIntent(SessionDir, intent_id);
}

std::optional<Context> RunStore::LeaseLost(std::string_view session_id) {
  return session::lease::RuntimeLeaseLost(SessionDir, session_id);
}

Result<durableExecutionLeaseRetentionStore::Retention> RunStore::RetainExecutionLease(
    std::string_view session_id, std::string_view run_id) {
  auto retained = QUARN_TRY(session::lease::RetainRuntimeLease(SessionDir, session_id, run_id));
  return Retention{retained.binding, retained.release, retained.retained};
}

Status RunStore::PrepareExistingExecution(std::string_view session_id, std::string_view run_id) {
  // A folder name that is empty or just whitespace skips the binding and still counts as success.
  if (TrimSpace(SessionDir).empty()) return Ok();
  QUARN_TRY(session::lease::BindRuntimeLeaseToExistingRun(SessionDir, session_id, run_id));
  return Ok();
}

// Has three outcomes. A lease held here for this very run is returned with true. A lease held for
// something else is a mismatch. With no lease held, the stored facts decide between a lost lease
// and an empty result.
Result<durableExecutionOwnershipStore::BindingResult> RunStore::ExecutionBinding(
    std::string_view session_id, std::string_view run_id) {
  if (TrimSpace(SessionDir).empty()) return BindingResult{};
  auto [binding, held] = session::lease::CurrentRuntimeLeaseBinding(SessionDir, session_id);
  if (held) {
    // Both purpose and run must match: an execution lease bound to run "r1" gives a mismatch error
    // when asked about "r2".
    if (binding.Purpose == session::lease::kPurposeExecution && binding.RunID == run_id) {
      return BindingResult{binding, true};
    }
    return Fail(session::lease::ErrRuntimeLeaseRunMismatch);
  }
  auto [facts, read] =
      session::ReadSessionExecutionFactsContext(Context::Background(), SessionDir, session_id);
  // A failed read is returned as an error, so it cannot pass for a session without a lease.
  if (!read) return Fail(read.error());
  // This process holds nothing, yet the folder still records a lease for the session, so ownership
  // is reported as lost instead of as absent.
  if (facts.Lease) return Fail(session::lease::ErrRuntimeLeaseLost);
  return BindingResult{};
}

}  // namespace quarn::agentruntime::execution
