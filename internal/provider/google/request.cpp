/*
 * Turns a chat into the HTTP pieces of a streaming call: the URL, the headers and the JSON body.
 * buildRequest picks the model, converts messages and tools into plain structs and adds the
 * generation settings; encodeRequest then serializes them through the to_json overloads, which
 * decide what is left out. streamEndpoint and setHeaders work from the adapter and must agree on
 * the kind of credential, since a Vertex key and a Vertex OAuth token differ in both base URL and
 * header. Empty strings and zeros mostly stand for "not set" in the structs and vanish from the
 * body.
 */
#include "internal/provider/google/request.hpp"

#include "internal/config/catalogue.hpp"
#include "internal/provider/transport.hpp"
#include "internal/ua/ua.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::google {
namespace {

std::string TrimTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

googlePart InlinePart(const std::string& mime, const std::string& data) {
  googlePart p;
  p.inlineData = googleInlineData{mime, data};
  return p;
}

// The part of one content block; nothing for blocks without a payload.
std::optional<googlePart> ConvertBlock(const ContentBlock& block) {
  // A block whose payload is missing, or whose type is not listed here, gives no part. The caller
  // skips it, so one odd block does not spoil the message.
  const std::string& type = block.Type;
  googlePart p;
  if (type == "text") {
    if (block.Text.empty()) return std::nullopt;
    p.text = block.Text;
  } else if (type == "image") {
    if (!block.Image) return std::nullopt;
    return InlinePart(block.Image->MimeType, block.Image->Data);
  } else if (type == "audio") {
    if (!block.Audio) return std::nullopt;
    return InlinePart(block.Audio->MimeType, block.Audio->Data);
  } else if (type == "video") {
    if (!block.Video) return std::nullopt;
    return InlinePart(block.Video->MimeType, block.Video->Data);
  } else if (type == "thinking") {
    // A signature without text is still kept, because it has to go back to the model with the turn
    // it belongs to.
    if (block.Thinking.empty() && block.Signature.empty()) return std::nullopt;
    p.text = block.Thinking;
    p.thought = true;
    p.thoughtSignature = block.Signature;
  } else if (type == "toolCall") {
    if (!block.ToolCall) return std::nullopt;
    const ToolCallBlock& call = *block.ToolCall;
    p.thoughtSignature = call.ThoughtSignature;
    // Missing arguments become an empty string, which to_json reads as "leave args out".
    p.functionCall =
        googleFunctionCall{googleWireCallID(call.ID), call.Name, call.Arguments.value_or("")};
  } else {
    return std::nullopt;
  }
  return p;
}

}  // namespace

std::string DefaultGeminiBaseURL() {
  return std::string(config::ServiceOrigin("google-gemini")) + "/v1beta/models";
}

// Ends in "/publishers/google/models", the form that vertexAPIKeyBaseURL accepts unchanged.
std::string DefaultVertexBaseURL() {
  return std::string(config::ServiceOrigin("google-vertex")) + "/v1/publishers/google/models";
}

ModelPtr Adapter::FindModel(std::string_view id) const { return FindModelByID(models, id); }

// Writes only what is set, so a plain text part is just {"text":"hi"}. One function serves all
// kinds of part because the unused fields stay empty.
void to_json(ordered_json& j, const googlePart& v) {
  j = ordered_json::object();
  if (!v.text.empty()) j["text"] = v.text;
  if (v.thought) j["thought"] = true;
  if (!v.thoughtSignature.empty()) j["thoughtSignature"] = v.thoughtSignature;
  if (v.inlineData) {
    j["inlineData"] =
        ordered_json{{"mimeType", v.inlineData->mimeType}, {"data", v.inlineData->data}};
  }
  if (v.functionCall) {
    ordered_json call = ordered_json::object();
    if (!v.functionCall->id.empty()) call["id"] = v.functionCall->id;
    call["name"] = v.functionCall->name;
    // The arguments are already JSON text. Assigning the string directly would send them as a
    // quoted string instead of an object.
    if (!v.functionCall->args.empty()) call["args"] = RawMember(v.functionCall->args);
    j["functionCall"] = std::move(call);
  }
  if (v.functionResponse) {
    ordered_json resp = ordered_json::object();
    if (!v.functionResponse->id.empty()) resp["id"] = v.functionResponse->id;
    resp["name"] = v.functionResponse->name;
    resp["response"] = v.functionResponse->response;
    j["functionResponse"] = std::move(resp);
  }
}

// The role is omitted when empty, as for the system instruction, while "parts" is written even
// when there are none.
void to_json(ordered_json& j, const googleContent& v) {
  j = ordered_json::object();
  if (!v.role.empty()) j["role"] = v.role;
  ordered_json parts = ordered_json::array();
  for (const auto& p : v.parts) parts.push_back(p);
  j["parts"] = std::move(parts);
}

void to_json(ordered_json& j, const googleRequest& v) {
  j = ordered_json::object();
  if (v.systemInstruction) j["systemInstruction"] = *v.systemInstruction;
  if (v.contents.empty()) {
    j["contents"] = nullptr;
  } else {
    ordered_json contents = ordered_json::array();
    for (const auto& c : v.contents) contents.push_back(c);
    j["contents"] = std::move(contents);
  }
  if (!v.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : v.tools) {
      ordered_json tool = ordered_json::object();
      // A tool without declarations would still be written, as {}; buildRequest avoids that by
      // adding a tool only when it has some.
      if (!t.functionDeclarations.empty()) {
        ordered_json decls = ordered_json::array();
        for (const auto& d : t.functionDeclarations) {
          ordered_json decl{{"name", d.name}};
          if (!d.description.empty()) decl["description"] = d.description;
          if (!d.parameters.empty()) decl["parameters"] = RawMember(d.parameters);
          decls.push_back(std::move(decl));
        }
        tool["functionDeclarations"] = std::move(decls);
      }
      tools.push_back(std::move(tool));
    }
    j["tools"] = std::move(tools);
  }
  if (v.generationConfig) {
    const googleGenerationConf& g = *v.generationConfig;
    ordered_json conf = ordered_json::object();
    // Zero means no limit was given. Temperature and topP are optionals instead, because 0 is a
    // real value for them and must be sent.
    if (g.maxOutputTokens != 0) conf["maxOutputTokens"] = g.maxOutputTokens;
    if (g.temperature) conf["temperature"] = *g.temperature;
    if (g.topP) conf["topP"] = *g.topP;
    if (!g.mediaResolution.empty()) conf["mediaResolution"] = g.mediaResolution;
    if (g.thinkingConfig) {
      ordered_json t = ordered_json::object();
      if (g.thinkingConfig->thinkingBudget != 0) {
        t["thinkingBudget"] = g.thinkingConfig->thinkingBudget;
      }
      if (g.thinkingConfig->includeThoughts) t["includeThoughts"] = true;
      conf["thinkingConfig"] = std::move(t);
    }
    j["generationConfig"] = std::move(conf);
  }
  if (!v.cachedContent.empty()) j["cachedContent"] = v.cachedContent;
}

// Only the first model is considered as a default. If that entry is null, the fixed fallback is
// used even when later entries exist.
std::string requestModelID(const Adapter& adapter, const ChatParams& params) {
  if (!params.ModelID.empty()) return params.ModelID;
  if (!adapter.models.empty() && adapter.models.front()) return adapter.models.front()->ID;
  return std::string(kFallbackModelID);
}

googleRequest buildRequest(const Adapter& adapter, const ChatParams& params) {
  googleRequest req;
  // The lookup may find nothing for an id that is not configured. The request is still built, but
  // generationConfig then adds neither sampling values nor thinking.
  ModelPtr model = adapter.FindModel(requestModelID(adapter, params));
  if (!params.SystemPrompt.empty()) {
    googlePart p;
    p.text = params.SystemPrompt;
    req.systemInstruction = googleContent{"", {std::move(p)}};
  }
  req.contents = convertMessages(params.Messages);
  std::vector<googleFunctionDeclaration> decls;
  for (const auto& t : params.Tools) {
    // Hosted tools are not functions the caller runs, so they are not declared. If nothing else
    // remains, the "tools" key is absent.
    if (t.Kind == "hosted") continue;
    decls.push_back(googleFunctionDeclaration{t.Name, t.Description, t.Parameters});
  }
  if (!decls.empty()) req.tools.push_back(googleTool{std::move(decls)});
  req.generationConfig = generationConfig(params, model.get());
  req.cachedContent = adapter.cachedContent;
  return req;
}

std::string encodeRequest(const googleRequest& request) {
  ordered_json j = request;
  return WriteJSON(j);
}

// Both streamEndpoint and setHeaders rely on this test. If they used different ones, a token could
// be sent to the key's URL or a key sent as a bearer.
bool isGoogleOAuthToken(std::string_view key) {
  // Google's OAuth 2.0 access tokens carry this public prefix; API keys never start with it.
  return TrimSpace(key).starts_with("ya29.");
}

void setHeaders(const Adapter& adapter, HttpRequest& req) {
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("User-Agent", ua::UserAgent());
  // The flavour is checked too: a Gemini provider uses x-goog-api-key whatever its key looks like.
  if (adapter.IsVertex() && isGoogleOAuthToken(adapter.apiKey)) {
    req.headers.Set("Authorization", "Bearer " + adapter.apiKey, true);
  } else {
    req.headers.Set("x-goog-api-key", adapter.apiKey, true);
  }
  if (adapter.headers) ApplyHeaders(req, *adapter.headers);
}

// The suffix tests need a base without trailing slashes, which streamEndpoint removes first. For
// example, ".../v1/publishers/google" becomes ".../v1/publishers/google/models", while a base with
// neither suffix is kept as it is.
std::string vertexAPIKeyBaseURL(std::string_view base) {
  // This test must come first, because a project path usually ends in "/publishers/google/models"
  // as well and would otherwise be kept.
  if (base.empty() || base.find("/projects/") != std::string_view::npos) {
    return DefaultVertexBaseURL();
  }
  if (base.ends_with("/publishers/google/models")) return std::string(base);
  if (base.ends_with("/publishers/google")) return std::string(base) + "/models";
  return std::string(base);
}

std::string streamEndpoint(const Adapter& adapter, std::string_view model_id) {
  std::string base = TrimTrailingSlashes(adapter.baseURL);
  if (adapter.IsVertex() && !isGoogleOAuthToken(adapter.apiKey)) base = vertexAPIKeyBaseURL(base);
  std::string_view path = model_id;
  if (path.size() >= 7 && path.starts_with("models/")) path.remove_prefix(7);
  // Only slashes at the ends are removed; "a/b" keeps its inner one.
  if (path.find('/') != std::string_view::npos) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
  }
  return base + "/" + std::string(path) + ":streamGenerateContent?alt=sse";
}

// The loop has no step of its own because a run of tool results uses up several messages at once.
// User, assistant, two tool results and user become four contents, the third holding both results.
std::vector<googleContent> convertMessages(const std::vector<Message>& messages) {
  std::vector<googleContent> out;
  for (size_t i = 0; i < messages.size();) {
    const Message& m = messages[i];
    if (m.Role == "toolResult") {
      size_t next = i + 1;
      out.push_back(convertToolResultRun(messages, i, &next));
      i = next;
      continue;
    }
    ++i;
    googleContent content;
    // Anything that is neither an assistant message nor a tool result is sent as "user".
    content.role = m.Role == "assistant" ? "model" : "user";
    // Blocks take precedence: the plain Content is read only when the message has no blocks at
    // all.
    if (!m.Contents.empty()) {
      for (const auto& block : m.Contents) {
        if (auto p = ConvertBlock(block)) content.parts.push_back(std::move(*p));
      }
    } else if (!m.Content.empty()) {
      googlePart p;
      p.text = m.Content;
      content.parts.push_back(std::move(p));
    }
    // A message that yields no parts, such as one with a single empty text block, is left out
    // instead of being sent with an empty list.
    if (!content.parts.empty()) out.push_back(std::move(content));
  }
  return out;
}

// Expects `start` to point at a tool result; otherwise the content has no parts and `next` equals
// `start`.
googleContent convertToolResultRun(const std::vector<Message>& messages, size_t start,
                                   size_t* next) {
  googleContent content;
  content.role = "user";
  // Images wait here until the run ends so that the function responses stay together. Two results
  // with one image each give response, response, image, image.
  std::vector<googlePart> images;
  size_t i = start;
  for (; i < messages.size() && messages[i].Role == "toolResult"; ++i) {
    const Message& m = messages[i];
    googleFunctionResponse resp;
    // The same id conversion is applied to the call in ConvertBlock, so both sides either carry
    // the same id or both go without one.
    resp.id = googleWireCallID(m.ToolCallID);
    resp.name = m.ToolName;
    // Set even when the text is empty, so a tool that returned nothing still answers its call.
    resp.response["content"] = googleToolResultText(m);
    if (m.IsError) resp.response["error"] = true;
    googlePart p;
    p.functionResponse = std::move(resp);
    content.parts.push_back(std::move(p));
    for (const auto& block : m.Contents) {
      if (block.Type == "image" && block.Image) {
        images.push_back(InlinePart(block.Image->MimeType, block.Image->Data));
      }
    }
  }
  if (next) *next = i;
  for (auto& image : images) content.parts.push_back(std::move(image));
  return content;
}

// Without plain Content, the non-empty text blocks are joined by newlines: "a", "" and "b" give
// "a\nb", with no blank line for the empty one.
std::string googleToolResultText(const Message& message) {
  if (!message.Content.empty()) return message.Content;
  std::string out;
  bool first = true;
  for (const auto& block : message.Contents) {
    if (block.Type != "text" || block.Text.empty()) continue;
    if (!first) out += "\n";
    out += block.Text;
    first = false;
  }
  return out;
}

// " call_1 " becomes "call_1", while "google_toolcall_3" becomes empty and to_json then writes no
// "id" key.
std::string googleWireCallID(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  if (trimmed.starts_with("google_toolcall_") || trimmed.starts_with("agent_toolcall_")) return "";
  return std::string(trimmed);
}

int64_t thinkingBudget(std::string_view level) {
  if (level == kThinkingMinimal) return 128;
  if (level == kThinkingLow) return 1024;
  if (level == kThinkingMedium) return 4096;
  if (level == kThinkingHigh) return 8192;
  if (level == kThinkingXHigh || level == kThinkingMax) return 24576;
  // Unknown and empty levels get the medium budget. "off" would as well, so generationConfig has
  // to rule it out before calling.
  return 4096;
}

googleGenerationConf generationConfig(const ChatParams& params, const Model* model) {
  googleGenerationConf g;
  g.mediaResolution = googleMediaResolution(params.Messages);
  // Sampling values are sent only when the model's settings explicitly say they are not disabled.
  // An unknown model, absent settings or an unset flag all drop temperature and topP.
  bool sampling = model && model->Compat && model->Compat->DisableSamplingParams.has_value() &&
                  !*model->Compat->DisableSamplingParams;
  if (sampling) {
    g.temperature = params.Temperature;
    g.topP = params.TopP;
  }
  if (params.MaxTokens > 0) g.maxOutputTokens = params.MaxTokens;
  // Needs a known model that supports reasoning. Level "low" then gives a budget of 1024 with
  // thoughts included.
  if (params.ThinkingLevel != kThinkingOff && model && model->Reasoning) {
    g.thinkingConfig = googleThinkingConfig{thinkingBudget(params.ThinkingLevel), true};
  }
  return g;
}

// One setting covers the whole request, so the images of all messages are scanned and the highest
// wish wins: "low" followed by "high" gives the high setting.
std::string googleMediaResolution(const std::vector<Message>& messages) {
  bool low = false;
  for (const auto& m : messages) {
    for (const auto& block : m.Contents) {
      if (block.Type != "image" || !block.Image) continue;
      std::string detail = ToLowerASCII(TrimSpace(block.Image->Detail));
      if (detail == "raw" || detail == "high" || detail == "detail" || detail == "original") {
        return "MEDIA_RESOLUTION_HIGH";
      }
      // Only remembered, since a later image may still ask for high. Other details have no effect,
      // and if none matches, the empty result keeps the key out of the body.
      if (detail == "low" || detail == "fast") low = true;
    }
  }
  return low ? "MEDIA_RESOLUTION_LOW" : "";
}

}  // namespace quarn::provider::google
