// Two cheap sources of a session's execution snapshot: the local one, for sessions without a
// sessions database behind them (built only from what this process knows), and the one
// projected from the cross-process ownership cache without opening the database. Neither
// fails; both are safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/agentruntime/execution/projection.hpp"

namespace quarn::agentruntime::execution {

/// `running` with its run id and state when the session's runtime reports an active run;
/// `legacy_busy` is the front end's own busy flag when none is. Source "local".
SessionExecutionSnapshot InspectLocalSessionExecution(std::string_view session_id,
                                                      bool session_exists, bool running,
                                                      std::string_view run_id,
                                                      std::string_view run_state, bool legacy_busy);

/// The snapshot (source "cache") when the cache holds a fresh entry (applied at most 30 s
/// ago) of another process's "execution" lease naming a run and its status; else not found.
std::pair<SessionExecutionSnapshot, bool> inspectSessionExecutionFromOwnershipCache(
    std::string_view session_dir, std::string_view session_id, std::string_view database_identity);

}  // namespace quarn::agentruntime::execution
