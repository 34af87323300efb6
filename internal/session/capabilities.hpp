// A session's capability record (execution mode, display mode and six feature switches, one
// row of "session_capabilities") and the append-only log of capability changes
// ("session_capability_events"). Writes run in one write transaction after the runtime lease
// check, so they fail with the lease's ErrRuntimeLeaseLost while another process holds the
// session. Readers never create sessions.db. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

struct SessionCapabilities {
  std::string SessionID{};
  std::string Mode{};         // "plan", "agent", "yolo", "os"; empty when none is stored
  std::string DisplayMode{};  // "code" or "work" from the HTTP API
  bool DelegateMode = false;
  bool MultiAgent = false;
  bool Workflows = false;
  bool WebSearch = false;
  bool Browser = false;
  bool A2AMaster = false;
  Time UpdatedAt{};
};

struct SessionCapabilityEvent {
  std::string ID{};  // generated when empty
  std::string SessionID{};
  std::string RunID{};
  std::string EventType{};  // "changed" from the HTTP API
  std::string Source{};
  std::string Actor{};
  std::string Capability{};
  std::string OldValue{};
  std::string NewValue{};
  Time Timestamp{};    // now when unset
  std::string Data{};  // raw JSON; stored as "{}" when empty or not JSON
};

/// The session's record; nullopt (and no error) for an empty id, a folder without
/// sessions.db or a session without a row.
[[nodiscard]] Result<std::optional<SessionCapabilities>> LoadSessionCapabilities(
    std::string_view dir, std::string_view session_id);
/// Inserts or overwrites the whole row (an unset UpdatedAt becomes now). Errors: "session
/// capability session ID is empty", the lease's, the database's.
[[nodiscard]] Status SaveSessionCapabilities(std::string_view dir, SessionCapabilities caps);

/// The event's id (also when the write failed after the id was made) and the outcome.
struct SavedCapabilityEvent {
  std::string ID{};
  Status Written;
  explicit operator bool() const { return Written.has_value(); }
};
/// Appends one event. Errors: "session capability event session ID is empty", "session
/// capability event type is empty", "session capability event capability is empty" (checked
/// in that order, nothing opened), the lease's, the database's.
[[nodiscard]] SavedCapabilityEvent SaveSessionCapabilityEvent(std::string_view dir,
                                                              SessionCapabilityEvent event);

}  // namespace quarn::session
