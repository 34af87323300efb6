// The statements on "session_attachments": the files of a session's attachment store
// (artifacts a run produced, files the attachment service accepted), their status and expiry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/database.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::dao {

/// One row of "session_attachments", columns in table order (byte_size is `Bytes`).
struct AttachmentRecord {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Origin;
  std::string Kind;
  std::string Filename;
  std::string MediaType;
  std::int64_t Bytes = 0;
  std::string SHA256;
  std::string StorageKey;
  std::string Status;
  std::string CreatedAt;
  std::string ExpiresAt;
  std::string Metadata = "{}";
};

/// Where one attachment's content lies.
struct AttachmentStorageReference {
  std::string ID;
  std::string StorageKey;
};

/// Checks that a storage key stays inside the attachment store: not empty, relative, no ".."
/// element, no backslash or NUL. The store deletes content by key, so a key that escapes
/// would remove files elsewhere. Error: "invalid attachment storage key %q".
[[nodiscard]] Status CheckAttachmentStorageKey(std::string_view key);

/// The attachment statements over one database handle. Find and the two session listings
/// run on the held handle; the others on the executor given (the database or an open
/// transaction). Find fails with db::ErrNoRows when nothing matches. Cheap to copy; safe from
/// any thread as the handle is.
class AttachmentDAO {
 public:
  explicit AttachmentDAO(db::Database db) : db_(std::move(db)) {}

  /// Plain insert (a duplicate id fails with the constraint error). A storage key that
  /// fails CheckAttachmentStorageKey is refused before anything is written.
  [[nodiscard]] static Status Insert(const Context& ctx, db::Executor& ex,
                                     const AttachmentRecord& row);
  [[nodiscard]] Result<AttachmentRecord> Find(const Context& ctx, std::string_view session_id,
                                              std::string_view attachment_id) const;
  /// The session's attachments with that status, by created_at, then id.
  [[nodiscard]] Result<std::vector<AttachmentRecord>> ListBySessionStatus(
      const Context& ctx, std::string_view session_id, std::string_view status) const;
  /// The session's attachments, only those with the trimmed status when it is not blank.
  [[nodiscard]] Result<std::vector<AttachmentRecord>> ListBySession(const Context& ctx,
                                                                    std::string_view session_id,
                                                                    std::string_view status) const;
  /// Every attachment of the database by id. Rows whose key would escape the store are left
  /// out (and logged), so that no caller removes content by such a key.
  [[nodiscard]] static Result<std::vector<AttachmentStorageReference>> ListStorageReferences(
      const Context& ctx, db::Executor& ex);
  /// Every attachment with expires_at <= cutoff (text comparison), expired ones included;
  /// keys that would escape the store are left out as in ListStorageReferences.
  [[nodiscard]] static Result<std::vector<AttachmentStorageReference>> Expired(
      const Context& ctx, db::Executor& ex, std::string_view cutoff);
  /// Sets "expired" on the attachments past the cutoff that are not yet marked.
  [[nodiscard]] static Status MarkExpired(const Context& ctx, db::Executor& ex,
                                          std::string_view cutoff);
  /// Rows changed (0 or 1).
  [[nodiscard]] static Result<std::int64_t> SetStatus(const Context& ctx, db::Executor& ex,
                                                      std::string_view session_id,
                                                      std::string_view attachment_id,
                                                      std::string_view status);

 private:
  mutable db::Database db_;
};

/// True when `err` is exactly the no-rows error (identity of the error itself, not of a
/// cause it wraps).
bool IsNoRowsAttachment(const Error& err);

}  // namespace quarn::dao
