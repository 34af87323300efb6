// The run's user prompt and final answer as ordinary message entries of the session log,
// written inside the transactions that create and finish the run, under ids derived from the
// run so that they can be found again. A repeated answer is recognised by its fingerprint.
#pragma once

#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/provider/message.hpp"
#include "internal/session/run.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// "run-user-<run id>" unless the run names another id.
std::string runUserEntryID(const SessionRun& run);
/// "run-assistant-<run id>" unless the run names another id.
std::string runAssistantEntryID(const SessionRun& run);

/// Inside `tx` (no lease check: the caller's): appends the run's UserMessage, normalized,
/// with role "user" and the run's start time when unset, under the user entry id. Nothing
/// without a user message. Errors: "session run identity is required for user entry",
/// "runtime-admitted user entry cannot be system injected", "runtime-admitted entry must have
/// user role", "append runtime user entry: %w" (an id already in the log fails here).
[[nodiscard]] Status appendRunUserMessageTx(const Context& ctx, db::Tx& tx, const SessionRun& run);

/// Inside `tx`: appends the run's AssistantMessage under the assistant entry id, or accepts
/// it when that entry already holds the same answer (same fingerprint). An unset timestamp
/// becomes the finish time, else the start time, else the Unix epoch (never the clock, so a
/// repeated finish writes the same message). Errors: "session run identity is required for
/// assistant entry", "runtime assistant entry cannot be system injected", "runtime assistant
/// entry must have assistant role", "append runtime assistant entry: %w", "assistant entry %s
/// belongs to another session or entry type", "assistant entry %s has invalid persisted
/// content", "assistant entry %s conflicts with the terminal message".
[[nodiscard]] Status appendRunAssistantMessageTx(const Context& ctx, db::Tx& tx,
                                                 const SessionRun& run);

/// "sha256:" + hex SHA-256 of the JSON {"runId":..., "message": normalized message}, written
/// as log entries are; "" when it cannot be encoded. For comparison only, never stored.
std::string RunAssistantMessageFingerprint(std::string_view run_id,
                                           const provider::Message& message);

}  // namespace quarn::session
