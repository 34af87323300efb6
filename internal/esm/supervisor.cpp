/*
 * Takes a session's objective one pass forward. Run reads it from the store and sends it through
 * worker, critic and audit in turn, stopping once a role leaves it as anything but a completion
 * candidate. For each role, runRole builds a request and calls the adapter; a report then goes
 * through applyRole, while an error goes through handleRoleFailure, which ends in a recovery, an
 * observer run or a pause. On both paths usage is accounted before the outcome is recorded. The
 * supervisor holds no state between passes, so counters, guidance and remaining work carry over
 * only through the store.
 */
#include "internal/esm/supervisor.hpp"

#include <algorithm>
#include <chrono>

#include "internal/esm/apply.hpp"
#include "internal/esm/guidance.hpp"
#include "internal/esm/prompts.hpp"
#include "internal/esm/reports.hpp"
#include "internal/provider/retry.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {
namespace {

constexpr std::string_view kFreshWorkerSummary =
    "A fresh worker will retry from the persisted repository state.";

// A role with no prompt here gets an empty string. That prompt never reaches the adapter, because
// runRole refuses such a role as unsupported before it calls it.
std::string rolePrompt(const Objective& objective, std::string_view role) {
  if (role == kRoleWorker) return WorkerTaskPrompt(objective);
  if (role == kRoleCritic) return CriticTaskPrompt(objective);
  if (role == kRoleAudit) return AuditTaskPrompt(objective);
  return "";
}

using SteadyClock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time from yielding a negative duration. The cast
// drops fractions, so a run shorter than one millisecond counts as 0.
std::int64_t ElapsedMS(SteadyClock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - since).count();
}

// The context of the store calls that record a role's outcome. A role ended by cancellation
// or by the pass's deadline must still be accounted and paused or recovered, which a done
// context would refuse before the transaction begins.
Context bookkeeping(const Context& ctx) { return ctx.Err() ? Context::Background() : ctx; }

// Tells whether the pass may go on to the next role. It does not look at the error, so callers
// test ok() first.
bool IsCandidate(const ObjectiveResult& r) {
  return r.objective && r.objective->Status == kStatusCompleteCandidate;
}

// The rejection that reached the bound has paused the objective: the pass ends with an error
// so that every host stops and shows it, as after the bound of recoveries.
std::optional<Error> rejectionBoundError(const Objective& o, std::string_view latest) {
  // Both conditions are needed: an objective can be paused while its streak is still short, and
  // that pause is not the bound's doing.
  if (o.Status != kStatusPaused || o.RejectionCount < kMaxConsecutiveRejections) {
    return std::nullopt;
  }
  return Errorf("ESM paused after %d consecutive rejected passes: %s", kMaxConsecutiveRejections,
                latest);
}

}  // namespace

std::chrono::milliseconds PauseBeforeNextPass(const Objective& objective) {
  if (objective.RejectionCount <= 0) return std::chrono::milliseconds(0);
  // An unset or unreadable variable gives one second. With three rejections the shift is 2, so the
  // wait is 1000 ms * 4 = 4000 ms.
  const auto first = std::chrono::duration_cast<std::chrono::milliseconds>(
      PositiveDurationFromEnv("QUARN_TEST_ESM_REJECTION_PAUSE").value_or(std::chrono::seconds(1)));
  // The streak pauses the objective long before the shift could overflow.
  return first * (1LL << std::min(objective.RejectionCount - 1, 16));
}

bool isRetryableTransportError(const std::optional<Error>& err) {
  if (!err) return false;
  // Tested before the message text, since a cancellation or deadline met while sending can carry
  // the same "send request:" prefix and must not be retried as a transport fault.
  if (IsError(*err, kCanceled) || IsError(*err, kDeadlineExceeded)) return false;
  if (ToLowerASCII(err->message()).find("send request:") == std::string::npos) return false;
  return provider::IsRetryable(err, 0);
}

// The sink's result is dropped on purpose: events only inform the host, and a failing sink must
// not change the outcome of a pass.
void Supervisor::publish(const Context& ctx, RuntimeEvent event) const {
  if (Events == nullptr) return;
  (void)Events->PublishESMEvent(ctx, event);
}

ObjectiveResult Supervisor::Run(const Context& ctx, std::string_view session_id,
                                std::string_view run_id, std::string_view work_dir,
                                std::string_view mode) const {
  if (Store == nullptr) return Error("esm supervisor store is nil");
  if (Adapter == nullptr) return Error("esm supervisor adapter is nil");
  Result<Objective> read = Store->Get(ctx, session_id);
  if (!read) return read.error();
  ObjectiveResult current(*read);
  // An objective in another status, such as paused or blocked, is handed back unchanged and
  // without an error, before any phase is written or role started.
  if (read->Status != kStatusActive && read->Status != kStatusCompleteCandidate) return current;

  // An objective already stored as a candidate skips the worker, so the pass picks up at the
  // critic.
  if (read->Status == kStatusActive) {
    current = runRole(ctx, *read, kRoleWorker, run_id, work_dir, mode);
    if (!current.ok() || !current.objective) return current;
    if (!IsCandidate(current)) return current;
  }
  // The objective is present on both ways to this point: it is either the candidate just read or
  // the one the worker left, which was checked above.
  current = runRole(ctx, *current.objective, kRoleCritic, run_id, work_dir, mode);
  if (!current.ok() || !current.objective) return current;
  if (!IsCandidate(current)) return current;

  // The audit's result is not tested for candidate status, because no further role depends on it.
  current = runRole(ctx, *current.objective, kRoleAudit, run_id, work_dir, mode);
  if (!current.ok()) return current;
  return finishContinuation(ctx, session_id, run_id, std::move(current.objective));
}

// Closes the run after the audit. If the store cannot finish it, the audit's own objective is
// returned without an error, so the caller still sees what the audit left.
ObjectiveResult Supervisor::finishContinuation(const Context& ctx, std::string_view session_id,
                                               std::string_view run_id,
                                               std::optional<Objective> objective) const {
  if (!objective) return {};
  ObjectiveResult finished = Store->FinishRun(ctx, session_id, run_id);
  if (!finished.ok() || !finished.objective) return *objective;
  return finished;
}

ObjectiveResult Supervisor::runRole(const Context& ctx, const Objective& objective,
                                    std::string_view role, std::string_view run_id,
                                    std::string_view work_dir, std::string_view mode) const {
  // Each role gets its own run id for requests and events, such as "run-1-critic" for pass
  // "run-1". The store calls that apply results take the plain pass id instead.
  const std::string role_run_id = std::string(run_id) + "-" + std::string(role);
  std::string prompt = rolePrompt(objective, role);

  // Remembers exactly the notes that went into this prompt. A note queued while the role runs is
  // not in the list, so it stays pending for the next role. If the notes cannot be read, the role
  // runs without them.
  std::vector<std::string> guidance_ids;
  if (role != kRoleRecovery) {
    Result<std::vector<session::ESMGuidance>> notes =
        Store->PendingGuidance(ctx, objective.SessionID);
    if (notes && !notes->empty()) {
      prompt += FormatGuidanceSuffix(*notes);
      for (const auto& note : *notes) guidance_ids.push_back(note.ID);
    }
  }

  RoleRequest request;
  if (role == kRoleWorker) {
    request.MaxIterations = -1;
  } else if (role == kRoleCritic || role == kRoleAudit) {
    request.Tools = kReviewTools;
    request.MaxIterations = -1;
  } else {
    return {objective, Errorf("unsupported ESM role %q", role)};
  }

  // Written before the start event and the adapter call, so a store that refuses the phase ends
  // the pass with no role run and no event published.
  ObjectiveResult phased = Store->SetPhase(ctx, objective.SessionID, role);
  if (!phased.ok()) return {objective, phased.err};

  request.SessionID = objective.SessionID;
  request.RunID = role_run_id;
  request.Role = role;
  request.WorkDir = work_dir;
  request.Mode = mode;
  request.Prompt = std::move(prompt);
  request.Objective = objective;
  publish(ctx, {.SessionID = objective.SessionID,
                .RunID = role_run_id,
                .Role = std::string(role),
                .Type = "role_started",
                .Status = "running"});

  const auto started = SteadyClock::now();
  auto [result, role_err] = Adapter->RunRole(ctx, request);
  // A positive duration from the adapter wins; otherwise the time measured around the call is
  // used.
  if (result.DurationMS <= 0) result.DurationMS = ElapsedMS(started);

  if (role_err) {
    // A failed role has used tokens and time too, so it is accounted first. handleRoleFailure then
    // gets the original context, not the bookkeeping one, because it may start an observer that
    // has to obey the caller's cancellation and deadline.
    ObjectiveResult accounted = account(bookkeeping(ctx), objective, result);
    if (!accounted.ok() || !accounted.objective) return accounted;
    return handleRoleFailure(ctx, *accounted.objective, run_id, *role_err, request);
  }
  return applyRole(bookkeeping(ctx), objective, role, run_id, result, guidance_ids);
}

// Records a finished role in a fixed order: usage, report, guidance, event. If an early step is
// refused, the later ones do not happen, so notes stay pending when their report was not applied.
ObjectiveResult Supervisor::applyRole(const Context& ctx, const Objective& objective,
                                      std::string_view role, std::string_view run_id,
                                      const RoleResult& result,
                                      const std::vector<std::string>& guidance_ids) const {
  const std::string role_run_id = std::string(run_id) + "-" + std::string(role);
  ObjectiveResult accounted = account(ctx, objective, result);
  if (!accounted.ok() || !accounted.objective) return accounted;
  // Keeps the accounted objective as the one to return beside an error, and as the fallback when
  // the outcome carries none.
  const Objective current = *accounted.objective;

  ApplyResult applied =
      role == kRoleWorker
          ? ApplyWorkerResult(ctx, Store, objective.SessionID, run_id, result)
          : ApplyReviewResult(ctx, Store, objective.SessionID, run_id, role, result);
  if (applied.err) return {current, applied.err};
  if (!applied.applied) return {current, Errorf("ESM %s result was not applied", role)};

  // A rejected report also counts as applied and uses up its notes. A failure to consume them is
  // ignored, as the report is already stored.
  if (!guidance_ids.empty()) (void)Store->ConsumeGuidance(ctx, objective.SessionID, guidance_ids);

  Objective finished = applied.outcome.Objective.value_or(current);
  std::string message = applied.outcome.Message;
  if (applied.outcome.Rejected) {
    message = applied.outcome.Subject + " rejected: " + applied.outcome.Detail;
  }
  publish(ctx, {.SessionID = finished.SessionID,
                .RunID = role_run_id,
                .Role = std::string(role),
                .Type = "role_finished",
                .Status = finished.Status,
                .Message = message});
  // Checked after the event is published, so the sink sees the paused status even when the pass
  // itself ends with the bound's error.
  if (applied.outcome.Rejected) {
    if (auto bounded = rejectionBoundError(finished, message)) return {finished, bounded};
  }
  return finished;
}

ObjectiveResult Supervisor::account(const Context& ctx, const Objective& objective,
                                    const RoleResult& result) const {
  // With nothing to add, the store call is skipped and the objective is returned as it came.
  if (result.Tokens == 0 && result.DurationMS == 0) return objective;
  return Store->AccountUsage(ctx, objective.SessionID, result.Tokens, result.DurationMS);
}

ObjectiveResult Supervisor::recordRecovery(
    const Context& ctx, std::string_view session_id, std::string_view reason,
    std::string_view summary, const std::optional<std::vector<std::string>>& remaining) const {
  ObjectiveResult recorded = Store->RecordRecovery(ctx, session_id, reason, summary, remaining);
  // The recovery that reaches the bound pauses the objective; the pass ends with an error so
  // that every host stops and shows it.
  if (recorded.ok() && recorded.objective && recorded.objective->Status == kStatusPaused &&
      recorded.objective->RecoveryCount >= kMaxConsecutiveRecoveries) {
    // The error is added to the result rather than replacing it, so the caller gets both the
    // paused objective and the reason.
    recorded.err = Errorf("ESM paused after %d consecutive automatic recoveries: %s",
                          kMaxConsecutiveRecoveries, recorded.objective->RecoveryReason);
  }
  return recorded;
}

// Sorts a role's error into an outcome. A failed reviewer first costs the candidate; after that an
// incomplete role or a transport fault is recorded as a recovery, a deadline calls the observer,
// and other errors pause the objective.
ObjectiveResult Supervisor::handleRoleFailure(const Context& ctx, const Objective& objective,
                                              std::string_view run_id, const Error& err,
                                              const RoleRequest& request) const {
  const Context book = bookkeeping(ctx);
  const std::string compact = compactESMError(err);
  publish(book, {.SessionID = objective.SessionID,
                 .RunID = request.RunID,
                 .Role = request.Role,
                 .Type = "role_failed",
                 .Status = "failed",
                 .Message = compact});

  Objective current = objective;
  // A critic or audit that failed has verified nothing, so its candidate is rejected. If the store
  // refuses the rejection, handling goes on with the objective as it was.
  if (request.Role != kRoleWorker) {
    const std::string review = Sprintf("%s sub-agent failed; completion candidate rejected: %s",
                                       RoleTitle(request.Role), compact);
    ObjectiveResult rejected =
        Store->RejectCompletionCandidateForRun(book, current.SessionID, run_id, review, {});
    if (rejected.ok() && rejected.objective) current = *rejected.objective;
    // Ends here once the streak has paused the objective, so no recovery is recorded on top of
    // that pause.
    if (auto bounded = rejectionBoundError(current, review)) return {current, bounded};
  }

  // Comes before the deadline test: an incomplete-role error can carry a deadline as its cause,
  // and it should lead to a plain recovery without an observer.
  if (IsError(err, ErrRoleIncomplete)) {
    return recordRecovery(book, current.SessionID,
                          request.Role + " stopped before completion: " + compact,
                          kFreshWorkerSummary, current.RemainingWork);
  }
  if (IsError(err, kDeadlineExceeded)) {
    return runRecoveryObserver(ctx, current, run_id, err, request);
  }
  if (isRetryableTransportError(err)) {
    return recordRecovery(book, current.SessionID,
                          request.Role + " provider transport failure: " + compact,
                          kFreshWorkerSummary, current.RemainingWork);
  }
  // Cancellation and errors such as a used-up quota land here. The role's error is returned
  // unchanged, next to the paused objective if the pause succeeded.
  ObjectiveResult paused = Store->Pause(book, current.SessionID);
  if (paused.ok() && paused.objective) current = *paused.objective;
  return {current, err};
}

// Asks a read-only observer what an interrupted role left behind. Whenever the observer fails or
// its answer cannot be used, a plain recovery with the old remaining work is recorded instead.
ObjectiveResult Supervisor::runRecoveryObserver(const Context& outer, const Objective& objective,
                                                std::string_view run_id, const Error& err,
                                                const RoleRequest& request) const {
  // Refers to the original request, so it still names the interrupted role after the copy below is
  // given the recovery role.
  const std::string& role = request.Role;
  const std::string compact = compactESMError(err);
  RoleRequest observer = request;
  observer.Role = kRoleRecovery;
  observer.RunID = std::string(run_id) + "-recovery-observer";
  observer.MaxIterations = kRecoveryObserverMaxIterations;
  observer.Tools = kReviewTools;
  observer.Prompt = RecoveryObserverTaskPrompt(objective, role, compact);

  const auto started = SteadyClock::now();
  auto [result, observer_err] = Adapter->RunRecoveryObserver(outer, observer, err);
  if (result.DurationMS <= 0) result.DurationMS = ElapsedMS(started);
  // Chosen only after the observer returns, since the outer context may have ended during its run.
  const Context ctx = bookkeeping(outer);

  ObjectiveResult accounted = account(ctx, objective, result);
  if (!accounted.ok()) return {objective, accounted.err};

  const std::string& session_id = objective.SessionID;
  if (observer_err) {
    return recordRecovery(ctx, session_id,
                          role + " observer failed: " + compactESMError(observer_err),
                          kFreshWorkerSummary, objective.RemainingWork);
  }
  // At least one tool call must have gone without an entry in ToolError. One call with one entry
  // is unusable; two calls with one entry pass.
  if (result.ToolCalls == 0 ||
      static_cast<long>(result.ToolError.size()) >= static_cast<long>(result.ToolCalls)) {
    return recordRecovery(ctx, session_id, role + " observer inspection was not usable",
                          kFreshWorkerSummary, objective.RemainingWork);
  }
  Result<RecoveryReport> report = ParseRecoveryReport(result.Response);
  if (!report) {
    return recordRecovery(ctx, session_id,
                          role + " observer report invalid: " + compactESMError(report.error()),
                          kFreshWorkerSummary, objective.RemainingWork);
  }
  ObjectiveResult recorded =
      recordRecovery(ctx, session_id, role + " timed out: " + compact,
                     "Recovery observer: " + report->Summary, report->RemainingWork);
  if (!recorded.ok() || !recorded.objective) return recorded;
  // A paused objective takes no blocked verdict, even when the pause came without the bound's
  // error.
  if (recorded.objective->Status == kStatusPaused) return recorded;
  if (report->Decision == "blocked") {
    // The recovery is already stored at this point, so a blocked verdict adds to it. It is filed
    // under the pass's run id, not the observer's.
    return Store->UpdateFromModelForRun(
        ctx, session_id, kStatusBlocked,
        FormatItemDetail("recovery observer blockers", report->Blockers), run_id);
  }
  return recorded;
}

}  // namespace quarn::esm
