/*
 * Keeps at most one default session per work directory as a row in the root database, upserted on
 * store and checked against the sessions table on load.
 */
#include "internal/session/default_sessions.hpp"

#include "internal/dao/sessions_db.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

Result<std::optional<std::string>> LoadDefaultSession(std::string_view session_dir,
                                                      std::string_view work_dir) {
  std::optional<db::Database> db = QUARN_TRY(dao::openExistingSessionDB(session_dir));
  // A folder without a database is an ordinary empty answer, not an error.
  if (!db) return std::optional<std::string>();
  // The join hides a row whose session no longer exists, so a caller is not handed a stale id.
  db::Statement st = QUARN_TRY(
      db->Query("SELECT d.session_id FROM api_default_sessions d JOIN sessions s ON "
                "s.id = d.session_id WHERE d.work_dir = ?",
                {work_dir}));
  if (!QUARN_TRY(st.Step())) return std::optional<std::string>();
  return std::optional<std::string>(st.Text(0));
}

Status StoreDefaultSession(std::string_view session_dir, std::string_view work_dir,
                           std::string_view session_id) {
  const std::string now = FormatRFC3339Nano(Time::Now().UTC());
  return dao::WriteRootDatabase(Context::Background(), session_dir, [&](db::Tx& tx) -> Status {
    // A second store for the same work_dir hits the conflict and overwrites the row.
    QUARN_TRY(tx.Exec(
        "INSERT INTO api_default_sessions (work_dir, session_id, updated_at) VALUES (?, ?, ?) "
        "ON CONFLICT(work_dir) DO UPDATE SET session_id = excluded.session_id, "
        "updated_at = excluded.updated_at",
        {work_dir, session_id, now}));
    return Ok();
  });
}

}  // namespace quarn::session
