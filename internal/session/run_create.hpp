// Session run creation without a new intent: later attempts of a stored intent (a retry is a
// new run of the same intent with a higher attempt) and runs without an intent. Everything
// the run needs before the agent starts is written in one transaction or not at all.
#pragma once

#include <string>
#include <string_view>

#include "internal/session/conversation_turns.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// Writes the run (defaults: start time now, attempt at least 1, "{}" JSON), its user entry,
/// its input-resource binding and its submission key after the lease check; a run created in
/// a non-terminal status also gets this process's lease bound (marked in memory after the
/// commit). Errors: "session run ID and session ID are required", "session run status is
/// required", usage that is not valid JSON, and the failing step's error as it is (lease,
/// unique active run, primary key, entry, binding, RuntimeSubmissionError, commit).
[[nodiscard]] Status CreateSessionRun(std::string_view session_dir, SessionRun run);

/// The same with its required start event and, when `turn` is given, the conversation turn
/// the run opens (ids filled in are visible to the caller); the lease is bound whatever the
/// status. Returns the stored event's id. Extra errors: "session run event type is
/// required", "session run event identity does not match run", "conversation turn identity
/// does not match run".
[[nodiscard]] Result<std::string> createSessionRunAndEvent(std::string_view session_dir,
                                                           ConversationTurn* turn, SessionRun run,
                                                           SessionRunEvent event);

}  // namespace quarn::session
