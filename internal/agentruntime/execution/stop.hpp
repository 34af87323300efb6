// A user's request to stop whatever a session runs: a run of this process is cancelled, a run
// of another live process is left alone, an orphan is ended by recovery, and a run that
// continues at a remote provider is cancelled there (its end is collected later by recovery).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agentruntime/execution/orphan.hpp"
#include "internal/agentruntime/execution/projection.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::agentruntime::execution {

/// "stop_accepted", "no_active_run", "session_run_owned_elsewhere", "session_reserved",
/// "session_recovery_failed", "remote_stop_unsupported", "remote_stop_accepted",
/// "remote_stop_failed", "recovery_started", "session_execution_state_unavailable",
/// "session_run_target_changed".
using SessionStopCode = std::string;

struct SessionStopResult {
  SessionStopCode Code;
  SessionExecutionSnapshot Execution;
};
/// {"code": ..., "execution": snapshot}.
void to_json(ordered_json& j, const SessionStopResult& result);

/// Returned by a remote canceller that cannot cancel runs of the given provider; matched
/// through wrapping.
inline const ErrorKind ErrRemoteStopUnsupported{"remote stop is unsupported"};

struct RemoteStopRequest {
  std::string SessionID;
  std::string RunID;        // the local run
  std::string RemoteRunID;  // the linked remote run record's local run id
  std::string Provider;
  std::string State;
};

struct SessionStopRequest {
  /// The run the caller wants stopped; empty stops whatever runs.
  std::string RunID{};
  std::function<Status(const Context&, const RemoteStopRequest&)> CancelRemote{};
  RunBeforeFail BeforeFail{};
  /// Stops an in-process run the durable runtime does not track; true when it stopped one.
  std::function<bool()> LegacyLocalCancel{};
};

/// Inspects the session, performs the stop that fits its ownership and answers with a code and
/// the snapshot after the attempt (every answer carries one; the error is set only where the
/// stop or a re-inspection failed). Runs on the caller's thread.
[[nodiscard]] std::pair<SessionStopResult, Status> RequestSessionStop(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    const SessionStopRequest& request);

/// The code a snapshot answers with when nothing is done about it.
SessionStopResult passiveSessionStopResult(const SessionExecutionSnapshot& snapshot);

}  // namespace quarn::agentruntime::execution
