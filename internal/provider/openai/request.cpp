/*
 * Turns a provider-neutral chat into the JSON body and headers of one streamed chat-completions
 * request. buildRequest does the assembly: convertMessages repairs tool results, caps images and
 * maps messages to wire records, after which the model's settings pick the token-limit field, the
 * thinking fields and whether sampling values stay. encodeRequest then serialises the record
 * through the to_json overloads. Where vendors differ, explicit adapter or model settings are
 * consulted first, and guesses from the model id or base URL come after them. The functions share
 * no mutable state; what they need comes in as arguments.
 */
#include "internal/provider/openai/request.hpp"

#include "internal/provider/openai/hosts.hpp"
#include "internal/provider/openai/responses.hpp"
#include "internal/provider/openai/responses_text.hpp"
#include "internal/ua/ua.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::openai {
namespace {

using responses_text::Contains;

// The argument must already be lower case. The fragment may appear anywhere in the URL, not only
// in the host.
bool IsXiaomiEndpoint(std::string_view lower_base_url) {
  return Contains(lower_base_url, kXiaomiMiMoHostFragment);
}

// The thinking table: the effort word of each dialect column and the qwen budget.
struct ThinkingRow {
  std::string_view level, kimi, doubao, other;
  int64_t qwen_budget;
};
// Example: "xhigh" gives "max" for kimi, "high" for doubao and the other dialects, and a qwen
// budget of 10240.
constexpr ThinkingRow kThinkingRows[] = {
    {"minimal", "low", "minimal", "low", 500},    {"low", "low", "low", "low", 500},
    {"medium", "high", "medium", "medium", 4096}, {"high", "high", "high", "high", 4096},
    {"xhigh", "max", "high", "high", 10240},      {"max", "max", "max", "max", 10240},
};

// Returns null for a level without a row, such as an empty one; ApplyThinking then leaves the
// table-driven fields unset. The pointer refers to the static table, so it stays valid.
const ThinkingRow* FindThinkingRow(std::string_view level) {
  for (const auto& row : kThinkingRows) {
    if (row.level == level) return &row;
  }
  return nullptr;
}

// Effort is allowed by default: a null model, a model without Compat and an unset flag all give
// true. Only an explicit false forbids it.
bool EffortAllowed(const Model* model) {
  if (!model || !model->Compat) return true;
  return model->Compat->SupportsReasoningEffort.value_or(true);
}

void ApplyThinking(openAIRequest& req, const std::string& dialect, const ChatParams& params,
                   const Model* model) {
  // The dialect decides which request fields carry the thinking level. A null row or a forbidden
  // effort suppresses only the fields that depend on it, so some dialects still switch thinking
  // on.
  const ThinkingRow* row = FindThinkingRow(params.ThinkingLevel);
  bool effort = EffortAllowed(model);
  if (dialect == "kimi") {
    if (effort && row) req.reasoning_effort = std::string(row->kimi);
  } else if (dialect == "qwen") {
    // Thinking is enabled even for a level without a row; only the budget needs the table.
    req.enable_thinking = true;
    if (row) req.thinking_budget = row->qwen_budget;
  } else if (dialect == "xiaomi" || dialect == "thinking-only") {
    // These two dialects get just the on switch; the chosen level is not sent.
    req.thinking = "enabled";
  } else if (dialect == "deepseek") {
    req.thinking = "enabled";
    if (effort) {
      // This dialect bypasses the table and knows two efforts: "max" for the two top levels and
      // "high" for everything else, so "minimal" also becomes "high".
      bool top = params.ThinkingLevel == kThinkingMax || params.ThinkingLevel == kThinkingXHigh;
      req.reasoning_effort = top ? "max" : "high";
    }
  } else if (dialect == "doubao-seed") {
    if (effort && row) req.reasoning_effort = std::string(row->doubao);
  } else if (effort) {
    if (row) req.reasoning_effort = std::string(row->other);
    // In the default dialect, sampling values are dropped whenever effort is allowed, even if the
    // level had no row.
    req.temperature.reset();
    req.top_p.reset();
  }
}

// A call without an id cannot be matched to a result, so it takes no part in the pairing done by
// normalizeToolResultSequence.
bool IsCountedToolCall(const ContentBlock& block) {
  return block.Type == "toolCall" && block.ToolCall && !block.ToolCall->ID.empty();
}

}  // namespace

// ---- wire encoding -----------------------------------------------------------------------

void to_json(ordered_json& j, const openAIContentBlock& v) {
  j = ordered_json::object();
  j["type"] = v.type;
  SetUnlessEmpty(j, "text", v.text);
  if (v.image_url) {
    ordered_json image = ordered_json::object();
    image["url"] = v.image_url->url;
    SetUnlessEmpty(image, "detail", v.image_url->detail);
    j["image_url"] = std::move(image);
  }
  if (v.input_audio) {
    ordered_json audio = ordered_json::object();
    audio["data"] = v.input_audio->data;
    SetUnlessEmpty(audio, "format", v.input_audio->format);
    j["input_audio"] = std::move(audio);
  }
  if (v.video_url) j["video_url"] = ordered_json{{"url", v.video_url->url}};
}

void to_json(ordered_json& j, const openAIToolCall& v) {
  j = ordered_json::object();
  j["id"] = v.id;
  j["index"] = v.index;
  j["type"] = v.type;
  // The arguments go out as a JSON string holding JSON text, not as a nested object.
  j["function"] = ordered_json{{"name", v.function.name}, {"arguments", v.function.arguments}};
}

void to_json(ordered_json& j, const openAIMessage& v) {
  j = ordered_json::object();
  j["role"] = v.role;
  if (const auto* text = std::get_if<std::string>(&v.content)) {
    j["content"] = *text;
  } else if (const auto* parts = std::get_if<std::vector<openAIContentBlock>>(&v.content)) {
    j["content"] = *parts;
  } else {
    // The content key is written even when there is nothing to say, for instance for an assistant
    // message made only of tool calls.
    j["content"] = nullptr;
  }
  // Presence is tested, not emptiness: convertMessages sets an empty string on purpose for some
  // vendors, and it must reach the wire as "".
  if (v.reasoning_content) j["reasoning_content"] = *v.reasoning_content;
  if (!v.tool_calls.empty()) j["tool_calls"] = v.tool_calls;
  SetUnlessEmpty(j, "tool_call_id", v.tool_call_id);
  SetUnlessEmpty(j, "name", v.name);
}

void to_json(ordered_json& j, const openAIRequest& v) {
  j = ordered_json::object();
  j["model"] = v.model;
  j["messages"] = v.messages;
  if (!v.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : v.tools) {
      ordered_json fn = ordered_json::object();
      fn["name"] = t.name;
      fn["description"] = t.description;
      // The schema is already JSON text, so it is embedded as a value; assigning the string
      // directly would send it quoted.
      fn["parameters"] = RawMember(t.parameters);
      tools.push_back(ordered_json{{"type", "function"}, {"function", std::move(fn)}});
    }
    j["tools"] = std::move(tools);
  }
  if (v.parallel_tool_calls) j["parallel_tool_calls"] = *v.parallel_tool_calls;
  SetUnlessEmpty(j, "max_tokens", v.max_tokens);
  SetUnlessEmpty(j, "max_completion_tokens", v.max_completion_tokens);
  // Being optional, an explicit temperature of 0 is still sent, which a test for zero would lose.
  if (v.temperature) j["temperature"] = *v.temperature;
  if (v.top_p) j["top_p"] = *v.top_p;
  j["stream"] = true;
  // Asks the server to report token usage in the stream, which it otherwise leaves out.
  j["stream_options"] = ordered_json{{"include_usage", true}};
  SetUnlessEmpty(j, "reasoning_effort", v.reasoning_effort);
  if (v.thinking) j["thinking"] = ordered_json{{"type", *v.thinking}};
  if (v.enable_thinking) j["enable_thinking"] = *v.enable_thinking;
  SetUnlessEmpty(j, "thinking_budget", v.thinking_budget);
}

Result<ChatModel> chatModel(const Adapter& adapter, const ChatParams& params) {
  std::string id = params.ModelID;
  // The fallback applies only if the first listed model is non-null; otherwise the id stays empty
  // and the call fails below.
  if (id.empty() && !adapter.models.empty() && adapter.models.front()) {
    id = adapter.models.front()->ID;
  }
  if (id.empty()) return Fail(Errorf("no models available from provider %q", adapter.name));
  // The lookup must come before id is moved into the result. A requested id the provider does not
  // list is not an error here; the model is then null.
  ModelPtr model = adapter.FindModel(id);
  return ChatModel{std::move(id), std::move(model)};
}

void setStreamRequestHeaders(const Adapter& adapter, HttpRequest& req) {
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + adapter.apiKey, true);
  req.headers.Set("Accept", "text/event-stream");
  req.headers.Set("User-Agent", ua::UserAgent());
  if (adapter.headers) ApplyHeaders(req, *adapter.headers);
}

std::string encodeRequest(const openAIRequest& request) {
  // The conversion finds the to_json overloads by argument type and recurses through messages,
  // parts and tool calls.
  ordered_json j = request;
  return WriteJSON(j);
}

// ---- building ------------------------------------------------------------------------------

openAIRequest buildRequest(const Adapter& adapter, const ChatParams& params,
                           const std::string& model_id, const Model* model) {
  openAIRequest req;
  req.model = model_id;
  bool reasoning_content = requiresReasoningContentOnAssistant(adapter, model);
  req.messages = convertMessages(adapter, reasoning_content, params);
  for (const auto& tool : params.Tools) {
    // Hosted tools are left out, so a chat with only hosted tools counts as having no tools below.
    if (tool.Kind == "hosted") continue;
    req.tools.push_back({tool.Name, tool.Description, tool.Parameters});
  }
  // With parallel calls marked unsupported, the field is omitted altogether rather than sent as
  // false, and the caller's ParallelTools option is ignored.
  bool parallel_off = model && model->Compat && model->Compat->SupportsParallelToolCalls == false;
  if (!req.tools.empty() && !parallel_off) {
    // Defaults to true and is overridden by the caller's option when that is set. Without tools
    // the field stays absent.
    req.parallel_tool_calls = true;
    if (params.ResponseOptions && params.ResponseOptions->ParallelTools) {
      req.parallel_tool_calls = *params.ResponseOptions->ParallelTools;
    }
  }
  req.temperature = params.Temperature;
  req.top_p = params.TopP;
  // Zero or a negative limit means no limit is sent. At most one of the two fields is filled, and
  // any field name other than "max_completion_tokens" ends up as max_tokens.
  if (params.MaxTokens > 0) {
    if (maxTokensField(model) == "max_completion_tokens") {
      req.max_completion_tokens = params.MaxTokens;
    } else {
      req.max_tokens = params.MaxTokens;
    }
  }
  // Thinking fields need a known model marked as reasoning; with a null model none are sent,
  // whatever the level.
  if (!adapter.disableReasoning && params.ThinkingLevel != kThinkingOff && model &&
      model->Reasoning) {
    ApplyThinking(req, thinkingFormatForModel(adapter, model), params, model);
  }
  // Sampling values survive only for a model whose Compat has DisableSamplingParams equal to
  // false; a null model or a missing Compat drops them. This runs after ApplyThinking, which may
  // already have cleared them.
  bool sampling_allowed = model && model->Compat && model->Compat->DisableSamplingParams == false;
  if (!sampling_allowed) {
    req.temperature.reset();
    req.top_p.reset();
  }
  return req;
}

std::vector<openAIMessage> convertMessages(const Adapter& adapter, bool reasoning_content,
                                           const ChatParams& params) {
  std::vector<openAIMessage> out;
  if (!params.SystemPrompt.empty()) {
    out.push_back(openAIMessage{.role = "system", .content = params.SystemPrompt});
  }
  // Repair comes before the image cap, so images in dropped tool results do not use up the
  // allowance.
  std::vector<Message> history = normalizeToolResultSequence(params.Messages);
  if (int64_t cap = maxImagesPerRequestForRequest(adapter, params); cap > 0) {
    history = limitImageHistory(history, cap);
  }
  // Images from tool results wait here and go out as one user message after the whole run of
  // results. Sending them at once would put a user message between the tool messages that answer
  // one assistant message.
  std::vector<openAIContentBlock> pending_images;
  auto flush_images = [&] {
    if (pending_images.empty()) return;
    out.push_back(openAIMessage{.role = "user", .content = std::move(pending_images)});
    // A moved-from vector has an unspecified state, so it is cleared before reuse.
    pending_images.clear();
  };
  for (const Message& msg : history) {
    // The first message that is not a tool result ends the run, so its images are placed before
    // that message.
    if (msg.Role != "toolResult") flush_images();
    openAIMessage wire;
    wire.role = msg.Role;
    wire.tool_call_id = msg.ToolCallID;
    wire.name = msg.ToolName;
    if (msg.Role == "toolResult") {
      wire.role = "tool";
      if (!msg.Contents.empty()) {
        wire.content = responseToolOutput(msg);
        for (const auto& block : msg.Contents) {
          if (block.Type != "image" || !block.Image) continue;
          if (auto image = openAIImagePart(adapter, &*block.Image)) {
            pending_images.push_back({.type = "image_url", .image_url = std::move(*image)});
          }
        }
      } else {
        wire.content = msg.Content;
      }
      out.push_back(std::move(wire));
      continue;
    }
    std::string reasoning;
    if (!msg.Contents.empty()) {
      std::vector<openAIContentBlock> parts;
      for (const auto& block : msg.Contents) {
        if (block.Type == "text") {
          parts.push_back({.type = "text", .text = block.Text});
        } else if (block.Type == "image" && block.Image) {
          if (auto image = openAIImagePart(adapter, &*block.Image)) {
            parts.push_back({.type = "image_url", .image_url = std::move(*image)});
          }
        } else if (block.Type == "audio" && block.Audio) {
          if (auto audio = openAIInputAudioPart(&*block.Audio)) {
            parts.push_back({.type = "input_audio", .input_audio = std::move(*audio)});
          }
        } else if (block.Type == "video" && block.Video) {
          const VideoContent& v = *block.Video;
          // Inline data wins over the URL when both are present.
          std::string url =
              !v.Data.empty() ? Sprintf("data:%s;base64,%s", v.MimeType, v.Data) : v.URL;
          parts.push_back({.type = "video_url", .video_url = openAIVideo{std::move(url)}});
        } else if (block.Type == "thinking" && !adapter.disableReasoning) {
          // Thinking blocks are joined without a separator. With reasoning disabled on the adapter
          // they are dropped.
          reasoning += block.Thinking;
        }
      }
      // A lone text part is sent as a plain string. Several parts, or a single media part, stay a
      // list, and with no parts the content remains null.
      if (parts.size() == 1 && parts[0].type == "text") {
        wire.content = std::move(parts[0].text);
      } else if (!parts.empty()) {
        wire.content = std::move(parts);
      }
      if (!reasoning.empty()) wire.reasoning_content = reasoning;
    } else {
      wire.content = msg.Content;
    }
    if (msg.Role == "assistant") {
      for (const auto& block : msg.Contents) {
        // Tool calls are gathered in this second pass, as the content loop above skips them. Calls
        // without an id are included too.
        if (block.Type != "toolCall" || !block.ToolCall) continue;
        const ToolCallBlock& call = *block.ToolCall;
        wire.tool_calls.push_back(
            {call.ID, 0, "function", {call.Name, call.Arguments.value_or("")}});
      }
      // Some vendors want reasoning_content on every assistant message, so one without any
      // reasoning gets an empty string instead of no key.
      if (reasoning_content && reasoning.empty()) wire.reasoning_content = "";
    }
    out.push_back(std::move(wire));
  }
  // Needed when the history ends in tool results, since no later message would trigger the flush.
  flush_images();
  return out;
}

std::vector<Message> normalizeToolResultSequence(const std::vector<Message>& history) {
  std::vector<Message> out;
  if (history.empty()) return out;
  out.reserve(history.size());
  // If no assistant message holds a call with an id, there is nothing to pair against, and tool
  // results pass through untouched instead of being dropped as strays.
  bool any_counted = false;
  for (const auto& msg : history) {
    if (msg.Role != "assistant") continue;
    for (const auto& block : msg.Contents) any_counted |= IsCountedToolCall(block);
  }
  for (size_t i = 0; i < history.size(); ++i) {
    const Message& msg = history[i];
    // Results directly behind their calls are consumed by the inner loop below. One that reaches
    // this point follows no counted call, for example because a user message came in between.
    if (msg.Role == "toolResult") {
      if (!any_counted) out.push_back(msg);
      continue;
    }
    out.push_back(msg);
    if (msg.Role != "assistant") continue;
    std::vector<const ToolCallBlock*> calls;
    for (const auto& block : msg.Contents) {
      // The pointers refer into history, which is not modified, so they stay valid while out
      // grows.
      if (IsCountedToolCall(block)) calls.push_back(&*block.ToolCall);
    }
    if (calls.empty()) continue;
    // kept[c] is the result chosen for calls[c]; null means none was found.
    std::vector<const Message*> kept(calls.size(), nullptr);
    while (i + 1 < history.size() && history[i + 1].Role == "toolResult") {
      // Advancing i here makes the outer loop skip the results already handled.
      const Message& result = history[++i];
      for (size_t c = 0; c < calls.size(); ++c) {
        if (calls[c]->ID == result.ToolCallID) {
          // The first result for an id wins. Later duplicates and results with an unknown id are
          // dropped.
          if (!kept[c]) kept[c] = &result;
          break;
        }
      }
    }
    // Results come out in call order, not arrival order. With calls a and b followed by results b,
    // b and x, the output is a generated error for a, then the first b.
    for (size_t c = 0; c < calls.size(); ++c) {
      if (kept[c]) {
        out.push_back(*kept[c]);
        continue;
      }
      Message missing;
      missing.Role = "toolResult";
      missing.Content = "[tool result unavailable: the previous tool execution was interrupted]";
      missing.ToolCallID = calls[c]->ID;
      missing.ToolName = calls[c]->Name;
      missing.IsError = true;
      missing.Timestamp = Time::Now();
      out.push_back(std::move(missing));
    }
  }
  return out;
}

int64_t maxImagesPerRequestForRequest(const Adapter& adapter, const ChatParams&) {
  // Any non-zero setting wins, so a negative one lifts the cap even for the hosts below.
  if (adapter.maxImagesPerRequest != 0) return adapter.maxImagesPerRequest;
  std::string base = ToLowerASCII(adapter.baseURL);
  if (Contains(base, kKorbeAIHost) || Contains(base, kDrovelAPIHost)) return 5;
  return 0;
}

std::vector<Message> limitImageHistory(const std::vector<Message>& history, int64_t cap) {
  int64_t count = 0;
  for (const auto& msg : history) {
    for (const auto& block : msg.Contents) count += block.Type == "image" && block.Image;
  }
  // Example: 7 images with a cap of 5 leave a surplus of 2, so the first two in history order are
  // replaced. The caller must pass a positive cap, because 0 would replace every image.
  if (count <= cap) return history;
  int64_t surplus = count - cap;
  std::vector<Message> out = history;
  for (auto& msg : out) {
    for (auto& block : msg.Contents) {
      if (surplus == 0) return out;
      if (block.Type != "image" || !block.Image) continue;
      ContentBlock text;
      text.Type = "text";
      text.Text = "[image omitted: provider image limit]";
      // Replacing the block in place keeps the number and order of blocks, so the model still sees
      // where an image was.
      block = std::move(text);
      --surplus;
    }
  }
  return out;
}

std::optional<openAIImage> openAIImagePart(const Adapter& adapter, const ImageContent* image) {
  if (!image) return std::nullopt;
  openAIImage out;
  out.url = Sprintf("data:%s;base64,%s", image->MimeType, image->Data);
  // For other hosts the detail stays empty and the key is not written.
  if (supportsImageDetail(adapter)) out.detail = normalizeImageDetail(image->Detail);
  return out;
}

std::optional<openAIInputAudio> openAIInputAudioPart(const AudioContent* audio) {
  if (!audio) return std::nullopt;
  openAIInputAudio out;
  // Inline audio is sent as a data URL; without data the plain URL goes in the same field.
  out.data = !audio->Data.empty() ? Sprintf("data:%s;base64,%s", audio->MimeType, audio->Data)
                                  : audio->URL;
  out.format = audioInputFormat(*audio);
  return out;
}

std::string audioInputFormat(const AudioContent& audio) {
  // An explicit format wins and is only trimmed; its case is kept.
  if (std::string_view f = TrimASCIISpace(audio.Format); !f.empty()) return std::string(f);
  std::string_view mime = audio.MimeType;
  // Cuts off MIME parameters; without a semicolon, find gives npos and substr keeps the whole
  // string.
  mime = mime.substr(0, mime.find(';'));
  std::string m = ToLowerASCII(TrimASCIISpace(mime));
  if (m == "audio/mp3" || m == "audio/mpeg") return "mp3";
  if (m == "audio/wav" || m == "audio/wave" || m == "audio/x-wav" || m == "audio/vnd.wave") {
    return "wav";
  }
  // Example: "audio/x-flac; rate=16000" was cut to "audio/x-flac" and now loses "audio/" and then
  // "x-", giving "flac".
  std::string_view rest = m;
  if (rest.starts_with("audio/")) rest.remove_prefix(6);
  if (rest.starts_with("x-")) rest.remove_prefix(2);
  return std::string(rest);
}

bool supportsImageDetail(const Adapter& adapter) {
  auto url = ParseURL(adapter.baseURL);
  if (!url) return false;
  std::string host = ToLowerASCII(url->Hostname());
  // The parsed host must match exactly, unlike the substring checks elsewhere, so a proxy with
  // such a name in its path does not qualify. A base URL that cannot be parsed gives false.
  return host == kOpenAIAPIHost || host == kXAIAPIHost;
}

std::string normalizeImageDetail(std::string_view detail) {
  std::string d = ToLowerASCII(TrimASCIISpace(detail));
  if (d == "low" || d == "fast") return "low";
  if (d == "auto") return "auto";
  if (d == "high" || d == "raw" || d == "detail" || d == "original") return "high";
  // Unknown words give an empty detail, which leaves the choice to the server.
  return "";
}

std::string maxTokensField(const Model* model) {
  if (!model) return "";
  if (model->Compat && !model->Compat->MaxTokensField.empty()) return model->Compat->MaxTokensField;
  std::string id = ToLowerASCII(TrimASCIISpace(model->ID));
  // The o-series names count only at the start of the id or after a slash: "openai/o3-mini"
  // matches, while "foo1" does not. An empty result makes buildRequest use max_tokens.
  bool reasoning_family = Contains(id, "gpt-5") || id.starts_with("o1") || id.starts_with("o3") ||
                          id.starts_with("o4") || Contains(id, "/o1") || Contains(id, "/o3") ||
                          Contains(id, "/o4");
  return reasoning_family ? "max_completion_tokens" : "";
}

bool isMaxTokensUnsupportedResponse(std::string_view body) {
  std::string lower = ToLowerASCII(body);
  // "max_completion_tokens" does not contain "max_tokens", so both tests carry weight: a body
  // naming only the newer field does not match.
  return Contains(lower, "max_tokens") &&
         (Contains(lower, "max_completion_tokens") || Contains(lower, "not supported"));
}

std::string thinkingFormatForModel(const Adapter& adapter, const Model* model) {
  // From the strongest source to the weakest: adapter setting, model Compat, model id, base URL.
  // The "kimi" dialect is never inferred, so it has to come from one of the two settings.
  if (!adapter.thinkingFormat.empty()) return adapter.thinkingFormat;
  if (model) {
    if (model->Compat && !model->Compat->ThinkingFormat.empty())
      return model->Compat->ThinkingFormat;
    // Ids are checked before the URL, so such a model gets "thinking-only" even on a DeepSeek
    // endpoint, where the fallback would pick "deepseek" and send an effort as well.
    if (isDeepSeekV41Model(model->ID)) return "thinking-only";
    if (isQwenModel(model->ID)) return "qwen";
    if (isDoubaoSeedModel(model->ID)) return "doubao-seed";
  }
  std::string base = ToLowerASCII(adapter.baseURL);
  if (Contains(base, "deepseek")) return "deepseek";
  if (IsXiaomiEndpoint(base)) return "xiaomi";
  // An empty name selects the last branch of ApplyThinking, the one with plain effort words.
  return "";
}

// Matching by substring accepts ids with a vendor prefix or a suffix.
bool isQwenModel(std::string_view model_id) {
  std::string id = ToLowerASCII(model_id);
  return Contains(id, "qwen3.6") || Contains(id, "qwen3.7") || Contains(id, "qwen3.8");
}

bool isDeepSeekV41Model(std::string_view model_id) {
  std::string id = ToLowerASCII(model_id);
  return Contains(id, "deepseek-v4.1") || Contains(id, "deepseek-v4-1");
}

bool isDoubaoSeedModel(std::string_view model_id) {
  std::string id = ToLowerASCII(model_id);
  return Contains(id, "doubao-seed-2.1") || Contains(id, "doubao-seed-2-1") ||
         Contains(id, "doubao-seed-evolving");
}

bool requiresReasoningContentOnAssistant(const Adapter& adapter, const Model* model) {
  if (model) {
    // This setting can only turn the requirement on; otherwise the id and the URL still decide.
    if (model->Compat && model->Compat->RequiresReasoningContentOnAssistant) return true;
    std::string id = ToLowerASCII(model->ID);
    // "k3" must be the whole id or be followed by a dash, so that an id like "k30" is not caught.
    if (Contains(id, "kimi") || id == "k3" || id.starts_with("k3-")) return true;
  }
  std::string base = ToLowerASCII(adapter.baseURL);
  return Contains(base, "deepseek") || Contains(base, "moonshot") || IsXiaomiEndpoint(base) ||
         Contains(base, kKimiDomain);
}

std::optional<std::string> readToolArguments(const ordered_json& value) {
  if (value.is_null()) return std::string();
  // A string already holds the argument text, so its content is returned as is; serialising it
  // again would add quotes and escapes.
  if (value.is_string()) return value.get<std::string>();
  return WriteJSON(value, {.escape_html = false});
}

}  // namespace quarn::provider::openai
