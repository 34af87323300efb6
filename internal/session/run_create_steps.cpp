/*
 * Completes a run, its start event and its turn in memory, before anything is written. The run has
 * to be completed first, since the event copies its status, source, model, mode and start time.
 */
#include "internal/session/run_create_steps.hpp"

#include "internal/session/run_store.hpp"
#include "internal/util/id.hpp"

namespace quarn::session::detail {

Status applyRunDefaults(SessionRun& run) {
  // A caller that leaves StartedAt zero gets a zero UpdatedAt as well.
  if (run.UpdatedAt.IsZero()) run.UpdatedAt = run.StartedAt;
  if (run.Attempt < 1) run.Attempt = 1;
  run.ErrorInfo = JSONOrEmptyObject(run.ErrorInfo);
  run.Progress = JSONOrEmptyObject(run.Progress);
  // An error returns with the fields above already changed; "{tokens" fails here, whereas a broken
  // ErrorInfo was replaced.
  run.Usage = QUARN_TRY(normalizeRunUsageJSON(run.Usage, "usage"));
  run.ContextUsage = QUARN_TRY(normalizeRunUsageJSON(run.ContextUsage, "context usage"));
  return Ok();
}

void applyStartEventDefaults(SessionRunEvent& event, const SessionRun& run) {
  if (event.ID.empty()) event.ID = GenerateID();
  if (event.SessionID.empty()) event.SessionID = run.SessionID;
  if (event.RunID.empty()) event.RunID = run.ID;
  if (event.Status.empty()) event.Status = run.Status;
  if (event.Source.empty()) event.Source = run.Source;
  if (event.Model.empty()) event.Model = run.Model;
  if (event.Mode.empty()) event.Mode = run.Mode;
  if (event.Timestamp.IsZero()) event.Timestamp = run.StartedAt;
}

Status applyTurnDefaults(ConversationTurn& turn, const SessionRun& run,
                         std::string_view intent_id) {
  // An empty SessionID is refused, while an empty RunID passes and is filled below.
  if (turn.SessionID != run.SessionID || (!turn.RunID.empty() && turn.RunID != run.ID)) {
    return Fail("conversation turn identity does not match run");
  }
  if (turn.RunID.empty()) turn.RunID = run.ID;
  if (turn.IntentID.empty()) turn.IntentID = std::string(intent_id);
  return Ok();
}

}  // namespace quarn::session::detail
