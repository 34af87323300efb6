// A session's trajectory: its transcript, run snapshots, run and decision events and capability
// changes as one ordered list of masked records, paged for the web UI's timeline and written
// whole as NDJSON for the export. The operations are the Server's (session_trajectory.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi {

inline const ErrorKind ErrInvalidTrajectoryCursor{"invalid trajectory cursor"};

struct SessionTrajectoryResponse {
  std::string SessionID;
  std::vector<ordered_json> Records;
  /// "entrySeq", "runSeq", "capabilitySeq", "decisionSeq"; empty for an allocated id.
  std::map<std::string, int64_t> HighWater;
  bool HasMore = false;
};
void to_json(ordered_json& j, const SessionTrajectoryResponse& r);

struct trajectoryRecord {
  ordered_json value;
  std::string source;  // "run", "transcript", "decision" or "capability"
  int64_t seq = 0;
  std::optional<Time> when;
};

/// Exclusive upper bounds per source; 0 is no bound.
struct trajectoryCursor {
  int64_t EntrySeq = 0, RunSeq = 0, CapabilitySeq = 0, DecisionSeq = 0;
  bool empty() const { return !EntrySeq && !RunSeq && !CapabilitySeq && !DecisionSeq; }
};
/// Blank: no cursor. Else URL-safe unpadded base64 of a JSON object; ErrInvalidTrajectoryCursor.
[[nodiscard]] Result<trajectoryCursor> decodeTrajectoryCursor(std::string_view text);
std::string encodeTrajectoryCursor(const trajectoryCursor& c);

/// Secrets become "[REDACTED]", local paths and inline data texts "[OMITTED]", at any depth.
ordered_json redactTrajectoryJSON(const ordered_json& value);
std::string normalizeTrajectoryStatus(std::string_view status, std::string_view event_type);
/// The first line; a single line over 180 bytes is cut at whole characters within 177 bytes
/// and followed by "...".
std::string firstLine(std::string_view text);
std::vector<trajectoryRecord> mergeTrajectoryRecords(std::vector<trajectoryRecord> records);
void sortTrajectoryRecords(std::vector<trajectoryRecord>& records);
std::vector<trajectoryRecord> filterTrajectoryRecords(std::vector<trajectoryRecord> records,
                                                      const trajectoryCursor& cursor);
/// nullopt for a value outside the accepted set; `fallback` for a blank one.
std::optional<bool> parseBoolQuery(std::string_view value, bool fallback);
/// "quarn-session-" and the id's ASCII letters, digits, "-" and "_" ("session" when none).
std::string safeSessionFilename(std::string_view session_id);

}  // namespace quarn::serve::openaiapi
