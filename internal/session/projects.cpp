/*
 * Turns project and session-metadata requests into SQL in two layers. ProjectDAO holds the
 * statements and passes rows as stored text, while the free functions trim and check input, open
 * the database, turn row counts into errors and convert stored times. Reads go through
 * openExistingSessionDB and treat an absent database as an empty result. CreateProject and
 * RenameProject use OpenRootDB, and the two operations that change metadata run inside
 * WriteRootDatabase so that their statements share one transaction.
 */
#include "internal/session/projects.hpp"

#include "internal/dao/sessions_db.hpp"
#include "internal/db/sqlite_error.hpp"
#include "internal/session/records.hpp"
#include "internal/session/worktree_records.hpp"
#include "internal/util/id.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session {
namespace {

std::string NowUTCText() { return FormatRFC3339Nano(Time::Now().UTC()); }

// "?, ?, ?" for n parameters.
std::string Placeholders(std::size_t n) {
  // The separator goes before each mark except the first, so 2 gives "?, ?". Zero gives an empty
  // string; MetadataForSessions returns before it could ask for that.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// A stored time that parseProjectTime cannot read becomes the zero time, so one bad row does not
// make the whole list fail.
Project ProjectFromRecord(const ProjectRecord& row) {
  return Project{.ID = row.ID,
                 .Name = row.Name,
                 .CreatedAt = parseProjectTime(row.CreatedAt),
                 .UpdatedAt = parseProjectTime(row.UpdatedAt)};
}

// NULL becomes an empty project ID and every non-zero number counts as pinned. The session ID is
// not carried over, so a caller that needs it must take it from the record.
SessionMetadata MetadataFromRecord(const SessionMetadataRecord& row) {
  return SessionMetadata{.ProjectID = row.ProjectID.value_or(""),
                         .Pinned = row.Pinned != 0,
                         .UpdatedAt = parseProjectTime(row.UpdatedAt)};
}

// Columns are read by position, so every query passed in must select session_id, project_id,
// pinned, updated_at in that order. A failing step returns the error and drops the rows gathered
// so far.
Result<std::vector<SessionMetadataRecord>> CollectMetadata(db::Statement& st) {
  std::vector<SessionMetadataRecord> out;
  while (QUARN_TRY(st.Step())) {
    out.push_back(SessionMetadataRecord{.SessionID = st.Text(0),
                                        .ProjectID = st.OptText(1),
                                        .Pinned = st.Int(2),
                                        .UpdatedAt = st.Text(3)});
  }
  return out;
}

}  // namespace

void to_json(ordered_json& j, const Project& v) {
  // Starting from a new object discards whatever j held. Keys come out in the order they are
  // assigned, so moving these lines changes the JSON text.
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["createdAt"] = FormatRFC3339Nano(v.CreatedAt);
  j["updatedAt"] = FormatRFC3339Nano(v.UpdatedAt);
}

void to_json(ordered_json& j, const SessionMetadata& v) {
  j = ordered_json::object();
  if (!v.ProjectID.empty()) j["projectId"] = v.ProjectID;
  j["pinned"] = v.Pinned;
  j["updatedAt"] = FormatRFC3339Nano(v.UpdatedAt);
}

// ---- statements ------------------------------------------------------------------------

Result<std::vector<ProjectRecord>> ProjectDAO::List() const {
  // NOCASE decides only between rows whose updated_at texts are equal; it folds ASCII letters and
  // no others.
  db::Statement st =
      QUARN_TRY(db_.Query("SELECT id, name, created_at, updated_at FROM projects "
                          "ORDER BY updated_at DESC, name COLLATE NOCASE"));
  std::vector<ProjectRecord> out;
  while (QUARN_TRY(st.Step())) {
    out.push_back(ProjectRecord{
        .ID = st.Text(0), .Name = st.Text(1), .CreatedAt = st.Text(2), .UpdatedAt = st.Text(3)});
  }
  return out;
}

Status ProjectDAO::Insert(const ProjectRecord& row) const {
  QUARN_TRY(db_.Exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
                     {row.ID, row.Name, row.CreatedAt, row.UpdatedAt}));
  return Ok();
}

Result<std::int64_t> ProjectDAO::UpdateName(std::string_view id, std::string_view name,
                                            std::string_view updated_at) const {
  // SQLite counts a matched row even when the new values equal the old ones, so zero means that no
  // project has this id. RenameProject relies on that.
  const db::ExecResult done = QUARN_TRY(db_.Exec(
      "UPDATE projects SET name = ?, updated_at = ? WHERE id = ?", {name, updated_at, id}));
  return done.rows_affected;
}

Status ProjectDAO::DeleteWithMetadata(db::Executor& tx, std::string_view id) {
  // Both statements must run on the same transaction, or a failure between them could leave the
  // project without its sessions. The metadata rows keep their pinned flag and updated_at. With an
  // unknown id both statements match nothing and still succeed.
  QUARN_TRY(tx.Exec("UPDATE session_metadata SET project_id = NULL WHERE project_id = ?", {id}));
  QUARN_TRY(tx.Exec("DELETE FROM projects WHERE id = ?", {id}));
  return Ok();
}

Result<bool> ProjectDAO::ExistsWith(db::Executor& tx, std::string_view id) {
  // QueryInt reports an empty result as ErrNoRows, which here is the answer "no" and not a
  // failure. Other errors are passed on, so a database problem is never taken for a missing
  // project.
  Result<std::int64_t> one = tx.QueryInt("SELECT 1 FROM projects WHERE id = ? LIMIT 1", {id});
  if (one) return true;
  if (IsError(one.error(), db::ErrNoRows)) return false;
  return Fail(one.error());
}

Result<std::int64_t> ProjectDAO::UpsertMetadataIfReferencesExist(db::Executor& tx,
                                                                 const SessionMetadataRecord& row) {
  // One value serves three of the seven marks: the inserted column, the IS NULL test and the
  // EXISTS lookup. An absent project is bound as NULL, which makes the second condition true
  // without a lookup.
  const db::Value project(row.ProjectID);
  // The SELECT yields one row when both conditions hold and none otherwise, so the count is 1 for
  // an insert or an overwrite and 0 when a reference is missing. The WHERE clause also keeps
  // SQLite from reading ON CONFLICT as part of a join.
  const db::ExecResult done = QUARN_TRY(tx.Exec(
      "INSERT INTO session_metadata (session_id, project_id, pinned, updated_at)\n"
      "SELECT ?, ?, ?, ?\n"
      "WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?)\n"
      "AND (? IS NULL OR EXISTS (SELECT 1 FROM projects WHERE id = ?))\n"
      "ON CONFLICT(session_id) DO UPDATE SET\n"
      "project_id = excluded.project_id,\n"
      "pinned = excluded.pinned,\n"
      "updated_at = excluded.updated_at",
      {row.SessionID, project, row.Pinned, row.UpdatedAt, row.SessionID, project, project}));
  return done.rows_affected;
}

Result<std::optional<SessionMetadataRecord>> ProjectDAO::Metadata(
    std::string_view session_id) const {
  db::Statement st =
      QUARN_TRY(db_.Query("SELECT session_id, project_id, pinned, updated_at FROM session_metadata "
                          "WHERE session_id = ? LIMIT 1",
                          {session_id}));
  // The upsert's conflict target makes session_id unique, so there is at most one row to take.
  std::vector<SessionMetadataRecord> rows = QUARN_TRY(CollectMetadata(st));
  if (rows.empty()) return std::optional<SessionMetadataRecord>();
  return std::optional<SessionMetadataRecord>(std::move(rows.front()));
}

Result<std::vector<SessionMetadataRecord>> ProjectDAO::MetadataForSessions(
    const std::vector<std::string>& session_ids) const {
  // An empty list is answered without preparing a statement.
  if (session_ids.empty()) return std::vector<SessionMetadataRecord>();
  db::Statement st = QUARN_TRY(
      db_.Prepare("SELECT session_id, project_id, pinned, updated_at FROM session_metadata "
                  "WHERE session_id IN (" +
                  Placeholders(session_ids.size()) + ") ORDER BY session_id ASC"));
  // SQLite numbers parameters from 1, hence the shift. Only question marks are joined into the SQL
  // text; the ids themselves are bound. An id listed twice still yields its row once.
  for (std::size_t i = 0; i < session_ids.size(); ++i) {
    QUARN_TRY(st.Bind(static_cast<int>(i) + 1, session_ids[i]));
  }
  return CollectMetadata(st);
}

Result<std::map<std::string, std::int64_t>> ProjectDAO::SessionCountsByProject() const {
  // Counts metadata rows, not rows of "sessions". Sessions without a project are filtered out
  // first, as NULL would otherwise form a group of its own.
  db::Statement st =
      QUARN_TRY(db_.Query("SELECT project_id, COUNT(*) AS count FROM session_metadata "
                          "WHERE project_id IS NOT NULL AND project_id != '' GROUP BY project_id"));
  std::map<std::string, std::int64_t> out;
  while (QUARN_TRY(st.Step())) out[st.Text(0)] = st.Int(1);
  return out;
}

Result<std::string> ProjectDAO::LatestSessionInfoData(std::string_view session_id) const {
  return db_.QueryText(
      "SELECT data FROM entries WHERE session_id = ? AND type = 'session_info' "
      "ORDER BY seq DESC LIMIT 1",
      {session_id});
}

// ---- operations ------------------------------------------------------------------------

Result<std::vector<Project>> ListProjects(std::string_view dir) {
  std::vector<Project> out;
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return out;
  const std::vector<ProjectRecord> rows = QUARN_TRY(ProjectDAO(*database).List());
  for (const ProjectRecord& row : rows) out.push_back(ProjectFromRecord(row));
  return out;
}

Result<Project> CreateProject(std::string_view dir, std::string_view name) {
  // Trimming comes before the check, so a name of blanks is refused before OpenRootDB can create a
  // database.
  const std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return Fail("project name is required");
  db::Database database = QUARN_TRY(dao::OpenRootDB(dir));
  // A single clock reading supplies both stored stamps and the returned times, so a new project
  // has equal creation and update times.
  const Time now = Time::Now().UTC();
  const std::string stamp = FormatRFC3339Nano(now);
  ProjectRecord row{.ID = GenerateID(), .Name = trimmed, .CreatedAt = stamp, .UpdatedAt = stamp};
  QUARN_TRY(ProjectDAO(database).Insert(row));
  return Project{.ID = row.ID, .Name = row.Name, .CreatedAt = now, .UpdatedAt = now};
}

Result<Project> RenameProject(std::string_view dir, std::string_view id, std::string_view name) {
  const std::string trimmed_id(TrimSpace(id));
  const std::string trimmed_name(TrimSpace(name));
  if (trimmed_id.empty() || trimmed_name.empty()) {
    return Fail("project ID and name are required");
  }
  db::Database database = QUARN_TRY(dao::OpenRootDB(dir));
  const Time now = Time::Now().UTC();
  const std::int64_t changed =
      QUARN_TRY(ProjectDAO(database).UpdateName(trimmed_id, trimmed_name, FormatRFC3339Nano(now)));
  // The database has already been opened by now, so even a rename that fails here leaves one
  // behind.
  if (changed == 0) return Fail("project not found");
  return Project{.ID = trimmed_id, .Name = trimmed_name, .UpdatedAt = now};
}

Status DeleteProject(std::string_view dir, std::string_view id) {
  if (TrimSpace(id).empty()) return Fail("project ID is required");
  return dao::WriteRootDatabase(Context::Background(), dir, [&](db::Tx& tx) -> Status {
    return ProjectDAO::DeleteWithMetadata(tx, id);
  });
}

Status SetSessionMetadata(std::string_view dir, std::string_view session_id,
                          const SessionMetadata& meta) {
  if (TrimSpace(session_id).empty()) return Fail("session ID is required");
  const std::string project(TrimSpace(meta.ProjectID));
  SessionMetadataRecord row{.SessionID = std::string(session_id),
                            .Pinned = meta.Pinned ? 1 : 0,
                            .UpdatedAt = NowUTCText()};
  // Left unset for a blank project, so that the column is stored as NULL.
  if (!project.empty()) row.ProjectID = project;
  return dao::WriteRootDatabase(Context::Background(), dir, [&](db::Tx& tx) -> Status {
    // The write is tried first, and the cause is looked up only when it changed nothing.
    // ExistsWith runs on the same transaction and so judges the same state as the upsert. If the
    // project exists or none was named, the session must be the missing one.
    const std::int64_t changed = QUARN_TRY(ProjectDAO::UpsertMetadataIfReferencesExist(tx, row));
    if (changed == 1) return Ok();
    if (row.ProjectID) {
      const bool exists = QUARN_TRY(ProjectDAO::ExistsWith(tx, *row.ProjectID));
      if (!exists) return Fail("project not found");
    }
    return Fail("session not found");
  });
}

Result<SessionMetadata> GetSessionMetadata(std::string_view dir, std::string_view session_id) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return SessionMetadata{};
  const std::optional<SessionMetadataRecord> row =
      QUARN_TRY(ProjectDAO(*database).Metadata(session_id));
  // A session can exist without a metadata row; it then reads as unpinned and without a project.
  if (!row) return SessionMetadata{};
  return MetadataFromRecord(*row);
}

Result<std::map<std::string, SessionMetadata>> ListSessionMetadata(
    std::string_view dir, const std::vector<std::string>& session_ids) {
  std::map<std::string, SessionMetadata> out;
  if (session_ids.empty()) return out;
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return out;
  const std::vector<SessionMetadataRecord> rows =
      QUARN_TRY(ProjectDAO(*database).MetadataForSessions(session_ids));
  // SessionMetadata has no session ID, so the map key is what ties each value to its session.
  for (const SessionMetadataRecord& row : rows) out[row.SessionID] = MetadataFromRecord(row);
  return out;
}

Result<std::map<std::string, std::int64_t>> ProjectSessionCounts(std::string_view dir) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return std::map<std::string, std::int64_t>();
  return ProjectDAO(*database).SessionCountsByProject();
}

Result<SessionTitle> LatestSessionTitle(std::string_view dir, std::string_view session_id) {
  std::optional<db::Database> database = QUARN_TRY(dao::openExistingSessionDB(dir));
  if (!database) return SessionTitle{};
  // The Result is kept instead of being unwrapped with QUARN_TRY, because ErrNoRows has to become
  // an empty title while other errors are returned.
  Result<std::string> data = ProjectDAO(*database).LatestSessionInfoData(session_id);
  if (!data) {
    if (IsError(data.error(), db::ErrNoRows)) return SessionTitle{};
    return Fail(data.error());
  }
  const Entry entry = QUARN_TRY(decodeSessionEntry(kEntrySessionInfo, *data));
  // std::get throws if the variant holds another type, so the kind passed to the decoder must stay
  // in step with the type filter in LatestSessionInfoData.
  const auto& info = std::get<SessionInfoEntry>(entry);
  return SessionTitle{.Title = info.Name, .Source = info.Source};
}

}  // namespace quarn::session
