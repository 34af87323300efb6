/*
 * Sends a chat through the Responses API and turns the streamed reply into StreamEvents.
 * runResponses picks the model, has buildResponsesRequest fill a request record, encodes it and
 * gives the attempts runner an exchange whose decoder is parseResponsesSSE. The record is filled
 * in stages, chat parameters, then adapter settings, then call options, and a later stage may
 * overwrite an earlier one. While a body is read, a normalizer collects its items; text and
 * thinking go out at once, but tool calls, usage and the done event wait until the stream has
 * ended properly. Two private error kinds carry a normal end and an already reported abort out of
 * the event handler.
 */
#include "internal/provider/openai/responses.hpp"

#include <set>

#include "internal/provider/attempts/adapter_provider.hpp"
#include "internal/provider/debug.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/openai/request.hpp"
#include "internal/provider/openai/responses_config.hpp"
#include "internal/provider/openai/responses_text.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/util/http.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::provider::openai {
namespace {

/// Ends the reading normally: a terminal event or the end marker arrived.
const ErrorKind kResponsesTerminal{"responses stream reached terminal event"};
/// Ends the reading after the handler has sent its own error event.
const ErrorKind kResponsesStreamAborted{"responses stream aborted"};

// The data has to be base64 text already; it is inserted as it is.
std::string DataURL(std::string_view media_type, std::string_view data) {
  return Sprintf("data:%s;base64,%s", media_type, data);
}

// Lets callers read settings without a null check. The empty record is static, so a reference to
// it stays valid; otherwise the reference lives only as long as the adapter's own settings.
const responsesConfig& Settings(const Adapter& adapter) {
  static const responsesConfig kNone;
  return adapter.responses ? *adapter.responses : kNone;
}

responsesContentBlock Block(std::string type) {
  responsesContentBlock b;
  b.type = std::move(type);
  return b;
}

responsesContentBlock TextBlock(std::string_view type, std::string text) {
  responsesContentBlock b = Block(std::string(type));
  b.text = std::move(text);
  return b;
}

// Empty fields are dropped, so callers can copy every file field without testing which of id, URL
// or data is set. The order of the put calls is the key order of the output.
ordered_json BlockJSON(const responsesContentBlock& b) {
  ordered_json j = ordered_json::object();
  j["type"] = b.type;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("text", b.text);
  put("image_url", b.image_url);
  put("detail", b.detail);
  put("file_id", b.file_id);
  put("file_url", b.file_url);
  put("file_data", b.file_data);
  put("filename", b.filename);
  put("audio_url", b.audio_url);
  put("format", b.format);
  put("video_url", b.video_url);
  return j;
}

ordered_json BlocksJSON(const std::vector<responsesContentBlock>& blocks) {
  ordered_json list = ordered_json::array();
  for (const auto& b : blocks) list.push_back(BlockJSON(b));
  return list;
}

// The text is checked before it is embedded because a raw member is written verbatim: one bad
// fragment would make the whole body invalid. The second argument only names the member in the
// error.
Result<ordered_json> RawMemberValue(std::string_view text, std::string_view what) {
  if (!IsJSONText(text)) return Fail(Error(std::string(what) + " is not valid JSON"));
  return RawJSON(std::string(text));
}

// Sorts object keys at every level (raw members stay as they are), as a map is written.
ordered_json SortKeysDeep(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json sorted = SortKeys(value);
    // SortKeys orders one level, so each member is sorted in turn. Replacing a member's value does
    // not disturb the order of the keys.
    for (auto& [key, member] : sorted.items()) member = SortKeysDeep(member);
    return sorted;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    // Arrays keep their element order, since it carries meaning; only objects inside them are
    // sorted.
    for (const auto& element : value) out.push_back(SortKeysDeep(element));
    return out;
  }
  return value;
}

// Other statuses pass through unchanged. An empty status stays empty, which parseResponsesSSE
// reads as "no reason yet" and fills in later.
std::string StopReasonForStatus(std::string_view status) {
  if (status == "completed") return "stop";
  if (status == "incomplete") return "length";
  if (status == "failed") return "error";
  return std::string(status);
}

StreamEvent ContextDoneEvent(const Context& ctx) {
  return ErrorEvent(ContextError(ctx), "aborted");
}

bool HasToolType(const responsesRequest& request, std::string_view type) {
  for (const auto& tool : request.tools) {
    if (tool.Type == type) return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Serialisation

Result<ordered_json> responsesInputItemJSON(const responsesInputItem& item) {
  // A raw item replaces all the structured fields. It is a replayed item that must go back exactly
  // as it was stored, so it is checked but not rebuilt.
  if (item.raw) {
    if (!IsJSONText(*item.raw)) return Fail("invalid raw Responses input item");
    return RawJSON(*item.raw);
  }
  ordered_json j = ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  put("type", item.type);
  put("role", item.role);
  // The list is optional: an absent one leaves the key out, while an empty one is written as [].
  if (item.content) j["content"] = BlocksJSON(*item.content);
  put("call_id", item.call_id);
  put("name", item.name);
  put("arguments", item.arguments);
  put("input", item.input);
  // Unlike the fields above, an empty output string is still written, so a tool that printed
  // nothing still answers its call.
  if (item.output) {
    if (const auto* text = std::get_if<std::string>(&*item.output)) {
      j["output"] = *text;
    } else {
      j["output"] = BlocksJSON(std::get<std::vector<responsesContentBlock>>(*item.output));
    }
  }
  return j;
}

// Fails if the parameters or the format are not valid JSON. Without Extra the keys keep the order
// in which they are set here; with Extra the merged object is sorted.
Result<ordered_json> responsesToolJSON(const responsesTool& tool) {
  ordered_json j = ordered_json::object();
  j["type"] = tool.Type;
  if (!tool.Name.empty()) j["name"] = tool.Name;
  if (!tool.Description.empty()) j["description"] = tool.Description;
  if (!tool.Parameters.empty()) {
    j["parameters"] = QUARN_TRY(RawMemberValue(tool.Parameters, "tool parameters"));
  }
  if (!tool.Format.empty()) j["format"] = QUARN_TRY(RawMemberValue(tool.Format, "tool format"));
  if (tool.Extra.empty()) return j;
  ordered_json merged = j;
  for (const auto& [key, value] : tool.Extra) {
    // These four keys come from the tool's own fields, and Extra cannot replace them.
    if (key == "type" || key == "name" || key == "description" || key == "parameters") continue;
    merged[key] = value;
  }
  return SortKeysDeep(merged);
}

// Assignment order is the key order of the body. Plain strings and counts treat empty or 0 as not
// set, while optional values are written whenever they are present, so a temperature of 0 or a
// store flag of false is still sent.
Result<ordered_json> responsesRequestJSON(const responsesRequest& r) {
  ordered_json j = ordered_json::object();
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["model"] = r.model;
  put("instructions", r.instructions);
  ordered_json input = ordered_json::array();
  // The first item that fails ends the whole encoding, so no partly filled body leaves this
  // function.
  for (const auto& item : r.input) input.push_back(QUARN_TRY(responsesInputItemJSON(item)));
  j["input"] = std::move(input);
  if (!r.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& tool : r.tools) tools.push_back(QUARN_TRY(responsesToolJSON(tool)));
    j["tools"] = std::move(tools);
  }
  if (r.max_output_tokens > 0) j["max_output_tokens"] = r.max_output_tokens;
  if (r.temperature) j["temperature"] = *r.temperature;
  if (r.top_p) j["top_p"] = *r.top_p;
  if (r.store) j["store"] = *r.store;
  put("previous_response_id", r.previous_response_id);
  put("conversation", r.conversation);
  put("truncation", r.truncation);
  j["stream"] = r.stream;
  if (r.background) j["background"] = true;
  if (!r.include.empty()) j["include"] = r.include;
  // The object is written even if all four members are empty. With an empty level and the summary
  // set to "none" it comes out as {}.
  if (r.reasoning) {
    ordered_json reasoning = ordered_json::object();
    auto set = [&](const char* key, const std::string& v) {
      if (!v.empty()) reasoning[key] = v;
    };
    set("effort", r.reasoning->effort);
    set("summary", r.reasoning->summary);
    set("context", r.reasoning->context);
    set("mode", r.reasoning->mode);
    j["reasoning"] = std::move(reasoning);
  }
  if (r.parallel_tool_calls) j["parallel_tool_calls"] = *r.parallel_tool_calls;
  if (r.max_tool_calls > 0) j["max_tool_calls"] = r.max_tool_calls;
  // Null stands for "no choice". applyResponsesOptions uses it to take back a choice that came
  // from the adapter settings.
  if (!r.tool_choice.is_null()) j["tool_choice"] = r.tool_choice;
  if (r.text) {
    const responsesTextFormatRecord& f = r.text->format;
    ordered_json format = ordered_json::object();
    format["type"] = f.type;
    if (!f.name.empty()) format["name"] = f.name;
    if (!f.description.empty()) format["description"] = f.description;
    if (f.strict) format["strict"] = *f.strict;
    if (!f.schema.empty()) format["schema"] = QUARN_TRY(RawMemberValue(f.schema, "text schema"));
    j["text"] = ordered_json{{"format", std::move(format)}};
  }
  put("prompt_cache_key", r.prompt_cache_key);
  put("prompt_cache_retention", r.prompt_cache_retention);
  if (r.prompt_cache_options) {
    ordered_json options = ordered_json::object();
    if (!r.prompt_cache_options->mode.empty()) options["mode"] = r.prompt_cache_options->mode;
    if (!r.prompt_cache_options->ttl.empty()) options["ttl"] = r.prompt_cache_options->ttl;
    j["prompt_cache_options"] = std::move(options);
  }
  put("service_tier", r.service_tier);
  if (!r.metadata.empty()) {
    ordered_json metadata = ordered_json::object();
    for (const auto& [key, value] : r.metadata) metadata[key] = value;
    j["metadata"] = std::move(metadata);
  }
  put("safety_identifier", r.safety_identifier);
  return j;
}

// Fails when a raw input item, a tool's parameters or format, or the text schema is not valid
// JSON.
Result<std::string> encodeResponsesRequest(const responsesRequest& request) {
  ordered_json j = QUARN_TRY(responsesRequestJSON(request));
  return WriteJSON(j);
}

// ---------------------------------------------------------------------------------------
// Messages

std::string responseToolOutput(const Message& message) {
  // Content takes precedence over the blocks. Without it, the text blocks are joined by line
  // breaks.
  if (!message.Content.empty()) return message.Content;
  std::string out;
  for (const auto& block : message.Contents) {
    // Skipping empty texts avoids blank lines: "a", "" and "b" give "a\nb".
    if (block.Type != "text" || block.Text.empty()) continue;
    if (!out.empty()) out += "\n";
    out += block.Text;
  }
  return out;
}

// The output is either a plain string or a list of blocks. A list is used only when at least one
// block has something to send.
responsesToolOutput responseCustomToolOutput(const Message& message) {
  if (message.Contents.empty()) return message.Content;
  std::vector<responsesContentBlock> produced;
  for (const auto& block : message.Contents) {
    // A file without id, URL and data would give a block that points to nothing, so it is skipped.
    if (block.Type == "file" && block.File &&
        (!block.File->ID.empty() || !block.File->URL.empty() || !block.File->Data.empty())) {
      responsesContentBlock b = Block("input_file");
      b.file_id = block.File->ID;
      b.file_url = block.File->URL;
      b.file_data = block.File->Data;
      b.filename = block.File->Filename;
      produced.push_back(std::move(b));
    } else if (block.Type == "text" && !block.Text.empty()) {
      produced.push_back(TextBlock("input_text", block.Text));
    } else if (block.Type == "image" && block.Image && !block.Image->Data.empty()) {
      responsesContentBlock b = Block("input_image");
      b.image_url = DataURL(block.Image->MimeType, block.Image->Data);
      b.detail = normalizeImageDetail(block.Image->Detail);
      produced.push_back(std::move(b));
    }
  }
  if (produced.empty()) return message.Content;
  // A lone text block is sent by itself and Content is left out. A lone file or image gets Content
  // in front, so "saved" plus one image gives a text block and then the image block. With two or
  // more blocks Content is not added.
  if (produced.size() == 1 && !message.Content.empty()) {
    if (produced.front().type == "input_text") return produced;
    produced.insert(produced.begin(), TextBlock("input_text", message.Content));
  }
  return produced;
}

// The caller chooses the text type, because assistant text is sent as "output_text" and other text
// as "input_text". Tool call blocks are skipped here; convertResponsesInput turns them into items
// of their own.
std::vector<responsesContentBlock> responsesMessageContent(const Adapter& adapter,
                                                           std::string_view text_type,
                                                           const Message& message) {
  // Without blocks there is still one text block, even for an empty Content.
  if (message.Contents.empty()) return {TextBlock(text_type, message.Content)};
  std::vector<responsesContentBlock> out;
  for (const auto& block : message.Contents) {
    if (block.Type == "text") {
      out.push_back(TextBlock(text_type, block.Text));
    } else if (block.Type == "image" && block.Image) {
      responsesContentBlock b = Block("input_image");
      b.image_url = DataURL(block.Image->MimeType, block.Image->Data);
      // The detail is left out for hosts that do not take it; BlockJSON then drops the empty
      // field.
      if (supportsImageDetail(adapter)) b.detail = normalizeImageDetail(block.Image->Detail);
      out.push_back(std::move(b));
    } else if (block.Type == "audio" && block.Audio) {
      responsesContentBlock b = Block("input_audio");
      // Inline data wins over a URL when both are set.
      b.audio_url = block.Audio->Data.empty() ? block.Audio->URL
                                              : DataURL(block.Audio->MimeType, block.Audio->Data);
      b.format = audioInputFormat(*block.Audio);
      out.push_back(std::move(b));
    } else if (block.Type == "video" && block.Video) {
      responsesContentBlock b = Block("input_video");
      b.video_url = block.Video->Data.empty() ? block.Video->URL
                                              : DataURL(block.Video->MimeType, block.Video->Data);
      out.push_back(std::move(b));
    } else if (block.Type == "file" && block.File) {
      responsesContentBlock b = Block("input_file");
      b.file_id = block.File->ID;
      b.file_url = block.File->URL;
      b.file_data = block.File->Data;
      b.filename = block.File->Filename;
      out.push_back(std::move(b));
    }
  }
  // Reached when no block could be converted, as in an assistant turn that holds only tool calls.
  // If Content is empty too, the returned list is empty.
  if (out.empty() && !message.Content.empty()) out.push_back(TextBlock(text_type, message.Content));
  return out;
}

// Flattens messages into a list of items. One message can give several: an assistant turn becomes
// a message item followed by one item per tool call, and images from function results are held
// back and sent as a user message of their own.
std::vector<responsesInputItem> convertResponsesInput(const Adapter& adapter,
                                                      const ChatParams& params) {
  const std::vector<Message>* messages = &params.Messages;
  // Declared outside the if because messages may point to it for the rest of the function. Without
  // a positive cap the caller's history is read in place and not copied.
  std::vector<Message> limited;
  if (int64_t cap = maxImagesPerRequestForRequest(adapter, params); cap > 0) {
    limited = limitImageHistory(params.Messages, cap);
    messages = &limited;
  }
  std::vector<responsesInputItem> out;
  std::vector<responsesContentBlock> pending_images;
  // Sends the held images as one user message, because a function result is reduced to text here
  // and has no place for them.
  auto flush = [&] {
    if (pending_images.empty()) return;
    responsesInputItem item;
    item.type = "message";
    item.role = "user";
    item.content = std::move(pending_images);
    // A moved-from vector has no guaranteed content, so it is cleared before it collects the next
    // run of images.
    pending_images.clear();
    out.push_back(std::move(item));
  };
  for (const Message& m : *messages) {
    // Images wait until the run of results is over. Two results with one image each, followed by a
    // user message, give output 1, output 2, one user item with both images, and then the user
    // message.
    if (m.Role != "toolResult") flush();
    if (m.Role == "assistant") {
      responsesInputItem item;
      item.type = "message";
      item.role = "assistant";
      item.content = responsesMessageContent(adapter, "output_text", m);
      out.push_back(std::move(item));
      // The message item above is added even when the turn has only calls; the calls follow it in
      // their original order.
      for (const auto& block : m.Contents) {
        if (block.Type != "toolCall" || !block.ToolCall) continue;
        const ToolCallBlock& call = *block.ToolCall;
        responsesInputItem c;
        c.call_id = call.ID;
        c.name = call.Name;
        if (call.Kind == "custom") {
          c.type = "custom_tool_call";
          c.input = call.Input;
        } else {
          c.type = "function_call";
          // Missing arguments become an empty string, which the serialiser then leaves out.
          c.arguments = call.Arguments.value_or("");
        }
        out.push_back(std::move(c));
      }
    } else if (m.Role == "toolResult") {
      responsesInputItem item;
      item.call_id = m.ToolCallID;
      // A custom tool's output can hold images and files itself, so nothing is moved to the held
      // images on this path.
      if (m.ToolKind == "custom") {
        item.type = "custom_tool_call_output";
        item.output = responseCustomToolOutput(m);
        out.push_back(std::move(item));
        continue;
      }
      item.type = "function_call_output";
      item.output = responseToolOutput(m);
      out.push_back(std::move(item));
      for (const auto& block : m.Contents) {
        if (block.Type != "image" || !block.Image) continue;
        responsesContentBlock b = Block("input_image");
        b.image_url = DataURL(block.Image->MimeType, block.Image->Data);
        pending_images.push_back(std::move(b));
      }
    } else {
      responsesInputItem item;
      item.type = "message";
      // A message without a role is treated as coming from the user; other roles are passed on
      // unchanged.
      item.role = m.Role.empty() ? "user" : m.Role;
      item.content = responsesMessageContent(adapter, "input_text", m);
      out.push_back(std::move(item));
    }
  }
  // The history may end with tool results, in which case no later message triggers the flush.
  flush();
  return out;
}

// Wraps stored items so that they are sent back verbatim. The first bad item fails the whole call,
// and the index in the error counts from 0.
Result<std::vector<responsesInputItem>> nativeResponsesReplayInput(
    const std::vector<std::string>& items) {
  std::vector<responsesInputItem> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& raw = items[i];
    if (raw.empty() || !IsJSONText(raw)) {
      return Fail(Sprintf("Responses replay item %d is not valid JSON", i));
    }
    // The limit counts bytes of JSON text; an item of exactly the limit is accepted.
    if (raw.size() > kResponsesItemJSONLimit) {
      return Fail(Sprintf("Responses replay item %d exceeds %d bytes", i, kResponsesItemJSONLimit));
    }
    responsesInputItem item;
    item.raw = raw;
    out.push_back(std::move(item));
  }
  return out;
}

// Hosted tools are reduced to a bare type, while custom and function tools keep their name and
// description. A tool whose kind is neither "hosted" nor "custom" is sent as a function.
std::vector<responsesTool> convertResponsesTools(const std::vector<ToolDefinition>& tools) {
  std::vector<responsesTool> out;
  // Holds the resulting types and not the tool names. "web_search" and
  // "openai_responses_web_search" for the same provider both give "web_search", so only the first
  // is sent.
  std::set<std::string, std::less<>> hosted_seen;
  for (const auto& def : tools) {
    if (def.Kind == "hosted") {
      bool responses = def.ProviderType == "responses" || def.ProviderType == "openai-responses";
      bool messages = def.ProviderType == "messages" || def.ProviderType == "anthropic-messages";
      std::string type;
      if (def.Name == "web_search" && responses) type = "web_search";
      if (def.Name == "web_search" && messages) type = "web_search_20250305";
      if (def.Name == "openai_responses_web_search" && responses) type = "web_search";
      if (def.Name == "image_generation" && responses) type = "image_generation";
      // A hosted tool whose name and provider type do not match a pair above has no type and is
      // left out without an error. The set stores its own copy, so moving the string afterwards
      // does not affect it.
      if (type.empty() || !hosted_seen.insert(type).second) continue;
      responsesTool tool;
      tool.Type = std::move(type);
      out.push_back(std::move(tool));
      continue;
    }
    responsesTool tool;
    tool.Name = def.Name;
    tool.Description = def.Description;
    // A custom tool describes its input by a format, a function by its parameters; the other field
    // is never filled.
    if (def.Kind == "custom") {
      tool.Type = "custom";
      tool.Format = def.Format;
    } else {
      tool.Type = "function";
      tool.Parameters = def.Parameters;
    }
    out.push_back(std::move(tool));
  }
  return out;
}

// A configured key wins. Otherwise the key is built from the base URL without its scheme and the
// model id, so the same endpoint and model give the same key on every call. An empty model id
// gives an empty key, which the serialiser drops.
std::string responsesPromptCacheKey(const Adapter& adapter, std::string_view model_id) {
  const responsesConfig& cfg = Settings(adapter);
  if (!cfg.promptCacheKey.empty()) return cfg.promptCacheKey;
  if (model_id.empty()) return "";
  std::string_view base = adapter.baseURL;
  if (base.starts_with("https://")) base.remove_prefix(8);
  if (base.starts_with("http://")) base.remove_prefix(7);
  return Sprintf("loomcrafts:%s:%s", base, model_id);
}

// Assigns the settings outright, so it has to run before applyResponsesOptions. The other order
// would let adapter settings replace what the call asked for.
void applyResponsesConfig(const Adapter& adapter, responsesRequest& r,
                          const ResponseOptions* options) {
  const responsesConfig& cfg = Settings(adapter);
  r.store = cfg.store;
  r.truncation = cfg.truncation;
  // An unset list becomes an empty one, and the serialiser then omits the key.
  r.include = cfg.include.value_or(std::vector<std::string>{});
  r.service_tier = cfg.serviceTier;
  r.metadata = cfg.metadata;
  r.safety_identifier = cfg.safetyIdentifier;
  r.tool_choice = cfg.toolChoice;
  r.parallel_tool_calls = cfg.parallelToolCalls;
  r.max_tool_calls = cfg.maxToolCalls;
  if (cfg.structuredOutput) {
    const responsesTextFormat& so = *cfg.structuredOutput;
    r.text = responsesText{{so.Type, so.Name, so.Description, so.Strict, so.Schema}};
  }
  // The caller can hold back the stored conversation for one call. responsesRequestDiagnostics
  // later reports this.
  bool suppress = options && options->SuppressConversation;
  if (cfg.stateMode == "conversation" && !cfg.conversation.empty() && !suppress) {
    r.conversation = cfg.conversation;
  }
}

// Overwrites only what the call sets. With parallel calls enabled in the settings, an option of
// false gives false, and an option that is not set leaves the setting alone.
void applyResponsesOptions(responsesRequest& r, const ResponseOptions* options) {
  if (!options) return;
  if (options->ParallelTools) r.parallel_tool_calls = *options->ParallelTools;
  // Zero and negative limits are ignored here, so the configured limit stays in force.
  if (options->MaxToolCalls && *options->MaxToolCalls > 0) r.max_tool_calls = *options->MaxToolCalls;
  if (!options->PreviousResponseID.empty()) {
    r.previous_response_id = std::string(TrimASCIISpace(options->PreviousResponseID));
  }
  if (options->ToolChoice) {
    const ToolChoice& choice = *options->ToolChoice;
    // A choice without a type clears the configured one, which differs from giving no choice at
    // all.
    if (choice.Type.empty()) {
      r.tool_choice = nullptr;
    } else if (choice.Type == "function" || choice.Type == "custom") {
      // Forcing a certain tool needs its name. Without one the choice becomes null and the key is
      // left out.
      r.tool_choice = choice.Name.empty()
                          ? ordered_json(nullptr)
                          : ordered_json{{"type", choice.Type}, {"name", choice.Name}};
    } else {
      // Other types are sent as a bare string instead of an object.
      r.tool_choice = choice.Type;
    }
  }
  if (options->StructuredOutput) {
    const StructuredOutputOptions& so = *options->StructuredOutput;
    responsesTextFormatRecord format;
    // An explicit format wins; otherwise a schema implies "json_schema", and with neither the
    // format is "text".
    format.type = !so.Format.empty() ? so.Format : !so.Schema.empty() ? "json_schema" : "text";
    format.name = so.Name;
    format.description = so.Description;
    format.schema = so.Schema;
    // Only true is passed on; false leaves the member out of the request.
    if (so.Strict) format.strict = true;
    // Replaces the configured format as a whole, so no name or schema from the settings is mixed
    // with the one from the call.
    r.text = responsesText{std::move(format)};
  }
}

// The order of the steps matters: settings go in before options, the previous response id is
// settled after both, and sampling is decided last because it depends on whether a reasoning
// record exists. The model may be null, and the reasoning and sampling conditions check for that.
Result<responsesRequest> buildResponsesRequest(const Adapter& adapter, const std::string& model_id,
                                               const Model* model, bool stream, bool background,
                                               const ChatParams& params) {
  const responsesConfig& cfg = Settings(adapter);
  const ResponseOptions* options = params.ResponseOptions ? &*params.ResponseOptions : nullptr;
  responsesRequest r;
  r.input = convertResponsesInput(adapter, params);
  // Replay items replace the converted messages and are not added to them, so params.Messages does
  // not reach the body in that case.
  if (options && !options->ReplayItems.empty()) {
    r.input = QUARN_TRY(nativeResponsesReplayInput(options->ReplayItems));
  }
  r.tools = convertResponsesTools(params.Tools);
  for (const auto& hosted : cfg.hostedTools) {
    // Every configured remote MCP server is its own tool; other types go once.
    bool present = false;
    // Compares with the growing list, so this also catches repeats among the configured tools and
    // not just a tool that the call already brought.
    for (const auto& t : r.tools) present |= t.Type == hosted.Type;
    if (present && hosted.Type != "mcp") continue;
    r.tools.push_back(hosted);
  }
  r.model = model_id;
  r.instructions = params.SystemPrompt;
  r.temperature = params.Temperature;
  r.top_p = params.TopP;
  r.stream = stream;
  r.background = background;
  applyResponsesConfig(adapter, r, options);
  applyResponsesOptions(r, options);
  if (options) {
    // A previous response id and a conversation are two ways to continue stored state, and only
    // one is sent. The id wins, which is why the conversation from the settings is cleared here.
    // An id of spaces alone counts as none.
    std::string_view previous = TrimASCIISpace(options->PreviousResponseID);
    if (!previous.empty()) {
      r.previous_response_id = std::string(previous);
      r.conversation.clear();
    }
  }
  if (params.MaxTokens > 0) r.max_output_tokens = params.MaxTokens;

  // The model can rule out the key, and then the retention and the cache options are skipped with
  // it. Without long retention support only the retention is dropped.
  if (cfg.promptCacheEnabled &&
      !CompatExplicitlyFalse(model, &ModelCompat::SupportsPromptCacheKey)) {
    r.prompt_cache_key = responsesPromptCacheKey(adapter, model_id);
    if (!CompatExplicitlyFalse(model, &ModelCompat::SupportsLongCacheRetention)) {
      r.prompt_cache_retention = cfg.promptCacheRetention;
    }
    if (!cfg.promptCacheMode.empty() || !cfg.promptCacheTTL.empty()) {
      r.prompt_cache_options = responsesPromptCacheOptions{cfg.promptCacheMode, cfg.promptCacheTTL};
    }
  }

  // The record is created only for a model known to reason. An empty level still passes, since
  // only the explicit "off" value is excluded here.
  if (!adapter.disableReasoning && params.ThinkingLevel != kThinkingOff && model &&
      model->Reasoning) {
    responsesReasoning reasoning;
    const std::string& level = params.ThinkingLevel;
    // These levels are sent as they are and "xhigh" is lowered to "high". For an empty or unknown
    // level the effort stays empty and is not written, though a summary may still be requested.
    if (level == "minimal" || level == "low" || level == "medium" || level == "high" ||
        level == "max") {
      reasoning.effort = level;
    } else if (level == "xhigh") {
      reasoning.effort = "high";
    }
    if (!CompatExplicitlyFalse(model, &ModelCompat::SupportsReasoningSummary)) {
      const std::string& summary = cfg.reasoningSummary;
      // No setting means "auto", while "none" and "off" leave the summary empty so that it is not
      // sent.
      if (summary.empty()) {
        reasoning.summary = "auto";
      } else if (summary != "none" && summary != "off") {
        reasoning.summary = summary;
      }
    }
    r.reasoning = std::move(reasoning);
  }
  // A configured context or mode creates the record even when the block above was skipped, for
  // example with thinking off. This also removes the sampling values below.
  if (!cfg.reasoningContext.empty() || !cfg.reasoningMode.empty()) {
    if (!r.reasoning) r.reasoning.emplace();
    r.reasoning->context = cfg.reasoningContext;
    r.reasoning->mode = cfg.reasoningMode;
  }

  // Sampling values survive only without a reasoning record and with a compat record whose flag is
  // false. A model without compat data therefore loses them.
  bool sampling = !r.reasoning && model && model->Compat &&
                  model->Compat->DisableSamplingParams == false;
  if (!sampling) {
    // The values were copied from the parameters earlier and are taken out again here;
    // responsesRequestDiagnostics notices the loss by comparing the two.
    r.temperature.reset();
    r.top_p.reset();
  }
  return r;
}

// Compares what the caller asked for with what the finished request holds, so it has to run after
// buildResponsesRequest. The entries travel to the caller in the metadata of the start event.
std::vector<responsesDiagnostic> responsesRequestDiagnostics(const ChatParams& params,
                                                             const responsesRequest& request) {
  std::vector<responsesDiagnostic> out;
  if ((params.Temperature || params.TopP) && !request.temperature && !request.top_p) {
    out.push_back({"temperature/top_p", "omitted",
                   request.reasoning ? "reasoning_incompatible" : "model_compat"});
  }
  if (params.ResponseOptions && params.ResponseOptions->SuppressConversation &&
      request.conversation.empty()) {
    out.push_back({"conversation", "omitted", "remote_state_replay_fallback"});
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Reading one body

void archiveResponsesTurn(const Adapter& adapter, const responsesNormalizer& normalizer,
                          const ChatParams& params) {
  // The archive is handed to a callback in the call options, and without one there is nothing to
  // do. This runs for failed and cut streams too, so the archived status may be unfinished.
  if (!params.ResponseOptions || !params.ResponseOptions->ResponseArchive) return;
  // With neither an id nor an item the body brought nothing worth keeping, and the callback is not
  // called.
  if (normalizer.responseID().empty() && normalizer.itemCount() == 0) return;
  ResponseArchive archive;
  for (const responsesResponseItem* item : normalizer.items()) {
    if (item->Type.empty()) continue;
    archive.Items.push_back(
        ResponseArchiveItem{item->ID, item->Type, item->Status, item->OutputIndex, item->Canonical});
  }
  const std::string& mode = Settings(adapter).stateMode;
  // An unset state mode is recorded as "replay", so the archive always names a mode.
  archive.StateMode = mode.empty() ? "replay" : mode;
  archive.ResponseID = normalizer.responseID();
  archive.Status = normalizer.responseStatus();
  archive.PreviousResponseID = normalizer.previousResponseID();
  archive.ConversationID = normalizer.conversationID();
  archive.IncompleteReason = normalizer.incompleteReason();
  if (normalizer.usage()) archive.Usage = responsesUsageToUsage(*normalizer.usage());
  archive.Attachments = normalizer.attachments();
  archive.UnknownEventTypes = normalizer.unknownEventTypes();
  params.ResponseOptions->ResponseArchive(archive);
}

// Reads one body from the start event to the done event. A failure that the caller still has to
// report is returned in result.err; after an abort the error event has already been sent, so err
// stays empty. The output flag is raised by text, thinking and tool call activity, by usage and by
// an abort.
ResponsesParseResult parseResponsesSSE(const Context& ctx, const Adapter& adapter,
                                       ReadCloser& body, const EventSink& send,
                                       const std::vector<responsesDiagnostic>& diagnostics,
                                       const ChatParams& params) {
  StreamEvent start;
  start.Type = StreamEventType::kStart;
  if (!diagnostics.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& d : diagnostics) {
      list.push_back({{"field", d.field}, {"action", d.action}, {"reason", d.reason}});
    }
    start.Metadata["responsesRequestDiagnostics"] = std::move(list);
  }
  send(std::move(start));

  ResponsesParseResult result;
  responsesNormalizer normalizer(Settings(adapter).hostedPolicies);
  // The collected strings feed the debug record, and they also tell the "done" events below
  // whether deltas have already delivered the content.
  std::string text, reasoning, stop_reason;
  std::optional<Usage> usage;
  bool terminal = false;  // "response.completed" or "response.incomplete"
  bool ended = false;     // a terminal event or the end marker
  std::vector<ToolCallBlock> reported;

  // On every way out: the debug record, then the archive.
  struct Finally {
    // The callback reads the locals above by reference, so this object must be declared after
    // them. Locals are destroyed in reverse order, and they have to exist when it runs.
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    if (DebugEnabled()) {
      DebugResponse r;
      r.Provider = "openai";
      r.API = "responses";
      r.Content = text;
      r.Reasoning = reasoning;
      r.ToolCalls = reported;
      r.StopReason = stop_reason;
      r.Usage = usage;
      DebugCompleteResponse(r);
    }
    archiveResponsesTurn(adapter, normalizer, params);
  }};

  // Shared by answer text, refusals and thinking. A refusal goes out as ordinary text with a flag
  // in the metadata, so a reader that ignores the flag still shows it.
  auto text_event = [&](StreamEventType type, std::string delta, const responsesSSEEvent& ev,
                        bool refusal) {
    StreamEvent out;
    out.Type = type;
    if (type == StreamEventType::kTextDelta) {
      out.TextDelta = std::move(delta);
    } else {
      out.ThinkDelta = std::move(delta);
    }
    out.ProviderEventType = ev.Type;
    out.ItemID = ev.ItemID;
    out.CallID = ev.CallID;
    if (refusal) out.Metadata["refusal"] = true;
    result.output = true;
    send(std::move(out));
  };
  // Needs ev.Response, which both callers test first. Usage is reset so that a response without
  // figures does not keep older ones.
  auto take_response = [&](const responsesSSEEvent& ev) {
    usage.reset();
    if (ev.Response->Usage) usage = responsesUsageToUsage(*ev.Response->Usage);
    stop_reason = StopReasonForStatus(ev.Response->Status);
  };

  // Handles one SSE event. Ok continues the reading and a failure ends it; the private error kinds
  // tell the code after the loop whether that was a normal end, an abort or a real error.
  auto handler = [&](std::string_view name, std::string_view, std::string_view data,
                     int64_t seq) -> Status {
    // Checked before the data is looked at, so an event that arrives after an abort produces no
    // more output.
    if (params.Abort.IsClosed()) {
      send(ErrorEvent(Error(kAborted), "aborted"));
      return Fail(kResponsesStreamAborted);
    }
    if (ctx.IsDone()) {
      send(ContextDoneEvent(ctx));
      return Fail(kResponsesStreamAborted);
    }
    std::string_view trimmed = TrimASCIISpace(data);
    // The end marker is not JSON, so it must be caught before the parse. It sets ended but not
    // terminal, which affects the stop reason at the end.
    if (trimmed == "[DONE]") {
      ended = true;
      return Fail(kResponsesTerminal);
    }
    std::string label = name.empty() ? "unknown" : std::string(name);
    auto json = ParseJSON(trimmed, {.keep_number_text = true});
    if (!json) {
      return Fail(
          Errorf("responses event %d (%s): %w", seq, label, InvalidJSONError(json.error())));
    }
    auto decoded = decodeResponsesEvent(*json);
    if (!decoded) {
      return Fail(
          Errorf("responses event %d (%s): %w", seq, label, InvalidJSONError(decoded.error())));
    }
    responsesSSEEvent& ev = *decoded;
    // The type inside the JSON wins, and the SSE event name is used only if it is missing.
    if (ev.Type.empty()) ev.Type = std::string(name);
    if (ev.Type.empty()) return Fail(Sprintf("responses event %d: missing event type", seq));
    // The normalizer sees the event before the branches below return. This way the terminal events
    // reach it too, and the tool calls, metadata and archive read later can include them.
    if (auto st = normalizer.apply(*json, ev); !st) {
      return Fail(Errorf("responses event %d (%s): %w", seq, ev.Type, st.error()));
    }
    const std::string& type = ev.Type;
    if ((type == "response.output_item.added" || type == "response.output_item.done") &&
        ev.Item && isResponsesHostedItemType(ev.Item->Type)) {
      StreamEvent hosted;
      hosted.Type = StreamEventType::kHostedItem;
      hosted.ProviderEventType = type;
      hosted.ItemID = ev.Item->ID;
      hosted.HostedItem = HostedItem{ev.Item->ID, ev.Item->Type, ev.Item->Status, ev.OutputIndex, {}};
      send(std::move(hosted));
    }
    // Both checks follow every applied event, and the unsupported error takes precedence. The
    // error event is sent here with the item's ids, so the abort kind is returned to keep it from
    // being reported twice.
    std::optional<Error> stop = normalizer.unsupportedError();
    if (!stop) stop = normalizer.hostedPolicyError();
    if (stop) {
      StreamEvent out = ErrorEvent(*stop, "error");
      out.ProviderEventType = type;
      out.ItemID = ev.ItemID;
      out.CallID = ev.CallID;
      send(std::move(out));
      return Fail(kResponsesStreamAborted);
    }
    const bool thinking_on = !adapter.disableReasoning;
    // Both types end the stream as an error in any case; the fixed text is used when the event
    // carries no error of its own.
    if (type == "error" || type == "response.failed") {
      if (auto err = responsesEventError(ev)) return Fail(*err);
      return Fail("responses stream failed");
    }
    if (type == "response.completed") {
      terminal = ended = true;
      if (ev.Response) take_response(ev);
      // An error inside a completed response still fails the turn, although usage and stop reason
      // have been taken by then.
      if (auto err = responsesEventError(ev)) return Fail(*err);
      return Fail(kResponsesTerminal);
    }
    if (type == "response.incomplete") {
      terminal = ended = true;
      // The status "incomplete" becomes "length" in take_response. The literal "incomplete"
      // remains only when the event has no response or its status is empty.
      stop_reason.clear();
      if (ev.Response) take_response(ev);
      if (stop_reason.empty()) stop_reason = "incomplete";
      return Fail(kResponsesTerminal);
    }
    if (type == "response.output_text.delta") {
      if (!ev.Delta.empty()) {
        text += ev.Delta;
        text_event(StreamEventType::kTextDelta, ev.Delta, ev, false);
      }
    } else if (type == "response.output_text.done") {
      // The closing event repeats the full text, so it is used only if no text has arrived so far.
      // After deltas "Hel" and "lo" a closing "Hello" is ignored; without deltas it is sent in one
      // piece.
      if (!ev.Text.empty() && text.empty()) {
        text += ev.Text;
        text_event(StreamEventType::kTextDelta, ev.Text, ev, false);
      }
    } else if (type == "response.refusal.delta") {
      if (!ev.Delta.empty()) {
        text += ev.Delta;
        text_event(StreamEventType::kTextDelta, ev.Delta, ev, true);
      }
    } else if (type == "response.refusal.done") {
      // The full refusal may be in either field, and the text field is tried first.
      const std::string& whole = !ev.Text.empty() ? ev.Text : ev.Refusal;
      if (!whole.empty() && text.empty()) text_event(StreamEventType::kTextDelta, whole, ev, true);
    } else if (type == "response.reasoning_text.delta" ||
               type == "response.reasoning_summary_text.delta") {
      // With reasoning disabled on the adapter, thinking is neither sent nor collected for the
      // debug record.
      if (thinking_on && !ev.Delta.empty()) {
        reasoning += ev.Delta;
        text_event(StreamEventType::kThinkDelta, ev.Delta, ev, false);
      }
    } else if (type == "response.reasoning_text.done" ||
               type == "response.reasoning_summary_text.done") {
      if (thinking_on && !ev.Text.empty() && reasoning.empty()) {
        reasoning += ev.Text;
        text_event(StreamEventType::kThinkDelta, ev.Text, ev, false);
      }
    } else if (type == "response.output_item.done") {
      // Tool calls are sent only after the stream has ended, but the flag is raised as soon as one
      // shows up. The argument events below do the same.
      if (ev.Item && ev.Item->Type == "function_call") result.output = true;
    } else if (type == "response.function_call_arguments.delta" ||
               type == "response.function_call_arguments.done") {
      result.output = true;
    }
    return Ok();
  };

  Status st = decodeResponsesSSE(body, handler);
  if (!st) {
    // The handler has already sent the error event, so err stays empty and the flag records that
    // something went out.
    if (IsError(st.error(), kResponsesStreamAborted)) {
      result.output = true;
      return result;
    }
    // Other failures are left to the caller. The terminal kind is not a failure and goes on to the
    // closing events.
    if (!IsError(st.error(), kResponsesTerminal)) {
      result.err = st.error();
      return result;
    }
  }
  if (!ended) {
    // A body that stops without its terminal event is cut: its tool calls may hold partial
    // arguments, so none of them is reported.
    result.err = Errorf("responses stream ended before a terminal event: %w", Error(kUnexpectedEOF));
    return result;
  }
  for (const providerToolCall& call : normalizer.toolCalls()) {
    ToolCallBlock block;
    // A result must be able to name its call, so an id is always filled in: the call id, else the
    // item id, else a generated one.
    block.ID = !call.ID.empty()       ? call.ID
               : !call.ItemID.empty() ? call.ItemID
                                      : NextToolCallFallbackID("openai_toolcall");
    block.Name = call.Name;
    block.Kind = call.Kind;
    block.Input = call.Input;
    block.Arguments = call.Arguments;
    // Copied here because the block is moved into the event below; the copy serves the debug
    // record and the stop reason.
    reported.push_back(block);
    StreamEvent ev;
    ev.Type = StreamEventType::kToolCall;
    ev.ProviderEventType = "response.output_item.done";
    ev.ItemID = call.ItemID;
    // This is the id as the stream gave it and may be empty, whereas the block above then holds
    // the substitute.
    ev.CallID = call.ID;
    ev.ToolCall = std::move(block);
    result.output = true;
    send(std::move(ev));
  }
  if (usage) {
    StreamEvent ev;
    ev.Type = StreamEventType::kUsage;
    ev.Usage = usage;
    result.output = true;
    send(std::move(ev));
  }
  // Fills in a reason only if no status gave one. After the bare end marker a turn with calls ends
  // with "tool_calls" and a turn without calls keeps an empty reason; a completed event without a
  // response and without calls gives "stop".
  if (stop_reason.empty() && !reported.empty()) stop_reason = "tool_calls";
  if (stop_reason.empty() && terminal) stop_reason = "stop";
  StreamEvent done;
  done.Type = StreamEventType::kDone;
  done.StopReason = stop_reason;
  done.Metadata = normalizer.metadata();
  done.Attachments = normalizer.attachments();
  send(std::move(done));
  return result;
}

// ---------------------------------------------------------------------------------------
// The stream thread

void runResponses(const Adapter& a, const ChatParams& params, const Context& outer,
                  const EventSink& send) {
  // A failure before the exchange is built sends one error event and returns, so no request goes
  // out for a call that cannot be made.
  auto chosen = chatModel(a, params);
  if (!chosen) {
    send(ErrorEvent(chosen.error()));
    return;
  }
  // These names refer into chosen, which keeps the model alive for the raw pointers passed on
  // below.
  const auto& [model_id, model] = *chosen;
  if (auto st = validateResponsesCapabilitiesForRequest(a, model.get(), false, params); !st) {
    send(ErrorEvent(st.error(), "error"));
    return;
  }
  // The two flags ask for a streamed reply that does not run in the background.
  auto request = buildResponsesRequest(a, model_id, model.get(), true, false, params);
  if (!request) {
    send(ErrorEvent(request.error(), "error"));
    return;
  }

  // A code-interpreter time limit bounds the whole call, retries included.
  Context ctx = outer;
  CancelFunc cancel_limit;
  auto policy = Settings(a).hostedPolicies.find("code_interpreter");
  // The limit applies only if it is positive and the request really contains the tool; a policy
  // alone does not shorten other calls.
  if (policy != Settings(a).hostedPolicies.end() && policy->second.Timeout.count() > 0 &&
      HasToolType(*request, "code_interpreter")) {
    std::tie(ctx, cancel_limit) = Context::WithTimeout(outer, policy->second.Timeout);
  }
  // Cancels the limited context on every way out, including the early return when encoding fails.
  // The function is empty when no limit was set, hence the test. It is held by reference, so
  // cancel_limit has to be declared first.
  struct CancelOnExit {
    CancelFunc& fn;
    ~CancelOnExit() {
      if (fn) fn();
    }
  } cancel_on_exit{cancel_limit};

  std::vector<responsesDiagnostic> diagnostics = responsesRequestDiagnostics(params, *request);
  auto body = encodeResponsesRequest(*request);
  if (!body) {
    send(ErrorEvent(Errorf("marshal request: %w", body.error())));
    return;
  }
  // The debug log redacts credentials (such as remote MCP authorization) before writing.
  DebugJSON("OpenAI Responses request JSON", *body);

  // The encoded text is moved into the exchange, so anything that still needs it, such as the
  // debug log above, must come before this line.
  attempts::Exchange ex = attempts::ExchangeOver(a, a.baseURL + "/responses", std::move(*body));
  ex.set_headers = [&a](HttpRequest& req) { setStreamRequestHeaders(a, req); };
  ex.send_error_format = "send request: %w";
  ex.response_debug_label = "OpenAI Responses response JSON";
  // The callbacks hold references to the adapter, the parameters and the local diagnostics, so the
  // exchange must not be used after this function returns. The decoder's error is handed to the
  // runner and not sent from here.
  ex.decode = [&](const Context& c, const AbortSignal&, ReadCloser& reader, const EventSink& sink) {
    ResponsesParseResult result = parseResponsesSSE(c, a, reader, sink, diagnostics, params);
    return DecodeResult{result.output, std::move(result.err)};
  };
  // The Responses decoder answers an abort itself; before and during a request only the
  // context (with the code-interpreter limit) stops the call.
  ex.abort_ends_request = false;
  // Receives ctx and not outer; otherwise the code interpreter limit would have no effect.
  attempts::Run(ex, params, ctx, send);
}

}  // namespace quarn::provider::openai
