// The default session of a work directory: the one that requests naming no session use there
// (the API server's chat completions). Kept in the sessions database ("api_default_sessions"),
// so that a restart, or a kill -9, finds the same session and what it holds (the idempotency
// keys of its runs above all). Deleting the session deletes its row.
//
// Both functions take the sessions folder first (the default one when empty) and are safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::session {

/// The stored default session of `work_dir` (matched as given), when its session still
/// exists; nothing without one or without a sessions database.
[[nodiscard]] Result<std::optional<std::string>> LoadDefaultSession(std::string_view session_dir,
                                                                    std::string_view work_dir);

/// Makes `session_id` the default session of `work_dir`, replacing an earlier one.
[[nodiscard]] Status StoreDefaultSession(std::string_view session_dir, std::string_view work_dir,
                                         std::string_view session_id);

}  // namespace quarn::session
