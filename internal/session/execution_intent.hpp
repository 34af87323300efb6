// Execution intents: the durable record of one accepted user request, written once together
// with its first run, and the durable creation of that run with everything that must exist
// before the agent starts on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/session/conversation_turns.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct ExecutionIntent {
  std::string ID;  // "intent_" + GenerateID(), formed by the caller
  std::string SessionID;
  std::string Source;
  std::string Model;
  std::string Mode;
  std::string WorkDir;
  std::string RequestFingerprint;  // "sha256:" + 64 hex digits, computed by the caller
  /// Raw JSON text of the request and of the execution policy snapshot.
  std::string Request;
  std::string Policy;
  Time CreatedAt;
};

/// createExecutionIntentAndSessionRunEvent without a turn and without a start event.
[[nodiscard]] Status CreateExecutionIntentAndSessionRun(std::string_view session_dir,
                                                        ExecutionIntent intent, SessionRun run);

/// In one write transaction on the folder's database, after the lease check: the intent, its
/// first run, the start event (when `event` has a type), the opened turn (when `turn` is
/// given; the ids filled in are visible to the caller), the run's user entry, the binding of
/// its input resources, its submission key and the binding of this process's lease to the
/// run. All of it or nothing; the in-memory lease is marked bound only after the commit.
/// Returns the start event's id (the caller's event id when no event is written).
/// Errors, before anything is opened: "execution intent ID and session ID are required",
/// "session run ID, session ID, and status are required", "execution intent and session run
/// must belong to the same session", "session run intent ID does not match execution
/// intent", "conversation turn identity does not match run". Then the lease error, and the
/// steps' errors wrapped: "create execution intent: %w", "create session run for execution
/// intent: %w", "create session run started event: %w", "create conversation turn: %w",
/// "create session user entry: %w", "bind input resources to session run: %w", "reserve
/// runtime submission: %w" (the refusal of an earlier identical submission stays
/// recognisable), "bind execution lease to session run: %w"; the commit's error.
/// Usage and context usage that are not valid JSON are refused before anything is opened.
[[nodiscard]] Result<std::string> createExecutionIntentAndSessionRunEvent(
    std::string_view session_dir, ConversationTurn* turn, ExecutionIntent intent, SessionRun run,
    SessionRunEvent event);

/// The intent, or none when no row has that id. Error: "execution intent ID is required".
[[nodiscard]] Result<std::optional<ExecutionIntent>> GetExecutionIntent(
    std::string_view session_dir, std::string_view intent_id);

}  // namespace quarn::session
