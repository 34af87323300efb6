// What the Responses path and the agent loop need of the storage behind the Responses API:
// archived response turns and their items, background runs, and a session's response
// lineage. The sessions database implements it; callers hold it through this interface.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::provider {

/// One archived Responses turn of a session, keyed by session id and local turn id.
struct ResponseTurn {
  std::string ID{};
  std::string SessionID{};
  std::string LocalTurnID{};
  std::optional<int64_t> MessageID{};
  std::string RequestID{};
  std::string ResponseID{};
  std::string PreviousResponseID{};
  std::string ConversationID{};
  std::string Provider{};
  std::string API{};
  std::string Model{};
  std::string StateMode{};
  std::string Status{};
  std::string IncompleteReason{};
  std::string RequestSummary{};   // JSON; empty when none
  std::string ResponseSummary{};  // JSON; empty when none
  Time CreatedAt{};
  std::optional<Time> CompletedAt{};
};

/// One archived output item of a turn, keyed by session, local turn and item key.
struct ResponseItemArchive {
  std::string ID{};
  std::string SessionID{};
  std::string LocalTurnID{};
  std::string ResponseID{};
  std::string ItemID{};
  int64_t OutputIndex = 0;
  std::string ItemType{};
  std::string ItemStatus{};
  /// Empty: the item id and output index ("%s:%d"), or "output:%d" without an id.
  std::string ItemKey{};
  std::string SanitizedJSON{};
  Time CreatedAt{};
};

/// One background run of a session, keyed by session id and local run id.
struct ResponseRun {
  int64_t ID = 0;
  std::string SessionID{};
  std::string LocalRunID{};
  std::string LocalTurnID{};
  std::optional<int64_t> MessageID{};
  std::string ResponseID{};
  std::string Provider{};
  std::string API{};
  std::string State{};
  std::string PollingURL{};
  std::optional<int64_t> LastEventSequence{};
  bool CancelRequested = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  friend bool operator==(const ResponseRun&, const ResponseRun&) = default;
};

/// The Responses lineage of a session; Version 0 means no row.
struct ResponseSessionState {
  std::string SessionID{};
  std::string StateMode{};
  std::string PreviousResponseID{};
  std::string ConversationID{};
  std::string Provider{};
  std::string API{};
  std::string Model{};
  int64_t Version = 0;
  Time UpdatedAt{};
};

/// The stored items of one completed or incomplete turn, for a native replay.
struct ResponseReplayTurn {
  std::string LocalTurnID{};
  std::vector<std::string> Items{};  // raw JSON
};

/// The storage of Responses turns, items, runs and lineage. Every operation works in the
/// sessions database of `session_dir`, runs on the caller's thread (it may block on the
/// database) and is safe from any thread; each write is one transaction that fails when
/// another process holds the session's runtime lease.
class ResponseStore {
 public:
  virtual ~ResponseStore() = default;

  /// Inserts or updates the turn; summaries are redacted, and one over 131072 bytes fails.
  virtual Status SaveResponseTurn(const std::string& session_dir, const ResponseTurn& turn) = 0;
  /// Inserts or updates the item; its JSON is redacted and must not be empty.
  virtual Status SaveResponseItem(const std::string& session_dir,
                                  const ResponseItemArchive& item) = 0;
  /// Inserts or updates the run; a zero UpdatedAt becomes CreatedAt.
  virtual Status SaveResponseRun(const std::string& session_dir, const ResponseRun& run) = 0;
  /// The run, or none (and no error) when there is none.
  virtual Result<std::optional<ResponseRun>> GetResponseRun(const std::string& session_dir,
                                                            const std::string& session_id,
                                                            const std::string& local_run_id) = 0;
  /// The session's runs, at most `limit` (1 to 500; otherwise 100).
  virtual Result<std::vector<ResponseRun>> ListResponseRuns(const std::string& session_dir,
                                                            const std::string& session_id,
                                                            int limit) = 0;
  /// The session's lineage row, or none.
  virtual Result<std::optional<ResponseSessionState>> GetResponseSessionState(
      const std::string& session_dir, const std::string& session_id) = 0;
  /// Expected version 0 inserts version 1 unless a row exists; otherwise updates the row and
  /// adds 1 to its version only when the stored version equals `expected_version`. True only
  /// when a row was written.
  virtual Result<bool> CompareAndSwapResponseSessionState(const std::string& session_dir,
                                                          int64_t expected_version,
                                                          const ResponseSessionState& state) = 0;
  /// The stored items of the session's completed and incomplete turns, oldest first, at most
  /// `limit` turns (1 to 1000; otherwise 500), repeated tool calls of a turn left out.
  virtual Result<std::vector<ResponseReplayTurn>> ListResponseReplayTurns(
      const std::string& session_dir, const std::string& session_id, int limit) = 0;
};

}  // namespace quarn::provider
