/*
 * Answers which session a chat identity is bound to, changes that binding and stores a session's
 * tool choices. Each function checks its arguments, then hands the work to dao::BindingDAO and,
 * for the list and find calls, turns the returned records into the public structs. Queries and
 * UnbindSession pass an opened root database, while the remaining changes go through InWriteTx so
 * that the DAO's checks and updates share one transaction. RotateBoundSession goes one step
 * further: it commits a new session row first and only then opens it as a Manager.
 */
#include "internal/session/bindings.hpp"

#include "internal/dao/binding_dao.hpp"
#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/text.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {
namespace {

// The fields are filled by position and all three are strings, so a changed member order in
// Binding would still compile and silently swap values here.
Binding FromRecord(const dao::BindingRecord& r) {
  return {r.SessionID, r.ChannelType, r.ChannelID};
}

// Sorts a lookup into three outcomes: a row becomes a filled optional, ErrNoRows becomes a success
// with an empty optional, and other errors fail with a prefix. Callers therefore test twice, first
// the Result and then the optional inside it.
Result<std::optional<Binding>> OptionalBinding(Result<dao::BindingRecord> row) {
  if (row) return std::optional<Binding>(FromRecord(*row));
  if (IsError(row.error(), db::ErrNoRows)) return std::optional<Binding>();
  return Fail(Errorf("find session binding: %w", row.error()));
}

// The Status returned by `fn` is what WriteRootDatabase learns about the work, so a callback has
// to return a DAO error rather than swallow it.
template <class Fn>
Status InWriteTx(std::string_view session_dir, Fn&& fn) {
  return dao::WriteRootDatabase(Context::Background(), session_dir,
                                [&](db::Tx& tx) -> Status { return fn(tx); });
}

}  // namespace

// The keys come out in the order written here because ordered_json keeps insertion order.
void to_json(ordered_json& j, const Binding& b) {
  j = ordered_json{
      {"sessionId", b.SessionID}, {"channelType", b.ChannelType}, {"channelId", b.ChannelID}};
}

void to_json(ordered_json& j, const ChannelToolConfig& c) {
  j = ordered_json{{"toolName", c.ToolName}, {"enabled", c.Enabled}};
}

Result<std::vector<Binding>> ListBindings(std::string_view session_dir) {
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  Result<std::vector<dao::BindingRecord>> rows = dao::BindingDAO::List(Context::Background(), db);
  // Checked by hand instead of with QUARN_TRY so that the error can be wrapped with its prefix.
  if (!rows) return Fail(Errorf("list session bindings: %w", rows.error()));
  std::vector<Binding> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(FromRecord(r));
  return out;
}

Result<std::optional<Binding>> FindBinding(std::string_view session_dir,
                                           std::string_view channel_type,
                                           std::string_view channel_id) {
  // Validation comes before the local shortcut, so "local" with channel id "x" is an error,
  // whereas "local" with an empty id reaches the next check and yields no binding.
  QUARN_TRY(validateBinding(channel_type, channel_id));
  // Local sessions are never bound, so a local identity has no session.
  if (channel_type.empty() || channel_type == "local") return std::optional<Binding>();
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  return OptionalBinding(
      dao::BindingDAO::Find(Context::Background(), db, channel_type, channel_id));
}

Result<std::optional<Binding>> FindBindingBySessionID(std::string_view session_dir,
                                                      std::string_view session_id) {
  // An empty id is a caller's mistake and fails, unlike an unknown id, which gives an empty
  // optional.
  if (session_id.empty()) return Fail("session ID is required");
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  return OptionalBinding(dao::BindingDAO::FindBySession(Context::Background(), db, session_id));
}

Status BindSession(std::string_view session_dir, std::string_view session_id,
                   std::string_view channel_type, std::string_view channel_id) {
  if (session_id.empty()) return Fail("session ID is required");
  // Must precede the local check below: "local" with id "x" gets the validator's message, and only
  // a well-formed local identity gets the hint to use UnbindSession.
  QUARN_TRY(validateBinding(channel_type, channel_id));
  if (channel_type.empty() || channel_type == "local") {
    return Fail("use UnbindSession to make a session local");
  }
  // The DAO tests both the session and the identity before it writes. Sharing one transaction
  // keeps another writer from taking the identity between the test and the update.
  return InWriteTx(session_dir, [&](db::Tx& tx) {
    return dao::BindingDAO::Bind(Context::Background(), tx, session_id, channel_type, channel_id);
  });
}

// Repeating the call on a session that is already local succeeds, but an unknown session id fails.
// The DAO gets the database handle here, not a transaction from InWriteTx.
Status UnbindSession(std::string_view session_dir, std::string_view session_id) {
  if (session_id.empty()) return Fail("session ID is required");
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  return dao::BindingDAO::Unbind(Context::Background(), db, session_id);
}

Status TransferBinding(std::string_view session_dir, std::string_view channel_type,
                       std::string_view channel_id, std::string_view source_id,
                       std::string_view target_id) {
  // Only the two exact names pass, and validateBinding isn't used, so an empty type and "local"
  // are both refused with the unsupported type message.
  if (channel_type != "wechat" && channel_type != "feishu") {
    return Fail(Sprintf("unsupported channel type %q", channel_type));
  }
  if (channel_id.empty() || source_id.empty() || target_id.empty()) {
    return Fail("channel ID and session IDs are required");
  }
  if (source_id == target_id) return Fail("source and target sessions must differ");
  // Releasing the source and binding the target commit together, so the identity can't end up on
  // both sessions or on neither.
  return InWriteTx(session_dir, [&](db::Tx& tx) {
    return dao::BindingDAO::Transfer(Context::Background(), tx, channel_type, channel_id, source_id,
                                     target_id);
  });
}

// `current_id` works as an expected value: the rotation goes through only while that session still
// holds the identity. When two callers pass the same "s1", the first replaces it and the second
// gets "session is no longer bound to", with no extra session created.
Result<std::unique_ptr<Manager>> RotateBoundSession(std::string_view cwd,
                                                    std::string_view session_dir,
                                                    std::string_view channel_type,
                                                    std::string_view channel_id,
                                                    std::string_view current_id) {
  QUARN_TRY(validateBinding(channel_type, channel_id));
  // A local identity has no bound session to replace.
  if (channel_type.empty() || channel_type == "local") {
    return Fail(Sprintf("unsupported channel type %q", channel_type));
  }
  // The handle is dropped at once, since InWriteTx takes the folder. The step makes a failure to
  // open return before an id and a timestamp are made.
  QUARN_TRY(dao::OpenRootDB(session_dir));
  dao::sessionBindingInsert fresh;
  fresh.ID = GenerateID();
  fresh.CWD = std::string(cwd);
  // Converted to UTC so that the stored text ends in "Z" whatever the machine's time zone.
  fresh.Timestamp = FormatRFC3339Nano(Time::Now().UTC());
  fresh.Version = 3;
  fresh.ChannelType = std::string(channel_type);
  fresh.ChannelID = std::string(channel_id);
  QUARN_TRY(InWriteTx(session_dir, [&](db::Tx& tx) {
    return dao::BindingDAO::Rotate(Context::Background(), tx, current_id, fresh);
  }));
  // Runs after the commit. If it fails, the identity already belongs to the new session, so a
  // retry with the old `current_id` is refused and the caller has to look the session up with
  // FindBinding.
  return OpenByIDExact(session_dir, fresh.ID);
}

Result<std::vector<ChannelToolConfig>> ListChannelTools(std::string_view session_dir,
                                                        std::string_view session_id) {
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  std::vector<dao::ChannelToolRecord> rows =
      QUARN_TRY(dao::BindingDAO::ListChannelTools(Context::Background(), db, session_id));
  std::vector<ChannelToolConfig> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.ToolName, r.Enabled});
  return out;
}

// Given {" web ", true}, {"  ", true} and {"bash", false}, two rows reach the DAO: "web" on and
// "bash" off. Names are not merged, so " a" and "a" both become "a" and the whole call fails,
// leaving the old list and generation in place.
Status SetChannelTools(std::string_view session_dir, std::string_view session_id,
                       const std::vector<ChannelToolConfig>& tools) {
  if (session_id.empty()) return Fail("session ID is required");
  QUARN_TRY(dao::OpenRootDB(session_dir));
  std::vector<dao::ChannelToolRecord> rows;
  for (const ChannelToolConfig& tool : tools) {
    const std::string_view name = TrimSpace(tool.ToolName);
    // A list holding nothing but blank names ends up as an empty one, which clears the stored
    // tools and still advances the generation.
    if (name.empty()) continue;
    rows.push_back({std::string(session_id), std::string(name), tool.Enabled});
  }
  const std::string first_updated_at = FormatRFC3339Nano(Time::Now().UTC());
  return InWriteTx(session_dir, [&](db::Tx& tx) {
    return dao::BindingDAO::SetChannelTools(Context::Background(), tx, session_id, rows,
                                            first_updated_at);
  });
}

// Callers can compare two readings to notice a changed tool list. Failed SetChannelTools calls
// don't move the number, but storing an identical list does.
Result<std::int64_t> GetChannelToolGeneration(std::string_view session_dir,
                                              std::string_view session_id) {
  db::Database db = QUARN_TRY(dao::OpenRootDB(session_dir));
  return dao::BindingDAO::ChannelToolGeneration(Context::Background(), db, session_id);
}

}  // namespace quarn::session
