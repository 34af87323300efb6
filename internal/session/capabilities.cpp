/*
 * Loads and saves a session's capability row and appends capability change events. Loading opens
 * only a database that already exists and reports absence as an empty optional. Both writers check
 * required fields, fill in a missing time, and pass their SQL to WriteSessionRow, which runs it in
 * one transaction after the runtime lease check.
 */
#include "internal/session/capabilities.hpp"

#include "internal/dao/sessions_db.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/lease/guards.hpp"
#include "internal/session/run.hpp"
#include "internal/util/id.hpp"

namespace quarn::session {
namespace {

// The writers use <dir>/sessions.db itself rather than a handle path made from the session
// id, so an id from outside never picks the file.
template <class Fn>
Status WriteSessionRow(std::string_view dir, std::string_view session_id, Fn&& write) {
  const Context ctx = Context::Background();
  return dao::WriteRootDatabase(ctx, dir, [&](db::Tx& tx) -> Status {
    // Has to stay in the same transaction as the write, ahead of it: checked earlier, the lease
    // could pass to another process before the row is written.
    QUARN_TRY(lease::validateRuntimeLeaseTxContext(ctx, tx, dir, session_id));
    return write(tx);
  });
}

}  // namespace

Result<std::optional<SessionCapabilities>> LoadSessionCapabilities(std::string_view dir,
                                                                   std::string_view session_id) {
  if (session_id.empty()) return std::optional<SessionCapabilities>();
  // Yields an empty optional when there is no database, so merely asking about a session creates
  // no file.
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return std::optional<SessionCapabilities>();
  db::Statement st = QUARN_TRY(database->Query(
      "SELECT session_id, mode, display_mode, delegate_mode, multi_agent, workflows, "
      "web_search, browser, a2a_master, updated_at FROM session_capabilities "
      "WHERE session_id = ? LIMIT 1",
      {session_id}));
  if (!QUARN_TRY(st.Step())) return std::optional<SessionCapabilities>();
  SessionCapabilities caps;
  // Column numbers follow the SELECT list above, so a column added in the middle shifts every
  // later index.
  caps.SessionID = st.Text(0);
  caps.Mode = st.Text(1);
  caps.DisplayMode = st.Text(2);
  caps.DelegateMode = st.Int(3) != 0;
  caps.MultiAgent = st.Int(4) != 0;
  caps.Workflows = st.Int(5) != 0;
  caps.WebSearch = st.Int(6) != 0;
  caps.Browser = st.Int(7) != 0;
  caps.A2AMaster = st.Int(8) != 0;
  caps.UpdatedAt = parseSessionTimestamp(st.Text(9));
  return std::optional<SessionCapabilities>(std::move(caps));
}

// Replaces the whole row, so changing one switch means loading the record, editing it and saving
// it back. A loaded record carries its old UpdatedAt, which is kept as it is; reset it to have the
// current time stored.
Status SaveSessionCapabilities(std::string_view dir, SessionCapabilities caps) {
  if (caps.SessionID.empty()) return Fail("session capability session ID is empty");
  if (caps.UpdatedAt.IsZero()) caps.UpdatedAt = Time::Now();
  return WriteSessionRow(dir, caps.SessionID, [&](db::Tx& tx) -> Status {
    // One statement covers both a first save and a later one. A new column has to be added to the
    // column list, the placeholders, the update list and the values, or an existing row would keep
    // its old value.
    QUARN_TRY(
        tx.Exec("INSERT INTO session_capabilities (session_id, mode, display_mode, delegate_mode, "
                "multi_agent, workflows, web_search, browser, a2a_master, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(session_id) DO UPDATE SET mode=excluded.mode, "
                "display_mode=excluded.display_mode, delegate_mode=excluded.delegate_mode, "
                "multi_agent=excluded.multi_agent, workflows=excluded.workflows, "
                "web_search=excluded.web_search, browser=excluded.browser, "
                "a2a_master=excluded.a2a_master, updated_at=excluded.updated_at",
                {caps.SessionID, caps.Mode, caps.DisplayMode, caps.DelegateMode, caps.MultiAgent,
                 caps.Workflows, caps.WebSearch, caps.Browser, caps.A2AMaster,
                 formatSessionTime(caps.UpdatedAt)}));
    return Ok();
  });
}

SavedCapabilityEvent SaveSessionCapabilityEvent(std::string_view dir,
                                                SessionCapabilityEvent event) {
  if (event.SessionID.empty()) return {"", Fail("session capability event session ID is empty")};
  if (event.EventType.empty()) return {"", Fail("session capability event type is empty")};
  if (event.Capability.empty()) {
    return {"", Fail("session capability event capability is empty")};
  }
  // Made before the write and returned at the end even if the write fails, so a non-empty id is no
  // proof of a stored event; test `Written`.
  if (event.ID.empty()) event.ID = GenerateID();
  if (event.Timestamp.IsZero()) event.Timestamp = Time::Now();
  // Text that isn't JSON is replaced by "{}" rather than refused, so bad details don't cost the
  // event.
  const std::string data = JSONOrEmptyObject(event.Data);
  Status written = WriteSessionRow(dir, event.SessionID, [&](db::Tx& tx) -> Status {
    QUARN_TRY(tx.Exec(
        "INSERT INTO session_capability_events (id, session_id, run_id, event_type, source, "
        "actor, capability, old_value, new_value, timestamp, data) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {event.ID, event.SessionID, event.RunID, event.EventType, event.Source, event.Actor,
         event.Capability, event.OldValue, event.NewValue, formatSessionTime(event.Timestamp),
         data}));
    return Ok();
  });
  return {event.ID, std::move(written)};
}

}  // namespace quarn::session
