// `--list-sessions`: a table of the most recently used sessions of the sessions database,
// across all work directories or those of one directory, with a hint on how to open one.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/session/listings.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::cli {

/// Prints the recent sessions with messages of the configured session directory to `out`.
/// A limit of 0 or less means 20. With a directory filter the matching sessions are picked
/// from all sessions, newest first, before the limit applies. Errors: "load settings: %w",
/// "list sessions: %w".
Status listRecentSessions(std::ostream& out, std::int64_t limit, std::string_view cwd_filter);

/// True when the two paths name one directory ignoring letter case, or one ends with the
/// other at a path boundary.
bool sessionPathsMatch(std::string_view session_dir, std::string_view filter);
bool hasPathBoundary(std::string_view path, std::string_view tail);

/// The table of `sessions` and the hint lines. `here` is the directory the command runs in;
/// when a listed session belongs to another one, the hint opens it from its own folder (a
/// session opens only where it was made). Empty: the plain hint.
Status printSessionList(std::ostream& out, const std::vector<session::SessionDetail>& sessions,
                        std::string_view here = {});

/// "2025-03-07 09:05" in local time; "-" for the zero time.
std::string formatSessionListTime(const Time& t);

/// Line breaks as spaces, cut to `max_bytes` on a character boundary followed by "…".
std::string oneLine(std::string_view text, int max_bytes);

}  // namespace quarn::cli
