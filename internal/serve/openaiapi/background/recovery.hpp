// Background runs after a restart: the orphan scan keeps aside the runs a stored remote
// response still backs, and the recovery here links each to its newest remote run and
// reattaches it under a monitor thread that follows the response to its end; a run that
// cannot be reattached is failed locally. The runs API reattaches through the same path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/provider/response_store.hpp"
#include "internal/serve/openaiapi/server.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/session/run.hpp"
#include "internal/util/error.hpp"

namespace quarn::serve::openaiapi::background {

/// Another owner (a live run, a monitor, a mutation) holds the session.
inline const ErrorKind errResponsesBackgroundBusy{"Responses background session runtime is busy"};

/// Settled for reattachment: "failed", "expired", "canceled", "cancelled", "completed",
/// "cancelling", "incomplete", "terminalizing" (trimmed, any case); "timed_out" is not.
bool isTerminalSessionRunState(std::string_view state);

/// Whether `local_turn_id` is the key of a remote run of session run `run_id`: equal to it,
/// or `run_id` followed by ":".
bool responsesTurnBelongsToRun(std::string_view local_turn_id, std::string_view run_id);

/// Of `remote` (in listed order) the run of `run_id` updated last; the first listed on ties.
std::optional<quarn::session::ResponseRun> linkedResponsesRun(
    const std::vector<quarn::session::ResponseRun>& remote, const std::string& run_id);

/// Recovers every orphan that a remote run backs (whatever its source) and fails background
/// runs without one. Runs on the orphan coordinator's thread. Error: a failed listing, which
/// ends the pass.
[[nodiscard]] Status recoverResponsesBackgroundRuns(Server& server);

/// Reattaches `run` to `remote` under a new monitor thread, which then holds the session's
/// run lock and recovery lease until the run ends. (false, no error) for a settled run;
/// errResponsesBackgroundBusy when another owner holds the session; nothing is held after an
/// error.
[[nodiscard]] Result<bool> reattachResponsesBackgroundRun(Server& server,
                                                          const provider::ResponseRun& remote,
                                                          quarn::session::SessionRun run);

}  // namespace quarn::serve::openaiapi::background
