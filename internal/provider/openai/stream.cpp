/*
 * Turns the payloads of a streamed chat-completions body into events. Each payload is first
 * decoded as a whole, so one with a wrong type is skipped without having changed anything. Text
 * and thinking go out as they arrive, while tool call fragments collect by stream index and go out
 * in the completion callback. Usage records merge into the decoding state and raise no event of
 * their own. The think splitter carries state from chunk to chunk, so a stream needs its own
 * splitter, chunks in order, and a final take of the held-back text.
 */
#include "internal/provider/openai/stream.hpp"

#include <map>
#include <vector>

#include "internal/provider/attempts/decoding.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/openai/request.hpp"
#include "internal/provider/token_counts.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::openai {
namespace {

constexpr std::string_view kOpenTag = "<think>";
constexpr std::string_view kCloseTag = "</think>";

// The longest n <= max such that `text` ends with the first n bytes of `tag`.
size_t PartialTagSuffix(std::string_view text, std::string_view tag) {
  // A whole tag is left out because push has already searched for it. For "Hello <th" and
  // "<think>" n starts at 6 and the match comes at 3. An empty tag would wrap the subtraction.
  size_t max = std::min(tag.size() - 1, text.size());
  for (size_t n = max; n > 0; --n) {
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  }
  return 0;
}

// ---- one "data: " payload --------------------------------------------------------------

struct ToolDelta {
  std::string id;
  // A fragment without an index, or with a null one, lands in slot 0.
  int64_t index = 0;
  std::string name;
  // One fragment of the argument text, not valid JSON by itself in general.
  std::string arguments;
};

struct ChoiceDelta {
  std::string content;
  std::string reasoning_content;
  std::vector<ToolDelta> tool_calls;
  std::optional<std::string> finish_reason;
};

struct StreamError {
  std::string message;
  std::string type;
};

struct Payload {
  std::vector<ChoiceDelta> choices;
  // Stays empty when the payload has no usage or a null one, so parseSSE merges nothing.
  std::optional<openAIUsageResponse> usage;
  std::optional<StreamError> error;
};

// Typed reads: null leaves the value, a wrong type fails the whole payload.
bool ReadTypedString(const ordered_json& obj, std::string_view key, std::string* out) {
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  // With a null `out` the call is a type check only, as for "id" or "model".
  if (out) *out = v->get_ref<const std::string&>();
  return true;
}

bool ReadInt(const ordered_json& obj, std::string_view key, int64_t* out) {
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return true;
  auto n = GetInt(*v);
  if (!n) return false;
  if (out) *out = *n;
  return true;
}

// Absent and null members give nullptr and leave `ok` alone; a wrong type clears it. `ok` is never
// set back to true, so after one failure later calls return nullptr too, and the caller may check
// it once after several reads.
const ordered_json* TypedMember(const ordered_json& obj, std::string_view key,
                                bool (ordered_json::*is)() const noexcept, bool& ok) {
  const ordered_json* v = FindKeyFold(obj, key);
  if (!v || v->is_null()) return nullptr;
  if (!((*v).*is)()) ok = false;
  return ok ? v : nullptr;
}

std::optional<Payload> DecodePayload(std::string_view text) {
  auto doc = ParseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const ordered_json& j = *doc;
  // These values are not used, but their types still count: {"id":7} drops the payload together
  // with its choices.
  if (!ReadTypedString(j, "id", nullptr) || !ReadTypedString(j, "object", nullptr) ||
      !ReadTypedString(j, "model", nullptr) || !ReadInt(j, "created", nullptr)) {
    return std::nullopt;
  }
  Payload p;
  bool ok = true;
  if (const ordered_json* choices = TypedMember(j, "choices", &ordered_json::is_array, ok)) {
    for (const auto& c : *choices) {
      if (c.is_null()) {
        // A null choice becomes an empty delta, which parseSSE passes over without an event.
        p.choices.emplace_back();
        continue;
      }
      if (!c.is_object() || !ReadInt(c, "index", nullptr)) return std::nullopt;
      ChoiceDelta choice;
      // Kept optional so that an absent or null reason, normal in the middle of a stream, differs
      // from a given one, which marks the answer finished.
      if (const ordered_json* fr = FindKeyFold(c, "finish_reason"); fr && !fr->is_null()) {
        if (!fr->is_string()) return std::nullopt;
        choice.finish_reason = fr->get<std::string>();
      }
      if (const ordered_json* d = TypedMember(c, "delta", &ordered_json::is_object, ok)) {
        if (!ReadTypedString(*d, "role", nullptr) ||
            !ReadTypedString(*d, "content", &choice.content) ||
            !ReadTypedString(*d, "reasoning_content", &choice.reasoning_content)) {
          return std::nullopt;
        }
        if (const ordered_json* calls =
                TypedMember(*d, "tool_calls", &ordered_json::is_array, ok)) {
          for (const auto& call : *calls) {
            ToolDelta delta;
            if (call.is_null()) {
              choice.tool_calls.push_back(delta);
              continue;
            }
            if (!call.is_object() || !ReadTypedString(call, "id", &delta.id) ||
                !ReadInt(call, "index", &delta.index) || !ReadTypedString(call, "type", nullptr)) {
              return std::nullopt;
            }
            if (const ordered_json* fn =
                    TypedMember(call, "function", &ordered_json::is_object, ok)) {
              if (!ReadTypedString(*fn, "name", &delta.name)) return std::nullopt;
              // Any value present goes to readToolArguments, null included, because arguments may
              // come as an object instead of a string; {"path":"a"} becomes that same text.
              if (const ordered_json* args = FindKeyFold(*fn, "arguments")) {
                auto text = readToolArguments(*args);
                if (!text) return std::nullopt;
                delta.arguments = std::move(*text);
              }
            }
            // A "function" of the wrong type gives a null `fn` just as a missing one does; only
            // `ok` tells them apart.
            if (!ok) return std::nullopt;
            choice.tool_calls.push_back(std::move(delta));
          }
        }
      }
      if (!ok) return std::nullopt;
      p.choices.push_back(std::move(choice));
    }
  }
  if (const ordered_json* u = TypedMember(j, "usage", &ordered_json::is_object, ok)) {
    openAIUsageResponse usage;
    if (!ReadInt(*u, "prompt_tokens", &usage.prompt_tokens) ||
        !ReadInt(*u, "completion_tokens", &usage.completion_tokens) ||
        !ReadInt(*u, "total_tokens", &usage.total_tokens)) {
      return std::nullopt;
    }
    if (const ordered_json* d =
            TypedMember(*u, "prompt_tokens_details", &ordered_json::is_object, ok)) {
      int64_t cached = 0;
      // A null "cached_tokens" gives a count of 0, a missing one leaves the optional empty;
      // mergeOpenAIUsage reads both as 0.
      if (FindKeyFold(*d, "cached_tokens")) {
        if (!ReadInt(*d, "cached_tokens", &cached)) return std::nullopt;
        usage.cached_tokens = cached;
      }
    }
    p.usage = usage;
  }
  if (const ordered_json* e = TypedMember(j, "error", &ordered_json::is_object, ok)) {
    StreamError err;
    if (!ReadTypedString(*e, "message", &err.message) || !ReadTypedString(*e, "type", &err.type)) {
      return std::nullopt;
    }
    p.error = std::move(err);
  }
  // Catches a wrong type of "choices", "usage", its details or "error", whose branches were merely
  // skipped above.
  if (!ok) return std::nullopt;
  return p;
}

// The argument text grows here and is copied into `call` only on completion, so the snapshots of
// debug_tools before that lack it.
struct ToolSlot {
  ToolCallBlock call;
  std::string arguments;
};

}  // namespace

thinkSplitter::Parts thinkSplitter::push(std::string_view chunk) {
  // Sections of the same kind are joined and their order against the other kind is lost:
  // "<think>a</think>b<think>c</think>d" gives text "bd" and thinking "ac".
  Parts parts;
  std::string scan = std::move(pending_);
  // A moved-from string has an unspecified value, so it is emptied explicitly; otherwise old bytes
  // could be read again with the next chunk.
  pending_.clear();
  scan.append(chunk);
  std::string_view rest = scan;
  while (!rest.empty()) {
    // Only the tag that would end the current state is looked for, so a "<think>" inside thinking,
    // or a stray "</think>" outside it, stays ordinary content.
    std::string_view tag = in_think_ ? kCloseTag : kOpenTag;
    std::string& out = in_think_ ? parts.thinking : parts.text;
    size_t at = rest.find(tag);
    if (at != std::string_view::npos) {
      out.append(rest.substr(0, at));
      rest.remove_prefix(at + tag.size());
      in_think_ = !in_think_;
      continue;
    }
    // No whole tag is left, so everything but a possible tag start can go out. "Hello <th" gives
    // "Hello " and holds "<th"; with "ink>" next, the scan begins with the full tag.
    size_t keep = PartialTagSuffix(rest, tag);
    out.append(rest.substr(0, rest.size() - keep));
    pending_ = std::string(rest.substr(rest.size() - keep));
    break;
  }
  return parts;
}

void mergeOpenAIUsage(std::optional<Usage>& usage, const openAIUsageResponse& record) {
  // The first record is taken as it is, zeros included, so that usage exists even when the counts
  // are still 0.
  if (!usage) {
    usage = Usage{};
    usage->Input = record.prompt_tokens;
    usage->Output = record.completion_tokens;
    usage->TotalTokens = record.total_tokens;
    usage->CacheRead = record.cached_tokens.value_or(0);
    ClampUsageCounts(*usage);
    return;
  }
  auto take = [](int64_t& field, int64_t value) {
    if (value > 0) field = value;
  };
  take(usage->Input, record.prompt_tokens);
  take(usage->Output, record.completion_tokens);
  take(usage->TotalTokens, record.total_tokens);
  // A missing cached count reads as 0 and so keeps the earlier one.
  take(usage->CacheRead, record.cached_tokens.value_or(0));
  // Clamped again because the merged counts can now stem from different records.
  ClampUsageCounts(*usage);
}

DecodeResult parseSSE(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                      const EventSink& send, const DecodeOptions& options) {
  // "[DONE]" or a finish reason marks the answer complete.
  attempts::Decoding d(send, "openai", "chat-completions");
  // The ordered map also fixes the order in which on_complete sends the calls: ascending index,
  // whatever order they arrived in.
  std::map<int64_t, ToolSlot> tools;  // by stream index; no gap records for far indexes
  d.debug_tools = [&tools] {
    std::vector<ToolCallBlock> calls;
    for (const auto& [index, slot] : tools) calls.push_back(slot.call);
    return calls;
  };
  std::optional<thinkSplitter> splitter;
  if (options.split_think) splitter.emplace();

  auto on_payload = [&](std::string_view data) {
    if (data == "[DONE]") {
      d.finished = true;
      // False ends the reading, so data after "[DONE]" is not decoded.
      return false;
    }
    auto payload = DecodePayload(data);
    if (!payload) return true;
    // Checked before usage and choices, so nothing else in an error payload takes effect.
    if (payload->error) {
      const StreamError& e = *payload->error;
      std::string message = e.message.empty() ? "stream error" : e.message;
      // Type "server_error" with message "boom" gives "server_error: boom"; with both empty the
      // text is "stream error".
      return d.Fail(Error(e.type.empty() ? message : e.type + ": " + message));
    }
    if (payload->usage) mergeOpenAIUsage(d.usage, *payload->usage);
    for (auto& choice : payload->choices) {
      if (!choice.content.empty()) {
        if (splitter) {
          auto parts = splitter->push(choice.content);
          // Parts keeps no order between the two, so a chunk's thinking is sent before its text.
          if (!parts.thinking.empty()) d.Thinking(std::move(parts.thinking));
          if (!parts.text.empty()) d.Text(std::move(parts.text));
        } else {
          d.Text(std::move(choice.content));
        }
      }
      if (!choice.reasoning_content.empty() && !options.disable_reasoning) {
        d.Thinking(std::move(choice.reasoning_content));
      }
      for (auto& delta : choice.tool_calls) {
        // Fragments raise no event until completion, so output is marked here, even for one whose
        // negative index gets it dropped next.
        d.MarkOutput();
        if (delta.index < 0) continue;
        auto [it, first] = tools.try_emplace(delta.index);
        ToolSlot& slot = it->second;
        if (first) {
          slot.call.ID = delta.id;
          slot.call.Name = delta.name;
        }
        // Later fragments often carry arguments only; an empty id or name must not erase the one
        // already known.
        if (!delta.id.empty()) slot.call.ID = delta.id;
        if (!delta.name.empty()) slot.call.Name = delta.name;
        // Pieces join in arrival order: {"p": and then 1} make {"p":1}.
        slot.arguments += delta.arguments;
      }
      if (choice.finish_reason) {
        d.stop_reason = *choice.finish_reason;
        // Reading goes on after a finish reason, since the usage may follow in a later payload.
        d.finished = true;
      }
    }
    return true;
  };

  auto on_complete = [&] {
    if (splitter) {
      // No further chunk can complete the tag, so the held-back bytes are plain content. They go
      // out before the tool calls, as thinking if a section is still open and as text otherwise.
      std::string rest = splitter->takePending();
      if (!rest.empty()) {
        if (splitter->inThink()) {
          d.Thinking(std::move(rest));
        } else {
          d.Text(std::move(rest));
        }
      }
    }
    for (auto& [index, slot] : tools) {
      // Replaced only now, because any earlier fragment could still have brought the real id.
      if (slot.call.ID.empty()) slot.call.ID = NextToolCallFallbackID("openai_toolcall");
      slot.call.Arguments = slot.arguments;
      StreamEvent ev;
      ev.Type = StreamEventType::kToolCall;
      ev.ToolCall = slot.call;
      d.Send(std::move(ev));
    }
    return true;
  };

  return d.Run(ctx, abort, body, on_payload, on_complete);
}

}  // namespace quarn::provider::openai
