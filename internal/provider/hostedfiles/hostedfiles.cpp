/*
 * Fetches one file held by the provider into memory, with its media type and a file name. Both
 * public functions end in resolveAttachment, one without a container and one with the container id
 * found in the attachment's metadata. Client, key and reference are checked before a request is
 * sent; after it come the status, the declared size and the real size, in that order.
 */
#include "internal/provider/hostedfiles/hostedfiles.hpp"

#include <cstdint>

#include "internal/provider/message_ops.hpp"
#include "internal/util/http.hpp"
#include "internal/util/mime_sniff.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::hostedfiles {
namespace {

// Returns nothing for a blank or non-digit value, which leaves the decision to the size actually
// read. A number too large for 64 bits becomes the maximum, so it still counts as over the limit.
std::optional<uint64_t> ParseLength(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying: up to this bound n * 10 + 9 still fits, so the next line cannot
    // wrap to a small number.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

Error TooLarge(size_t limit) { return Error(Sprintf("attachment exceeds %d bytes", limit)); }

}  // namespace

Result<AttachmentContent> resolveAttachment(const Context& ctx, const Source& source,
                                            std::string_view reference,
                                            std::string_view container_id) {
  if (!source.client || source.apiKey.empty()) {
    return Fail("OpenAI attachment resolver is unavailable");
  }
  QUARN_TRY(ValidateAttachmentReferenceForResolver(reference));
  std::string base = source.baseURL;
  while (base.ends_with('/')) base.pop_back();

  HttpRequest req;
  req.method = "GET";
  // A bad container id is no error: "cntr.1" fails the check and the file is asked for at the
  // plain address.
  if (!container_id.empty() && ValidateAttachmentReferenceForResolver(container_id)) {
    req.url = base + "/containers/" + PathEscape(container_id) + "/files/" + PathEscape(reference) +
              "/content";
  } else {
    req.url = base + "/files/" + PathEscape(reference) + "/content";
  }
  req.headers.Set("Authorization", "Bearer " + source.apiKey, true);
  // Applied after the bearer key, so that a configured Authorization takes its place.
  if (source.headers) ApplyHeaders(req, *source.headers);

  auto stream = QUARN_TRY(source.client->Stream(ctx, req));
  // Closes the stream on every way out below, including the early returns hidden in QUARN_TRY.
  struct Closer {
    HttpStream& s;
    ~Closer() { s.Close(); }
  } closer{*stream};
  int status = stream->status();
  if (status < 200 || status > 299) {
    return Fail(Error(Sprintf("attachment download failed with HTTP %d", status)));
  }
  // Refuses an oversized file before its body is read.
  if (auto declared = ParseLength(stream->headers().Get("Content-Length"));
      declared && *declared > source.maxBytes) {
    return Fail(TooLarge(source.maxBytes));
  }
  // The extra byte separates a file that just fits from one that is too long: with a limit of
  // 4096, reading 4097 bytes means it is over.
  std::string data = QUARN_TRY(stream->ReadAll(source.maxBytes + 1));
  if (data.size() > source.maxBytes) return Fail(TooLarge(source.maxBytes));

  AttachmentContent out;
  out.MediaType = std::string(TrimSpace(stream->headers().Get("Content-Type")));
  // Sniffing needs the bytes, so it has to come before they are moved into the result.
  if (out.MediaType.empty()) out.MediaType = DetectContentType(data);
  out.Data = std::move(data);
  out.Filename = std::string(reference);
  return out;
}

Result<AttachmentContent> ResolveAttachment(const Context& ctx, const Source& source,
                                            std::string_view reference) {
  return resolveAttachment(ctx, source, reference, "");
}

Result<AttachmentContent> ResolveAttachmentWithMetadata(const Context& ctx, const Source& source,
                                                        const Attachment& attachment) {
  std::string container;
  // A value that is missing or no string leaves the container empty, which selects the plain files
  // address.
  if (auto it = attachment.Metadata.find("containerId");
      it != attachment.Metadata.end() && it->second.is_string()) {
    container = it->second.get<std::string>();
  }
  return resolveAttachment(ctx, source, attachment.ProviderRef, container);
}

}  // namespace quarn::provider::hostedfiles
