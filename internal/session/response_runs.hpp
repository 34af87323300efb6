// Background responses that a provider runs remotely (one local record each) and the
// per-session provider-side conversation lineage with its compare-and-swap version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/response_dao.hpp"
#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct ResponseRun {
  std::int64_t ID = 0;
  std::string SessionID;
  std::string LocalRunID;
  std::string LocalTurnID;
  std::optional<std::int64_t> MessageID;
  std::string ResponseID;
  std::string Provider;
  std::string API;
  std::string State;
  std::string PollingURL;
  std::optional<std::int64_t> LastEventSequence;
  bool CancelRequested = false;
  Time CreatedAt;
  Time UpdatedAt;
};

/// The HTTP form: keys id, sessionId, localRunId, localTurnId, messageId, responseId,
/// provider, api, state, pollingUrl, lastEventSequence, cancelRequested, createdAt,
/// updatedAt; the optional ones left out when empty or absent.
void to_json(ordered_json& j, const ResponseRun& run);

struct ResponseSessionState {
  std::string SessionID;
  std::string StateMode;
  std::string PreviousResponseID;
  std::string ConversationID;
  std::string Provider;
  std::string API;
  std::string Model;
  std::int64_t Version = 0;
  Time UpdatedAt;
};

/// Inserts or refreshes the run of (session, local run); the first save's id and creation
/// time stay. Errors: "session ID, local run ID, provider, API and state are required", the
/// lease error, database errors.
[[nodiscard]] Status SaveResponseRun(std::string_view session_dir, ResponseRun run);
/// The run, or none. Error: "session ID and local run ID are required", database errors.
[[nodiscard]] Result<std::optional<ResponseRun>> GetResponseRun(std::string_view session_dir,
                                                                std::string_view session_id,
                                                                std::string_view local_run_id);
/// The session's runs, oldest first, at most `limit` (1 to 500, else 100).
[[nodiscard]] Result<std::vector<ResponseRun>> ListResponseRuns(std::string_view session_dir,
                                                                std::string_view session_id,
                                                                int limit);
/// The same, newest first: the runs a status view shows.
[[nodiscard]] Result<std::vector<ResponseRun>> ListResponseRunsNewestFirst(
    std::string_view session_dir, std::string_view session_id, int limit);
/// The state, or none. Error: "session ID is required", database errors.
[[nodiscard]] Result<std::optional<ResponseSessionState>> GetResponseSessionState(
    std::string_view session_dir, std::string_view session_id);
/// Writes `state` when the stored version is `expected_version` (0: no row yet, which
/// creates version 1); true when written. A lost swap is false, not an error. Errors:
/// "session ID and state mode are required", the lease error, database errors.
[[nodiscard]] Result<bool> CompareAndSwapResponseSessionState(std::string_view session_dir,
                                                              std::int64_t expected_version,
                                                              ResponseSessionState state);

/// The run linked to session run `run_id` inside the caller's transaction, or db::ErrNoRows.
[[nodiscard]] Result<ResponseRun> readLinkedResponseRunTxContext(const Context& ctx,
                                                                 db::Executor& tx,
                                                                 std::string_view session_id,
                                                                 std::string_view run_id);

ResponseRun responseRunFromRecord(const dao::ResponseRunRecord& row);

}  // namespace quarn::session
