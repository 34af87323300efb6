/*
 * Turns the streamed chunks of one Gemini answer into stream events. parseSSE gives a Decoding
 * object a callback that receives one payload at a time, records the stop reason, usage and tool
 * calls on that object, and emits events as parts arrive. The callback returns false at "[DONE]"
 * but true after a finish reason, so usage in a later chunk is still picked up.
 */
#include "internal/provider/google/stream.hpp"

#include <optional>
#include <string>
#include <vector>

#include "internal/provider/attempts/decoding.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/token_counts.hpp"
#include "internal/util/json.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::google {
namespace {

using attempts::FieldBool;
using attempts::FieldInt;
using attempts::FieldList;
using attempts::FieldObject;
using attempts::FieldText;

// For 30 candidate and 50 thinking tokens this gives Output 80 and Reasoning 50. Reasoning is
// clamped before it is added, and the last step clamps the counts copied as they came, so a prompt
// count of -3 ends as 0.
Usage UsageOf(const ordered_json* meta) {
  Usage u;
  u.Input = FieldInt(meta, "promptTokenCount");
  u.Reasoning = ClampTokenCount(FieldInt(meta, "thoughtsTokenCount"));
  // The candidates count leaves out the thinking tokens, which are billed as output.
  u.Output = AddTokenCounts(FieldInt(meta, "candidatesTokenCount"), u.Reasoning);
  u.CacheRead = FieldInt(meta, "cachedContentTokenCount");
  u.TotalTokens = FieldInt(meta, "totalTokenCount");
  ClampUsageCounts(u);
  return u;
}

}  // namespace

DecodeResult parseSSE(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                      const EventSink& send, std::string_view provider, std::string_view api) {
  // A finish reason, a block reason or "[DONE]" marks the answer complete.
  attempts::Decoding d(send, std::string(provider), std::string(api));
  auto on_payload = [&](std::string_view data) {
    if (data == "[DONE]") {
      d.finished = true;
      return false;
    }
    // Keeping the number text lets call arguments come through as written: 1.50 does not become
    // 1.5.
    auto doc = ParseJSON(data, {.keep_number_text = true});
    // A payload that is broken or no object is skipped, and the answer goes on with the next one.
    if (!doc || !doc->is_object()) return true;
    const ordered_json* rec = &*doc;
    // Checked before anything else, so usage or candidates in the same chunk as an error are not
    // read.
    if (const ordered_json* e = FieldObject(rec, "error")) {
      return d.Fail(Error(FieldText(e, "status") + ": " + FieldText(e, "message")));
    }
    // A later chunk replaces the usage and does not add to it.
    if (const ordered_json* meta = FieldObject(rec, "usageMetadata")) d.usage = UsageOf(meta);
    // A prompt refused before any candidate: nothing more will come.
    if (std::string blocked = FieldText(FieldObject(rec, "promptFeedback"), "blockReason");
        !blocked.empty()) {
      d.stop_reason = ToLowerASCII(blocked);
      d.finished = true;
    }
    const ordered_json* candidates = FieldList(rec, "candidates");
    if (!candidates) return true;
    for (const auto& candidate : *candidates) {
      if (!candidate.is_object()) continue;
      if (std::string reason = FieldText(&candidate, "finishReason"); !reason.empty()) {
        // Set before the parts are read, and without leaving the loop, because the chunk that
        // carries the finish reason can also carry the last text or call.
        d.stop_reason = ToLowerASCII(reason);
        d.finished = true;
      }
      const ordered_json* parts = FieldList(FieldObject(&candidate, "content"), "parts");
      if (!parts) continue;
      for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        std::string text = FieldText(&part, "text");
        if (!text.empty()) {
          if (FieldBool(&part, "thought")) {
            d.Thinking(std::move(text));
          } else {
            d.Text(std::move(text));
          }
        }
        std::string signature = FieldText(&part, "thoughtSignature");
        const ordered_json* call = FieldObject(&part, "functionCall");
        // A signature on its own, or beside text, gets its own event after that text; one beside a
        // call travels inside the call block instead.
        if (!signature.empty() && !call) {
          StreamEvent ev;
          ev.Type = StreamEventType::kThinkSignature;
          ev.ThinkSignature = std::move(signature);
          d.Emit(std::move(ev));
        }
        if (call) {
          ToolCallBlock tc;
          tc.ID = FieldText(call, "id");
          // The prefix matters: googleWireCallID drops ids that start with it, so a made-up id is
          // not sent back to the service.
          if (tc.ID.empty()) tc.ID = NextToolCallFallbackID("google_toolcall");
          tc.Name = FieldText(call, "name");
          std::string args;
          if (const ordered_json* a = FindKeyFold(*call, "args")) args = RawMemberText(*a);
          // Missing and null arguments both become an empty object, so Arguments is not left
          // blank.
          tc.Arguments = args.empty() || args == "null" ? "{}" : args;
          tc.ThoughtSignature = std::move(signature);
          // Copied into the list before the event takes the block by move; in the other order the
          // list would get an emptied block.
          d.tools.push_back(tc);
          StreamEvent ev;
          ev.Type = StreamEventType::kToolCall;
          ev.ToolCall = std::move(tc);
          d.Emit(std::move(ev));
        }
      }
    }
    return true;
  };
  return d.Run(ctx, abort, body, on_payload);
}

}  // namespace quarn::provider::google
