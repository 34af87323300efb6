// The rows that decide who owns a session's execution, read at one instant: the database
// clock, the session, its active runs and, with exactly one, that run's recovery row and
// linked remote response run, and the session's runtime lease row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/lease/leases.hpp"
#include "internal/session/response_runs.hpp"
#include "internal/session/run.hpp"
#include "internal/session/run_recovery.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

using lease::RuntimeLeaseSnapshot;

struct SessionExecutionFacts {
  std::string DatabaseIdentity;
  std::string SessionID;
  bool SessionExists = false;
  /// Whole seconds, UTC.
  Time DatabaseNow;
  /// Non-terminal runs, oldest start first.
  std::vector<SessionRun> ActiveRuns;
  std::optional<RuntimeLeaseSnapshot> Lease;
  std::optional<SessionRunRecovery> Recovery;
  std::optional<ResponseRun> LinkedResponseRun;
};

/// Reads the facts in one read-only transaction under `ctx` (which may cancel it). On an
/// error the record holds what was read before it. Errors: "session ID is required" (nothing
/// opened), open and begin errors, "read SQLite execution clock: %w", "inspect execution
/// session: %w", "read active session runs: %w", "read session run recovery: %w", "read
/// linked remote run: %w", "read session runtime lease: %w", the commit's error.
[[nodiscard]] std::pair<SessionExecutionFacts, Status> ReadSessionExecutionFactsContext(
    const Context& ctx, std::string_view session_dir, std::string_view session_id);

/// The same facts of several sessions in one read-only transaction, by trimmed id (blank ids
/// left out); a session missing from the store is there with `SessionExists` false. Any
/// error fails the whole read.
[[nodiscard]] Result<std::map<std::string, SessionExecutionFacts>>
ReadSessionsExecutionFactsContext(const Context& ctx, std::string_view session_dir,
                                  const std::vector<std::string>& session_ids);

}  // namespace quarn::session
