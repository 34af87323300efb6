// The end of a run: its terminal status, the assistant's answer, the terminal run event, the
// close of the conversation turn it answered and the IM delivery plan, in one transaction.
#pragma once

#include <string>
#include <string_view>

#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// Uses the run's ID, SessionID, Status (the terminal status, checked against the predecessor
/// table), FinishedAt (NULL when absent), Error, AssistantEntryID, AssistantMessage and
/// DeliveryPlan, and the event's ID, EventType, Source, Status, Model, Mode, Timestamp and Data
/// (its session and run come from the run). An empty event id becomes "run-terminal-<run
/// id>-<event type>", so a repeated finish names the same event and stores it once. A turn id
/// closes that turn with `turn_status` and `stop_reason` when it is still open (a
/// "turn_end" entry and the row's end); an empty one, or a turn that does not exist, closes
/// nothing. Returns the terminal event's id.
/// Errors: "session run identity and terminal status are required", "session run event type
/// is required", "conversation turn status is required" (a turn id without a status; nothing
/// opened); the lease error; "invalid session run transition %q -> %q";
/// db::ErrNoRows for a missing run; "delivery plan identity does not match terminal Run";
/// "create terminal delivery plan: %w"; the entry's, the event's, the turn's and the commit's
/// errors. Any failure leaves the run as it was, so the whole finish may be repeated.
[[nodiscard]] Result<std::string> FinishSessionRunAndConversationTurn(
    std::string_view session_dir, std::string_view turn_id, std::string_view turn_status,
    std::string_view stop_reason, SessionRun run, SessionRunEvent event);

}  // namespace quarn::session
