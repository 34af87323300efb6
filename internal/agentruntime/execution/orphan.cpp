/*
 * Settles runs that are still marked active although their session has no valid lease. Scans list
 * the orphans and spread them over worker threads, while the single-session calls start from the
 * session's active run; both paths build a request and go through recoverOrphanedRun. That
 * function reads the facts, takes the recovery lease, reads them again under the lease, opens a
 * numbered attempt and then either marks the run detached or ends it through failLocally. The
 * workers share only an atomic cursor and a result vector in which each orphan has its own slot.
 */
#include "internal/agentruntime/execution/orphan.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "internal/agentruntime/execution/decision_records.hpp"
#include "internal/session/execution_facts.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/ownership_cache.hpp"
#include "internal/session/run_recovery.hpp"
#include "internal/session/run_store.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::execution {

namespace lease = session::lease;
using session::SessionRun;

namespace {

constexpr std::string_view kRecoverySource = "agentruntime";

Error runError(std::string_view what, std::string_view run_id, Error cause) {
  return Wrap(std::move(cause), Sprintf("%s %s", what, run_id));
}

Error runMismatch(std::string_view run_id) {
  return runError("recover orphaned run", run_id, Error(lease::ErrRuntimeLeaseRunMismatch));
}

// A session with two active runs does not count, even when one of them is this run. The size test
// comes first because front() on an empty list is undefined.
bool isOnlyActiveRun(const session::SessionExecutionFacts& facts, std::string_view run_id) {
  return facts.ActiveRuns.size() == 1 && facts.ActiveRuns.front().ID == run_id;
}

std::optional<Error> contextError(const Context& ctx) {
  if (!ctx.IsDone()) return std::nullopt;
  return ContextError(ctx);
}

// The reason text depends on the trigger: periodic and admission have their own, and any other
// trigger gets the server restart text. The code "owner_lost" and the end state "failed" are the
// same for all of them.
orphanRecoveryRequest ownerLostRequest(SessionRun run, std::string_view trigger) {
  std::string reason = trigger == kRecoveryTriggerPeriodic
                           ? "execution owner lease expired while run was active"
                           : "server restarted while run was active";
  if (trigger == kRecoveryTriggerAdmission) {
    reason = "run remained active when the session became available for a new local execution";
  }
  return orphanRecoveryRequest{.run = std::move(run),
                               .reasonCode = "owner_lost",
                               .reason = std::move(reason),
                               .terminalState = "failed"};
}

// An empty action, which means the run was left alone, lands in Skipped through the last branch.
// The stored run is the copy read before recovery, so an entry in Failed still shows its old
// status and no finish time from here.
void classify(RunRecoveryResult& result, const SessionRun& run, std::string_view action) {
  if (action == kRecoveryFailLocal) {
    result.Failed.push_back(run);
  } else if (action == kRecoveryKeepRemote) {
    result.Kept.push_back(run);
  } else {
    result.Skipped.push_back(run);
  }
}

// Ends the run here. Every failure is recorded as the attempt's failure.
Result<RecoveryAction> failLocally(const Context& ctx, std::string_view session_dir,
                                   const RunBeforeFail& before_fail,
                                   const orphanRecoveryRequest& request, SessionRun run,
                                   std::int64_t attempt) {
  auto failed = [&](Error cause) -> Result<RecoveryAction> {
    return Fail(failRunRecoveryAttemptContext(ctx, session_dir, attempt, std::move(cause), run));
  };
  // The hook is optional and sees the run with its old status, since the fields are rewritten
  // further down. The context is checked again afterwards because the hook may have used up the
  // attempt's time.
  if (before_fail) {
    if (Status st = before_fail(run); !st) return failed(std::move(st).error());
    if (auto err = contextError(ctx)) return failed(*err);
  }
  // This only builds the events. They are handed to the converge call together with the terminal
  // event, so a failure up to there leaves the decisions open.
  auto decisions =
      recoveryDecisionResolutionEvents(ctx, session_dir, request.reasonCode, request.reason, run);
  if (!decisions) return failed(Wrap(decisions.error(), "resolve recovery decisions"));
  ordered_json reason = ordered_json::object();
  reason["code"] = request.reasonCode;
  reason["reason"] = request.reason;
  if (auto err = contextError(ctx)) return failed(*err);

  // One clock reading serves both the run's finish time and the terminal event, so the two agree.
  Time now = Time::Now();
  run.Status = request.terminalState;
  run.Error = request.reason;
  run.FinishedAt = now;
  session::SessionRunEvent terminal;
  // The id is derived, not random: run "r1" ending as "failed" gives "recovery_r1_failed", and a
  // later attempt with the same outcome builds the same id.
  terminal.ID = "recovery_" + run.ID + "_" + request.terminalState;
  terminal.SessionID = run.SessionID;
  terminal.RunID = run.ID;
  terminal.EventType = "recovered";
  terminal.Source = std::string(kRecoverySource);
  terminal.Status = request.terminalState;
  terminal.Model = run.Model;
  terminal.Mode = run.Mode;
  terminal.Timestamp = now;
  terminal.Data = WriteJSON(reason);
  std::string run_id = run.ID;
  Status converged = session::ConvergeSessionRunRecoveryContext(
      ctx, session_dir, std::move(run), std::move(terminal), std::move(*decisions),
      request.terminalState, request.reason);
  if (!converged) return failed(runError("recover orphaned run", run_id, converged.error()));
  return std::string(kRecoveryFailLocal);
}

}  // namespace

std::chrono::seconds recoveryRetryDelay(std::int64_t attempt) {
  std::chrono::seconds delay{1};
  // Attempts 1, 2, 3 and 4 give 1, 2, 4 and 8 s; attempt 7 reaches 64 s and is cut to 60 s below.
  // The loop stops once the delay is at least 60 s, so a huge attempt number can neither overflow
  // nor spin. Zero or a negative number gives 1 s.
  for (std::int64_t n = 1; n < attempt && delay < std::chrono::seconds(60); ++n) delay *= 2;
  return std::min(delay, std::chrono::seconds(60));
}

Error failRunRecoveryAttemptContext(const Context&, std::string_view session_dir,
                                    std::int64_t attempt, Error cause, const SessionRun& run) {
  // Starts from a background context because the caller's may already be cancelled or timed out,
  // which is often the very failure to be recorded.
  auto [limited, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  Time next = Time::Now().UTC() + recoveryRetryDelay(attempt);
  Status marked = session::MarkSessionRunRecoveryFailedContext(limited, session_dir, run.SessionID,
                                                               run.ID, cause.message(), next);
  cancel();
  if (marked) return cause;
  return Error::Join({std::move(cause), Wrap(marked.error(), "record recovery failure")});
}

Result<std::vector<session::SessionRunEvent>> recoveryDecisionResolutionEvents(
    const Context& ctx, std::string_view session_dir, std::string_view reason_code,
    std::string_view reason, const SessionRun& run) {
  auto records = QUARN_TRY(LoadRunDecisionRecordsContext(ctx, session_dir, run.SessionID, run.ID));
  // One payload with the code and reason is shared by the resolutions of all the run's decisions.
  ordered_json payload = ordered_json::object();
  payload["code"] = reason_code;
  payload["reason"] = reason;
  std::vector<session::SessionRunEvent> events;
  for (const auto& [id, open] : ReplayDecisions(records)) {  // ascending ids
    // These defaults serve a decision that is neither approval nor question: type
    // "decision_resolved" with an empty value.
    std::string value;
    std::string type = "decision_resolved";
    if (open.Kind == kDecisionApproval) {
      value = "deny_once";
      type = "approval_resolved";
    } else if (open.Kind == kDecisionQuestion) {
      type = "question_resolved";
    }
    DecisionRequest request{
        .ID = id, .RunID = run.ID, .SessionID = run.SessionID, .Kind = open.Kind};
    // If one record cannot be built, the whole call returns the error and no partial list, so the
    // caller does not end the run with some decisions left out.
    auto record = QUARN_TRY(NewDecisionResolutionRecord(
        request,
        DecisionResolution{.ID = id,
                           .Kind = open.Kind,
                           .Status = std::string(kDecisionStatusCancelled),
                           .Value = value},
        payload));
    session::SessionRunEvent event;
    // Built from run and decision, so each open decision gets its own id: run "r1" with decision
    // "d7" gives "recovery_decision_r1_d7".
    event.ID = "recovery_decision_" + run.ID + "_" + id;
    event.SessionID = run.SessionID;
    event.RunID = run.ID;
    event.EventType = std::move(type);
    event.Source = std::string(kRecoverySource);
    event.Status = std::string(kDecisionStatusCancelled);
    event.Model = run.Model;
    event.Mode = run.Mode;
    event.Timestamp = Time::Now();
    event.Data = WriteJSON(DecisionEventEnvelope(record));
    events.push_back(std::move(event));
  }
  return events;
}

// Works in two phases: checks on a first read that cost no lease, then the same question again
// under the recovery lease, since another process may act between the read and the acquire. An
// empty action means there was nothing to do here; an error means that the state did not fit or a
// step failed.
Result<RecoveryAction> recoverOrphanedRun(const Context& ctx, std::string_view session_dir,
                                          const RunRecoveryPolicy& policy,
                                          const RunBeforeFail& before_fail,
                                          std::string_view trigger,
                                          const orphanRecoveryRequest& request) {
  const SessionRun& orphan = request.run;
  if (auto err = contextError(ctx)) return Fail(*err);
  auto [facts, read] =
      session::ReadSessionExecutionFactsContext(ctx, session_dir, orphan.SessionID);
  if (!read) return Fail(runError("inspect orphaned run", orphan.ID, read.error()));
  if (!facts.SessionExists) {
    return Fail(
        runError("recover orphaned run", orphan.ID, Error(lease::ErrRuntimeLeaseSessionMissing)));
  }
  // The run ended since it was listed, which is a normal outcome. A different active run, or a
  // second one, is reported as a mismatch on the next line.
  if (facts.ActiveRuns.empty()) return RecoveryAction{};
  if (!isOnlyActiveRun(facts, orphan.ID)) return Fail(runMismatch(orphan.ID));
  if (facts.Lease && facts.Lease->Valid) return RecoveryAction{};
  // The retry wait binds only the two scan triggers. If attempt 3 failed, its wait is 4 s and a
  // periodic scan 2 s later leaves the run alone, while an admission or a user's stop goes ahead
  // at once.
  bool scan = trigger == kRecoveryTriggerStartup || trigger == kRecoveryTriggerPeriodic;
  if (scan && facts.Recovery && facts.Recovery->State == session::kRecoveryFailed &&
      facts.Recovery->NextRetryAt && facts.DatabaseNow < *facts.Recovery->NextRetryAt) {
    return RecoveryAction{};
  }
  // A fresh cache entry that names another owner instance stops the recovery, even though the
  // facts just read show no valid lease. A stale entry, one without an owner or one naming this
  // instance does not.
  auto owner = lease::LookupRuntimeOwnership(facts.DatabaseIdentity, orphan.SessionID);
  if (owner.found && owner.fresh && !owner.entry.OwnerInstanceID.empty() &&
      owner.entry.OwnerInstanceID != lease::RuntimeOwnerInstanceID()) {
    return RecoveryAction{};
  }
  // Must come from the first read, because in the second one the lease is the recovery's own. Zero
  // stands for no lease at all.
  std::int64_t previous_epoch = facts.Lease ? facts.Lease->Epoch : 0;

  auto guard = lease::AcquireRecoveryContext(ctx, session_dir, orphan.SessionID, orphan.ID);
  if (!guard) {
    // Both errors mean that a race was lost: someone else holds the lease, or the run is no longer
    // active. The run counts as skipped, not as failed.
    if (IsError(guard.error(), lease::ErrRuntimeLeaseHeld) ||
        IsError(guard.error(), lease::ErrSessionNoActiveRunToRecover)) {
      return RecoveryAction{};
    }
    return Fail(runError("acquire recovery lease for run", orphan.ID, guard.error()));
  }
  // The guard releases the recovery lease on every way out.
  auto [current, reread] =
      session::ReadSessionExecutionFactsContext(ctx, session_dir, orphan.SessionID);
  if (!reread) return Fail(runError("reinspect orphaned run", orphan.ID, reread.error()));
  if (current.ActiveRuns.empty()) return RecoveryAction{};
  lease::RuntimeLeaseBinding binding = (*guard)->Binding();
  // Having a guard is not enough: the lease read back must carry this guard's owner, token hash
  // and epoch, and be a recovery lease for this very run. Otherwise the lease changed hands in
  // between and the run must not be touched.
  bool confirmed =
      isOnlyActiveRun(current, orphan.ID) && current.Lease && current.Lease->Valid &&
      current.Lease->Purpose == lease::kPurposeRecovery && current.Lease->RunID == orphan.ID &&
      current.Lease->OwnerInstanceID == binding.OwnerInstanceID &&
      current.Lease->TokenHash == binding.TokenHash && current.Lease->Epoch == binding.Epoch;
  if (!confirmed) return Fail(runMismatch(orphan.ID));
  // From here on the freshly read run is used instead of the request's copy; the request still
  // supplies the reason and the end state.
  SessionRun run = current.ActiveRuns.front();

  // Gives the attempt its number, which the retry delay depends on. Errors before this point are
  // returned without a failure record, as there is no attempt to attach them to.
  auto attempt = session::BeginSessionRunRecoveryContext(
      ctx, session_dir, run.SessionID, run.ID, previous_epoch, trigger, request.reasonCode);
  if (!attempt) return Fail(runError("record recovery attempt for run", run.ID, attempt.error()));
  if (auto err = contextError(ctx)) {
    return Fail(failRunRecoveryAttemptContext(ctx, session_dir, attempt->Attempt, *err, run));
  }
  // A policy is shown only the run, while the default choice works from all the facts read under
  // the lease.
  RecoveryAction action = policy ? policy(run) : defaultRunRecoveryAction(current);
  if (action == kRecoveryKeepRemote) {
    Status detached =
        session::MarkSessionRunRecoveryDetachedContext(ctx, session_dir, run.SessionID, run.ID);
    if (!detached) return Fail(runError("record detached remote run", run.ID, detached.error()));
    return action;
  }
  return failLocally(ctx, session_dir, before_fail, request, std::move(run), attempt->Attempt);
}

std::pair<RunRecoveryResult, Status> recoverOrphanedRunsWithTrigger(
    const Context& ctx, std::string_view session_dir, std::string_view trigger,
    std::chrono::nanoseconds attempt_limit, const RunRecoveryPolicy& policy,
    const RunBeforeFail& before_fail) {
  auto orphans = session::ListOrphanedSessionRunsContext(ctx, session_dir);
  if (!orphans) return {{}, Fail(Wrap(orphans.error(), "list orphaned runs"))};
  struct Outcome {
    RecoveryAction action;
    std::optional<Error> err;
  };
  // One slot per orphan, sized before the threads start. Each worker writes only the slots of the
  // candidates it drew, so no lock is needed and the vector does not move under them.
  std::vector<Outcome> outcomes(orphans->size());
  // A run under a valid lease is being executed and is left alone: one read of every
  // session's facts sets those aside, instead of a read (and a worker) for each run.
  std::vector<std::size_t> candidates;
  {
    std::vector<std::string> sessions;
    sessions.reserve(orphans->size());
    for (const SessionRun& run : *orphans) sessions.push_back(run.SessionID);
    // A failed read is not an error of the scan: every orphan then becomes a candidate, and
    // recoverOrphanedRun checks the lease itself.
    auto facts = session::ReadSessionsExecutionFactsContext(ctx, session_dir, sessions);
    for (std::size_t index = 0; index < orphans->size(); ++index) {
      const SessionRun& run = (*orphans)[index];
      if (facts) {
        auto it = facts->find(std::string(TrimSpace(run.SessionID)));
        if (it != facts->end() && it->second.SessionExists && isOnlyActiveRun(it->second, run.ID) &&
            it->second.Lease && it->second.Lease->Valid) {
          // The untouched slot keeps its empty action, so the run is later classified as skipped.
          continue;
        }
      }
      candidates.push_back(index);
    }
  }
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    // Each increment hands out a position once. With 3 candidates and 2 workers, positions 0, 1
    // and 2 are worked on, and the draws of 3 and 4 end the two loops.
    for (std::size_t at = next++; at < candidates.size(); at = next++) {
      const std::size_t index = candidates[at];
      const SessionRun& run = (*orphans)[index];
      // After a cancellation the remaining candidates are still drawn, so that each gets an error
      // instead of passing for skipped.
      if (auto err = contextError(ctx)) {
        outcomes[index].err = *err;
        continue;
      }
      Context attempt_ctx = ctx;
      CancelFunc cancel;
      // The limit starts when a worker takes up the run, so time spent waiting for a worker does
      // not count. Without a limit, cancel stays empty and must not be called.
      if (attempt_limit > std::chrono::nanoseconds::zero()) {
        std::tie(attempt_ctx, cancel) = Context::WithTimeout(ctx, attempt_limit);
      }
      auto action = recoverOrphanedRun(attempt_ctx, session_dir, policy, before_fail, trigger,
                                       ownerLostRequest(run, trigger));
      if (cancel) cancel();
      if (action) {
        outcomes[index].action = std::move(*action);
      } else {
        outcomes[index].err = std::move(action).error();
      }
    }
  };
  {
    std::size_t workers = std::min<std::size_t>(candidates.size(), kRecoveryWorkers);
    // The jthread destructors join at the end of this block, so the outcomes are read only after
    // all the writers are done. Without candidates no thread is started.
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  }
  RunRecoveryResult result;
  std::optional<Error> first;
  // Goes by list order and not by finishing order, which makes the reported error independent of
  // thread timing. An orphan with an error appears in none of the three lists.
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    if (outcomes[index].err) {
      if (!first) first = outcomes[index].err;
      continue;
    }
    classify(result, (*orphans)[index], outcomes[index].action);
  }
  if (first) return {std::move(result), Fail(*first)};
  return {std::move(result), Ok()};
}

std::pair<RunRecoveryResult, Status> RecoverOrphanedRuns(std::string_view session_dir,
                                                         const RunRecoveryPolicy& policy) {
  return recoverOrphanedRunsWithTrigger(Context::Background(), session_dir, kRecoveryTriggerStartup,
                                        kRecoveryAttemptTimeout, policy, nullptr);
}

namespace {

Result<RunRecoveryResult> recoverActiveRun(const Context& ctx, std::string_view session_dir,
                                           std::string_view session_id, std::string_view run_id,
                                           const RunRecoveryPolicy& policy,
                                           const RunBeforeFail& before_fail,
                                           std::string_view trigger) {
  if (auto err = contextError(ctx)) return Fail(*err);
  auto active = session::GetActiveSessionRunContext(ctx, session_dir, session_id);
  if (!active) return Fail(Wrap(active.error(), "get active session run"));
  RunRecoveryResult result;
  if (!*active) return result;
  // Keeps a stop meant for an earlier run from ending the one that is active now. An empty run_id
  // accepts whichever run is active.
  if (!run_id.empty() && (*active)->ID != run_id) return result;
  orphanRecoveryRequest request;
  if (trigger == kRecoveryTriggerUserStop) {
    request =
        orphanRecoveryRequest{.run = **active,
                              .reasonCode = "cancelled_by_user_after_owner_loss",
                              .reason = "run cancelled by user after its execution owner was lost",
                              .terminalState = "cancelled"};
  } else {
    request = ownerLostRequest(**active, trigger);
  }
  auto action =
      QUARN_TRY(recoverOrphanedRun(ctx, session_dir, policy, before_fail, trigger, request));
  // A run left alone shows up in Skipped, which tells it apart from a session with no matching
  // active run, where all three lists stay empty.
  classify(result, **active, action);
  return result;
}

}  // namespace

Result<RunRecoveryResult> RecoverOrphanedSessionRunContext(const Context& ctx,
                                                           std::string_view session_dir,
                                                           std::string_view session_id,
                                                           const RunRecoveryPolicy& policy,
                                                           const RunBeforeFail& before_fail) {
  return recoverActiveRun(ctx, session_dir, session_id, "", policy, before_fail,
                          kRecoveryTriggerAdmission);
}

Result<RunRecoveryResult> RecoverOrphanedSessionRun(std::string_view session_dir,
                                                    std::string_view session_id,
                                                    const RunRecoveryPolicy& policy) {
  return RecoverOrphanedSessionRunContext(Context::Background(), session_dir, session_id, policy,
                                          nullptr);
}

// The null policy leaves the choice between keeping and ending to defaultRunRecoveryAction.
Result<RunRecoveryResult> StopOrphanedSessionRunContextForRun(const Context& ctx,
                                                              std::string_view session_dir,
                                                              std::string_view session_id,
                                                              std::string_view run_id,
                                                              const RunBeforeFail& before_fail) {
  return recoverActiveRun(ctx, session_dir, session_id, run_id, nullptr, before_fail,
                          kRecoveryTriggerUserStop);
}

}  // namespace quarn::agentruntime::execution
