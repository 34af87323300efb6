// The session runtime's side of the attachment service: taking over files a provider made.
#include <mutex>

#include "internal/agentruntime/session/runtime.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/provider.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::agentruntime::session {

// The provider's answer is held in memory as a whole, then passed to acceptArtifact through an
// opener, so provider files get the same limit, digest and expiry handling as published ones. The
// reference and kind are checked before the provider is asked.
Result<SessionAttachment> SessionRuntime::AcceptProviderAttachment(
    const Context& ctx, std::string_view run_id, provider::Provider* provider,
    const provider::Attachment& attachment) {
  QUARN_TRY(ensureOpen());
  if (!provider) return Fail("provider attachment resolver is required");
  QUARN_TRY(provider::ValidateAttachmentReferenceForResolver(attachment.ProviderRef));
  if (!isAttachmentKind(attachment.Kind)) {
    return Fail(Sprintf("provider attachment kind %q is not deliverable", attachment.Kind));
  }
  // Holds an error until a branch below replaces it; the branch with no resolver returns instead.
  Result<provider::AttachmentContent> content = Fail("unresolved");
  // The metadata resolver is tried first and receives the whole attachment, while the plain one
  // receives only its reference.
  if (auto* meta = provider::As<provider::AttachmentMetadataResolver>(*provider)) {
    content = meta->ResolveAttachmentWithMetadata(ctx, attachment);
  } else if (auto* plain = provider::As<provider::AttachmentResolver>(*provider)) {
    content = plain->ResolveAttachment(ctx, attachment.ProviderRef);
  } else {
    return Fail(Sprintf("provider %q cannot resolve attachments", provider->Name()));
  }
  if (!content) return Fail(Errorf("resolve provider attachment: %w", content.error()));
  if (content->Data.empty()) return Fail("provider attachment is empty");

  const InputBinding bound = inputBinding();
  if (!bound.attachments || bound.id.empty()) {
    return Fail("attachment runtime is not bound to a session");
  }
  const std::string filename = !content->Filename.empty() ? content->Filename : attachment.Name;
  const std::string media_type =
      !content->MediaType.empty() ? content->MediaType : attachment.MediaType;
  // Must be read before the opener's capture moves Data away.
  const auto size = static_cast<std::int64_t>(content->Data.size());
  artifactSource source;
  source.Origin = "provider:" + provider->Name();
  source.Kind = attachment.Kind;
  source.Filename = filename;
  source.MediaType = media_type;
  source.Size = size;
  // The capture is const here, so each call hands out a reader over a copy and the opener can run
  // again.
  source.Opener = [data = std::move(content->Data), filename, media_type,
                   size](const Context&) -> Result<OpenedSource> {
    return OpenedSource{NewStringReader(data), filename, media_type, size};
  };
  SessionAttachment record = QUARN_TRY(bound.attachments->acceptArtifact(ctx, bound.id, run_id, source));
  QUARN_TRY(bound.attachments->SetStatus(ctx, bound.id, record.ID, kAttachmentStatusGenerated));
  // SetStatus changes the stored row only, so the local record is brought in line by hand.
  record.Status = std::string(kAttachmentStatusGenerated);
  return record;
}

}  // namespace quarn::agentruntime::session
