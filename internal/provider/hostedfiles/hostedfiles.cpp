#include "internal/provider/hostedfiles/hostedfiles.hpp"

#include <cstdint>

#include "internal/provider/message_ops.hpp"
#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::hostedfiles {
namespace {

std::optional<uint64_t> ParseLength(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

Error TooLarge(size_t limit) { return Error(Sprintf("attachment exceeds %d bytes", limit)); }

// ---- content sniffing ---------------------------------------------------------------------

bool IsWS(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

bool HasPrefix(std::string_view data, std::string_view sig) {
  return data.substr(0, sig.size()) == sig;
}

// `data` after white space starts with the HTML tag `tag` (letters in any case), followed by
// a space or ">".
bool HTMLTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char d = data[i], t = tag[i];
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  unsigned char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  data = data.substr(0, 512);
  std::string_view trimmed = data;
  while (!trimmed.empty() && IsWS(trimmed.front())) trimmed.remove_prefix(1);

  static constexpr std::string_view kHTMLTags[] = {"<!DOCTYPE HTML",
                                                   "<HTML",
                                                   "<HEAD",
                                                   "<SCRIPT",
                                                   "<IFRAME",
                                                   "<H1",
                                                   "<DIV",
                                                   "<FONT",
                                                   "<TABLE",
                                                   "<A",
                                                   "<STYLE",
                                                   "<TITLE",
                                                   "<B",
                                                   "<BODY",
                                                   "<BR",
                                                   "<P",
                                                   "<!--"};
  for (auto tag : kHTMLTags) {
    if (HTMLTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(trimmed, "<?xml")) return "text/xml; charset=utf-8";

  struct Exact {
    std::string_view sig;
    std::string_view type;
  };
  using namespace std::string_view_literals;
  static constexpr Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"sv},
      {"%!PS-Adobe-"sv, "application/postscript"sv},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"sv},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"sv},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"sv},
      {"\x00\x00\x01\x00"sv, "image/x-icon"sv},
      {"\x00\x00\x02\x00"sv, "image/x-icon"sv},
      {"BM"sv, "image/bmp"sv},
      {"GIF87a"sv, "image/gif"sv},
      {"GIF89a"sv, "image/gif"sv},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
      {"\xFF\xD8\xFF"sv, "image/jpeg"sv},
      {"ID3"sv, "audio/mpeg"sv},
      {"OggS\x00"sv, "application/ogg"sv},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
      {"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
      {"\x00\x01\x00\x00"sv, "font/ttf"sv},
      {"OTTO"sv, "font/otf"sv},
      {"ttcf"sv, "font/collection"sv},
      {"wOFF"sv, "font/woff"sv},
      {"wOF2"sv, "font/woff2"sv},
      {"\x1F\x8B\x08"sv, "application/x-gzip"sv},
      {"PK\x03\x04"sv, "application/zip"sv},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
      {"\x00\x61\x73\x6D"sv, "application/wasm"sv},
  };
  // RIFF and FORM containers name their kind at offset 8.
  if (data.size() >= 14 && HasPrefix(data, "RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (data.size() >= 12 && HasPrefix(data, "FORM") && data.substr(8, 4) == "AIFF") {
    return "audio/aiff";
  }
  for (const auto& e : kExact) {
    if (HasPrefix(data, e.sig)) return std::string(e.type);
  }
  if (data.size() >= 12 && HasPrefix(data, "RIFF")) {
    if (data.substr(8, 4) == "AVI ") return "video/avi";
    if (data.substr(8, 4) == "WAVE") return "audio/wave";
  }
  if (IsMP4(data)) return "video/mp4";
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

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
  if (!container_id.empty() && ValidateAttachmentReferenceForResolver(container_id)) {
    req.url = base + "/containers/" + PathEscape(container_id) + "/files/" + PathEscape(reference) +
              "/content";
  } else {
    req.url = base + "/files/" + PathEscape(reference) + "/content";
  }
  req.headers.Set("Authorization", "Bearer " + source.apiKey, true);
  if (source.headers) ApplyHeaders(req, *source.headers);

  auto stream = QUARN_TRY(source.client->Stream(ctx, req));
  struct Closer {
    HttpStream& s;
    ~Closer() { s.Close(); }
  } closer{*stream};
  int status = stream->status();
  if (status < 200 || status > 299) {
    return Fail(Error(Sprintf("attachment download failed with HTTP %d", status)));
  }
  if (auto declared = ParseLength(stream->headers().Get("Content-Length"));
      declared && *declared > source.maxBytes) {
    return Fail(TooLarge(source.maxBytes));
  }
  std::string data = QUARN_TRY(stream->ReadAll(source.maxBytes + 1));
  if (data.size() > source.maxBytes) return Fail(TooLarge(source.maxBytes));

  AttachmentContent out;
  out.MediaType = std::string(TrimSpace(stream->headers().Get("Content-Type")));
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
  if (auto it = attachment.Metadata.find("containerId");
      it != attachment.Metadata.end() && it->second.is_string()) {
    container = it->second.get<std::string>();
  }
  return resolveAttachment(ctx, source, attachment.ProviderRef, container);
}

}  // namespace quarn::provider::hostedfiles
