/*
 * Sorts the messages of a chat request and turns the inline media of the input message into items
 * a run can open. parseMessages picks the input message; requestRunInput then walks its content
 * parts in order, sends each medium through the decoder for its kind and wraps the bytes with
 * requestMediaIngress. The first bad part fails the whole input, so a caller gets no partial list.
 * convertHistoryMessages handles the earlier messages separately and cannot fail.
 */
#include "internal/serve/openaiapi/completions/ingress.hpp"

#include "internal/agentruntime/session/attachment_service.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi::completions {

namespace rsession = agentruntime::session;

namespace {

// Case counts here, so callers lower the text first where it should not.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// Positions count from 0 and names from 1: position 1 with kind "image" and type "image/png" gives
// "image-2.png".
std::string mediaFileName(int64_t position, const std::string& kind,
                          const std::string& media_type) {
  std::string name = kind + "-" + std::to_string(position + 1);
  std::string lower = ToLowerASCII(media_type);
  if (lower == "image/jpeg") return name + ".jpg";
  std::string prefix = kind + "/";
  // The strict size check demands a subtype: "image/" alone, or a type of another kind, gives a
  // name without extension.
  if (lower.size() > prefix.size() && startsWith(lower, prefix)) {
    return name + "." + lower.substr(prefix.size());
  }
  return name;
}

}  // namespace

// Takes two passes, because the history's end is known only once the last user message is found.
// System texts come from the whole list, even after that message; other messages after it are
// dropped.
ParsedMessages parseMessages(const std::vector<RequestMessage>& messages) {
  ParsedMessages out;
  // Index 0 is a valid position, so -1 stands for no user message.
  int64_t last_user = -1;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].Role == "system") out.SystemTexts.push_back(messages[i].Content);
    if (messages[i].Role == "user") last_user = static_cast<int64_t>(i);
  }
  // Role names match exactly, so a list with only "User" ends here, with its system texts but no
  // history.
  if (last_user < 0) return out;
  out.LastUser = messages[static_cast<size_t>(last_user)];
  for (int64_t i = 0; i < last_user; ++i) {
    if (messages[static_cast<size_t>(i)].Role != "system") {
      out.History.push_back(messages[static_cast<size_t>(i)]);
    }
  }
  return out;
}

rsession::InputIngress requestMediaIngress(int64_t position, const std::string& kind,
                                           const std::string& media_type, std::string bytes) {
  rsession::InputIngress item;
  item.Origin = std::string(kChatCompletionsOrigin);
  item.ItemIndex = position;
  item.Reference = "inline-" + kind;
  item.Kind = kind;
  item.FilenameHint = mediaFileName(position, kind, media_type);
  item.MediaTypeHint = media_type;
  // The size has to be read before the bytes are moved away on the next line.
  item.SizeHint = static_cast<int64_t>(bytes.size());
  // The closure owns the bytes through a shared pointer: copying the item does not copy the
  // payload, and each Open makes a new reader over the same bytes.
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  // The closure captures this copy, not the local item, which is gone by the time Open runs.
  std::string filename = item.FilenameHint;
  item.Open = [shared, filename, media_type](const Context&) -> Result<rsession::InputStream> {
    rsession::InputStream s;
    s.Reader = rsession::NewStringReader(*shared);
    s.Filename = filename;
    s.MediaType = media_type;
    s.ContentSize = static_cast<int64_t>(shared->size());
    return s;
  };
  return item;
}

// The type must match exactly, so "image/PNG" or a type with parameters is refused.
Status validateImagePayload(std::string_view media_type, std::string_view data) {
  if (media_type != "image/gif" && media_type != "image/png" && media_type != "image/jpeg" &&
      media_type != "image/webp") {
    return Fail(Errorf("unsupported image MIME type %q", std::string(media_type)));
  }
  // Decoding serves only as a check here; the result is dropped and callers decode again to get
  // the bytes.
  if (auto decoded = Base64Decode(data); !decoded) {
    return Fail(Errorf("invalid base64 image data: %w", decoded.error()));
  }
  return Ok();
}

Result<std::pair<std::string, std::string>> decodeRequestImageDataURL(std::string_view url) {
  if (!startsWith(url, "data:image/")) return Fail(Error("image_url must be a data:image URL"));
  size_t marker = url.find(";base64,");
  if (marker == std::string_view::npos) {
    return Fail(Error("image_url must contain base64 image data"));
  }
  // Skips the 5 characters of "data:", and below the 8 of ";base64,". In
  // "data:image/png;base64,eA==" the marker is at 14, so the type is the 9 characters from 5 and
  // the payload starts at 22.
  std::string media_type(url.substr(5, marker - 5));
  std::string_view payload = url.substr(marker + 8);
  QUARN_TRY(validateImagePayload(media_type, payload));
  auto bytes = Base64Decode(payload);
  if (!bytes) return Fail(Errorf("decode image_url data: %w", bytes.error()));
  return std::pair{media_type, std::move(*bytes)};
}

// Looks at the type alone, without parameters or case: "Audio/WAV; codecs=1" passes for kind
// "audio". An empty type fails.
Status validateMediaPayload(std::string_view kind, std::string_view media_type) {
  std::string_view first = media_type.substr(0, media_type.find(';'));
  std::string lower = ToLowerASCII(TrimSpace(first));
  if (!startsWith(lower, std::string(kind) + "/")) {
    return Fail(Errorf("%s content part requires a %s/* media type, got %q", std::string(kind),
                       std::string(kind), std::string(media_type)));
  }
  return Ok();
}

// Accepts a base64 data URL or bare base64. The default type applies to bare base64 and to a data
// URL whose header names no type.
Result<std::pair<std::string, std::string>> decodeRequestMediaPayload(
    std::string_view payload, std::string_view kind, std::string_view default_media_type) {
  std::string_view p = TrimSpace(payload);
  std::string k(kind);
  if (startsWith(ToLowerASCII(p), "data:")) {
    size_t comma = p.find(',');
    // Only the part before the comma is searched, so the payload cannot supply the base64 mark.
    if (comma == std::string_view::npos ||
        ToLowerASCII(p.substr(0, comma)).find(";base64") == std::string::npos) {
      return Fail(Errorf("%s content part must carry a base64 data URL", k));
    }
    // For "data:audio/wav;base64,AAAA" the comma is at 21, the header is "audio/wav;base64" and
    // the type is cut at its first semicolon.
    std::string_view header = p.substr(5, comma - 5);
    std::string media_type(TrimSpace(header.substr(0, header.find(';'))));
    if (media_type.empty()) media_type = std::string(default_media_type);
    QUARN_TRY(validateMediaPayload(kind, media_type));
    auto bytes = Base64Decode(p.substr(comma + 1));
    if (!bytes) return Fail(Errorf("decode %s data URL: %w", k, bytes.error()));
    return std::pair{media_type, std::move(*bytes)};
  }
  // A colon is not in the base64 alphabet, so this turns away no valid payload and gives remote
  // URLs a clearer message than a decoding error.
  if (p.find("://") != std::string_view::npos) {
    return Fail(Errorf("%s content part must be inline base64 or a data URL", k));
  }
  QUARN_TRY(validateMediaPayload(kind, default_media_type));
  auto bytes = Base64Decode(p);
  if (!bytes) return Fail(Errorf("decode %s base64 data: %w", k, bytes.error()));
  return std::pair{std::string(default_media_type), std::move(*bytes)};
}

std::string audioFormatMimeType(std::string_view format) {
  std::string f = ToLowerASCII(TrimSpace(format));
  // The empty type makes validateMediaPayload refuse bare base64 later, while a data URL with its
  // own type still passes.
  if (f.empty()) return "";
  if (f == "m4a" || f == "mp4a") return "audio/mp4";
  if (f == "mp3") return "audio/mpeg";
  if (f == "wav") return "audio/wav";
  // Other formats become the subtype as they are: "ogg" gives "audio/ogg".
  return "audio/" + f;
}

Result<RunInput> requestRunInput(const RequestMessage& message) {
  RunInput in;
  // A message without parts keeps its text exactly as sent; with parts, the text is trimmed.
  if (message.ContentParts.empty()) {
    in.Text = message.Content;
    return in;
  }
  in.Text = std::string(TrimSpace(message.Content));
  std::vector<rsession::InputIngress> items;
  for (size_t i = 0; i < message.ContentParts.size(); ++i) {
    const RequestContentPart& part = message.ContentParts[i];
    auto pos = static_cast<int64_t>(i);
    // Text parts add no item but still take up a position, so media indexes refer to the full
    // content list.
    if (part.Type == "text") continue;
    if (part.Type == "image") {
      if (!part.Image || part.Image->Data.empty() || part.Image->MimeType.empty()) {
        return Fail(Error("image content part is missing data or mimeType"));
      }
      QUARN_TRY(validateImagePayload(part.Image->MimeType, part.Image->Data));
      auto bytes = Base64Decode(part.Image->Data);
      if (!bytes) return Fail(Errorf("decode image content: %w", bytes.error()));
      items.push_back(requestMediaIngress(pos, "image", part.Image->MimeType, std::move(*bytes)));
    } else if (part.Type == "image_url") {
      if (!part.ImageURL || TrimSpace(part.ImageURL->URL).empty()) {
        return Fail(Error("image_url content part is missing url"));
      }
      auto [type, bytes] = QUARN_TRY(decodeRequestImageDataURL(part.ImageURL->URL));
      items.push_back(requestMediaIngress(pos, "image", type, std::move(bytes)));
    } else if (part.Type == "video_url") {
      if (!part.VideoURL || TrimSpace(part.VideoURL->URL).empty()) {
        return Fail(Error("video_url content part is missing url"));
      }
      // With no default type, bare base64 video is refused; the data URL has to name a video type.
      auto [type, bytes] = QUARN_TRY(decodeRequestMediaPayload(part.VideoURL->URL, "video", ""));
      items.push_back(requestMediaIngress(pos, "video", type, std::move(bytes)));
    } else if (part.Type == "input_audio") {
      if (!part.InputAudio || TrimSpace(part.InputAudio->Data).empty()) {
        return Fail(Error("input_audio content part is missing data"));
      }
      std::string def = audioFormatMimeType(part.InputAudio->Format);
      auto [type, bytes] =
          QUARN_TRY(decodeRequestMediaPayload(part.InputAudio->Data, "audio", def));
      items.push_back(requestMediaIngress(pos, "audio", type, std::move(bytes)));
    } else {
      // Unknown parts fail the request instead of being skipped, and type names are
      // case-sensitive.
      return Fail(Errorf("unsupported content part type %q", part.Type));
    }
  }
  in.Items = std::move(items);
  return in;
}

std::vector<provider::Message> convertHistoryMessages(const std::vector<RequestMessage>& history) {
  std::vector<provider::Message> out;
  for (const auto& m : history) {
    provider::Message pm;
    // This is the time of conversion; request messages bring none of their own here.
    pm.Timestamp = Time::Now();
    if (m.Role == "user") {
      std::string text(TrimSpace(m.Content));
      // A user message with media but no text ends here, since only its text is carried over.
      if (text.empty()) continue;
      pm.Role = "user";
      pm.Content = std::move(text);
    } else if (m.Role == "assistant") {
      // Answers are kept untrimmed, even when empty, and go into a text block, while user text
      // goes into Content.
      pm.Role = "assistant";
      provider::ContentBlock b;
      b.Type = "text";
      b.Text = m.Content;
      pm.Contents.push_back(std::move(b));
    } else {
      continue;
    }
    out.push_back(std::move(pm));
  }
  return out;
}

}  // namespace quarn::serve::openaiapi::completions
