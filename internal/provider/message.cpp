/*
 * Turns the message records into JSON and back, with a to_json and a ReadOver for each record
 * type. Writing starts from a fresh object and adds keys in statement order, which is the key
 * order of the output. Message nests content blocks and attachments, and content blocks nest the
 * media, file and tool-call records, so a conversion runs down through these overloads. Reading
 * fills the given record field by field and stops at the first error. The key names in both halves
 * must agree, and RawMember and RawMemberText carry tool-call arguments between raw text and JSON.
 */
#include "internal/provider/message.hpp"

namespace quarn::provider {

// Text that does not parse comes back from a round trip in quotes: {bad is written as a JSON
// string, and RawMemberText then yields "{bad" with the quotes. That is valid JSON, so further
// round trips leave it alone.
ordered_json RawMember(std::string_view text) {
  if (text.empty()) return nullptr;
  // Parsed and written again: the member is then compact (line-based formats carry these
  // records) and numbers keep their text.
  auto parsed = ParseJSON(text, {.keep_number_text = true});
  if (!parsed) return std::string(text);
  // Moved because the parsed document sits inside a result object; returning it plainly would copy
  // the whole tree.
  return std::move(*parsed);
}

std::string RawMemberText(const ordered_json& value) { return WriteJSON(value); }

// ---- writing ----------------------------------------------------------------------------

void to_json(ordered_json& j, const CacheControl& v) {
  j = ordered_json::object();
  j["type"] = v.Type;
}

// The data and mimeType keys are written even when empty; the other fields are left out at their
// empty value. A crop that starts at the left edge thus has no cropX key, which matches the
// default of 0 in a new record.
void to_json(ordered_json& j, const ImageContent& v) {
  j = ordered_json::object();
  j["data"] = v.Data;
  j["mimeType"] = v.MimeType;
  SetUnlessEmpty(j, "width", v.Width);
  SetUnlessEmpty(j, "height", v.Height);
  SetUnlessEmpty(j, "bytes", v.Bytes);
  SetUnlessEmpty(j, "originalWidth", v.OriginalWidth);
  SetUnlessEmpty(j, "originalHeight", v.OriginalHeight);
  SetUnlessEmpty(j, "originalBytes", v.OriginalBytes);
  SetUnlessEmpty(j, "detail", v.Detail);
  SetUnlessEmpty(j, "scale", v.Scale);
  SetUnlessEmpty(j, "cropped", v.Cropped);
  SetUnlessEmpty(j, "cropX", v.CropX);
  SetUnlessEmpty(j, "cropY", v.CropY);
  SetUnlessEmpty(j, "cropWidth", v.CropWidth);
  SetUnlessEmpty(j, "cropHeight", v.CropHeight);
}

void to_json(ordered_json& j, const AudioContent& v) {
  // Every field below may be left out, so this assignment is what makes an empty record an empty
  // object instead of null.
  j = ordered_json::object();
  SetUnlessEmpty(j, "mimeType", v.MimeType);
  SetUnlessEmpty(j, "format", v.Format);
  SetUnlessEmpty(j, "data", v.Data);
  SetUnlessEmpty(j, "url", v.URL);
  SetUnlessEmpty(j, "bytes", v.Bytes);
}

void to_json(ordered_json& j, const VideoContent& v) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "mimeType", v.MimeType);
  SetUnlessEmpty(j, "data", v.Data);
  SetUnlessEmpty(j, "url", v.URL);
  SetUnlessEmpty(j, "bytes", v.Bytes);
}

void to_json(ordered_json& j, const FileContent& v) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "id", v.ID);
  SetUnlessEmpty(j, "url", v.URL);
  SetUnlessEmpty(j, "data", v.Data);
  SetUnlessEmpty(j, "filename", v.Filename);
  SetUnlessEmpty(j, "mimeType", v.MimeType);
  SetUnlessEmpty(j, "title", v.Title);
  SetUnlessEmpty(j, "description", v.Description);
  if (v.Size) j["size"] = *v.Size;  // a present 0 is written
}

// The keys id, name and arguments are present in every written call, whatever their values; the
// others appear only when set.
void to_json(ordered_json& j, const ToolCallBlock& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  SetUnlessEmpty(j, "kind", v.Kind);
  SetUnlessEmpty(j, "input", v.Input);
  // Absent and empty arguments both come out as null, so the difference between them lasts only in
  // memory: after reading, either one is the text "null".
  j["arguments"] = v.Arguments ? RawMember(*v.Arguments) : ordered_json(nullptr);
  SetUnlessEmpty(j, "invalidArguments", v.InvalidArguments);
  SetUnlessEmpty(j, "thoughtSignature", v.ThoughtSignature);
}

// Only the type is written unconditionally. The boxed members are tested for presence, not for
// content, so an image block whose fields are all empty still gets its image key.
void to_json(ordered_json& j, const ContentBlock& v) {
  j = ordered_json::object();
  j["type"] = v.Type;
  SetUnlessEmpty(j, "text", v.Text);
  SetUnlessEmpty(j, "thinking", v.Thinking);
  SetUnlessEmpty(j, "signature", v.Signature);
  if (v.Image) j["image"] = *v.Image;
  if (v.Audio) j["audio"] = *v.Audio;
  if (v.Video) j["video"] = *v.Video;
  if (v.File) j["file"] = *v.File;
  if (v.ToolCall) j["toolCall"] = *v.ToolCall;
  // This key is in snake case, unlike toolCall above it, and the reader below looks for the same
  // spelling.
  if (v.CacheControl) j["cache_control"] = *v.CacheControl;
}

void to_json(ordered_json& j, const Attachment& v) {
  j = ordered_json::object();
  j["kind"] = v.Kind;
  SetUnlessEmpty(j, "name", v.Name);
  SetUnlessEmpty(j, "url", v.URL);
  SetUnlessEmpty(j, "mediaType", v.MediaType);
  if (!v.Metadata.empty()) j["metadata"] = v.Metadata;
  SetUnlessEmpty(j, "providerRef", v.ProviderRef);
}

// No key is certain to appear. An item at output index 0 is written without outputIndex, so a
// missing key stands for the first position.
void to_json(ordered_json& j, const HostedItem& v) {
  j = ordered_json::object();
  SetUnlessEmpty(j, "id", v.ID);
  SetUnlessEmpty(j, "type", v.Type);
  SetUnlessEmpty(j, "status", v.Status);
  SetUnlessEmpty(j, "outputIndex", v.OutputIndex);
  if (!v.Metadata.empty()) j["metadata"] = v.Metadata;
}

// Role and timestamp are always written, even a timestamp that was never set.
void to_json(ordered_json& j, const Message& v) {
  j = ordered_json::object();
  j["role"] = v.Role;
  SetUnlessEmpty(j, "content", v.Content);
  // Tested here so that a message without blocks has no contents key at all, instead of an empty
  // list.
  if (!v.Contents.empty()) j["contents"] = v.Contents;
  if (!v.Attachments.empty()) j["attachments"] = v.Attachments;
  SetUnlessEmpty(j, "toolCallId", v.ToolCallID);
  SetUnlessEmpty(j, "toolName", v.ToolName);
  SetUnlessEmpty(j, "toolKind", v.ToolKind);
  SetUnlessEmpty(j, "isError", v.IsError);
  j["timestamp"] = v.Timestamp;
  if (v.Usage) j["usage"] = *v.Usage;
  SetUnlessEmpty(j, "systemInjected", v.SystemInjected);
}

// ---- reading ----------------------------------------------------------------------------

Status ReadOver(const ordered_json& j, CacheControl& v) { return ReadField(j, "type", v.Type); }

// Values go straight into `v`, so when a field fails, the fields read before it keep their new
// values. A caller that needs all or nothing should read into a fresh record, as DecodeJSON does.
Status ReadOver(const ordered_json& j, ImageContent& v) {
  QUARN_TRY(ReadField(j, "data", v.Data));
  QUARN_TRY(ReadField(j, "mimeType", v.MimeType));
  QUARN_TRY(ReadField(j, "width", v.Width));
  QUARN_TRY(ReadField(j, "height", v.Height));
  QUARN_TRY(ReadField(j, "bytes", v.Bytes));
  QUARN_TRY(ReadField(j, "originalWidth", v.OriginalWidth));
  QUARN_TRY(ReadField(j, "originalHeight", v.OriginalHeight));
  QUARN_TRY(ReadField(j, "originalBytes", v.OriginalBytes));
  QUARN_TRY(ReadField(j, "detail", v.Detail));
  QUARN_TRY(ReadField(j, "scale", v.Scale));
  QUARN_TRY(ReadField(j, "cropped", v.Cropped));
  QUARN_TRY(ReadField(j, "cropX", v.CropX));
  QUARN_TRY(ReadField(j, "cropY", v.CropY));
  QUARN_TRY(ReadField(j, "cropWidth", v.CropWidth));
  QUARN_TRY(ReadField(j, "cropHeight", v.CropHeight));
  return Ok();
}

Status ReadOver(const ordered_json& j, AudioContent& v) {
  QUARN_TRY(ReadField(j, "mimeType", v.MimeType));
  QUARN_TRY(ReadField(j, "format", v.Format));
  QUARN_TRY(ReadField(j, "data", v.Data));
  QUARN_TRY(ReadField(j, "url", v.URL));
  QUARN_TRY(ReadField(j, "bytes", v.Bytes));
  return Ok();
}

Status ReadOver(const ordered_json& j, VideoContent& v) {
  QUARN_TRY(ReadField(j, "mimeType", v.MimeType));
  QUARN_TRY(ReadField(j, "data", v.Data));
  QUARN_TRY(ReadField(j, "url", v.URL));
  QUARN_TRY(ReadField(j, "bytes", v.Bytes));
  return Ok();
}

// No field is required here, and nothing checks that one of id, url or data is present.
Status ReadOver(const ordered_json& j, FileContent& v) {
  QUARN_TRY(ReadField(j, "id", v.ID));
  QUARN_TRY(ReadField(j, "url", v.URL));
  QUARN_TRY(ReadField(j, "data", v.Data));
  QUARN_TRY(ReadField(j, "filename", v.Filename));
  QUARN_TRY(ReadField(j, "mimeType", v.MimeType));
  QUARN_TRY(ReadField(j, "title", v.Title));
  QUARN_TRY(ReadField(j, "description", v.Description));
  // Reads into the optional itself, so a size of 0 in the document stays distinct from no size.
  QUARN_TRY(ReadField(j, "size", v.Size));
  return Ok();
}

// Arguments do not go through ReadField like the other members: the field is a string, but the
// document may hold an object there. Without the key, Arguments keeps the value it had.
Status ReadOver(const ordered_json& j, ToolCallBlock& v) {
  QUARN_TRY(ReadField(j, "id", v.ID));
  QUARN_TRY(ReadField(j, "name", v.Name));
  QUARN_TRY(ReadField(j, "kind", v.Kind));
  QUARN_TRY(ReadField(j, "input", v.Input));
  // Raw: whatever value stands there is kept as text, a JSON null as the text "null".
  if (const ordered_json* args = FindKeyFold(j, "arguments")) v.Arguments = RawMemberText(*args);
  QUARN_TRY(ReadField(j, "invalidArguments", v.InvalidArguments));
  QUARN_TRY(ReadField(j, "thoughtSignature", v.ThoughtSignature));
  return Ok();
}

// The type is not compared with the members: a block of type "text" that also carries an image is
// read with both.
Status ReadOver(const ordered_json& j, ContentBlock& v) {
  QUARN_TRY(ReadField(j, "type", v.Type));
  QUARN_TRY(ReadField(j, "text", v.Text));
  QUARN_TRY(ReadField(j, "thinking", v.Thinking));
  QUARN_TRY(ReadField(j, "signature", v.Signature));
  QUARN_TRY(ReadField(j, "image", v.Image));
  QUARN_TRY(ReadField(j, "audio", v.Audio));
  QUARN_TRY(ReadField(j, "video", v.Video));
  QUARN_TRY(ReadField(j, "file", v.File));
  QUARN_TRY(ReadField(j, "toolCall", v.ToolCall));
  QUARN_TRY(ReadField(j, "cache_control", v.CacheControl));
  return Ok();
}

Status ReadOver(const ordered_json& j, Attachment& v) {
  QUARN_TRY(ReadField(j, "kind", v.Kind));
  QUARN_TRY(ReadField(j, "name", v.Name));
  QUARN_TRY(ReadField(j, "url", v.URL));
  QUARN_TRY(ReadField(j, "mediaType", v.MediaType));
  QUARN_TRY(ReadField(j, "metadata", v.Metadata));
  QUARN_TRY(ReadField(j, "providerRef", v.ProviderRef));
  return Ok();
}

Status ReadOver(const ordered_json& j, HostedItem& v) {
  QUARN_TRY(ReadField(j, "id", v.ID));
  QUARN_TRY(ReadField(j, "type", v.Type));
  QUARN_TRY(ReadField(j, "status", v.Status));
  QUARN_TRY(ReadField(j, "outputIndex", v.OutputIndex));
  QUARN_TRY(ReadField(j, "metadata", v.Metadata));
  return Ok();
}

// The role is taken as it stands, without a check against the known roles. Nested blocks and
// attachments are read by the overloads above, so an error inside one of them fails the whole
// message.
Status ReadOver(const ordered_json& j, Message& v) {
  QUARN_TRY(ReadField(j, "role", v.Role));
  QUARN_TRY(ReadField(j, "content", v.Content));
  QUARN_TRY(ReadField(j, "contents", v.Contents));
  QUARN_TRY(ReadField(j, "attachments", v.Attachments));
  QUARN_TRY(ReadField(j, "toolCallId", v.ToolCallID));
  QUARN_TRY(ReadField(j, "toolName", v.ToolName));
  QUARN_TRY(ReadField(j, "toolKind", v.ToolKind));
  QUARN_TRY(ReadField(j, "isError", v.IsError));
  QUARN_TRY(ReadField(j, "timestamp", v.Timestamp));
  QUARN_TRY(ReadField(j, "usage", v.Usage));
  QUARN_TRY(ReadField(j, "systemInjected", v.SystemInjected));
  return Ok();
}

}  // namespace quarn::provider
