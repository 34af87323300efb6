// Downloading files that stay on a provider's side, such as those a provider-hosted code
// interpreter writes into its container, through the provider's files API. The stream
// carries them as Attachment references; the session runtime resolves them when it accepts
// one into a session.
//
// Stateless: concurrent downloads share only the caller's HTTP client.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/provider/message.hpp"
#include "internal/provider/transport.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider::hostedfiles {

/// The largest file accepted.
inline constexpr size_t kMaxAttachmentBytes = 33554432;

/// What a download uses of its provider.
struct Source {
  /// The API root ("https://api.openai.com/v1"); trailing "/" are ignored.
  std::string baseURL{};
  std::string apiKey{};
  /// Configured extra headers, laid over the bearer key.
  std::optional<std::map<std::string, std::string>> headers{};
  /// The provider's streaming client (no overall time-out: `ctx` bounds the download).
  std::shared_ptr<Transport> client{};
  /// The largest file accepted (tests lower it).
  size_t maxBytes = kMaxAttachmentBytes;
};

/// Downloads file `reference`, from container `container_id` when that is a valid reference
/// (otherwise the plain files address). Nothing is retried. Errors: "OpenAI attachment
/// resolver is unavailable" (no client or key), "invalid attachment reference", "attachment
/// download failed with HTTP %d", "attachment exceeds 33554432 bytes" (the declared or the
/// actual size), or the transport's
/// error unchanged. Redirects never carry the key to another origin. The result's file name
/// is the reference; its media type the response's Content-Type, else sniffed.
Result<AttachmentContent> resolveAttachment(const Context& ctx, const Source& source,
                                            std::string_view reference,
                                            std::string_view container_id);
/// resolveAttachment without a container.
Result<AttachmentContent> ResolveAttachment(const Context& ctx, const Source& source,
                                            std::string_view reference);
/// The file of `attachment.ProviderRef`, in the container of the text "containerId" of its
/// Metadata (any other value means none).
Result<AttachmentContent> ResolveAttachmentWithMetadata(const Context& ctx, const Source& source,
                                                        const Attachment& attachment);

}  // namespace quarn::provider::hostedfiles
