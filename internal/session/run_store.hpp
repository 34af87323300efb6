// Changes and reads of existing session runs in a sessions folder's sessions.db. Every
// operation takes the sessions folder first (empty: the default one) and runs on the
// caller's thread. Each write is one write transaction that first checks the session's
// runtime lease (a session without a lease row passes; otherwise the error is "session
// runtime lease was lost") and is rolled back on every failure. A missing run is
// db::ErrNoRows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/run.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

/// Moves the run to `status` when its stored status is one of allowedRunPredecessors
/// (setting a status the run already has succeeds without writing). The error text and the
/// finish time replace the stored ones, also when empty or absent. Errors: "run ID and
/// status are required", "invalid session run transition %q -> %q" (stored, requested),
/// db::ErrNoRows, the lease error, database errors.
[[nodiscard]] Status UpdateSessionRunStatus(std::string_view session_dir, std::string_view run_id,
                                            std::string_view status, std::string_view error_text,
                                            std::optional<Time> finished_at);

/// Records `message` as the run's error only while the run has none. True when written;
/// false for a blank message (nothing opened), a missing run or a run with an error text.
/// Errors: "run ID is required", the lease error, database errors.
[[nodiscard]] Result<bool> AnnotateSessionRunError(std::string_view session_dir,
                                                   std::string_view run_id,
                                                   std::string_view message);

/// Replace error_info_json / progress_json; empty or invalid JSON is stored as "{}".
/// Errors: "run ID is required", db::ErrNoRows, the lease error, database errors.
[[nodiscard]] Status UpdateSessionRunErrorInfo(std::string_view session_dir,
                                               std::string_view run_id, std::string_view json);
[[nodiscard]] Status UpdateSessionRunProgress(std::string_view session_dir, std::string_view run_id,
                                              std::string_view json);
/// Replaces usage_json and context_usage_json. Empty values are stored as "{}"; a value that
/// is not valid JSON is refused ("session run usage is not valid JSON", "session run context
/// usage is not valid JSON") before anything is opened, so that no listing of the run ever
/// carries broken JSON.
[[nodiscard]] Status UpdateSessionRunUsage(std::string_view session_dir, std::string_view run_id,
                                           std::string_view usage_json,
                                           std::string_view context_usage_json);

/// The usage values as they will be stored: empty becomes "{}", invalid JSON is an error.
[[nodiscard]] Result<std::string> normalizeRunUsageJSON(std::string_view json,
                                                        std::string_view what);

// Reads. Those without a context use a background one. A missing row is "none", never an
// error; the run reads fill in InputResourceIDs except where said.

/// The run by id. Error: "run ID is required", database errors.
[[nodiscard]] Result<std::optional<SessionRun>> GetSessionRunContext(const Context& ctx,
                                                                     std::string_view session_dir,
                                                                     std::string_view run_id);
/// The session's newest run in a non-terminal status; none for an empty session id (nothing
/// opened).
[[nodiscard]] Result<std::optional<SessionRun>> GetActiveSessionRunContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id);
/// The session's runs, newest first; `limit` 1..500 as given, anything else 100. Empty for
/// an empty session id (nothing opened).
[[nodiscard]] Result<std::vector<SessionRun>> ListSessionRuns(std::string_view session_dir,
                                                              std::string_view session_id,
                                                              std::int64_t limit);
/// Like ListSessionRuns, over the runs whose id starts with `id_prefix` only; the limit
/// applies after that filter.
[[nodiscard]] Result<std::vector<SessionRun>> ListSessionRunsWithIDPrefix(
    std::string_view session_dir, std::string_view session_id, std::string_view id_prefix,
    std::int64_t limit);
/// Session id to its latest run (without input resource ids) for the listed sessions that
/// have runs. Never creates the database: a folder without one gives an empty map.
[[nodiscard]] Result<std::map<std::string, SessionRun>> ListLatestSessionRuns(
    const Context& ctx, std::string_view session_dir, const std::vector<std::string>& session_ids);
/// The attempt number of a new run of the intent: the highest stored attempt plus one, never
/// below 2. Error: "session ID and execution intent ID are required".
[[nodiscard]] Result<std::int64_t> NextSessionRunAttempt(std::string_view session_dir,
                                                         std::string_view session_id,
                                                         std::string_view intent_id);
/// The intent's newest attempt, or none. Error: "session ID and execution intent ID are
/// required".
[[nodiscard]] Result<std::optional<SessionRun>> LatestSessionRunForIntent(
    std::string_view session_dir, std::string_view session_id, std::string_view intent_id);
/// Every run of the database in a non-terminal status, oldest first, without input resource
/// ids. Whether one is really orphaned is the caller's judgement.
[[nodiscard]] Result<std::vector<SessionRun>> ListOrphanedSessionRunsContext(
    const Context& ctx, std::string_view session_dir);

}  // namespace quarn::session
