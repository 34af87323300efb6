/*
 * Reads attachment rows through dao::AttachmentDAO and turns them into the reduced view for
 * callers, and runs the expiry sweep. Each listing opens the root database for its own call,
 * queries it and converts the rows in the order received. The sweep works inside one write
 * transaction and returns storage references instead of views.
 */
#include "internal/session/attachments.hpp"

#include "internal/dao/sessions_db.hpp"
#include "internal/session/ids.hpp"
#include "internal/session/run.hpp"

namespace quarn::session {
namespace {

std::vector<GeneratedArtifact> Views(const std::vector<dao::AttachmentRecord>& rows) {
  std::vector<GeneratedArtifact> out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(generatedArtifactFromRecord(row));
  return out;
}

}  // namespace

// The initialiser is positional and starts with seven text fields in a row, so its order must
// follow the declaration of GeneratedArtifact; two swapped strings would still compile.
GeneratedArtifact generatedArtifactFromRecord(const dao::AttachmentRecord& row) {
  return GeneratedArtifact{
      row.ID,       row.SessionID, row.RunID, row.Origin, row.Kind,
      row.Filename, row.MediaType, row.Bytes, row.Status, parseSessionTimestamp(row.CreatedAt)};
}

Result<std::vector<GeneratedArtifact>> ListGeneratedArtifacts(const Context& ctx,
                                                              std::string_view session_dir,
                                                              std::string_view session_id) {
  if (session_id.empty()) return std::vector<GeneratedArtifact>{};
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  const auto rows = QUARN_TRY(
      dao::AttachmentDAO(database).ListBySessionStatus(ctx, session_id, kAttachmentGenerated));
  return Views(rows);
}

Result<std::vector<GeneratedArtifact>> ListSessionAttachments(const Context& ctx,
                                                              std::string_view session_dir,
                                                              std::string_view session_id,
                                                              std::string_view status) {
  if (session_id.empty()) return std::vector<GeneratedArtifact>{};
  db::Database database = QUARN_TRY(dao::OpenRootDB(session_dir));
  // The status goes to the query as given; blank and padded filters are dealt with there.
  const auto rows = QUARN_TRY(dao::AttachmentDAO(database).ListBySession(ctx, session_id, status));
  return Views(rows);
}

Result<std::vector<dao::AttachmentStorageReference>> SweepExpiredAttachments(
    const Context& ctx, std::string_view session_dir, const Time& cutoff) {
  // Formatted once, so that the listing and the marking compare against the same text.
  const std::string cutoff_text = formatSessionTime(cutoff.UTC());
  return dao::WriteRootDatabase(
      ctx, session_dir, [&](db::Tx& tx) -> Result<std::vector<dao::AttachmentStorageReference>> {
        auto expired = QUARN_TRY(dao::AttachmentDAO::Expired(ctx, tx, cutoff_text));
        // An error here leaves the lambda before the list is returned, so the caller does not
        // receive references from a sweep that failed.
        QUARN_TRY(dao::AttachmentDAO::MarkExpired(ctx, tx, cutoff_text));
        return expired;
      });
}

}  // namespace quarn::session
