/*
 * Decodes chat completion requests from JSON, encodes them again in a reduced form, and writes the
 * answer records. Decoding descends from the body to each message and from there to each content
 * part, and the first error ends it. Array content is flattened into one text on the way in, and
 * the encoder writes only that text. The to_json overloads are picked up by the JSON library
 * itself, so a response converts its choices, and these their messages, by plain assignment.
 */
#include "internal/serve/openaiapi/completions/wire.hpp"

#include <chrono>

namespace quarn::serve::openaiapi::completions {

namespace {

// Serves both for content of a wrong type and for an array with an unreadable part.
const ErrorKind kBadContent{"content must be a string or content array"};

Status readImageURL(const ordered_json& j, RequestImageURL& out) {
  QUARN_TRY(ReadField(j, "url", out.URL));
  return ReadField(j, "detail", out.Detail);
}
Status readImageData(const ordered_json& j, RequestImageData& out) {
  QUARN_TRY(ReadField(j, "data", out.Data));
  QUARN_TRY(ReadField(j, "mimeType", out.MimeType));
  return ReadField(j, "detail", out.Detail);
}
Status readInputAudio(const ordered_json& j, RequestInputAudio& out) {
  QUARN_TRY(ReadField(j, "data", out.Data));
  return ReadField(j, "format", out.Format);
}
Status readVideoURL(const ordered_json& j, RequestVideoURL& out) {
  return ReadField(j, "url", out.URL);
}

// A sub-record that is null or absent stays absent; any other non-object is a type error.
template <class T, class Fn>
Status readPartRecord(const ordered_json& part, std::string_view key, std::optional<T>& out,
                      Fn read) {
  const ordered_json* v = FindKeyFold(part, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return Fail(Error("not an object"));
  // Read into a local first, so that a failed read leaves the optional absent and not half filled.
  T rec;
  QUARN_TRY(read(*v, rec));
  out = std::move(rec);
  return Ok();
}

// Type is stored without a check against known kinds, so {"type":"zip"} decodes to a part with no
// sub-records.
Status readContentPart(const ordered_json& j, RequestContentPart& out) {
  if (!j.is_object()) return Fail(Error("not an object"));
  QUARN_TRY(ReadField(j, "type", out.Type));
  QUARN_TRY(ReadField(j, "text", out.Text));
  QUARN_TRY(readPartRecord(j, "image_url", out.ImageURL, readImageURL));
  QUARN_TRY(readPartRecord(j, "image", out.Image, readImageData));
  QUARN_TRY(readPartRecord(j, "input_audio", out.InputAudio, readInputAudio));
  return readPartRecord(j, "video_url", out.VideoURL, readVideoURL);
}

void putIf(ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

Status UnmarshalJSON(const ordered_json& raw, RequestMessage& out) {
  if (!raw.is_object())
    return Fail(Error("expected an object, got " + std::string(JSONTypeName(raw))));
  // Filled apart from the output and moved there at the end, so a failure leaves the caller's
  // record as it was.
  RequestMessage m;
  QUARN_TRY(ReadField(raw, "role", m.Role));
  QUARN_TRY(ReadField(raw, "name", m.Name));
  const ordered_json* content = FindKeyFold(raw, "content");
  // Absent and null content are treated alike: no text, no parts and no error.
  if (content != nullptr && !content->is_null()) {
    if (content->is_string()) {
      m.Content = content->get<std::string>();
    } else if (content->is_array()) {
      for (const auto& item : *content) {
        RequestContentPart part;
        // The part's own error is dropped here; the caller sees the general content message
        // instead.
        if (!readContentPart(item, part)) return Fail(Error(kBadContent));
        m.ContentParts.push_back(std::move(part));
      }
      for (const auto& part : m.ContentParts) {
        // Only text of length zero is skipped, blanks are kept: "a", "", an image and "  " give
        // "a\n  ". The separator is added only after earlier text, so the result does not begin
        // with a joining line break.
        if (part.Type != "text" || part.Text.empty()) continue;
        if (!m.Content.empty()) m.Content += "\n";
        m.Content += part.Text;
      }
    } else {
      return Fail(Error(kBadContent));
    }
  }
  out = std::move(m);
  return Ok();
}

Result<ChatCompletionRequest> decodeChatCompletionRequest(const ordered_json& body) {
  if (!body.is_object()) {
    return Fail(Error("expected an object, got " + std::string(JSONTypeName(body))));
  }
  ChatCompletionRequest req;
  QUARN_TRY(ReadField(body, "model", req.Model));
  // An absent or null list decodes as no messages.
  if (const ordered_json* msgs = FindKeyFold(body, "messages"); msgs && !msgs->is_null()) {
    if (!msgs->is_array()) {
      return Fail(
          Error("field \"messages\": expected an array, got " + std::string(JSONTypeName(*msgs))));
    }
    for (size_t i = 0; i < msgs->size(); ++i) {
      RequestMessage m;
      // The position counts from 0, so bad content in the second message is reported as "element
      // 1" followed by that message's own error.
      if (Status st = UnmarshalJSON((*msgs)[i], m); !st) {
        return Fail(Error("field \"messages\": element " + std::to_string(i) + ": " +
                          st.error().message()));
      }
      req.Messages.push_back(std::move(m));
    }
  }
  QUARN_TRY(ReadField(body, "stream", req.Stream));
  QUARN_TRY(ReadField(body, "temperature", req.Temperature));
  QUARN_TRY(ReadField(body, "top_p", req.TopP));
  QUARN_TRY(ReadField(body, "max_tokens", req.MaxTokens));
  QUARN_TRY(ReadField(body, "x_background", req.Background));
  return req;
}

// role and content are written even when empty; only name is left out.
ordered_json encodeRequestMessage(const RequestMessage& m) {
  ordered_json j = ordered_json::object();
  j["role"] = m.Role;
  j["content"] = m.Content;
  putIf(j, "name", m.Name);
  return j;
}

// Values equal to the default are omitted, so a request that sends "stream":false encodes the same
// as one without the key.
ordered_json encodeRequest(const ChatCompletionRequest& req) {
  ordered_json j = ordered_json::object();
  putIf(j, "model", req.Model);
  ordered_json msgs = ordered_json::array();
  for (const auto& m : req.Messages) msgs.push_back(encodeRequestMessage(m));
  j["messages"] = std::move(msgs);
  if (req.Stream) j["stream"] = true;
  // Tests for presence and not for value, so a temperature of 0 is still written.
  if (req.Temperature) j["temperature"] = *req.Temperature;
  if (req.TopP) j["top_p"] = *req.TopP;
  if (req.MaxTokens != 0) j["max_tokens"] = req.MaxTokens;
  if (req.Background) j["x_background"] = true;
  return j;
}

void to_json(ordered_json& j, const ResponseMessage& m) {
  j = ordered_json::object();
  putIf(j, "role", m.Role);
  putIf(j, "content", m.Content);
}

// A set but empty Delta is written as {}, an unset one not at all. finish_reason is always
// present, as null until a reason is set.
void to_json(ordered_json& j, const ChatCompletionChoice& c) {
  j = ordered_json::object();
  j["index"] = c.Index;
  if (c.Message) j["message"] = *c.Message;
  if (c.Delta) j["delta"] = *c.Delta;
  j["finish_reason"] = c.FinishReason ? ordered_json(*c.FinishReason) : ordered_json(nullptr);
}

void to_json(ordered_json& j, const ChatCompletionResponse& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["object"] = r.Object;
  j["created"] = r.Created;
  j["model"] = r.Model;
  ordered_json choices = ordered_json::array();
  for (const auto& c : r.Choices) choices.push_back(c);
  j["choices"] = std::move(choices);
  if (r.Usage) j["usage"] = *r.Usage;
}

// The system clock is needed here, since a steady clock does not count from the Unix epoch. The
// cast is explicit because the clock's own tick may differ from a nanosecond.
std::string newCompletionID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "chatcmpl-" + std::to_string(ns);
}

// The cast drops the fraction: 7.9 seconds give 7.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace quarn::serve::openaiapi::completions
