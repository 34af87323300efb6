/*
 * Turns the byte stream of a Responses answer into decoded events and gathers them into output
 * items, tool calls, metadata and attachments. The splitter hands each event's data to a callback;
 * once parsed, decodeResponsesEvent makes a flat record of it, and responsesNormalizer::apply
 * takes that record together with the JSON it came from. The normalizer files items under a key of
 * item id and output index, keeps the order in which they were first seen, and buffers streamed
 * arguments under the same kind of key. Its read methods build their results from that state when
 * called, so they reflect the events applied so far. Stored item JSON is redacted, size-limited
 * and key-sorted first, and attachments are later found by walking that stored copy.
 */
#include "internal/provider/openai/responses_codec.hpp"

#include <array>
#include <span>

#include "internal/provider/openai/responses_config.hpp"
#include "internal/provider/openai/responses_text.hpp"
#include "internal/provider/token_counts.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/sse.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::openai {
namespace {

using responses_text::Contains;
using responses_text::OneOf;

/// The error of a computer-use item.
const ErrorKind kResponsesComputerUseUnsupported{
    "Responses computer use is not supported by this version"};

// ---------------------------------------------------------------------------------------
// Splitting

class SSESplitter {
 public:
  explicit SSESplitter(const ResponsesSSECallback& callback) : callback_(callback) {}

  // Takes one line without its line ending. A blank line closes the current event; id, event and
  // data fields are collected until then, and other field names are ignored.
  Status Line(std::string_view line) {
    if (line.empty()) return Dispatch();
    // A line that starts with a colon is a comment in server-sent events, often a keep-alive, and
    // must not disturb the event being collected.
    if (line.front() == ':') return Ok();
    std::string_view field = line, value;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      // The format drops one space after the colon and no more, so "data:  x" yields " x".
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    } else {
      value = {};
    }
    if (field == "id") {
      id_ = std::string(value);
      named_ = true;
    } else if (field == "event") {
      name_ = std::string(value);
      named_ = true;
    } else if (field == "data") {
      // Several data lines form one payload joined by newlines. The test is on has_data_ and not
      // on data_ being empty, so an empty first data line still counts: "data:" followed by "data:
      // x" gives "\nx".
      if (has_data_) data_ += '\n';
      data_.append(value);
      has_data_ = true;
      // Bare data lines carry one whole document each: send it without waiting for the
      // blank line that some servers never write.
      if (!named_ && (data_ == "[DONE]" || IsJSONText(data_))) return Dispatch();
    }
    return Ok();
  }

  // Sends an event whose closing blank line never came because the body ended first.
  Status Finish() { return Dispatch(); }

 private:
  // Passes the collected event to the callback and resets the state before returning the
  // callback's status, so nothing of a sent event leaks into the next one. Without any data line
  // the callback is not run and no sequence number is used up.
  Status Dispatch() {
    if (!has_data_) return Ok();
    Status st = callback_(name_, id_, data_, ++sequence_);
    name_.clear();
    id_.clear();
    data_.clear();
    has_data_ = false;
    named_ = false;
    return st;
  }

  // Held by reference: the callback must outlive the splitter, which decodeResponsesSSE ensures by
  // keeping the splitter local to the call.
  const ResponsesSSECallback& callback_;
  std::string name_, id_, data_;
  bool has_data_ = false;
  // True once the current event has an id or event line; it turns off the early sending of bare
  // data.
  bool named_ = false;
  // Number of events sent; incremented before use, so the first event gets 1.
  int64_t sequence_ = 0;
};

// ---------------------------------------------------------------------------------------
// Decoding helpers

Status ReadString(const ordered_json& object, std::string_view key, std::string& out) {
  return ReadField(object, key, out);
}

// Treats a null member like a missing one, so "error": null or "usage": null does not reach a
// decoder that demands an object.
const ordered_json* Member(const ordered_json& object, std::string_view key) {
  const ordered_json* v = FindKeyFold(object, key);
  return v && !v->is_null() ? v : nullptr;
}

// Any shape but an object is an error, and that failure also fails the event or response that
// contains it.
Result<responsesError> DecodeError(const ordered_json& v) {
  if (!v.is_object()) return Fail(Error("field \"error\": expected an object"));
  responsesError e;
  QUARN_TRY(ReadString(v, "message", e.message));
  QUARN_TRY(ReadString(v, "code", e.code));
  QUARN_TRY(ReadString(v, "type", e.type));
  return e;
}

// The cached and reasoning counts stay unset when their details object is missing or null, which
// keeps "not reported" apart from a reported zero until responsesUsageToUsage flattens both to 0.
Result<responsesUsage> DecodeUsage(const ordered_json& v) {
  if (!v.is_object()) return Fail(Error("field \"usage\": expected an object"));
  responsesUsage u;
  QUARN_TRY(ReadField(v, "input_tokens", u.input_tokens));
  QUARN_TRY(ReadField(v, "output_tokens", u.output_tokens));
  QUARN_TRY(ReadField(v, "total_tokens", u.total_tokens));
  if (const ordered_json* in = Member(v, "input_tokens_details")) {
    int64_t cached = 0;
    QUARN_TRY(ReadField(*in, "cached_tokens", cached));
    u.cached_tokens = cached;
  }
  if (const ordered_json* out = Member(v, "output_tokens_details")) {
    int64_t reasoning = 0;
    QUARN_TRY(ReadField(*out, "reasoning_tokens", reasoning));
    u.reasoning_tokens = reasoning;
  }
  return u;
}

Result<responsesOutputItem> DecodeItem(const ordered_json& v) {
  if (!v.is_object()) return Fail(Error("field \"item\": expected an object"));
  responsesOutputItem item;
  QUARN_TRY(ReadString(v, "id", item.ID));
  QUARN_TRY(ReadString(v, "type", item.Type));
  QUARN_TRY(ReadString(v, "status", item.Status));
  QUARN_TRY(ReadString(v, "call_id", item.CallID));
  QUARN_TRY(ReadString(v, "name", item.Name));
  QUARN_TRY(ReadString(v, "input", item.Input));
  // Kept as JSON because arguments may arrive as a string or as a structured value;
  // responsesArgumentsRaw settles the text form later.
  if (const ordered_json* args = FindKeyFold(v, "arguments")) item.Arguments = *args;
  return item;
}

// The match is exact and feeds only the unknown-item count; an item of another type is still
// stored. Computer-use types are not listed, so a new item of such a type is counted here and also
// noted as unsupported.
bool IsSupportedItemType(std::string_view type) {
  return OneOf(type, {"message", "reasoning", "function_call", "function_call_output",
                      "custom_tool_call", "custom_tool_call_output", "item_reference", "mcp_call",
                      "mcp_call_output", "web_search_call", "file_search_call",
                      "code_interpreter_call", "image_generation_call"});
}

bool IsComputerUseType(std::string_view type) {
  return type == "computer_call" || type == "computer_call_output";
}

// A later, sparser version of an item cannot erase what is known: empty incoming fields are
// skipped. If the first version had the name "f" and no arguments, and the next has arguments but
// no name, the stored item ends with both. The output index and the map key stay those of the
// first version.
void MergeInto(responsesResponseItem& stored, responsesResponseItem&& incoming) {
  auto take = [](std::string& to, std::string& from) {
    if (!from.empty()) to = std::move(from);
  };
  take(stored.ID, incoming.ID);
  take(stored.Type, incoming.Type);
  take(stored.Status, incoming.Status);
  take(stored.CallID, incoming.CallID);
  take(stored.Name, incoming.Name);
  take(stored.Arguments, incoming.Arguments);
  take(stored.Input, incoming.Input);
  take(stored.Canonical, incoming.Canonical);
}

// The text of a string member, or "" for anything else.
std::string StringMember(const ordered_json& object, std::string_view key) {
  if (!object.is_object()) return "";
  auto it = object.find(std::string(key));
  if (it == object.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

ordered_json ToObject(const JSONMap& map) {
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : map) out[key] = value;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Splitting

Status decodeResponsesSSE(ReadCloser& body, const ResponsesSSECallback& callback) {
  // Reading stops at the first line for which the callback reports a failure, and that failure is
  // returned.
  SSESplitter splitter(callback);
  BodyLineReader lines(body, kResponsesMaxLine, 4096);
  std::string_view line;
  while (lines.Next(line)) QUARN_TRY(splitter.Line(line));
  // A read failure returns before Finish, so an event cut off in the middle is not passed on as if
  // it were complete.
  if (auto failure = lines.failure()) return Fail(std::move(*failure));
  return splitter.Finish();
}

// ---------------------------------------------------------------------------------------
// Records

Usage responsesUsageToUsage(const responsesUsage& u) {
  Usage out;
  out.Input = u.input_tokens;
  out.Output = u.output_tokens;
  out.TotalTokens = u.total_tokens;
  // Counts that were not reported become 0 here.
  out.CacheRead = u.cached_tokens.value_or(0);
  out.Reasoning = u.reasoning_tokens.value_or(0);
  ClampUsageCounts(out);
  return out;
}

// Missing members keep their defaults, while a wrongly shaped output, usage or error fails the
// whole response.
Result<responsesCompletedObject> decodeResponsesObject(const ordered_json& json) {
  if (!json.is_object()) return Fail(Error("expected an object, got " + std::string(JSONTypeName(json))));
  responsesCompletedObject r;
  QUARN_TRY(ReadString(json, "id", r.ID));
  QUARN_TRY(ReadString(json, "status", r.Status));
  QUARN_TRY(ReadString(json, "previous_response_id", r.PreviousResponseID));
  // Stored undecoded since it may be a plain id or an object with an id; responsesConversationID
  // reads both.
  if (const ordered_json* c = FindKeyFold(json, "conversation")) r.ConversationRaw = *c;
  if (const ordered_json* output = Member(json, "output")) {
    if (!output->is_array()) return Fail(Error("field \"output\": expected an array"));
    // Elements are only copied here. applyResponse decodes them one at a time, so one malformed
    // item does not cost the whole response.
    r.Output.assign(output->begin(), output->end());
  }
  if (const ordered_json* usage = Member(json, "usage")) {
    r.Usage = QUARN_TRY_WRAP(DecodeUsage(*usage), "field \"usage\"");
  }
  if (const ordered_json* err = Member(json, "error")) r.Error = QUARN_TRY(DecodeError(*err));
  if (const ordered_json* details = Member(json, "incomplete_details")) {
    std::string reason;
    QUARN_TRY_WRAP(ReadField(*details, "reason", reason), "field \"incomplete_details\"");
    r.IncompleteReason = reason;
  }
  return r;
}

// One flat record serves every event type: each known member is read if present, whatever the type
// says. Whether a type needs a certain member is checked in responsesNormalizer::apply, not here.
Result<responsesSSEEvent> decodeResponsesEvent(const ordered_json& json) {
  if (!json.is_object()) return Fail(Error("expected an object, got " + std::string(JSONTypeName(json))));
  responsesSSEEvent ev;
  QUARN_TRY(ReadString(json, "type", ev.Type));
  QUARN_TRY(ReadString(json, "delta", ev.Delta));
  QUARN_TRY(ReadString(json, "text", ev.Text));
  QUARN_TRY(ReadString(json, "refusal", ev.Refusal));
  QUARN_TRY(ReadString(json, "input", ev.Input));
  QUARN_TRY(ReadString(json, "item_id", ev.ItemID));
  QUARN_TRY(ReadString(json, "call_id", ev.CallID));
  QUARN_TRY(ReadField(json, "output_index", ev.OutputIndex));
  if (const ordered_json* args = Member(json, "arguments")) ev.Arguments = *args;
  if (const ordered_json* item = Member(json, "item")) {
    ev.Item = QUARN_TRY(DecodeItem(*item));
    // The full item JSON is kept beside the decoded one because the canonical copy, and the
    // attachments found in it, need members that DecodeItem does not read.
    ev.ItemJSON = *item;
  }
  if (const ordered_json* response = Member(json, "response")) {
    ev.Response = QUARN_TRY_WRAP(decodeResponsesObject(*response), "field \"response\"");
  }
  if (const ordered_json* err = Member(json, "error")) {
    // Used only when there is no nested error object, which takes precedence.
    ev.Error = QUARN_TRY(DecodeError(*err));
  } else if (ev.Type == "error") {
    // The "error" event states its message and code at the top level.
    responsesError top;
    top.message = StringMember(json, "message");
    top.code = StringMember(json, "code");
    // An "error" event with neither text sets no error, so responsesEventError finds nothing to
    // report for it.
    if (!top.message.empty() || !top.code.empty()) ev.Error = std::move(top);
  }
  return ev;
}

// Both "c1" and {"id":"c1"} give "c1"; any other shape, null included, gives an empty string.
std::string responsesConversationID(const ordered_json& conversation) {
  if (conversation.is_string()) return conversation.get<std::string>();
  if (conversation.is_object()) {
    if (const ordered_json* id = FindKeyFold(conversation, "id"); id && id->is_string()) {
      return id->get<std::string>();
    }
  }
  return "";
}

// An error on the event itself wins over one inside its response. The message is preferred, then
// the code, then the type, skipping blank ones: message " " with code "rate_limit" gives
// "responses error: rate_limit". If all three are blank, no error is returned.
std::optional<Error> responsesEventError(const responsesSSEEvent& event) {
  const responsesError* e = nullptr;
  if (event.Error) {
    e = &*event.Error;
  } else if (event.Response && event.Response->Error) {
    e = &*event.Response->Error;
  }
  if (!e) return std::nullopt;
  for (const std::string* text : {&e->message, &e->code, &e->type}) {
    std::string_view trimmed = TrimASCIISpace(*text);
    if (!trimmed.empty()) return Error(Sprintf("responses error: %s", trimmed));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Items

std::string responsesToolKey(std::string_view item_id, int64_t output_index) {
  // Item "a" at index 2 gets the key "a#2"; without an id the key is just "2". Items, buffers and
  // tool calls all rely on this form, so it must change for all of them at once.
  if (item_id.empty()) return std::to_string(output_index);
  return std::string(item_id) + "#" + std::to_string(output_index);
}

// Either an id or a non-negative index is enough. With neither, deltas of unrelated calls would
// collect under one key.
Result<std::string> responsesEventItemKey(std::string_view item_id, int64_t output_index) {
  if (item_id.empty() && output_index < 0) {
    return Fail("responses event is missing item identity");
  }
  return responsesToolKey(item_id, output_index);
}

// A string gives its content without the quotes, null gives an empty string, and any other value
// is written out as JSON. The string "{}" and the object {} therefore both become the text {}.
std::string responsesArgumentsRaw(const ordered_json& arguments) {
  if (arguments.is_null()) return "";
  if (arguments.is_string()) return arguments.get<std::string>();
  return WriteJSON(arguments);
}

// Same mapping as responsesArgumentsRaw, applied to the arguments of a "done" event.
std::string responsesArgumentsText(const ordered_json& arguments) {
  if (arguments.is_null()) return "";
  if (arguments.is_string()) return arguments.get<std::string>();
  return WriteJSON(arguments);
}

Result<responsesResponseItem> decodeResponsesOutputItem(const ordered_json& json,
                                                        int64_t output_index) {
  auto item = DecodeItem(json);
  if (!item) return Fail(item.error());
  responsesResponseItem out;
  out.ID = item->ID;
  out.OutputIndex = output_index;
  out.Canonical = canonicalResponsesValue(json, kResponsesItemJSONLimit);
  // An item without a type keeps only its id, index and canonical JSON; the other decoded fields
  // are dropped.
  if (item->Type.empty()) return out;
  out.Type = item->Type;
  out.Status = item->Status;
  out.CallID = item->CallID;
  out.Name = item->Name;
  out.Input = item->Input;
  out.Arguments = responsesArgumentsRaw(item->Arguments);
  return out;
}

// ---------------------------------------------------------------------------------------
// The accumulator

responsesNormalizer::responsesNormalizer(Policies hosted_policies)
    : hosted_policies_(std::move(hosted_policies)) {}

// Records each computer-use type once, in first-seen order, so repeated calls for one item do no
// harm.
void responsesNormalizer::NoteComputerUse(std::string_view type) {
  if (!IsComputerUseType(type)) return;
  for (const auto& t : unsupported_item_types_) {
    if (t == type) return;
  }
  unsupported_item_types_.emplace_back(type);
}

// Creates an empty buffer on first use, unlike arguments(), which only looks one up.
std::string& responsesNormalizer::Buffer(const std::string& key) { return buffers_[key]; }

// Adds an item or merges it into the stored one with the same key. An item without an id first
// looks for a stored item with its output index: if "a#2" exists, an id-less item at index 2 is
// merged into it and not stored under "2".
void responsesNormalizer::upsertDecodedItem(responsesResponseItem item) {
  std::string key = responsesToolKey(item.ID, item.OutputIndex);
  if (item.ID.empty()) {
    for (const auto& k : order_) {
      if (items_.at(k).OutputIndex == item.OutputIndex) {
        key = k;
        break;
      }
    }
  }
  if (auto it = items_.find(key); it != items_.end()) {
    MergeInto(it->second, std::move(item));
    return;
  }
  // Counted once, on insertion, by the type the item has at that moment; merges return earlier.
  if (!IsSupportedItemType(item.Type)) ++unknown_item_count_;
  NoteComputerUse(item.Type);
  // Every key in order_ must also be in items_, because readers look it up with at(), which throws
  // on a missing key. The key is copied here before the next line moves it.
  order_.push_back(key);
  items_.emplace(std::move(key), std::move(item));
}

// Returns the item as built from this event alone, not the merged state; items() gives the latter.
responsesResponseItem responsesNormalizer::upsertItem(const responsesOutputItem& item,
                                                      int64_t output_index,
                                                      const ordered_json& item_json) {
  responsesResponseItem built;
  built.ID = item.ID;
  built.Type = item.Type;
  built.Status = item.Status;
  built.CallID = item.CallID;
  built.Name = item.Name;
  built.Input = item.Input;
  built.OutputIndex = output_index;
  built.Arguments = responsesArgumentsRaw(item.Arguments);
  built.Canonical = canonicalResponsesValue(item_json, kResponsesItemJSONLimit);
  upsertDecodedItem(built);
  return built;
}

// Finds the stored item for an argument or input event, creating a placeholder without a type when
// the delta arrives before the item itself. The reference points at the stored item, so apply can
// write to it directly.
responsesResponseItem& responsesNormalizer::ensureItem(std::string_view item_id,
                                                       int64_t output_index) {
  std::string key = responsesToolKey(item_id, output_index);
  if (auto it = items_.find(key); it != items_.end()) return it->second;
  // upsertDecodedItem does not say whether it added or merged, so growth of order_ tells: a new
  // key is at the back.
  size_t before = order_.size();
  responsesResponseItem placeholder;
  placeholder.ID = std::string(item_id);
  placeholder.OutputIndex = output_index;
  upsertDecodedItem(std::move(placeholder));
  if (order_.size() > before) return items_.at(order_.back());
  // Merged into an item of the same index (an id-less identity).
  for (const auto& k : order_) {
    if (items_.at(k).OutputIndex == output_index) return items_.at(k);
  }
  return items_.at(order_.back());
}

// Returns the text buffered for an item, or an empty string if none was. Despite the name it
// covers custom tool input too, as both share the buffers.
std::string responsesNormalizer::arguments(std::string_view item_id, int64_t output_index) const {
  auto it = buffers_.find(responsesToolKey(item_id, output_index));
  return it == buffers_.end() ? std::string() : it->second;
}

// The latest response object wins: id, status, usage and the linked ids are overwritten even by
// empty values. Only the incomplete reason survives a response that does not state one.
void responsesNormalizer::applyResponse(const responsesCompletedObject* response) {
  if (!response) return;
  response_id_ = response->ID;
  response_status_ = response->Status;
  previous_response_id_ = response->PreviousResponseID;
  conversation_id_ = responsesConversationID(response->ConversationRaw);
  usage_ = response->Usage;
  if (response->IncompleteReason) incomplete_reason_ = *response->IncompleteReason;
  for (size_t i = 0; i < response->Output.size(); ++i) {
    // The position in the output array serves as the output index, so a final item merges with its
    // streamed version: output[1] with id "a" gets the key "a#1", the same as events for "a" with
    // output_index 1.
    auto item = decodeResponsesOutputItem(response->Output[i], static_cast<int64_t>(i));
    if (!item) continue;
    // Needed besides the call in upsertDecodedItem, which returns before noting the type when the
    // item is merged into a stored one.
    NoteComputerUse(item->Type);
    upsertDecodedItem(std::move(*item));
  }
}

// Takes over any response object first, then acts on the event type. It fails only for an item
// event without an item and for an argument or input event without an identity; unknown types are
// recorded and accepted.
Status responsesNormalizer::apply(const ordered_json& event_json, const responsesSSEEvent& event) {
  if (event.Response) applyResponse(&*event.Response);
  const std::string& type = event.Type;
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    if (!event.Item) return Fail(Sprintf("responses event %q is missing item", type));
    const ordered_json& raw = event.ItemJSON.is_null() ? event_json : event.ItemJSON;
    upsertItem(*event.Item, event.OutputIndex, raw);
    NoteComputerUse(event.Item->Type);
    return Ok();
  }
  bool args_delta = type == "response.function_call_arguments.delta";
  bool args_done = type == "response.function_call_arguments.done";
  bool input_delta = type == "response.custom_tool_call_input.delta";
  bool input_done = type == "response.custom_tool_call_input.done";
  if (args_delta || args_done || input_delta || input_done) {
    std::string key = QUARN_TRY(responsesEventItemKey(event.ItemID, event.OutputIndex));
    std::string& buffer = Buffer(key);
    // A "done" event carries the full text, so it replaces the buffered deltas; appending would
    // double them. Deltas {"a" and :1} give {"a":1}, and the final text just overwrites it. A
    // "done" event without the text leaves the deltas standing.
    if (args_done && !event.Arguments.is_null()) buffer = responsesArgumentsText(event.Arguments);
    if (input_done && !event.Input.empty()) buffer = event.Input;
    if (!event.Delta.empty()) buffer += event.Delta;
    // A copy, since the item takes its text by move while the buffer must stay intact for the next
    // delta.
    std::string text = buffer;
    responsesResponseItem& item = ensureItem(event.ItemID, event.OutputIndex);
    if (args_delta || args_done) {
      // Gives a placeholder its type so that toolCalls() picks it up; a type already known is not
      // changed.
      if (item.Type.empty()) item.Type = "function_call";
      item.Arguments = std::move(text);
    } else {
      if (item.Type.empty()) item.Type = "custom_tool_call";
      item.Input = std::move(text);
    }
    return Ok();
  }
  // Types that need nothing stored beyond their response object. They are listed so that they do
  // not show up as unknown in the metadata.
  static constexpr std::string_view kKnown[] = {
      "error",
      "response.created",
      "response.queued",
      "response.in_progress",
      "response.completed",
      "response.incomplete",
      "response.failed",
      "response.output_text.delta",
      "response.output_text.done",
      "response.refusal.delta",
      "response.refusal.done",
      "response.content_part.added",
      "response.content_part.done",
      "response.reasoning_text.delta",
      "response.reasoning_text.done",
      "response.reasoning_summary_part.added",
      "response.reasoning_summary_part.done",
      "response.reasoning_summary_text.delta",
      "response.reasoning_summary_text.done",
  };
  for (auto known : kKnown) {
    if (type == known) return Ok();
  }
  // Keeps at most 16 distinct names, so a stream full of unfamiliar types cannot grow the list
  // without bound.
  if (unknown_event_types_.size() < 16) {
    bool seen = false;
    for (const auto& t : unknown_event_types_) seen |= t == type;
    if (!seen) unknown_event_types_.push_back(type);
  }
  return Ok();
}

// The pointers lead into the normalizer's own items and must not be used after it is gone.
std::vector<const responsesResponseItem*> responsesNormalizer::items() const {
  std::vector<const responsesResponseItem*> out;
  out.reserve(order_.size());
  for (const auto& key : order_) out.push_back(&items_.at(key));
  return out;
}

// Builds calls from function and custom tool items in first-seen order; other items are passed
// over.
std::vector<providerToolCall> responsesNormalizer::toolCalls() const {
  std::vector<providerToolCall> out;
  for (const auto& key : order_) {
    const responsesResponseItem& item = items_.at(key);
    if (item.Type != "function_call" && item.Type != "custom_tool_call") continue;
    providerToolCall call;
    call.Key = key;
    call.ID = item.CallID;
    call.ItemID = item.ID;
    call.Name = item.Name;
    if (item.Type == "function_call") {
      call.Kind = "function";
      // The item's own arguments come first; the buffered text fills in only when they are empty.
      call.Arguments = item.Arguments.empty() ? arguments(item.ID, item.OutputIndex) : item.Arguments;
      call.Input = item.Input;
    } else {
      call.Kind = "custom";
      call.Input = item.Input.empty() ? arguments(item.ID, item.OutputIndex) : item.Input;
      // Custom input is free text, so it is wrapped as JSON for Arguments: the input ls becomes
      // {"input":"ls"}.
      call.Arguments = WriteJSON(ordered_json{{"input", call.Input}});
    }
    out.push_back(std::move(call));
  }
  return out;
}

// Only itemCount is always set; empty values are left out. The size limit at the end applies to
// the map as a whole.
JSONMap responsesNormalizer::metadata() const {
  JSONMap m;
  m["itemCount"] = order_.size();
  if (unknown_item_count_ > 0) m["unknownItemCount"] = unknown_item_count_;
  if (!unknown_event_types_.empty()) m["unknownEventTypes"] = unknown_event_types_;
  if (!unsupported_item_types_.empty()) {
    m["unsupportedItemTypes"] = unsupported_item_types_;
    m["computerUseRejected"] = true;
  }
  auto text = [&](const char* key, const std::string& value) {
    if (!value.empty()) m[key] = value;
  };
  text("responseId", response_id_);
  text("responseStatus", response_status_);
  text("previousResponseId", previous_response_id_);
  text("conversationId", conversation_id_);
  text("incompleteReason", incomplete_reason_);
  return limitResponsesMetadata(m);
}

// Names the first computer-use type noted and wraps the error kind declared at the top.
std::optional<Error> responsesNormalizer::unsupportedError() const {
  if (unsupported_item_types_.empty()) return std::nullopt;
  return Errorf("%w: item type %q", Error(kResponsesComputerUseUnsupported),
                unsupported_item_types_.front());
}

std::optional<Error> responsesNormalizer::hostedPolicyError() const {
  auto it = hosted_policies_.find("code_interpreter");
  // MaxCallsSet is checked separately because a limit of 0 is meaningful: it makes the first call
  // exceed the quota.
  if (it == hosted_policies_.end() || !it->second.Configured || !it->second.MaxCallsSet) {
    return std::nullopt;
  }
  int64_t count = 0;
  for (const auto& key : order_) count += items_.at(key).Type == "code_interpreter_call";
  // Reaching the limit is allowed: with a limit of 2, the third call is the one that fails.
  if (count <= it->second.MaxCalls) return std::nullopt;
  return Error(Sprintf("code interpreter call quota exceeded: %d calls (limit %d)", count,
                       it->second.MaxCalls));
}

std::vector<Attachment> responsesNormalizer::attachments() const {
  std::vector<Attachment> out;
  // Shared by all items, so an attachment with the same identity is listed once per response.
  std::set<std::string, std::less<>> seen;
  for (const auto& key : order_) {
    const responsesResponseItem& item = items_.at(key);
    // An item over the size limit was stored as a short truncation record, which parses but has no
    // member that yields an attachment.
    if (item.Canonical.empty()) continue;
    auto value = ParseJSON(item.Canonical, {.keep_number_text = true});
    if (!value) continue;
    collectResponsesAttachments(*value, item.ID, item.Type, item.Status, seen, "", "", out);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Attachments

JSONMap responsesAttachmentMetadata(const ordered_json& object, std::string_view item_id,
                                    std::string_view item_type, std::string_view item_status,
                                    const JSONMap& extra) {
  JSONMap m;
  if (!item_id.empty()) m["responseItemId"] = std::string(item_id);
  if (!item_type.empty()) m["responseItemType"] = std::string(item_type);
  if (!item_status.empty()) m["status"] = std::string(item_status);
  if (std::string container = StringMember(object, "container_id"); !container.empty()) {
    m["containerId"] = container;
  }
  if (object.is_object()) {
    for (const char* key : {"score", "start_index", "end_index"}) {
      if (auto it = object.find(key); it != object.end()) m[key] = *it;
    }
  }
  // Applied last, so the caller's entries replace those set above when the keys are equal.
  for (const auto& [key, value] : extra) m[key] = value;
  return m;
}

void collectResponsesAttachments(const ordered_json& value, std::string_view item_id,
                                 std::string_view item_type, std::string_view item_status,
                                 std::set<std::string, std::less<>>& seen,
                                 std::string_view inherited_type,
                                 std::string_view inherited_container,
                                 std::vector<Attachment>& out) {
  // An item type listed with no attachment kinds ends the walk at once; a type that is not listed
  // gives null and is walked as usual.
  if (const auto* kinds = responsesHostedItemAttachmentKinds(item_type); kinds && kinds->empty()) {
    return;
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      collectResponsesAttachments(element, item_id, item_type, item_status, seen, inherited_type,
                                  inherited_container, out);
    }
    return;
  }
  if (!value.is_object()) return;

  const std::string own_container = StringMember(value, "container_id");
  // The nearest enclosing container id is passed down, so a nested file still records which
  // container it belongs to.
  const std::string container = own_container.empty() ? std::string(inherited_container)
                                                      : own_container;
  std::string node_type = StringMember(value, "type");
  // Entries without a type take that of the node around them: a bare {"file_id":"f1"} inside a
  // file_search_call is handled as file_search_call and becomes a file.
  if (node_type.empty()) node_type = std::string(inherited_type);
  const std::string lower = ToLowerASCII(node_type);
  auto is_new = [&](std::initializer_list<std::string_view> parts) {
    std::string identity;
    // The separator after each part keeps the parts apart; without it "ab" + "c" and "a" + "bc"
    // would be the same identity.
    for (auto p : parts) identity.append(p).push_back('\x1f');
    return seen.insert(std::move(identity)).second;
  };

  // is_new comes last because it records the identity as it tests it; run earlier, it would mark
  // an attachment as seen that the other conditions then turn down.
  if (lower == "code_interpreter_call" && !own_container.empty() && !item_id.empty() &&
      is_new({"artifact", item_id, own_container})) {
    Attachment a;
    a.Kind = "artifact";
    a.Name = "Code Interpreter container";
    a.ProviderRef = own_container;
    a.Metadata = responsesAttachmentMetadata(value, item_id, item_type, item_status,
                                             {{"tool", "code_interpreter"}});
    out.push_back(std::move(a));
  }
  if (std::string result = StringMember(value, "result");
      lower == "image_generation_call" && !result.empty() && !item_id.empty()) {
    // The image data itself is not copied into the attachment. Its digest identifies it, and the
    // metadata keeps that digest and the length of the encoded text.
    std::string digest = Sha256Hex(result);
    if (is_new({"image", item_id, digest})) {
      Attachment a;
      a.Kind = "image";
      a.Name = "generated image";
      a.MediaType = "image/png";
      a.ProviderRef = std::string(item_id);
      a.Metadata =
          responsesAttachmentMetadata(value, item_id, item_type, item_status,
                                      {{"sha256", digest}, {"encodedBytes", result.size()}});
      out.push_back(std::move(a));
    }
  }
  std::string kind;
  // The order of these tests decides mixed names: "file_citation" contains both words and becomes
  // a file, while "url_citation" and "web_search_call" become citations.
  if (Contains(lower, "file") || Contains(lower, "container")) {
    kind = "file";
  } else if (Contains(lower, "citation") || Contains(lower, "search")) {
    kind = "citation";
  } else if (Contains(lower, "image")) {
    kind = "image";
  }
  if (!kind.empty()) {
    std::string url = StringMember(value, "url");
    if (url.empty()) url = StringMember(value, "file_url");
    // A URL that is turned down becomes empty, so the node then needs a file id, its own container
    // or a citation position to count at all.
    url = safeResponsesAttachmentURL(url);
    std::string title = StringMember(value, "title");
    if (title.empty()) title = StringMember(value, "filename");
    std::string ref = StringMember(value, "file_id");
    // Only the node's own container counts as a reference. An inherited one would turn every
    // nested node of a matching type into an attachment; it goes into the metadata instead.
    if (ref.empty()) ref = own_container;
    bool indexed = value.contains("start_index") || value.contains("end_index");
    if ((!url.empty() || !ref.empty() || (kind == "citation" && indexed)) &&
        is_new({kind, url, ref})) {
      JSONMap extra{{"annotationType", node_type}, {"title", title}};
      if (!container.empty()) extra["containerId"] = container;
      Attachment a;
      a.Kind = kind;
      a.Name = title;
      a.URL = url;
      a.ProviderRef = ref;
      a.Metadata = responsesAttachmentMetadata(value, item_id, item_type, item_status, extra);
      out.push_back(std::move(a));
    }
  }
  // Searches every member, passing down the effective type and container; strings, numbers and
  // other plain values return at the object check.
  for (const auto& member : value) {
    collectResponsesAttachments(member, item_id, item_type, item_status, seen, node_type,
                                container, out);
  }
}

// Returns the URL rewritten from its parsed form, or an empty string unless it is https, has a
// host and no user information, and does not name the local machine or a private network address.
std::string safeResponsesAttachmentURL(std::string_view raw) {
  auto url = ParseURL(TrimASCIISpace(raw));
  if (!url || url->Scheme != "https" || url->Host.empty() || url->HasUserInfo) return "";
  std::string host = ToLowerASCII(url->Hostname());
  // A trailing dot marks a fully qualified name, so "localhost." means "localhost" and has to be
  // stripped before the comparisons.
  if (host.ends_with('.')) host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost")) return "";
  if (isPrivateNetworkIP(host)) return "";
  return url->String();
}

// ---------------------------------------------------------------------------------------
// Canonical JSON and redaction

bool isSensitiveResponsesKey(std::string_view key) {
  std::string name = ToLowerASCII(key);
  for (char& c : name) {
    // Spelling variants fall together: "API-Key" and "api key" both become "api_key".
    if (c == '-' || c == ' ') c = '_';
  }
  static constexpr std::string_view kWords[] = {
      "authorization", "api_key",    "apikey",   "access_token", "refresh_token", "secret",
      "password",      "cookie",     "credential", "bearer",     "private_key",   "session"};
  for (auto word : kWords) {
    if (Contains(name, word)) return true;
  }
  // Any other token is a secret; token counters ("tokens", "input_tokens",
  // "output_tokens_details") are not.
  std::string without_counters;
  // Cuts out each "tokens" and looks at the rest: "input_tokens" leaves "input_" and passes, while
  // "token_id" is untouched and counts as sensitive.
  for (size_t pos = 0; pos < name.size();) {
    if (name.compare(pos, 6, "tokens") == 0) {
      pos += 6;
      continue;
    }
    without_counters += name[pos++];
  }
  return Contains(without_counters, "token");
}

// Returns a redacted copy. The value of a sensitive key is replaced whole, even when it is an
// object or array, so nothing below it remains.
ordered_json redactResponsesValue(const ordered_json& value) {
  if (value.is_object()) {
    ordered_json out = ordered_json::object();
    for (const auto& [key, member] : value.items()) {
      out[key] = isSensitiveResponsesKey(key) ? ordered_json("[REDACTED]")
                                              : redactResponsesValue(member);
    }
    return out;
  }
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& element : value) out.push_back(redactResponsesValue(element));
    return out;
  }
  return value;
}

// Redaction comes before writing, so the size and digest also describe the redacted text. Sorted
// keys make objects that differ only in key order give the same text.
std::string canonicalResponsesValue(const ordered_json& value, size_t limit) {
  std::string text = WriteJSON(redactResponsesValue(value), {.sort_keys = true});
  // A text of exactly limit bytes is kept. A longer one is replaced by a small JSON record, since
  // cutting it off would leave invalid JSON.
  if (text.size() <= limit) return text;
  return Sprintf(R"({"_truncated":true,"bytes":%d,"sha256":"%s"})", text.size(), Sha256Hex(text));
}

// Text that does not parse gives an empty string; number text is kept as written, so large or
// precise numbers are not altered.
std::string canonicalResponsesJSON(std::string_view json, size_t limit) {
  auto value = ParseJSON(json, {.keep_number_text = true});
  if (!value) return "";
  return canonicalResponsesValue(*value, limit);
}

// All or nothing: over the limit, measured on the written JSON, every entry is dropped and only
// the metadataTruncated flag is returned.
JSONMap limitResponsesMetadata(const JSONMap& metadata) {
  if (metadata.empty()) return {};
  if (WriteJSON(ToObject(metadata)).size() <= kResponsesMetadataLimit) return metadata;
  return {{"metadataTruncated", true}};
}

}  // namespace quarn::provider::openai
