/*
 * Stores the file resources of a session and the events recorded about them, and reads them back
 * as records. Resource reads share one column list and one positional row reader, while each write
 * spells out its own statement. Lookups match the session id along with the row's own key, so an
 * id that belongs to another session counts as not found. Updates do not report whether a row
 * matched; a caller that depends on the present state reads it first, for example through
 * OwnerRun.
 */
#include "internal/dao/input_resource_dao.hpp"

#include "internal/db/sqlite_error.hpp"

namespace quarn::dao {
namespace {

// ScanResource reads these by position. A new column has to be added here, there and in the
// separate list inside InputResourceDAO::Insert.
constexpr std::string_view kResourceColumns =
    "id, session_id, run_id, origin, event_id, item_index, item_key, kind, filename, "
    "media_type, byte_size, sha256, relative_path, status, created_at, metadata";

// Indexes follow kResourceColumns from zero: byte_size is the 11th name, so it is read at 10 and
// lands in Bytes.
InputResourceRecord ScanResource(const db::Statement& st) {
  InputResourceRecord r;
  r.ID = st.Text(0);
  r.SessionID = st.Text(1);
  r.RunID = st.Text(2);
  r.Origin = st.Text(3);
  r.EventID = st.Text(4);
  r.ItemIndex = st.Int(5);
  r.ItemKey = st.Text(6);
  r.Kind = st.Text(7);
  r.Filename = st.Text(8);
  r.MediaType = st.Text(9);
  r.Bytes = st.Int(10);
  r.SHA256 = st.Text(11);
  r.RelativePath = st.Text(12);
  r.Status = st.Text(13);
  r.CreatedAt = st.Text(14);
  r.Metadata = st.Text(15);
  return r;
}

// The condition is pasted into the SQL as it stands, so callers pass fixed text with placeholders
// and bind the values. It may also carry the ORDER BY or LIMIT that follows the WHERE clause.
std::string SelectResources(std::string_view where) {
  return "SELECT " + std::string(kResourceColumns) + " FROM input_resources WHERE " +
         std::string(where);
}

}  // namespace

ordered_json InputResourceEventRecord::JSON() const { return RawJSON(Data); }

Status InputResourceDAO::Insert(const Context& ctx, db::Executor& ex,
                                const InputResourceRecord& row) {
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO input_resources (id, session_id, run_id, origin, event_id, "
                    "item_index, item_key, kind, filename, media_type, byte_size, sha256, "
                    "relative_path, status, created_at, metadata) VALUES "
                    "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {row.ID, row.SessionID, row.RunID, row.Origin, row.EventID, row.ItemIndex,
                     row.ItemKey, row.Kind, row.Filename, row.MediaType, row.Bytes, row.SHA256,
                     row.RelativePath, row.Status, row.CreatedAt, row.Metadata}));
  return Ok();
}

Result<InputResourceRecord> InputResourceDAO::Find(const Context& ctx, db::Executor& ex,
                                                   std::string_view session_id,
                                                   std::string_view resource_id) {
  db::Statement st = QUARN_TRY(ex.Query(ctx, SelectResources("session_id = ? AND id = ? LIMIT 1"),
                                        {session_id, resource_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanResource(st);
}

Result<InputResourceRecord> InputResourceDAO::FindByItemKey(const Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view item_key) const {
  // The query runs on db_, which is mutable so that this const method can use it. An empty key can
  // match several rows, and without an ORDER BY it is not fixed which one LIMIT 1 returns.
  db::Statement st = QUARN_TRY(db_.Query(
      ctx, SelectResources("session_id = ? AND item_key = ? LIMIT 1"), {session_id, item_key}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanResource(st);
}

Result<std::vector<InputResourceRecord>> InputResourceDAO::List(const Context& ctx,
                                                                db::Executor& ex,
                                                                std::string_view session_id) {
  // The id breaks ties between resources with the same created_at, so repeated calls give the same
  // order.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, SelectResources("session_id = ? ORDER BY created_at ASC, id ASC"), {session_id}));
  std::vector<InputResourceRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanResource(st));
  return out;
}

Status InputResourceDAO::UpdateAttachment(const Context& ctx, db::Executor& ex,
                                          std::string_view session_id, std::string_view resource_id,
                                          std::string_view run_id) {
  // The row is matched by its ids alone, so the run and status it had before are overwritten
  // whatever they were.
  QUARN_TRY(ex.Exec(ctx,
                    "UPDATE input_resources SET run_id = ?, status = ? WHERE id = ? AND "
                    "session_id = ?",
                    {run_id, "attached", resource_id, session_id}));
  return Ok();
}

Status InputResourceDAO::UpdateStatus(const Context& ctx, db::Executor& ex,
                                      std::string_view session_id, std::string_view resource_id,
                                      std::string_view status) {
  QUARN_TRY(ex.Exec(ctx, "UPDATE input_resources SET status = ? WHERE id = ? AND session_id = ?",
                    {status, resource_id, session_id}));
  return Ok();
}

Status InputResourceDAO::DeleteDraft(const Context& ctx, db::Executor& ex,
                                     std::string_view session_id, std::string_view resource_id) {
  // A soft delete: the row stays and Find and List still return it, now with status "deleted". A
  // resource with status "prepared" and an empty run_id is changed; once UpdateAttachment has set
  // a run and "attached", the same call matches nothing and still returns Ok.
  QUARN_TRY(ex.Exec(ctx,
                    "UPDATE input_resources SET status = ? WHERE id = ? AND session_id = ? AND "
                    "status = ? AND run_id = ?",
                    {"deleted", resource_id, session_id, "prepared", ""}));
  return Ok();
}

Result<std::string> InputResourceDAO::CreatedAt(const Context& ctx, db::Executor& ex,
                                                std::string_view session_id,
                                                std::string_view resource_id) {
  // The ids are bound in the order of this WHERE clause, resource before session, which is the
  // reverse of the parameters and of Find.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT created_at FROM input_resources WHERE id = ? AND session_id = ? LIMIT 1",
      {resource_id, session_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return st.Text(0);
}

Status InputResourceDAO::AppendEvent(const Context& ctx, db::Executor& ex,
                                     const InputResourceEventRecord& row) {
  // Repeating an event with a known id leaves the stored row alone, so an append can be retried.
  // The clause covers conflicts on id; a breach of another constraint still comes back as an
  // error.
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO input_resource_events (id, session_id, resource_id, run_id, "
                    "event_type, status, timestamp, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                    "ON CONFLICT(id) DO NOTHING",
                    {row.ID, row.SessionID, row.ResourceID, row.RunID, row.EventType, row.Status,
                     row.Timestamp, row.Data}));
  return Ok();
}

Result<std::vector<InputResourceEventRecord>> InputResourceDAO::ListEvents(
    const Context& ctx, db::Executor& ex, std::string_view session_id,
    std::string_view resource_id) {
  // The column order matches the indexes 0 to 7 read below, and the id settles the order of events
  // with equal timestamps.
  db::Statement st = QUARN_TRY(ex.Query(
      ctx,
      "SELECT id, session_id, resource_id, run_id, event_type, status, timestamp, data FROM "
      "input_resource_events WHERE session_id = ? AND resource_id = ? ORDER BY timestamp ASC, "
      "id ASC",
      {session_id, resource_id}));
  std::vector<InputResourceEventRecord> out;
  while (QUARN_TRY(st.Step())) {
    InputResourceEventRecord r;
    r.ID = st.Text(0);
    r.SessionID = st.Text(1);
    r.ResourceID = st.Text(2);
    r.RunID = st.Text(3);
    r.EventType = st.Text(4);
    r.Status = st.Text(5);
    r.Timestamp = st.Text(6);
    r.Data = st.Text(7);
    out.push_back(std::move(r));
  }
  return out;
}

Result<InputResourceDAO::Owner> InputResourceDAO::OwnerRun(const Context& ctx, db::Executor& ex,
                                                           std::string_view resource_id,
                                                           std::string_view session_id) {
  // This method takes the resource id before the session id and Find takes them the other way
  // round. Both are string views, so the compiler would not notice a swap.
  InputResourceRecord row = QUARN_TRY(Find(ctx, ex, session_id, resource_id));
  return Owner{std::move(row.RunID), std::move(row.Status)};
}

Result<std::string> InputResourceDAO::OwnerIntent(const Context& ctx, db::Executor& ex,
                                                  std::string_view run_id,
                                                  std::string_view session_id) {
  // The lookup goes by run, not by resource; the run id of a resource can be had from OwnerRun
  // first.
  db::Statement st = QUARN_TRY(
      ex.Query(ctx, "SELECT intent_id FROM session_runs WHERE id = ? AND session_id = ? LIMIT 1",
               {run_id, session_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return st.Text(0);
}

}  // namespace quarn::dao
