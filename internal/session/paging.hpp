// A session's messages with their place in the log: the sequenced replay (compactions and
// content overrides applied, as the model sees it) and raw pages by sequence number (the
// message entries as stored). Readers only: without sessions.db, or for an empty session id,
// every result is empty.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/session/replay.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// The sequenced replay, oldest first. An empty `dir` is the default sessions folder here
/// and below.
[[nodiscard]] Result<std::vector<SequencedMessage>> ListSessionMessagesWithSeq(
    std::string_view dir, std::string_view session_id);
/// Messages with seq above `cursor`, oldest first; `limit` 1..500, else 500.
[[nodiscard]] Result<std::vector<SequencedMessage>> ListSessionMessagesAfter(
    std::string_view dir, std::string_view session_id, std::int64_t cursor, std::int64_t limit);
/// The newest messages, oldest first; `limit` 1..500, else 50.
[[nodiscard]] Result<std::vector<SequencedMessage>> ListSessionMessagesLatest(
    std::string_view dir, std::string_view session_id, std::int64_t limit);
/// The newest messages with seq below `cursor`, oldest first; `limit` 1..500, else 50.
[[nodiscard]] Result<std::vector<SequencedMessage>> ListSessionMessagesBefore(
    std::string_view dir, std::string_view session_id, std::int64_t cursor, std::int64_t limit);

}  // namespace quarn::session
