// Deletion of a session with every row that belongs to it, in one transaction under the
// caller's mutation lease, followed by the removal of its handle file. The database enforces
// no references, so every per-session table is named here; rows of other tables stay (usage
// statistics, projects, worktrees, sub-agent logs, and sessions forked from this one, whose
// fork-request rows alone go).
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/db/database.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::session {

/// The tables whose rows with the session's "session_id" deletion removes, in order.
std::span<const std::string_view> perSessionTables();

/// Deletes the session of `handle_path` (a handle inside `session_dir`, the default folder
/// when empty). `guard` is the caller's mutation lease on that session in that folder, which
/// the caller keeps and releases afterwards. Runs on the caller's thread.
/// Errors, before anything is touched: "resolve session path: %w", "resolve session dir:
/// %w", "session path %s is outside session directory %s", "session path %s is not a .db
/// file", "refusing to delete shared SQLite database %s as a session handle", "read session
/// handle %s: %w", lease::ErrRuntimeLeaseLost (no guard, or not this session's mutation
/// lease of this database). Then "begin deleting session %s: %w", "validate deletion lease
/// for session %s: %w", a DELETE's error, "commit deleting session %s: %w" (nothing
/// deleted), and after the commit the handle removal's error (the rows are gone).
[[nodiscard]] Status DeleteSessionWithMutation(std::string_view handle_path,
                                               std::string_view session_dir,
                                               const lease::RuntimeLeaseGuard* guard);

struct deleteTarget {
  std::string handle{};  // cleaned and absolute
  std::string session_id{};
};
/// The checks on the handle and the session id it names (first group of errors above).
[[nodiscard]] Result<deleteTarget> deleteSessionTarget(std::string_view handle_path,
                                                       std::string_view session_dir);
/// Deletes the session's rows inside `tx`: fork requests naming it, delivery operations and
/// attachment deliveries of its intents and attachments, every per-session table, then the
/// session row. Error: "delete session transaction is nil", or the first failing statement's.
[[nodiscard]] Status deleteSessionDataTx(db::Tx* tx, std::string_view session_id);
/// Removes the file when one exists; a missing file is no error.
[[nodiscard]] Status removeSessionHandle(std::string_view path);

}  // namespace quarn::session
