/*
 * Reads and writes the rows that tie a session's attachments to their stored content. Whole rows
 * are read through one shared column list and one scanner, while the queries that serve content
 * removal fetch only id and storage key. Storage keys are checked on both sides: Insert refuses a
 * bad one, and the reference listings skip one already in the table. Expiry takes two separate
 * calls with the same cutoff, Expired to find the content and MarkExpired to change the status;
 * both select by expires_at, so neither needs the other to have run.
 */
#include "internal/dao/attachment_dao.hpp"

#include "internal/db/sqlite_error.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::dao {
namespace {

// The order is a contract with ScanAttachment, which reads by position: byte_size is the eighth
// name and so column 7 there. A name added or moved here needs the same change in the scanner.
constexpr std::string_view kAttachmentColumns =
    "id, session_id, run_id, origin, kind, filename, media_type, byte_size, sha256, "
    "storage_key, status, created_at, expires_at, metadata";

AttachmentRecord ScanAttachment(const db::Statement& st) {
  AttachmentRecord r;
  r.ID = st.Text(0);
  r.SessionID = st.Text(1);
  r.RunID = st.Text(2);
  r.Origin = st.Text(3);
  r.Kind = st.Text(4);
  r.Filename = st.Text(5);
  r.MediaType = st.Text(6);
  r.Bytes = st.Int(7);
  r.SHA256 = st.Text(8);
  r.StorageKey = st.Text(9);
  r.Status = st.Text(10);
  r.CreatedAt = st.Text(11);
  r.ExpiresAt = st.Text(12);
  r.Metadata = st.Text(13);
  return r;
}

Result<std::vector<AttachmentRecord>> CollectAttachments(db::Statement& st) {
  std::vector<AttachmentRecord> out;
  while (QUARN_TRY(st.Step())) out.push_back(ScanAttachment(st));
  return out;
}

// The clause is spliced in as SQL text, so callers pass fixed text with ? marks and bind the
// values separately. It may also carry ORDER BY and LIMIT.
std::string SelectAttachments(std::string_view where) {
  return "SELECT " + std::string(kAttachmentColumns) + " FROM session_attachments WHERE " +
         std::string(where);
}

Result<std::vector<AttachmentStorageReference>> CollectReferences(db::Statement& st) {
  std::vector<AttachmentStorageReference> out;
  while (QUARN_TRY(st.Step())) {
    AttachmentStorageReference ref{st.Text(0), st.Text(1)};
    // A bad key costs only its own row and a warning; failing here instead would let one such row
    // hide all the others.
    if (!CheckAttachmentStorageKey(ref.StorageKey)) {
      log::Warn("session", Sprintf("attachment %s has a storage key outside the store: %q", ref.ID,
                                   ref.StorageKey));
      continue;
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that text. All-blank input
// gives an empty view.
std::string_view TrimBlank(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

Status CheckAttachmentStorageKey(std::string_view key) {
  bool bad = key.empty() || key.front() == '/' || key.find('\\') != std::string_view::npos ||
             key.find('\0') != std::string_view::npos;
  std::string_view rest = key;
  // Elements are compared whole, so "a/../b" is refused at its second element while "a..b/c"
  // passes.
  while (!bad && !rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view element = rest.substr(0, slash);
    if (element == "..") bad = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (bad) return Fail(Sprintf("invalid attachment storage key %q", key));
  return Ok();
}

Status AttachmentDAO::Insert(const Context& ctx, db::Executor& ex, const AttachmentRecord& row) {
  QUARN_TRY(CheckAttachmentStorageKey(row.StorageKey));
  QUARN_TRY(ex.Exec(ctx,
                    "INSERT INTO session_attachments (id, session_id, run_id, origin, kind, "
                    "filename, media_type, byte_size, sha256, storage_key, status, created_at, "
                    "expires_at, metadata) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                    {row.ID, row.SessionID, row.RunID, row.Origin, row.Kind, row.Filename,
                     row.MediaType, row.Bytes, row.SHA256, row.StorageKey, row.Status,
                     row.CreatedAt, row.ExpiresAt, row.Metadata}));
  return Ok();
}

// Both ids must match, so the id of another session's attachment gives the same no-rows error as
// an unknown id.
Result<AttachmentRecord> AttachmentDAO::Find(const Context& ctx, std::string_view session_id,
                                             std::string_view attachment_id) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx, SelectAttachments("session_id = ? AND id = ? LIMIT 1"), {session_id, attachment_id}));
  if (!QUARN_TRY(st.Step())) return Fail(db::ErrNoRows);
  return ScanAttachment(st);
}

// Rows with equal created_at are ordered by id, which keeps the result repeatable. The status is
// compared as given, without trimming.
Result<std::vector<AttachmentRecord>> AttachmentDAO::ListBySessionStatus(
    const Context& ctx, std::string_view session_id, std::string_view status) const {
  db::Statement st = QUARN_TRY(db_.Query(
      ctx, SelectAttachments("session_id = ? AND status = ? ORDER BY created_at ASC, id ASC"),
      {session_id, status}));
  return CollectAttachments(st);
}

Result<std::vector<AttachmentRecord>> AttachmentDAO::ListBySession(const Context& ctx,
                                                                   std::string_view session_id,
                                                                   std::string_view status) const {
  const std::string_view trimmed = TrimBlank(status);
  // A status of "  " lists the whole session, while " ready " is passed on as "ready".
  if (trimmed.empty()) {
    db::Statement st = QUARN_TRY(db_.Query(
        ctx, SelectAttachments("session_id = ? ORDER BY created_at ASC, id ASC"), {session_id}));
    return CollectAttachments(st);
  }
  return ListBySessionStatus(ctx, session_id, trimmed);
}

Result<std::vector<AttachmentStorageReference>> AttachmentDAO::ListStorageReferences(
    const Context& ctx, db::Executor& ex) {
  db::Statement st =
      QUARN_TRY(ex.Query(ctx, "SELECT id, storage_key FROM session_attachments ORDER BY id ASC"));
  return CollectReferences(st);
}

// The comparison follows time only if the cutoff is written in the same text layout as expires_at.
// A row exactly at the cutoff is included, and rows already marked come back again, so content
// left behind by an earlier pass can still be found.
Result<std::vector<AttachmentStorageReference>> AttachmentDAO::Expired(const Context& ctx,
                                                                       db::Executor& ex,
                                                                       std::string_view cutoff) {
  db::Statement st = QUARN_TRY(ex.Query(
      ctx, "SELECT id, storage_key FROM session_attachments WHERE expires_at <= ?", {cutoff}));
  return CollectReferences(st);
}

Status AttachmentDAO::MarkExpired(const Context& ctx, db::Executor& ex, std::string_view cutoff) {
  // The test on status leaves marked rows untouched, so a repeated run with the same cutoff
  // changes nothing.
  QUARN_TRY(ex.Exec(ctx,
                    "UPDATE session_attachments SET status = ? WHERE expires_at <= ? AND "
                    "status != ?",
                    {"expired", cutoff, "expired"}));
  return Ok();
}

Result<std::int64_t> AttachmentDAO::SetStatus(const Context& ctx, db::Executor& ex,
                                              std::string_view session_id,
                                              std::string_view attachment_id,
                                              std::string_view status) {
  const db::ExecResult done = QUARN_TRY(
      ex.Exec(ctx, "UPDATE session_attachments SET status = ? WHERE session_id = ? AND id = ?",
              {status, session_id, attachment_id}));
  // Zero means that no row has this pair of ids; it is not reported as an error.
  return done.rows_affected;
}

bool IsNoRowsAttachment(const Error& err) { return err.kind() == &db::ErrNoRows; }

}  // namespace quarn::dao
