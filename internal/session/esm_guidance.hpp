// Supervisor guidance notes: saved while an objective runs, listed into the next role run's
// prompt and consumed once that run's result is applied. Writes are fenced by the session's
// runtime lease.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct ESMGuidance {
  std::string ID;
  std::string SessionID;
  std::string ObjectiveVersion;
  std::string Guidance;
  /// "pending" or "consumed".
  std::string Status;
  Time CreatedAt;
  std::optional<Time> ConsumedAt;
};
/// {"id", "sessionId", "objectiveVersion" (left out when empty), "guidance", "status",
/// "createdAt", "consumedAt" (left out when absent)}.
void to_json(ordered_json& j, const ESMGuidance& g);

/// Stores the note with its text trimmed, "pending" without a status, now (UTC) without a
/// creation time. Errors: "ESM guidance ID, session ID, and guidance are required", the lease
/// error, database errors.
[[nodiscard]] Status SaveESMGuidance(std::string_view session_dir, ESMGuidance guidance);
/// The session's notes (of `status` when not empty), oldest first, at most `limit` (1 to
/// 500, else 100).
[[nodiscard]] Result<std::vector<ESMGuidance>> ListESMGuidance(std::string_view session_dir,
                                                               std::string_view session_id,
                                                               std::string_view status, int limit);
/// Marks the listed pending notes of the session consumed, all at one time, or none of them.
/// An empty list touches nothing. Errors: the lease error, database errors.
[[nodiscard]] Status ConsumeESMGuidance(std::string_view session_dir, std::string_view session_id,
                                        const std::vector<std::string>& ids);

}  // namespace quarn::session
