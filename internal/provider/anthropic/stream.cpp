/*
 * Turns the records of a Messages event stream into stream events and joins the pieces of tool
 * arguments. parseSSE gives attempts::Decoding two callbacks: one handles each payload, the other
 * closes the answer. Text and thinking are passed on as they arrive, while signatures and tool
 * input are collected and sent when their block stops. Usage, stop reason and finished tool calls
 * gather in the Decoding object; the block type, signature and open tool live in locals shared by
 * the callback's calls, so records must be handled in stream order.
 */
#include "internal/provider/anthropic/stream.hpp"

#include <optional>
#include <vector>

#include "internal/provider/attempts/decoding.hpp"
#include "internal/provider/token_counts.hpp"
#include "internal/util/json.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::anthropic {
namespace {

using attempts::FieldInt;
using attempts::FieldObject;
using attempts::FieldText;

// The tool block being streamed. It refers to its call by index, which stays valid when the list
// of tools grows; a pointer or reference might not.
struct OpenTool {
  size_t position = 0;
  std::string initial;
  std::string partial;
};

}  // namespace

// Blank text and a literal null both count as nothing on either side.
std::string mergeToolCallInput(std::string_view initial, std::string_view accumulated) {
  std::string_view a = TrimSpace(initial), b = TrimSpace(accumulated);
  if (a == "null") a = {};
  if (b == "null") b = {};
  if (a.empty() && b.empty()) return "{}";
  if (b.empty()) return std::string(a);
  if (a.empty()) return std::string(b);
  auto first = ParseJSON(a, {.keep_number_text = true});
  auto second = ParseJSON(b, {.keep_number_text = true});
  bool first_object = first && first->is_object();
  // The overlay is shallow: {"a":1,"b":2} with {"b":3,"c":4} gives {"a":1,"b":3,"c":4}, and a
  // nested object is replaced whole. Existing keys keep their place and new ones go to the end.
  if (first_object && second && second->is_object()) {
    ordered_json merged = std::move(*first);
    for (auto& [key, value] : second->items()) merged[key] = value;
    return WriteJSON(merged);
  }
  // Streamed input that is not an object stays as it came, so that the call fails on its
  // arguments rather than running with the start block's empty input.
  return std::string(b);
}

DecodeResult parseSSE(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                      const EventSink& send) {
  attempts::Decoding d(send, "anthropic", "messages");
  std::string signature, last_block_type;
  std::optional<OpenTool> open_tool;

  auto on_payload = [&](std::string_view data) {
    auto doc = ParseJSON(data, {.keep_number_text = true});
    // A payload that is no JSON object is skipped, and returning true lets the decoding go on.
    if (!doc || !doc->is_object()) return true;
    const ordered_json* rec = &*doc;
    std::string type = FieldText(rec, "type");

    if (type == "message_start") {
      if (const ordered_json* u = FieldObject(FieldObject(rec, "message"), "usage")) {
        d.usage = Usage{};
        d.usage->Input = FieldInt(u, "input_tokens");
        d.usage->Output = FieldInt(u, "output_tokens");
        d.usage->CacheRead = FieldInt(u, "cache_read_input_tokens");
        d.usage->CacheWrite = FieldInt(u, "cache_creation_input_tokens");
        ClampUsageCounts(*d.usage);
      }
    } else if (type == "content_block_start") {
      const ordered_json* block = FieldObject(rec, "content_block");
      // Kept until the block's stop, since the stop record is used only for its own type. Block
      // indexes are not read, so blocks are taken to follow one another without overlap.
      last_block_type = FieldText(block, "type");
      if (last_block_type == "tool_use") {
        ToolCallBlock call;
        call.ID = FieldText(block, "id");
        call.Name = FieldText(block, "name");
        OpenTool open;
        // Taken before the push below, so it is the index the new call will have.
        open.position = d.tools.size();
        if (const ordered_json* input = block ? FindKeyFold(*block, "input") : nullptr) {
          std::string text = RawMemberText(*input);
          if (!text.empty() && text != "null") open.initial = std::move(text);
        }
        d.tools.push_back(std::move(call));
        open_tool = std::move(open);
        // Nothing is emitted yet, but a started tool call already counts as output if the stream
        // fails later.
        d.MarkOutput();
      }
    } else if (type == "content_block_delta") {
      const ordered_json* delta = FieldObject(rec, "delta");
      std::string dtype = FieldText(delta, "type");
      if (dtype == "text_delta") {
        d.Text(FieldText(delta, "text"));
      } else if (dtype == "thinking_delta") {
        d.Thinking(FieldText(delta, "thinking"));
      } else if (dtype == "signature_delta") {
        signature += FieldText(delta, "signature");
        d.MarkOutput();
      } else if (dtype == "input_json_delta") {
        if (open_tool) open_tool->partial += FieldText(delta, "partial_json");
        d.MarkOutput();
      }
    } else if (type == "content_block_stop") {
      if (last_block_type == "thinking" && !signature.empty()) {
        StreamEvent ev;
        ev.Type = StreamEventType::kThinkSignature;
        // The exchange also empties the collected signature, so the next thinking block starts
        // from nothing.
        ev.ThinkSignature = std::exchange(signature, {});
        d.Emit(std::move(ev));
      } else if (last_block_type == "tool_use" && open_tool) {
        ToolCallBlock& call = d.tools[open_tool->position];
        // The arguments are set only now, on the stored call, and the event then gets a copy of
        // the complete call.
        call.Arguments = mergeToolCallInput(open_tool->initial, open_tool->partial);
        StreamEvent ev;
        ev.Type = StreamEventType::kToolCall;
        ev.ToolCall = call;
        d.Emit(std::move(ev));
      }
      open_tool.reset();
    } else if (type == "message_delta") {
      std::string reason = FieldText(FieldObject(rec, "delta"), "stop_reason");
      if (!reason.empty()) {
        d.stop_reason = std::move(reason);
        // A stop reason is enough to finish the message, so a body that ends without
        // "message_stop" is still a whole answer.
        d.finished = true;
      }
      if (const ordered_json* u = FieldObject(rec, "usage")) {
        if (!d.usage) d.usage = Usage{};
        // Running totals: a count reported here replaces the one of "message_start".
        auto take = [](int64_t& field, int64_t value) {
          // A zero or missing count leaves the earlier one: 25 input tokens survive a delta that
          // reports only output.
          if (value > 0) field = value;
        };
        take(d.usage->Output, FieldInt(u, "output_tokens"));
        take(d.usage->Input, FieldInt(u, "input_tokens"));
        take(d.usage->CacheRead, FieldInt(u, "cache_read_input_tokens"));
        take(d.usage->CacheWrite, FieldInt(u, "cache_creation_input_tokens"));
        ClampUsageCounts(*d.usage);
      }
    } else if (type == "message_stop") {
      d.finished = true;
    } else if (type == "error") {
      const ordered_json* e = FieldObject(rec, "error");
      if (!e) return d.Fail(Error("stream error"));
      std::string etype = FieldText(e, "type"), message = FieldText(e, "message");
      return d.Fail(Error(etype.empty() ? message : etype + ": " + message));
    }
    return true;
  };

  // Returning false ends the answer with the error event just sent, so neither usage nor done
  // follows it.
  auto on_complete = [&] {
    if (d.stop_reason == "refusal" && d.text().empty() && d.tools.empty()) {
      // Nothing to show for it: a refusal is no answer.
      d.Send(ErrorEvent(Error("the model refused to answer"), d.stop_reason));
      return false;
    }
    if (d.usage) {
      // With the counts 25, 3, 7 and 89 the total is 124. The helper is used instead of plain
      // addition so that very large counts stop at the limit.
      d.usage->TotalTokens = AddTokenCounts(AddTokenCounts(d.usage->Input, d.usage->CacheRead),
                                            AddTokenCounts(d.usage->CacheWrite, d.usage->Output));
    }
    return true;
  };

  return d.Run(ctx, abort, body, on_payload, on_complete);
}

}  // namespace quarn::provider::anthropic
