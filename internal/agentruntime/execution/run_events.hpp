// Run events as the runtime writes and reads them: the built-in sink, the keys the runtime
// adds to event data, the replay that derives a run's state from its events, idempotency keys
// with the lookup of the run an earlier identical submission started, and the late error
// annotation of a finished run. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/execution/store.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/context.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::execution {

/// Records run events in one sessions folder's database (empty: the default folder).
class SessionRunEventSink final : public RunEventSink {
 public:
  explicit SessionRunEventSink(std::string session_dir = "") : SessionDir(std::move(session_dir)) {}
  std::string SessionDir;

  /// "run event requires session ID, run ID, and event type"; then the session layer's
  /// errors unchanged (among them "session runtime lease was lost").
  Result<std::string> Record(const RunEvent& event) override;
  /// Builds the event (timestamp now; `data` encoded, none stored as "{}") and records it.
  Result<std::string> RecordJSON(std::string_view session_id, std::string_view run_id,
                                 std::string_view event_type, std::string_view source,
                                 std::string_view status, std::string_view model,
                                 std::string_view mode, const std::optional<ordered_json>& data);
};

/// Adds "intentId", "retryOf" and "attempt" (never overwriting); data that is not a JSON
/// object comes back unchanged.
std::string withRunAttemptData(std::string_view data, const DurableRun& run);
/// Adds "assistantEntryId" unless present or the id is empty.
std::string withAssistantEntryData(std::string_view data, std::string_view entry_id);
/// Sets "error", "errorInfo" and "errorMessage"; data that is not an object is replaced.
std::string withTerminalErrorInfo(std::string_view data, const ErrorInfo& info);

/// The events of a run walked in order and the state the last stateful one gives.
struct RunReplay {
  std::string SessionID;
  std::string RunID;
  std::vector<RunEvent> Events;
  RunState State;  // empty when no event gave one
  bool Terminal = false;
};

/// Replays the events of `run_id` (every event for an empty id).
RunReplay ReplayRunEvents(const std::vector<quarn::session::SessionRunEvent>& events,
                          std::string_view run_id);
/// The state an event stands for: its type decides first, then its status.
std::optional<RunState> runStateFromEvent(const quarn::session::SessionRunEvent& event);

/// "sha256:" + the hex SHA-256 of the trimmed key; empty for a blank key.
std::string IdempotencyKeyFingerprint(std::string_view key);

/// The run an earlier submission with the same key started (none when there is none or an
/// argument is blank). A reservation wins over start events. A different scope or request
/// fingerprint is quarn::session::ErrRuntimeSubmissionKeyConflict itself; a match without its run
/// is "idempotency started event has no durable run".
Result<std::optional<quarn::session::SessionRun>> FindIdempotentRun(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view key, std::string_view request_fingerprint, std::string_view scope);

/// Gives a finished run without an error text `error_text`; true when written. Active runs
/// and runs with an error are left alone (false, no error).
Result<bool> AnnotateDurableRunError(const Context& ctx, std::string_view session_dir,
                                     std::string_view run_id, std::string_view error_text);

/// RFC 3339 with or without fraction, or "YYYY-MM-DD HH:MM:SS" as UTC; the zero time
/// otherwise. Not trimmed.
Time parseTimestamp(std::string_view text);

}  // namespace quarn::agentruntime::execution
