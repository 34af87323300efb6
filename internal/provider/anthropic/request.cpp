/*
 * Turns the parameters of a chat into the JSON body of a Messages request. buildRequest fills
 * plain wire structs, and encodeRequest writes them through the to_json overloads, which leave
 * unset parts out. The order inside buildRequest matters: the model is resolved first, max_tokens
 * is set before thinking because a thinking budget may raise it, and sampling values come last
 * because thinking rules them out. The functions keep no state between calls.
 */
#include "internal/provider/anthropic/request.hpp"

#include <algorithm>

#include "internal/provider/openai/hosts.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::anthropic {
namespace {

anthropicContentBlock ImageBlock(const ImageContent& image) {
  anthropicContentBlock b;
  b.type = "image";
  // The data is passed on as stored, so it must already be base64 text.
  b.source = anthropicImage{"base64", image.MimeType, image.Data};
  return b;
}

// The argument object of a tool call as the service wants it: always an object.
ordered_json ToolInput(const ToolCallBlock& call) {
  // Absent, empty and null arguments quietly become {}. Text that does not parse, or parses to
  // something else such as [1], becomes {} too, but with a warning, so one bad call does not stop
  // the request.
  const std::string text = call.Arguments.value_or("");
  if (text.empty()) return ordered_json::object();
  auto doc = ParseJSON(text, {.keep_number_text = true});
  if (doc && doc->is_object()) return std::move(*doc);
  if (doc && doc->is_null()) return ordered_json::object();
  // Two sources for the reason: a wrong JSON type is described here, while a syntax error brings
  // its own message.
  std::string why = doc ? std::string("json: cannot unmarshal ") + std::string(JSONTypeName(*doc)) +
                              " into an object"
                        : doc.error().message();
  log::Warning(Sprintf("failed to unmarshal tool call arguments for %s: %v", call.Name, why));
  return ordered_json::object();
}

// One content block on the wire; nothing for blocks that carry nothing the service can take.
std::optional<anthropicContentBlock> ConvertBlock(const ContentBlock& block, bool cache_control) {
  anthropicContentBlock b;
  const std::string& type = block.Type;
  if (type == "text") {
    b.type = "text";
    b.text = block.Text;
  } else if (type == "image") {
    // The type alone does not guarantee a payload; a block without its image is dropped rather
    // than dereferenced.
    if (!block.Image) return std::nullopt;
    b = ImageBlock(*block.Image);
  } else if (type == "audio" || type == "video" || type == "file") {
    // Replaced by a note instead of being dropped, so the model learns that a file was there. For
    // "audio" it begins "[audio unavailable: this provider does not support audio input".
    b.type = "text";
    b.text = Sprintf(
        "[%s unavailable: this provider does not support %s input; the original file remains "
        "available in the project workspace]",
        type, type);
  } else if (type == "thinking") {
    b.type = "thinking";
    b.thinking = block.Thinking;
    // The signature travels with the thinking text it came with; to_json leaves it out when empty.
    b.signature = block.Signature;
  } else if (type == "toolCall") {
    if (!block.ToolCall) return std::nullopt;
    b.type = "tool_use";
    b.id = block.ToolCall->ID;
    b.name = block.ToolCall->Name;
    b.input = ToolInput(*block.ToolCall);
  } else {
    return std::nullopt;
  }
  // A marker needs both the provider's switch and a mark on the block itself, and its type is
  // taken from the block.
  if (cache_control && block.CacheControl) {
    b.cache_control = anthropicCacheControl{block.CacheControl->Type};
  }
  return b;
}

// One "toolResult" message: its "tool_result" block, and its images into `images`.
anthropicContentBlock convertToolResultMessage(const Message& m, bool cache_control,
                                               std::vector<anthropicContentBlock>& images) {
  std::string text;
  bool any_text = false;
  bool marked = false;
  for (const auto& block : m.Contents) {
    if (block.Type == "text") {
      // Noted before the test for empty text, so a mark on an empty block still counts for the
      // whole result.
      if (block.CacheControl) marked = true;
      if (block.Text.empty()) continue;
      // Joins the non-empty texts by line: "a", "" and "b" give "a\nb", without a blank line for
      // the empty one.
      if (any_text) text += "\n";
      text += block.Text;
      any_text = true;
    } else if (block.Type == "image" && block.Image) {
      // Set aside because the caller places images after the results of the whole run, not inside
      // this block.
      images.push_back(ImageBlock(*block.Image));
    }
  }
  // The plain Content is used when no block brought any text, even if there were images.
  if (!any_text) text = m.Content;
  anthropicContentBlock b;
  b.type = "tool_result";
  b.tool_use_id = m.ToolCallID;
  // Trimming decides only whether the output is blank; text with content is sent with its spaces
  // intact.
  b.content = TrimSpace(text).empty() ? "Tool completed with no output." : text;
  b.is_error = m.IsError;
  // One mark covers the joined text, whichever of the blocks asked for it and whatever type it
  // named.
  if (cache_control && marked) b.cache_control = anthropicCacheControl{"ephemeral"};
  return b;
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Keeps a budgeted request valid: the service refuses a budget that is not below max_tokens.
// The answer keeps the room the caller asked for, within the model's own maximum; when the
// model's maximum leaves no room, the budget shrinks instead.
void FitThinkingBudget(int64_t& budget, int64_t& max_tokens, const Model& model) {
  // A budget already below the limit is left alone, whatever the model's maximum is.
  if (budget < max_tokens) return;
  // With a budget of 32768, a limit of 16384 and a model maximum of 64000, the sum 49152 fits and
  // becomes the new max_tokens, so 16384 tokens remain for the answer. A model maximum of 0 means
  // no cap.
  int64_t want = budget + max_tokens;
  if (model.MaxTokens > 0) want = std::min(want, model.MaxTokens);
  if (want > budget) {
    max_tokens = std::max(max_tokens, want);
    return;
  }
  // Reached when the cap leaves nothing above the budget. With a budget of 32768 and both limit
  // and model maximum at 16384, max_tokens stays 16384 and the budget drops to kMinThinkingBudget
  // below it.
  max_tokens = std::max(max_tokens, want);
  budget = std::max(kMinThinkingBudget, max_tokens - kMinThinkingBudget);
  // Needed when max_tokens is no larger than kMinThinkingBudget: the budget is then held at that
  // minimum, and the limit has to grow to twice the minimum to stay above it.
  if (budget >= max_tokens) max_tokens = budget + kMinThinkingBudget;
}

void ApplyThinking(const Adapter& adapter, const ChatParams& params, const Model* model,
                   const std::string& model_id, anthropicRequest& req) {
  // A model that is not in the provider's list has no record, so it gets no thinking settings even
  // when a level is asked for.
  if (params.ThinkingLevel == kThinkingOff || !model || !model->Reasoning) return;
  const std::string& level = params.ThinkingLevel;
  std::string dialect = thinkingFormatForModel(adapter, model);
  // This dialect takes a plain switch: neither a budget nor the level is sent.
  if (dialect == "xiaomi") {
    req.thinking = anthropicThinking{"enabled", std::nullopt, ""};
    return;
  }
  if (dialect == "deepseek") {
    req.thinking = anthropicThinking{"enabled", std::nullopt, ""};
    req.output_config = anthropicOutputConfig{level == kThinkingXHigh ? "max" : "high"};
    return;
  }
  // The id is checked as well, so a listed model can be adaptive without any configured format. No
  // budget is sent here; the level becomes an effort.
  if (dialect == "adaptive" || useAdaptiveThinking(model, model_id)) {
    req.thinking = anthropicThinking{"adaptive", std::nullopt, "summarized"};
    req.output_config = anthropicOutputConfig{adaptiveEffort(level)};
    return;
  }
  int64_t budget = thinkingBudget(level);
  // May change req.max_tokens too, which is why buildRequest sets that field before calling this
  // function.
  FitThinkingBudget(budget, req.max_tokens, *model);
  req.thinking = anthropicThinking{"enabled", budget, ""};
}

void WriteBlocks(ordered_json& j, std::string_view key,
                 const std::vector<anthropicContentBlock>& blocks) {
  ordered_json list = ordered_json::array();
  for (const auto& b : blocks) list.push_back(b);
  j[std::string(key)] = std::move(list);
}

}  // namespace

ModelPtr Adapter::FindModel(std::string_view id) const { return FindModelByID(models, id); }

void to_json(ordered_json& j, const anthropicContentBlock& v) {
  // One struct serves all block types, so the members that are filled decide what is written; a
  // text block gives {"type":"text","text":"hi"}.
  j = ordered_json::object();
  j["type"] = v.type;
  if (!v.text.empty()) j["text"] = v.text;
  if (!v.thinking.empty()) j["thinking"] = v.thinking;
  if (!v.signature.empty()) j["signature"] = v.signature;
  if (v.source) {
    j["source"] = ordered_json{
        {"type", v.source->type}, {"media_type", v.source->media_type}, {"data", v.source->data}};
  }
  if (!v.id.empty()) j["id"] = v.id;
  if (!v.name.empty()) j["name"] = v.name;
  // Tested for presence, not emptiness, so a tool call without arguments still sends "input":{}.
  if (v.input) j["input"] = *v.input;
  if (!v.tool_use_id.empty()) j["tool_use_id"] = v.tool_use_id;
  if (!v.content.empty()) j["content"] = v.content;
  if (v.is_error) j["is_error"] = true;
  if (v.cache_control) j["cache_control"] = ordered_json{{"type", v.cache_control->type}};
}

void to_json(ordered_json& j, const anthropicMessage& v) {
  j = ordered_json::object();
  j["role"] = v.role;
  // Content is either a plain string or a list of blocks, and the JSON type follows whichever one
  // the variant holds.
  if (const auto* text = std::get_if<std::string>(&v.content)) {
    j["content"] = *text;
  } else {
    WriteBlocks(j, "content", std::get<std::vector<anthropicContentBlock>>(v.content));
  }
}

void to_json(ordered_json& j, const anthropicTool& v) {
  j = ordered_json::object();
  // A hosted tool carries just its type, a caller's own tool just name, description and schema;
  // the empty checks keep the two forms apart.
  if (!v.type.empty()) j["type"] = v.type;
  if (!v.name.empty()) j["name"] = v.name;
  if (!v.description.empty()) j["description"] = v.description;
  if (!v.input_schema.empty()) j["input_schema"] = RawMember(v.input_schema);
}

void to_json(ordered_json& j, const anthropicRequest& v) {
  // ordered_json keeps the order of insertion, so the order of these statements is the order in
  // the body, which a test compares as exact text.
  j = ordered_json::object();
  j["model"] = v.model;
  ordered_json messages = ordered_json::array();
  for (const auto& m : v.messages) messages.push_back(m);
  j["messages"] = std::move(messages);
  // The variant may hold neither form, when there is no system prompt; the member is then left
  // out.
  if (const auto* text = std::get_if<std::string>(&v.system)) {
    j["system"] = *text;
  } else if (const auto* blocks = std::get_if<std::vector<anthropicContentBlock>>(&v.system)) {
    WriteBlocks(j, "system", *blocks);
  }
  if (!v.tools.empty()) {
    ordered_json tools = ordered_json::array();
    for (const auto& t : v.tools) tools.push_back(t);
    j["tools"] = std::move(tools);
  }
  if (v.tool_choice) {
    ordered_json choice{{"type", v.tool_choice->type}};
    if (v.tool_choice->disable_parallel_tool_use) {
      choice["disable_parallel_tool_use"] = *v.tool_choice->disable_parallel_tool_use;
    }
    j["tool_choice"] = std::move(choice);
  }
  j["max_tokens"] = v.max_tokens;
  if (v.temperature) j["temperature"] = *v.temperature;
  if (v.top_p) j["top_p"] = *v.top_p;
  j["stream"] = v.stream;
  if (v.thinking) {
    ordered_json t{{"type", v.thinking->type}};
    if (v.thinking->budget_tokens) t["budget_tokens"] = *v.thinking->budget_tokens;
    if (!v.thinking->display.empty()) t["display"] = v.thinking->display;
    j["thinking"] = std::move(t);
  }
  if (v.output_config) j["output_config"] = ordered_json{{"effort", v.output_config->effort}};
}

std::string requestModelID(const Adapter& adapter, const ChatParams& params) {
  if (!params.ModelID.empty()) return params.ModelID;
  // A null first entry leads straight to the built-in id; later entries are not tried.
  if (!adapter.models.empty() && adapter.models.front()) return adapter.models.front()->ID;
  return std::string(kFallbackModelID);
}

anthropicRequest buildRequest(const Adapter& adapter, const ChatParams& params) {
  anthropicRequest req;
  req.model = requestModelID(adapter, params);
  // Null for an id the provider does not list. The request still goes out with that id, but
  // without thinking or sampling values.
  ModelPtr model = adapter.FindModel(req.model);
  req.max_tokens = params.MaxTokens > 0 ? params.MaxTokens : kDefaultMaxTokens;
  bool cache = adapter.CacheControlOn();
  req.messages = convertMessages(params.Messages, cache);
  req.tools = convertTools(params.Tools);
  // Works on the converted list, so if the conversion dropped each hosted tool, no tool choice is
  // sent either.
  req.tool_choice = anthropicToolChoiceFor(req.tools, model.get(), params);
  if (!params.SystemPrompt.empty()) {
    // A plain string has no place for a cache marker, so caching turns the prompt into a single
    // marked text block.
    if (cache) {
      anthropicContentBlock b;
      b.type = "text";
      b.text = params.SystemPrompt;
      b.cache_control = anthropicCacheControl{"ephemeral"};
      req.system = std::vector<anthropicContentBlock>{std::move(b)};
    } else {
      req.system = params.SystemPrompt;
    }
  }
  ApplyThinking(adapter, params, model.get(), req.model, req);
  // Sampling values are opt-in: DisableSamplingParams must be present and false. When it is unset,
  // temperature and top_p are withheld, as they are whenever thinking was switched on above.
  bool sampling = !req.thinking && model && model->Compat &&
                  model->Compat->DisableSamplingParams.has_value() &&
                  !*model->Compat->DisableSamplingParams;
  if (sampling) {
    req.temperature = params.Temperature;
    req.top_p = params.TopP;
  }
  return req;
}

std::string encodeRequest(const anthropicRequest& request) {
  ordered_json j = request;
  return WriteJSON(j);
}

std::vector<anthropicMessage> convertMessages(const std::vector<Message>& messages,
                                              bool cache_control) {
  std::vector<anthropicMessage> out;
  // No increment here: a run of tool results moves `i` past several messages at once. User,
  // assistant, two tool results and user become four wire messages.
  for (size_t i = 0; i < messages.size();) {
    const Message& m = messages[i];
    if (m.Role == "toolResult") {
      size_t next = i + 1;
      out.push_back(convertToolResultRun(messages, i, cache_control, &next));
      i = next;
      continue;
    }
    ++i;
    anthropicMessage wire;
    wire.role = m.Role;
    std::vector<anthropicContentBlock> blocks;
    for (const auto& block : m.Contents) {
      if (auto b = ConvertBlock(block, cache_control)) blocks.push_back(std::move(*b));
    }
    // Nothing convertible in the blocks, or no blocks at all: the plain Content is the message.
    if (blocks.empty()) {
      wire.content = m.Content;
    } else if (blocks.size() == 1 && blocks[0].type == "text" && !blocks[0].cache_control) {
      // A lone text block shrinks to a string. A block with a cache marker is kept as a block,
      // since the string form would lose the marker.
      wire.content = std::move(blocks[0].text);
    } else {
      wire.content = std::move(blocks);
    }
    out.push_back(std::move(wire));
  }
  return out;
}

anthropicMessage convertToolResultRun(const std::vector<Message>& messages, size_t start,
                                      bool cache_control, size_t* next) {
  std::vector<anthropicContentBlock> results, images;
  size_t i = start;
  // `start` must point at a "toolResult" message; otherwise the run is empty and *next equals
  // `start`, so a caller looping on it would not advance.
  for (; i < messages.size() && messages[i].Role == "toolResult"; ++i) {
    results.push_back(convertToolResultMessage(messages[i], cache_control, images));
  }
  if (next) *next = i;
  // Appended after the last result, so the tool_result blocks come first: two results, the first
  // with an image, give result, result, image.
  for (auto& image : images) results.push_back(std::move(image));
  return anthropicMessage{"user", std::move(results)};
}

std::vector<anthropicTool> convertTools(const std::vector<ToolDefinition>& tools) {
  std::vector<anthropicTool> out;
  for (const auto& t : tools) {
    if (t.Kind != "hosted") {
      out.push_back(anthropicTool{"", t.Name, t.Description, t.Parameters});
      continue;
    }
    // The provider type may be given in a short form or as the full API kind; both count.
    bool messages = t.ProviderType == "messages" || t.ProviderType == kAPIAnthropicMessages;
    bool responses = t.ProviderType == "responses" || t.ProviderType == kAPIOpenAIResponses;
    std::string type;
    if (t.Name == "web_search" && messages) {
      type = "web_search_20250305";
    } else if ((t.Name == "web_search" || t.Name == "openai_responses_web_search") && responses) {
      type = "web_search";
    } else if (t.Name == "image_generation" && responses) {
      type = "image_generation";
    }
    // A hosted tool with no match above is left out of the request without an error.
    if (!type.empty()) out.push_back(anthropicTool{type, "", "", ""});
  }
  return out;
}

std::optional<anthropicToolChoice> anthropicToolChoiceFor(const std::vector<anthropicTool>& tools,
                                                          const Model* model,
                                                          const ChatParams& params) {
  if (tools.empty()) return std::nullopt;
  if (model && model->Compat) {
    const ModelCompat& c = *model->Compat;
    // These compare optionals with false, so an unset switch does not match. Either switch set to
    // false drops the whole tool_choice member.
    if (c.SupportsParallelToolCalls == false || c.SupportsToolChoice == false) return std::nullopt;
  }
  bool disable = false;
  if (params.ResponseOptions && params.ResponseOptions->ParallelTools) {
    // The option says what is allowed and the wire field what is forbidden, hence the negation:
    // ParallelTools false sends true. Without the option, false is written out.
    disable = !*params.ResponseOptions->ParallelTools;
  }
  return anthropicToolChoice{"auto", disable};
}

std::string thinkingFormatForModel(const Adapter& adapter, const Model* model) {
  // The provider-wide setting wins over the model's own, and the base URL is a last resort. An
  // empty result leaves the choice between adaptive and budgeted thinking to ApplyThinking.
  if (!adapter.thinkingFormat.empty()) return adapter.thinkingFormat;
  if (model && model->Compat && !model->Compat->ThinkingFormat.empty()) {
    return model->Compat->ThinkingFormat;
  }
  std::string base = ToLowerASCII(adapter.baseURL);
  if (base.find("deepseek") != std::string::npos) return "deepseek";
  if (base.find(openai::kXiaomiMiMoHostFragment) != std::string::npos) return "xiaomi";
  return "";
}

bool useAdaptiveThinking(const Model* model, std::string_view model_id) {
  if (model && model->Compat && model->Compat->ForceAdaptiveThinking) return true;
  // Prefixes also match ids with a suffix, while "claude-sonnet-4-20250514" does not match
  // "claude-sonnet-4-6" and gets a token budget.
  return HasPrefix(model_id, "claude-opus-4-7") || HasPrefix(model_id, "claude-opus-4-6") ||
         HasPrefix(model_id, "claude-sonnet-4-6");
}

int64_t thinkingBudget(std::string_view level) {
  // Against a max_tokens of 16384, the budgets up to 10240 fit as they are; 32768 and 65536 make
  // FitThinkingBudget adjust the request. An unknown level counts as medium.
  if (level == kThinkingMinimal) return 1024;
  if (level == kThinkingLow) return 4096;
  if (level == kThinkingMedium) return 10240;
  if (level == kThinkingHigh) return 32768;
  if (level == kThinkingXHigh || level == kThinkingMax) return 65536;
  return 10240;
}

std::string adaptiveEffort(std::string_view level) {
  // An unknown level ends up as "high" here, whereas thinkingBudget treats it as medium.
  if (level == kThinkingMinimal || level == kThinkingLow) return "low";
  if (level == kThinkingMedium) return "medium";
  if (level == kThinkingHigh) return "high";
  if (level == kThinkingXHigh) return "xhigh";
  if (level == kThinkingMax) return "max";
  return "high";
}

}  // namespace quarn::provider::anthropic
