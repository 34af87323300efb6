// Input resources: the user files and media a prompt carries, as the input materializer
// stored them, and their binding to the run that consumes them. Both operations run inside
// the caller's write transaction (with a background context for their statements), so the
// run and the claims on its resources commit together or not at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

inline constexpr std::string_view kInputResourcePrepared = "prepared";
inline constexpr std::string_view kInputResourceAttached = "attached";
inline constexpr std::string_view kInputResourceDeleted = "deleted";
inline constexpr std::string_view kInputResourceMissing = "missing";

/// One event of a resource. A zero Timestamp means now (UTC); Data is raw JSON text.
struct InputResourceEvent {
  std::string ID;
  std::string SessionID;
  std::string ResourceID;
  std::string RunID;
  std::string EventType;
  std::string Status;
  Time Timestamp;
  std::string Data;
};

/// Writes the event inside `tx`; an id already stored is left as first written. Data that
/// is empty or not valid JSON is stored as "{}". Errors: "input resource event transaction
/// is nil", "input resource event identity and type are required", database errors.
[[nodiscard]] Status AppendInputResourceEventTx(db::Tx* tx, const InputResourceEvent& event);

/// Attaches each listed resource (in order; blanks and repeats skipped) to the run, with one
/// "input_resource_attached" event per resource and run. A resource already attached to an
/// earlier attempt of the same intent stays with that attempt. Errors: "input resource
/// binding requires session and Run IDs", "input resource %s does not belong to session",
/// "input resource %s is not attachable (status %s)", "resolve input resource %s owner: %w",
/// "input resource %s is already attached to another Run", database errors. The first
/// failure stops the walk; the caller rolls back.
[[nodiscard]] Status bindInputResourcesToRunTx(db::Tx& tx, std::string_view session_id,
                                               std::string_view run_id, std::string_view intent_id,
                                               const std::vector<std::string>& resource_ids);

}  // namespace quarn::session
