// The transition table of an objective: every operation is read, guard, change, save in
// one transaction, so a refusal or a failed write leaves nothing behind.
#include <algorithm>

#include "internal/esm/objective.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::esm {
namespace {

using Change = Store::Change;

// Returns a copy of its own, so blank input can be tested with empty() and the text no longer
// depends on the caller's view.
std::string TrimmedInput(std::string_view text) { return std::string(TrimSpace(text)); }

// Count, reason and run go together: a leftover reason or run would be compared with the next
// blocker report.
void ClearBlockerStreak(Objective& o) {
  o.BlockedCount = 0;
  o.BlockedReason.clear();
  o.BlockedRunID.clear();
}

// The review text is left in place, so the last rejection can still be read after its streak has
// ended.
void ClearRejectionStreak(Objective& o) {
  o.RejectionCount = 0;
  o.RejectionRunID.clear();
}

}  // namespace

ObjectiveResult Store::setUserStatus(const Context& ctx, std::string_view session_id,
                                     std::string_view status) {
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    // A completed objective cannot be changed by the user's status operations, nor can one with no
    // status.
    if (o.Status.empty() || o.Status == kStatusComplete) return Change::kRefuse;
    // The user's own change of status replaces the supervisor's reason for its pause.
    if (o.Status != status) o.PauseReason.clear();
    o.Status = status;
    return Change::kSave;
  });
}

// For changes that come from the running system. An objective that is not active is kept as it is
// without a refusal, so a usage limit that arrives after the user's pause does not replace the
// pause.
ObjectiveResult Store::setRuntimeStatus(const Context& ctx, std::string_view session_id,
                                        std::string_view status) {
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status != kStatusActive) return Change::kKeep;
    o.Status = status;
    return Change::kSave;
  });
}

ObjectiveResult Store::Pause(const Context& ctx, std::string_view session_id) {
  return setUserStatus(ctx, session_id, kStatusPaused);
}

ObjectiveResult Store::MarkUsageLimited(const Context& ctx, std::string_view session_id) {
  return setRuntimeStatus(ctx, session_id, kStatusUsageLimited);
}

// Brings a paused, blocked or usage limited objective back to work. An active one is left
// unchanged; a candidate or a completed one is refused.
ObjectiveResult Store::Resume(const Context& ctx, std::string_view session_id) {
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status == kStatusActive) return Change::kKeep;
    if (o.Status != kStatusPaused && o.Status != kStatusBlocked &&
        o.Status != kStatusUsageLimited) {
      return Change::kRefuse;
    }
    o.Status = kStatusActive;
    o.Phase = kPhaseWorker;
    // The counters must start over here. A rejection or recovery count still at its limit would
    // pause the objective again at the very next rejection or recovery. Progress, remaining work
    // and the last review are kept for the worker to continue from.
    ClearBlockerStreak(o);
    o.CompletionReason.clear();
    o.CompletionRunID.clear();
    ClearRejectionStreak(o);
    o.RecoveryCount = 0;
    o.RecoveryReason.clear();
    o.PauseReason.clear();
    return Change::kSave;
  });
}

// Each phase belongs to one status: worker to active, critic and audit to a completion candidate,
// complete to complete. The phase is checked before the transaction, so an unknown one is an error
// whatever the objective's state.
ObjectiveResult Store::SetPhase(const Context& ctx, std::string_view session_id,
                                std::string_view phase) {
  std::string_view required;
  if (phase == kPhaseWorker) {
    required = kStatusActive;
  } else if (phase == kPhaseCritic || phase == kPhaseAudit) {
    required = kStatusCompleteCandidate;
  } else if (phase == kPhaseComplete) {
    required = kStatusComplete;
  } else {
    return Errorf("invalid esm phase %q", phase);
  }
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    // Moves the phase within its status and does not change the status itself; the status has to
    // be set first by another operation.
    if (o.Status != required) return Change::kRefuse;
    o.Phase = phase;
    return Change::kSave;
  });
}

ObjectiveResult Store::RecordWorkerProgress(const Context& ctx, std::string_view session_id,
                                            std::string_view summary,
                                            const std::vector<std::string>& remaining) {
  const std::string text = TrimmedInput(summary);
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status != kStatusActive) return Change::kRefuse;
    o.Phase = kPhaseWorker;
    o.ProgressSummary = text;
    // Replaces the whole list, so an empty one means that the worker reported nothing left.
    o.RemainingWork = normalizeStringSlice(remaining);
    // Reported progress ends the run of recoveries, which is what makes the limit count recoveries
    // in a row. The blocker and rejection streaks are not touched here; FinishRun decides about
    // those.
    o.RecoveryCount = 0;
    o.RecoveryReason.clear();
    return Change::kSave;
  });
}

ObjectiveResult Store::RecordRecovery(const Context& ctx, std::string_view session_id,
                                      std::string_view reason, std::string_view summary,
                                      const std::optional<std::vector<std::string>>& remaining) {
  const std::string why = TrimmedInput(reason);
  if (why.empty()) return Error("recovery requires an interruption reason");
  std::string text = TrimmedInput(summary);
  // A missing summary gets a standard text, whereas a missing reason is an error.
  if (text.empty()) {
    text = "Interrupted ESM role; recovery will continue from the current repository state.";
  }
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status != kStatusActive) return Change::kRefuse;
    // No list and an empty list differ: nullopt keeps the stored work, an empty vector clears it.
    if (remaining) o.RemainingWork = normalizeStringSlice(*remaining);
    o.RecoveryCount += 1;
    o.RecoveryReason = why;
    o.ProgressSummary = text;
    // The count has already been raised, so the recovery that reaches the limit is recorded and
    // pauses the objective in the same save.
    if (o.RecoveryCount >= kMaxConsecutiveRecoveries) {
      o.Status = kStatusPaused;
      o.PauseReason = Sprintf("%d automatic recoveries in a row", kMaxConsecutiveRecoveries);
    }
    return Change::kSave;
  });
}

ObjectiveResult Store::AccountUsage(const Context& ctx, std::string_view session_id,
                                    std::int64_t tokens, std::int64_t ms) {
  // Negative amounts become 0, so the totals cannot go down: tokens = -5 with ms = 200 adds 0 and
  // 200.
  tokens = std::max<std::int64_t>(tokens, 0);
  ms = std::max<std::int64_t>(ms, 0);
  // There is no status guard, so usage that arrives after a pause or a completion is still added.
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    o.TokensUsed += tokens;
    o.TimeUsedMS += ms;
    return Change::kSave;
  });
}

ObjectiveResult Store::UpdateFromModel(const Context& ctx, std::string_view session_id,
                                       std::string_view status, std::string_view reason) {
  // Passes an empty run id, so of the two statuses just complete can succeed this way; blocked is
  // refused for want of a run.
  return UpdateFromModelForRun(ctx, session_id, status, reason, "");
}

// The model proposes and does not decide: complete yields a candidate for review, and blocked
// takes effect after enough runs have reported the same reason. Arguments are checked before the
// transaction, the objective's status inside it.
ObjectiveResult Store::UpdateFromModelForRun(const Context& ctx, std::string_view session_id,
                                             std::string_view status, std::string_view reason,
                                             std::string_view run_id) {
  const std::string why = TrimmedInput(reason);
  const std::string run = TrimmedInput(run_id);
  const bool blocked = status == kStatusBlocked;
  if (blocked) {
    if (why.empty()) return Error("blocked status requires a concrete reason");
    // Without a run id, repeated reports from one run could not be told from reports by several
    // runs.
    if (run.empty()) return Error("blocked status requires an ESM run id");
  } else if (status == kStatusComplete) {
    if (why.empty()) return Error("complete status requires verification evidence");
  } else {
    return Errorf("model may only set esm status to %q or %q", kStatusComplete, kStatusBlocked);
  }
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status != kStatusActive) return Change::kRefuse;
    // The rejection streak is left standing on purpose of the limit: a candidate that gets
    // rejected again must add to the earlier count, not start a new one. The old review is cleared
    // because it judged an earlier claim.
    if (!blocked) {
      o.Status = kStatusCompleteCandidate;
      o.CompletionReason = why;
      o.CompletionRunID = run;
      o.CompletionReview.clear();
      o.Phase = kPhaseCritic;
      ClearBlockerStreak(o);
      return Change::kSave;
    }
    // Counts runs, not reports. A reason first given in run-1 counts 1, given again in run-1 it
    // stays 1, and in run-2 it becomes 2. A different reason starts again at 1.
    int count = 1;
    if (sameBlockedReason(o.BlockedReason, why)) {
      count = run == o.BlockedRunID ? o.BlockedCount : o.BlockedCount + 1;
    }
    o.BlockedCount = count;
    o.BlockedReason = why;
    o.BlockedRunID = run;
    // Below the threshold the objective stays active, so the worker gets further runs to get past
    // the blocker.
    if (count >= kBlockedThreshold) o.Status = kStatusBlocked;
    // A blocker report withdraws any earlier completion claim along with its review and its
    // rejection streak.
    o.CompletionReason.clear();
    o.CompletionRunID.clear();
    o.CompletionReview.clear();
    ClearRejectionStreak(o);
    return Change::kSave;
  });
}

// The step that makes an objective complete. It demands a candidate, so an active objective cannot
// skip the review, and a second call is refused because the status has moved on.
ObjectiveResult Store::MarkCompleteFromAudit(const Context& ctx, std::string_view session_id,
                                             std::string_view review) {
  const std::string text = TrimmedInput(review);
  if (text.empty()) return Error("complete audit requires a review");
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status != kStatusCompleteCandidate) return Change::kRefuse;
    o.Status = kStatusComplete;
    o.CompletionReview = text;
    o.Phase = kPhaseComplete;
    // Finished work has nothing remaining; CompletionReason stays as the record of the claim that
    // was accepted.
    o.RemainingWork.clear();
    ClearBlockerStreak(o);
    ClearRejectionStreak(o);
    return Change::kSave;
  });
}

ObjectiveResult Store::RejectCompletionCandidate(const Context& ctx, std::string_view session_id,
                                                 std::string_view review) {
  // The candidate's own run, read in the rejection's transaction.
  return recordCompletionRejection(ctx, session_id, std::nullopt, review, {},
                                   kStatusCompleteCandidate);
}

// Takes the run from the caller instead of the row, and the work that the reviewer found missing.
ObjectiveResult Store::RejectCompletionCandidateForRun(const Context& ctx,
                                                       std::string_view session_id,
                                                       std::string_view run_id,
                                                       std::string_view review,
                                                       const std::vector<std::string>& remaining) {
  return recordCompletionRejection(ctx, session_id, run_id, review, remaining,
                                   kStatusCompleteCandidate);
}

// For a worker's claim turned down before it became a candidate, hence the expected status of
// active. It shares its count with the rejections by critic and audit, so both kinds lead to the
// same pause.
ObjectiveResult Store::RejectWorkerReport(const Context& ctx, std::string_view session_id,
                                          std::string_view run_id, std::string_view review,
                                          const std::vector<std::string>& remaining) {
  return recordCompletionRejection(ctx, session_id, run_id, review, remaining, kStatusActive);
}

ObjectiveResult Store::recordCompletionRejection(const Context& ctx, std::string_view session_id,
                                                 std::optional<std::string_view> run_id,
                                                 std::string_view review,
                                                 const std::vector<std::string>& remaining,
                                                 std::string_view expected_status) {
  const std::string text = TrimmedInput(review);
  if (text.empty()) return Error("completion rejection requires an audit review");
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    // The candidate's own run is used just when no run was passed at all; a blank one that was
    // passed stays blank.
    const std::string run = TrimmedInput(run_id.value_or(o.CompletionRunID));
    // A blank run matches nothing, so rejections without a run id each add to the count.
    const bool same_run = !run.empty() && run == o.RejectionRunID;
    // Makes a repeated rejection harmless: the first one for run-1 turns the candidate active, and
    // a second one for run-1 then finds the wrong status but keeps the row instead of failing.
    // From another run it is refused.
    if (o.Status != expected_status) return same_run ? Change::kKeep : Change::kRefuse;
    // Another rejection within the same run replaces the review and the remaining work below but
    // does not raise the count.
    o.RejectionCount = same_run ? o.RejectionCount : o.RejectionCount + 1;
    o.RejectionRunID = run;
    o.Status = kStatusActive;
    // Checked after the status was set to active, so that reaching the limit ends in a pause that
    // the user has to lift with Resume.
    if (o.RejectionCount >= kMaxConsecutiveRejections) {
      o.Status = kStatusPaused;
      o.PauseReason = Sprintf("%d rejected passes in a row", kMaxConsecutiveRejections);
    }
    o.CompletionReview = text;
    o.RemainingWork = normalizeStringSlice(remaining);
    return Change::kSave;
  });
}

// Stores review text without changing status, phase or streaks. A completed objective is refused,
// which protects the review it was completed with.
ObjectiveResult Store::RecordCompletionReview(const Context& ctx, std::string_view session_id,
                                              std::string_view review) {
  const std::string text = TrimmedInput(review);
  if (text.empty()) return Error("completion review cannot be empty");
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    if (o.Status.empty() || o.Status == kStatusComplete) return Change::kRefuse;
    o.CompletionReview = text;
    return Change::kSave;
  });
}

// Ends the streaks that the finished run did not continue. If run-4 reported a blocker and run-5
// finishes without one, BlockedRunID is still run-4 and the streak is cleared; had run-5 repeated
// it, the id would be run-5 and the count would stay. Call it after the run's own result has been
// recorded, or a streak about to be continued is lost.
ObjectiveResult Store::FinishRun(const Context& ctx, std::string_view session_id,
                                 std::string_view run_id) {
  const std::string run = TrimmedInput(run_id);
  // Without a run there is nothing to compare, so the objective is just read and returned.
  if (run.empty()) {
    Result<Objective> current = Get(ctx, session_id);
    if (!current) return current.error();
    return *current;
  }
  return mutate(ctx, session_id, [&](Objective& o) -> Result<Change> {
    // A blocked or paused objective keeps its counts and reasons, which explain why it stopped.
    if (o.Status != kStatusActive) return Change::kKeep;
    bool changed = false;
    if (o.BlockedCount > 0 && !o.BlockedRunID.empty() && o.BlockedRunID != run) {
      ClearBlockerStreak(o);
      changed = true;
    }
    // Judged apart from the blocker streak, since a run can continue one and end the other. A
    // streak with no run id is left alone.
    if (o.RejectionCount > 0 && !o.RejectionRunID.empty() && o.RejectionRunID != run) {
      ClearRejectionStreak(o);
      changed = true;
    }
    // Asks for a save just when a streak was cleared.
    return changed ? Change::kSave : Change::kKeep;
  });
}

}  // namespace quarn::esm
