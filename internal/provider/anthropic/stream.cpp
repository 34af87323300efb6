#include "internal/provider/anthropic/stream.hpp"

#include <optional>
#include <vector>

#include "internal/provider/debug.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/provider/token_counts.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sse.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::anthropic {
namespace {

constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;

// Lenient reads: a missing or mistyped key reads as empty.
std::string Str(const ordered_json* obj, std::string_view key) {
  if (!obj) return {};
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t Int(const ordered_json* obj, std::string_view key) {
  if (!obj) return 0;
  const ordered_json* v = FindKeyFold(*obj, key);
  if (!v) return 0;
  auto n = GetInt(*v);
  return n ? *n : 0;
}

const ordered_json* Obj(const ordered_json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_object() ? v : nullptr;
}

struct OpenTool {
  size_t position = 0;
  std::string initial;
  std::string partial;
};

}  // namespace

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
  DecodeResult result;
  std::string text_acc, think_acc, signature, stop_reason, last_block_type;
  std::vector<ToolCallBlock> tools;
  std::optional<OpenTool> open_tool;
  std::optional<Usage> usage;
  bool stopped = false;  // the message's end was reported

  auto debug_dump = [&] {
    if (!DebugEnabled()) return;
    DebugResponse r;
    r.Provider = "anthropic";
    r.API = "messages";
    r.Content = text_acc;
    r.Reasoning = think_acc;
    r.ToolCalls = tools;
    r.StopReason = stop_reason;
    r.Usage = usage;
    DebugCompleteResponse(r);
  };
  auto emit = [&](StreamEvent ev) {
    send(std::move(ev));
    result.output = true;
  };

  send(StreamEvent{});

  BodyLineReader lines(body, kMaxLine, kReadChunk);
  std::optional<Error> failure;
  std::string_view line;
  while (lines.Next(line)) {
    if (abort.IsClosed() || ctx.IsDone()) {
      send(openai::AbortedEvent(ctx, abort));
      debug_dump();
      return result;
    }
    if (!line.starts_with("data: ")) continue;
    auto doc = ParseJSON(line.substr(6), {.keep_number_text = true});
    if (!doc || !doc->is_object()) continue;
    const ordered_json* rec = &*doc;
    std::string type = Str(rec, "type");

    if (type == "message_start") {
      if (const ordered_json* u = Obj(Obj(rec, "message"), "usage")) {
        usage = Usage{};
        usage->Input = Int(u, "input_tokens");
        usage->Output = Int(u, "output_tokens");
        usage->CacheRead = Int(u, "cache_read_input_tokens");
        usage->CacheWrite = Int(u, "cache_creation_input_tokens");
        ClampUsageCounts(*usage);
      }
    } else if (type == "content_block_start") {
      const ordered_json* block = Obj(rec, "content_block");
      last_block_type = Str(block, "type");
      if (last_block_type == "tool_use") {
        ToolCallBlock call;
        call.ID = Str(block, "id");
        call.Name = Str(block, "name");
        OpenTool open;
        open.position = tools.size();
        if (const ordered_json* input = block ? FindKeyFold(*block, "input") : nullptr) {
          std::string text = RawMemberText(*input);
          if (!text.empty() && text != "null") open.initial = std::move(text);
        }
        tools.push_back(std::move(call));
        open_tool = std::move(open);
        result.output = true;
      }
    } else if (type == "content_block_delta") {
      const ordered_json* delta = Obj(rec, "delta");
      std::string dtype = Str(delta, "type");
      if (dtype == "text_delta") {
        StreamEvent ev;
        ev.Type = StreamEventType::kTextDelta;
        ev.TextDelta = Str(delta, "text");
        text_acc += ev.TextDelta;
        emit(std::move(ev));
      } else if (dtype == "thinking_delta") {
        StreamEvent ev;
        ev.Type = StreamEventType::kThinkDelta;
        ev.ThinkDelta = Str(delta, "thinking");
        think_acc += ev.ThinkDelta;
        emit(std::move(ev));
      } else if (dtype == "signature_delta") {
        signature += Str(delta, "signature");
        result.output = true;
      } else if (dtype == "input_json_delta") {
        if (open_tool) open_tool->partial += Str(delta, "partial_json");
        result.output = true;
      }
    } else if (type == "content_block_stop") {
      if (last_block_type == "thinking" && !signature.empty()) {
        StreamEvent ev;
        ev.Type = StreamEventType::kThinkSignature;
        ev.ThinkSignature = std::exchange(signature, {});
        emit(std::move(ev));
      } else if (last_block_type == "tool_use" && open_tool) {
        ToolCallBlock& call = tools[open_tool->position];
        call.Arguments = mergeToolCallInput(open_tool->initial, open_tool->partial);
        StreamEvent ev;
        ev.Type = StreamEventType::kToolCall;
        ev.ToolCall = call;
        emit(std::move(ev));
      }
      open_tool.reset();
    } else if (type == "message_delta") {
      std::string reason = Str(Obj(rec, "delta"), "stop_reason");
      if (!reason.empty()) {
        stop_reason = std::move(reason);
        stopped = true;
      }
      if (const ordered_json* u = Obj(rec, "usage")) {
        if (!usage) usage = Usage{};
        // Running totals: a count reported here replaces the one of "message_start".
        auto take = [](int64_t& field, int64_t value) {
          if (value > 0) field = value;
        };
        take(usage->Output, Int(u, "output_tokens"));
        take(usage->Input, Int(u, "input_tokens"));
        take(usage->CacheRead, Int(u, "cache_read_input_tokens"));
        take(usage->CacheWrite, Int(u, "cache_creation_input_tokens"));
        ClampUsageCounts(*usage);
      }
    } else if (type == "message_stop") {
      stopped = true;
    } else if (type == "error") {
      const ordered_json* e = Obj(rec, "error");
      std::string etype = Str(e, "type"), message = Str(e, "message");
      if (!e) {
        failure = Error("stream error");
      } else {
        failure = Error(etype.empty() ? message : etype + ": " + message);
      }
      break;
    }
  }
  if (!failure) failure = lines.failure();
  if (!failure && !stopped) {
    // A body cut short between events looks like a clean end; without the message's stop
    // the answer is incomplete.
    failure = Error(kUnexpectedEOF);
  }
  if (failure) {
    debug_dump();
    result.err = std::move(failure);
    return result;
  }
  if (stop_reason == "refusal" && text_acc.empty() && tools.empty()) {
    // Nothing to show for it: a refusal is no answer.
    send(ErrorEvent(Error("the model refused to answer"), stop_reason));
    debug_dump();
    return result;
  }
  if (usage) {
    usage->TotalTokens =
        AddTokenCounts(AddTokenCounts(usage->Input, usage->CacheRead),
                       AddTokenCounts(usage->CacheWrite, usage->Output));
    StreamEvent ev;
    ev.Type = StreamEventType::kUsage;
    ev.Usage = usage;
    send(std::move(ev));
  }
  StreamEvent done;
  done.Type = StreamEventType::kDone;
  done.StopReason = stop_reason;
  send(std::move(done));
  debug_dump();
  return result;
}

}  // namespace quarn::provider::anthropic
