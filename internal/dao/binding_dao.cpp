/*
 * Keeps the link between a session and an outside channel identity in two columns of the session
 * row, and the session's tool switches in tables of their own. A session is either local or holds
 * one identity, and an identity belongs to at most one session. Bind, Transfer and Rotate keep
 * this by reading the current row, checking it, and only then writing, all on the caller's
 * transaction. They do not roll back themselves, so after an error the caller must discard the
 * transaction. SetChannelTools replaces a session's tool rows as a set and moves a counter that
 * readers can compare to notice a change.
 */
#include "internal/dao/binding_dao.hpp"

#include "internal/db/sqlite_error.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::dao {
namespace {

// List and FindBySession share this text so that they agree on what counts as bound. It holds no ?
// marks, so it can be joined to a statement without shifting the bound values.
constexpr std::string_view kBound = "channel_type IN ('wechat', 'feishu') AND channel_id <> ''";

// This is stricter than "not bound": a row of type "local" with a non-empty id fails both this
// test and kBound. Bind and Transfer accept only rows that pass here.
bool IsLocal(const BindingRecord& row) {
  return row.ChannelType == "local" && row.ChannelID.empty();
}

// Expects the columns id, channel_type, channel_id in that order and reads only the first row. An
// empty result becomes the no-rows error, which callers such as Bind test for.
Result<BindingRecord> OneBinding(db::Statement& st) {
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return BindingRecord{st.Text(0), st.Text(1), st.Text(2)};
}

// Does not report whether a row matched. Bind, Transfer and Rotate therefore read the session on
// the same transaction first, so a missing id has already failed by then.
Status SetBinding(const Context& ctx, db::Executor& ex, std::string_view session_id,
                  std::string_view channel_type, std::string_view channel_id) {
  QUARN_TRY(ex.Exec(ctx, "UPDATE sessions SET channel_type = ?, channel_id = ? WHERE id = ?",
                    {channel_type, channel_id, session_id}));
  return Ok();
}

}  // namespace

Result<std::vector<BindingRecord>> BindingDAO::List(const Context& ctx, db::Executor& ex) {
  db::Statement st =
      QUARN_TRY(ex.Query(ctx, "SELECT id, channel_type, channel_id FROM sessions WHERE " +
                                  std::string(kBound) + " ORDER BY channel_type, channel_id"));
  std::vector<BindingRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back({st.Text(0), st.Text(1), st.Text(2)});
  return out;
}

// Matches the pair exactly as given and does not apply kBound, so the caller is expected to pass a
// real channel identity.
Result<BindingRecord> BindingDAO::Find(const Context& ctx, db::Executor& ex,
                                       std::string_view channel_type, std::string_view channel_id) {
  db::Statement st = QUARN_TRY(ex.Query(ctx,
                                        "SELECT id, channel_type, channel_id FROM sessions "
                                        "WHERE channel_type = ? AND channel_id = ? LIMIT 1",
                                        {channel_type, channel_id}));
  return OneBinding(st);
}

Result<BindingRecord> BindingDAO::FindBySession(const Context& ctx, db::Executor& ex,
                                                std::string_view session_id) {
  db::Statement st =
      QUARN_TRY(ex.Query(ctx,
                         "SELECT id, channel_type, channel_id FROM sessions WHERE id = ? AND " +
                             std::string(kBound) + " LIMIT 1",
                         {session_id}));
  return OneBinding(st);
}

Result<BindingRecord> BindingDAO::SessionRow(const Context& ctx, db::Executor& ex,
                                             std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT id, channel_type, channel_id FROM sessions WHERE id = ? LIMIT 1", {session_id}));
  return OneBinding(st);
}

Status BindingDAO::Unbind(const Context& ctx, db::Executor& ex, std::string_view session_id) {
  db::ExecResult res = QUARN_TRY(
      ex.Exec(ctx, "UPDATE sessions SET channel_type = 'local', channel_id = '' WHERE id = ?",
              {session_id}));
  // SQLite counts a matched row even when its values stay the same, so unbinding a session that is
  // already local succeeds. Zero can only mean that the id does not exist.
  if (res.rows_affected == 0) return Fail(Sprintf("session %q not found", session_id));
  return Ok();
}

Status BindingDAO::Bind(const Context& ctx, db::Tx& tx, std::string_view session_id,
                        std::string_view channel_type, std::string_view channel_id) {
  Result<BindingRecord> row = SessionRow(ctx, tx, session_id);
  if (!row) {
    if (IsError(row.error(), db::ErrNoRows)) {
      return Fail(Sprintf("session %q not found", session_id));
    }
    return Fail(Errorf("read session binding: %w", row.error()));
  }
  // Binding never replaces an existing link. Even a repeat with the identity the session already
  // holds is refused; Unbind must come first.
  if (!IsLocal(*row)) {
    return Fail(Sprintf("session %q is already bound to %s/%s", session_id, row->ChannelType,
                        row->ChannelID));
  }
  // Here a found row is the failure and no rows is the good outcome. If s2 holds the identity and
  // s1 asks for it, the query returns s2 and the error names it, which is more use to the caller
  // than a constraint error from the write.
  Result<std::string> holder = tx.QueryText(
      "SELECT id FROM sessions WHERE channel_type = ? AND channel_id = ? AND id <> ? LIMIT 1",
      {channel_type, channel_id, session_id});
  if (holder) return Fail(Sprintf("identity is already bound to session %q", *holder));
  // Any other error leaves it unknown whether the identity is free, so it must not be taken as a
  // free one.
  if (!IsError(holder.error(), db::ErrNoRows)) {
    return Fail(Errorf("check existing binding: %w", holder.error()));
  }
  return SetBinding(ctx, tx, session_id, channel_type, channel_id);
}

Status BindingDAO::Transfer(const Context& ctx, db::Tx& tx, std::string_view channel_type,
                            std::string_view channel_id, std::string_view source_id,
                            std::string_view target_id) {
  Result<BindingRecord> source = SessionRow(ctx, tx, source_id);
  if (!source) return Fail(Errorf("read source binding: %w", source.error()));
  // The source must still hold exactly this identity. A caller working from an outdated view is
  // stopped here, before anything is written.
  if (source->ChannelType != channel_type || source->ChannelID != channel_id) {
    return Fail(Sprintf("source session is not bound to %s/%s", channel_type, channel_id));
  }
  Result<BindingRecord> target = SessionRow(ctx, tx, target_id);
  if (!target) return Fail(Errorf("read target session: %w", target.error()));
  // This also refuses a transfer of a channel identity from a session to itself, because the
  // target row read is then the bound source.
  if (!IsLocal(*target)) return Fail("target session is already bound");
  // Clear the source first so that the unique index never sees the identity twice.
  if (Status cleared = SetBinding(ctx, tx, source_id, "local", ""); !cleared) {
    return Fail(Errorf("clear source binding: %w", cleared.error()));
  }
  return SetBinding(ctx, tx, target_id, channel_type, channel_id);
}

// The comparison with `fresh` proves that the current session still holds the identity about to
// move. The old row is cleared before the insert, because the unique index would refuse two rows
// with the same identity. ParentSession is stored as given; nothing here sets it to current_id.
Status BindingDAO::Rotate(const Context& ctx, db::Tx& tx, std::string_view current_id,
                          const sessionBindingInsert& fresh) {
  BindingRecord current = QUARN_TRY(SessionRow(ctx, tx, current_id));
  if (current.ChannelType != fresh.ChannelType || current.ChannelID != fresh.ChannelID) {
    return Fail(Sprintf("session is no longer bound to %s/%s", fresh.ChannelType, fresh.ChannelID));
  }
  QUARN_TRY(SetBinding(ctx, tx, current_id, "local", ""));
  QUARN_TRY(tx.Exec(ctx,
                    "INSERT INTO sessions (id, cwd, timestamp, parent_session, version, "
                    "channel_type, channel_id) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {fresh.ID, fresh.CWD, fresh.Timestamp, fresh.ParentSession, fresh.Version,
                     fresh.ChannelType, fresh.ChannelID}));
  return Ok();
}

Result<std::vector<ChannelToolRecord>> BindingDAO::ListChannelTools(const Context& ctx,
                                                                    db::Executor& ex,
                                                                    std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(ctx,
                                        "SELECT session_id, tool_name, enabled FROM "
                                        "session_channel_tools WHERE session_id = ? "
                                        "ORDER BY tool_name",
                                        {session_id}));
  std::vector<ChannelToolRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back({st.Text(0), st.Text(1), st.Int(2) != 0});
  return out;
}

Status BindingDAO::SetChannelTools(const Context& ctx, db::Tx& tx, std::string_view session_id,
                                   const std::vector<ChannelToolRecord>& rows,
                                   std::string_view first_updated_at) {
  // Checked first so that an unknown session gets a clear error and leaves no tool rows or counter
  // behind.
  Result<std::string> exists =
      tx.QueryText("SELECT id FROM sessions WHERE id = ? LIMIT 1", {session_id});
  if (!exists) {
    if (IsError(exists.error(), db::ErrNoRows)) {
      return Fail(Sprintf("session %q not found", session_id));
    }
    return Fail(Errorf("check channel tool session: %w", exists.error()));
  }
  QUARN_TRY(tx.Exec(ctx, "DELETE FROM session_channel_tools WHERE session_id = ?", {session_id}));
  // An empty list is valid and just clears the settings. The insert has to be skipped then, since
  // VALUES with no group after it is not valid SQL.
  if (!rows.empty()) {
    std::string sql = "INSERT INTO session_channel_tools (session_id, tool_name, enabled) VALUES ";
    std::vector<db::Value> values;
    // Builds one group per row: two rows give "(?, ?, ?), (?, ?, ?)" and six values in the same
    // order. The session id comes from the argument, and the SessionID inside each row is ignored.
    // Every row adds three values towards SQLite's limit on parameters in one statement.
    for (std::size_t i = 0; i < rows.size(); ++i) {
      sql += i == 0 ? "(?, ?, ?)" : ", (?, ?, ?)";
      values.emplace_back(session_id);
      values.emplace_back(rows[i].ToolName);
      values.emplace_back(rows[i].Enabled);
    }
    db::Statement st = QUARN_TRY(tx.Prepare(ctx, sql));
    QUARN_TRY(st.BindAll(values));
    QUARN_TRY(st.Exec());
  }
  // The counter moves on every successful call, even if the new rows equal the old ones. A session
  // without a counter reads as 0, its first call inserts 1, and the next makes it 2.
  Result<db::ExecResult> advanced =
      tx.Exec(ctx,
              "UPDATE session_channel_tool_generations SET generation = generation + 1, "
              "updated_at = CURRENT_TIMESTAMP WHERE session_id = ?",
              {session_id});
  if (!advanced) return Fail(Errorf("update channel tool generation: %w", advanced.error()));
  if (advanced->rows_affected == 0) {
    // No row was updated, so this is the session's first counter. Only this insert uses
    // first_updated_at; later calls take the database clock.
    QUARN_TRY(tx.Exec(ctx,
                      "INSERT INTO session_channel_tool_generations (session_id, generation, "
                      "updated_at) VALUES (?, 1, ?)",
                      {session_id, first_updated_at}));
  }
  return Ok();
}

Result<std::int64_t> BindingDAO::ChannelToolGeneration(const Context& ctx, db::Executor& ex,
                                                       std::string_view session_id) {
  db::Statement st = QUARN_TRY(ex.Query(ctx,
                                        "SELECT generation FROM session_channel_tool_generations "
                                        "WHERE session_id = ? LIMIT 1",
                                        {session_id}));
  // A missing counter is a normal state, not an error, and 0 stays distinct from the first stored
  // value, 1. An unknown session also gives 0.
  if (!QUARN_TRY(st.Step())) return std::int64_t{0};
  return st.Int(0);
}

}  // namespace quarn::dao
