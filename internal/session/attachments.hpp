// Session attachments and generated artifacts: the read-only views the front ends list, and
// the expiry sweep of the attachment store. The rows themselves are written by the
// attachment service through dao::AttachmentDAO.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dao/attachment_dao.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session {

inline constexpr std::string_view kAttachmentAccepted = "accepted";
inline constexpr std::string_view kAttachmentGenerated = "generated";
inline constexpr std::string_view kAttachmentExpired = "expired";

/// An attachment as the front ends see it (no digest, storage key, expiry or metadata).
struct GeneratedArtifact {
  std::string ID;
  std::string SessionID;
  std::string RunID;
  std::string Origin;
  std::string Kind;
  std::string Filename;
  std::string MediaType;
  std::int64_t Bytes = 0;
  std::string Status;
  Time CreatedAt;  // zero when the stored text does not parse
};

GeneratedArtifact generatedArtifactFromRecord(const dao::AttachmentRecord& row);

/// The session's "generated" attachments, oldest first. Empty without opening anything for
/// an empty session id; open and query errors are returned.
[[nodiscard]] Result<std::vector<GeneratedArtifact>> ListGeneratedArtifacts(
    const Context& ctx, std::string_view session_dir, std::string_view session_id);
/// The session's attachments, all of them for a blank filter, else those with that status.
[[nodiscard]] Result<std::vector<GeneratedArtifact>> ListSessionAttachments(
    const Context& ctx, std::string_view session_dir, std::string_view session_id,
    std::string_view status);

/// The expiry sweep in one write transaction with one cutoff (its UTC text): lists every
/// attachment whose retention ended (already expired ones too, so that their content can be
/// removed), then marks those not yet marked "expired". Rows are never deleted.
[[nodiscard]] Result<std::vector<dao::AttachmentStorageReference>> SweepExpiredAttachments(
    const Context& ctx, std::string_view session_dir, const Time& cutoff);

}  // namespace quarn::session
