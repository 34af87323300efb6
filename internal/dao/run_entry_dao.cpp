/*
 * Reads a single row of "entries" by id into a TurnEntryRow; a query that yields no row becomes
 * db::ErrNoRows.
 */
#include "internal/dao/run_entry_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {

Result<TurnEntryRow> RunEntryDAO::Entry(const Context& ctx, db::Executor& ex, std::string_view id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT session_id, id, type, parent_id, timestamp, data FROM entries WHERE id = ? LIMIT 1",
      {id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  TurnEntryRow row;
  row.SessionID = st.Text(0);
  row.ID = st.Text(1);
  row.Type = st.Text(2);
  // A NULL parent_id leaves ParentID at its default, so an entry without a parent is not given one
  // read from a NULL column.
  if (!st.IsNull(3)) row.ParentID = st.Text(3);
  row.Timestamp = st.Text(4);
  row.Data = st.Text(5);
  return row;
}

}  // namespace quarn::dao
