// Paging of a session's two event logs by sequence number, for replaying a session's stream
// to a client that reconnects. A seq is one counter per table for the whole database: a
// session's numbers rise but have gaps, and the caller goes on from the last one it saw.
// Readers never create sessions.db: without it every page is empty. Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/session/capabilities.hpp"
#include "internal/session/run_events.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// The most events one page returns.
inline constexpr std::int64_t kMaxEventPage = 500;

struct SequencedSessionRunEvent {
  std::int64_t Seq = 0;
  SessionRunEvent Event{};
};

struct SequencedSessionCapabilityEvent {
  std::int64_t Seq = 0;
  SessionCapabilityEvent Event{};
};

/// The session's events with seq > `after`, oldest first: at most `limit` (clamped to 500),
/// every one for a limit of 0 or less. An empty session id gives an empty page.
[[nodiscard]] Result<std::vector<SequencedSessionRunEvent>> ListSessionRunEventsAfter(
    std::string_view dir, std::string_view session_id, std::int64_t after, std::int64_t limit);
[[nodiscard]] Result<std::vector<SequencedSessionCapabilityEvent>> ListSessionCapabilityEventsAfter(
    std::string_view dir, std::string_view session_id, std::int64_t after, std::int64_t limit);

/// The highest seq of the run's events (a run id, not a session id); 0 when it has none, the
/// id is empty or there is no sessions.db.
[[nodiscard]] Result<std::int64_t> LatestSessionRunEventSeq(std::string_view dir,
                                                            std::string_view run_id);

}  // namespace quarn::session
