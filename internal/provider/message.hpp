// Conversation messages and their typed content blocks, as every subsystem exchanges them.
// The session log and the HTTP and ACP layers store and send these records as JSON with the
// keys written here, so the keys are a format: change none of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/usage.hpp"
#include "internal/util/boxed.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::provider {

/// A JSON object of arbitrary values; written with its keys sorted.
using JSONMap = std::map<std::string, ordered_json, std::less<>>;

/// Prompt-cache marker; the system sets Type "ephemeral".
struct CacheControl {
  std::string Type{};
  friend bool operator==(const CacheControl&, const CacheControl&) = default;
};

/// Where an image-space point or rectangle lands on the original image.
struct MappedPoint {
  double X = 0;
  double Y = 0;
  bool ok = false;
};
struct MappedRect {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  bool ok = false;
};

/// An image as sent to a model, with what is needed to map positions back to the image the
/// user gave.
struct ImageContent {
  std::string Data{};  // standard Base64
  std::string MimeType{};
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Bytes = 0;
  int64_t OriginalWidth = 0;
  int64_t OriginalHeight = 0;
  int64_t OriginalBytes = 0;
  std::string Detail{};
  double Scale = 0;
  bool Cropped = false;
  int64_t CropX = 0;
  int64_t CropY = 0;
  int64_t CropWidth = 0;
  int64_t CropHeight = 0;

  /// A point on the image as sent, on the original image; not ok when sizes are unknown.
  MappedPoint MapPointToOriginal(double x, double y) const;
  MappedRect MapRectToOriginal(double x, double y, double width, double height) const;
  /// The same for coordinates on a scale of 0 to `scale` (such as 1000).
  MappedPoint MapNormalizedPointToOriginal(double x, double y, double scale) const;
  MappedRect MapNormalizedRectToOriginal(double x, double y, double width, double height,
                                         double scale) const;

  friend bool operator==(const ImageContent&, const ImageContent&) = default;
};

struct AudioContent {
  std::string MimeType{};
  std::string Format{};  // "mp3", "wav", ...
  std::string Data{};    // Base64
  std::string URL{};
  int64_t Bytes = 0;
  friend bool operator==(const AudioContent&, const AudioContent&) = default;
};

struct VideoContent {
  std::string MimeType{};
  std::string Data{};  // Base64
  std::string URL{};
  int64_t Bytes = 0;
  friend bool operator==(const VideoContent&, const VideoContent&) = default;
};

struct FileContent {
  std::string ID{};  // the provider's file id
  std::string URL{};
  std::string Data{};  // Base64
  std::string Filename{};
  std::string MimeType{};
  std::string Title{};
  std::string Description{};
  std::optional<int64_t> Size;  // absent and 0 differ
  friend bool operator==(const FileContent&, const FileContent&) = default;
};

/// One tool call made by a model.
struct ToolCallBlock {
  std::string ID{};
  std::string Name{};
  /// "custom" for a free-form call; empty for a function call.
  std::string Kind{};
  /// The free text input of a custom call.
  std::string Input{};
  /// Raw JSON text of the argument object; absent and empty differ (see
  /// NormalizeToolCallArguments). Written as JSON null when absent.
  std::optional<std::string> Arguments{};
  /// The original argument text when it was not valid JSON.
  std::string InvalidArguments{};
  std::string ThoughtSignature{};
  friend bool operator==(const ToolCallBlock&, const ToolCallBlock&) = default;
};

/// One typed block of a message: "text", "thinking", "image", "audio", "video", "file" or
/// "toolCall". The members of the rarer kinds are boxed: a long conversation is mostly text.
struct ContentBlock {
  std::string Type{};
  std::string Text{};
  std::string Thinking{};
  std::string Signature{};
  Boxed<ImageContent> Image{};
  Boxed<AudioContent> Audio{};
  Boxed<VideoContent> Video{};
  Boxed<FileContent> File{};
  Boxed<ToolCallBlock> ToolCall{};
  Boxed<provider::CacheControl> CacheControl{};
  friend bool operator==(const ContentBlock&, const ContentBlock&) = default;
};

/// A reference to a file that a provider holds. Metadata may carry "containerId", the
/// provider container that holds the file.
struct Attachment {
  std::string Kind{};  // such as "artifact"
  std::string Name{};
  std::string URL{};
  std::string MediaType{};
  JSONMap Metadata{};
  std::string ProviderRef{};  // the provider's file id
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

/// The downloaded content of an attachment (in memory only).
struct AttachmentContent {
  std::string Data{};
  std::string MediaType{};
  std::string Filename{};
};

/// An item of a provider-hosted tool, such as a web search call.
struct HostedItem {
  std::string ID{};
  std::string Type{};
  std::string Status{};
  int64_t OutputIndex = 0;
  JSONMap Metadata{};
  friend bool operator==(const HostedItem&, const HostedItem&) = default;
};

/// One conversation message. Role is "user", "assistant" or "toolResult"; the tool fields
/// are set on tool results.
struct Message {
  std::string Role{};
  std::string Content{};
  std::vector<ContentBlock> Contents{};
  std::vector<Attachment> Attachments{};
  std::string ToolCallID{};
  std::string ToolName{};
  /// "custom" for a free-form tool, empty for a function tool.
  std::string ToolKind{};
  bool IsError = false;
  Time Timestamp{};
  /// Usage of the model turn that produced an assistant message.
  Boxed<provider::Usage> Usage{};  // out of line: most messages have none
  /// The system, not the user, added the message.
  bool SystemInjected = false;
  friend bool operator==(const Message&, const Message&) = default;
};

// JSON forms. Writing follows the key order and the "left out when empty" rules of each
// record; reading goes over an existing record, matches keys without regard to case and
// ignores unknown keys. Raw JSON members (tool-call arguments) are kept as text: a valid one
// is written verbatim, one that is not valid JSON is written as a JSON string so that the
// document stays readable.
void to_json(ordered_json& j, const CacheControl& v);
Status ReadOver(const ordered_json& j, CacheControl& v);
void to_json(ordered_json& j, const ImageContent& v);
Status ReadOver(const ordered_json& j, ImageContent& v);
void to_json(ordered_json& j, const AudioContent& v);
Status ReadOver(const ordered_json& j, AudioContent& v);
void to_json(ordered_json& j, const VideoContent& v);
Status ReadOver(const ordered_json& j, VideoContent& v);
void to_json(ordered_json& j, const FileContent& v);
Status ReadOver(const ordered_json& j, FileContent& v);
void to_json(ordered_json& j, const ToolCallBlock& v);
Status ReadOver(const ordered_json& j, ToolCallBlock& v);
void to_json(ordered_json& j, const ContentBlock& v);
Status ReadOver(const ordered_json& j, ContentBlock& v);
void to_json(ordered_json& j, const Attachment& v);
Status ReadOver(const ordered_json& j, Attachment& v);
void to_json(ordered_json& j, const HostedItem& v);
Status ReadOver(const ordered_json& j, HostedItem& v);
void to_json(ordered_json& j, const Message& v);
Status ReadOver(const ordered_json& j, Message& v);

/// The value of a raw JSON member for writing: the text itself when it is valid JSON, null
/// for empty text, otherwise the text as a JSON string.
ordered_json RawMember(std::string_view text);
/// The text of a raw JSON member as read: RawJSON text verbatim, any other value written
/// compactly.
std::string RawMemberText(const ordered_json& value);

/// Parses `text` (numbers keep their original text) and reads a `T` from it.
template <class T>
Result<T> DecodeJSON(std::string_view text) {
  auto doc = ParseJSON(text, {.keep_number_text = true});
  if (!doc) return Fail(doc.error());
  T out{};
  if (auto st = ReadJSONValue(*doc, out); !st) return Fail(st.error());
  return out;
}

/// The compact JSON text of a record, keys in field order.
template <class T>
std::string EncodeJSON(const T& value) {
  ordered_json j = value;
  return WriteJSON(j);
}

}  // namespace quarn::provider
