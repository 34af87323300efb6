#include "internal/provider/google/stream.hpp"

#include <optional>
#include <string>
#include <vector>

#include "internal/provider/debug.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/provider/token_counts.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sse.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::google {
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

bool Bool(const ordered_json* obj, std::string_view key) {
  if (!obj) return false;
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

const ordered_json* Obj(const ordered_json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_object() ? v : nullptr;
}

const ordered_json* List(const ordered_json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_array() ? v : nullptr;
}

Usage UsageOf(const ordered_json* meta) {
  Usage u;
  u.Input = Int(meta, "promptTokenCount");
  u.Reasoning = ClampTokenCount(Int(meta, "thoughtsTokenCount"));
  // The candidates count leaves out the thinking tokens, which are billed as output.
  u.Output = AddTokenCounts(Int(meta, "candidatesTokenCount"), u.Reasoning);
  u.CacheRead = Int(meta, "cachedContentTokenCount");
  u.TotalTokens = Int(meta, "totalTokenCount");
  ClampUsageCounts(u);
  return u;
}

}  // namespace

DecodeResult parseSSE(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                      const EventSink& send, std::string_view provider, std::string_view api) {
  DecodeResult result;
  std::string text_acc, think_acc, stop_reason;
  std::vector<ToolCallBlock> tools;
  std::optional<Usage> usage;
  bool finished = false;  // a finish reason (or a block reason, or "[DONE]") arrived

  auto debug_dump = [&] {
    if (!DebugEnabled()) return;
    DebugResponse r;
    r.Provider = std::string(provider);
    r.API = std::string(api);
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
      result.output = true;
      return result;
    }
    if (!line.starts_with("data: ")) continue;
    std::string_view data = line.substr(6);
    if (data == "[DONE]") {
      finished = true;
      break;
    }
    auto doc = ParseJSON(data, {.keep_number_text = true});
    if (!doc || !doc->is_object()) continue;
    const ordered_json* rec = &*doc;
    if (const ordered_json* e = Obj(rec, "error")) {
      failure = Error(Str(e, "status") + ": " + Str(e, "message"));
      break;
    }
    if (const ordered_json* meta = Obj(rec, "usageMetadata")) usage = UsageOf(meta);
    // A prompt refused before any candidate: nothing more will come.
    if (std::string blocked = Str(Obj(rec, "promptFeedback"), "blockReason"); !blocked.empty()) {
      stop_reason = ToLowerASCII(blocked);
      finished = true;
    }
    const ordered_json* candidates = List(rec, "candidates");
    if (!candidates) continue;
    for (const auto& candidate : *candidates) {
      if (!candidate.is_object()) continue;
      if (std::string reason = Str(&candidate, "finishReason"); !reason.empty()) {
        stop_reason = ToLowerASCII(reason);
        finished = true;
      }
      const ordered_json* parts = List(Obj(&candidate, "content"), "parts");
      if (!parts) continue;
      for (const auto& part : *parts) {
        if (!part.is_object()) continue;
        std::string text = Str(&part, "text");
        if (!text.empty()) {
          StreamEvent ev;
          if (Bool(&part, "thought")) {
            think_acc += text;
            ev.Type = StreamEventType::kThinkDelta;
            ev.ThinkDelta = std::move(text);
          } else {
            text_acc += text;
            ev.Type = StreamEventType::kTextDelta;
            ev.TextDelta = std::move(text);
          }
          emit(std::move(ev));
        }
        std::string signature = Str(&part, "thoughtSignature");
        const ordered_json* call = Obj(&part, "functionCall");
        if (!signature.empty() && !call) {
          StreamEvent ev;
          ev.Type = StreamEventType::kThinkSignature;
          ev.ThinkSignature = std::move(signature);
          emit(std::move(ev));
        }
        if (call) {
          ToolCallBlock tc;
          tc.ID = Str(call, "id");
          if (tc.ID.empty()) tc.ID = NextToolCallFallbackID("google_toolcall");
          tc.Name = Str(call, "name");
          std::string args;
          if (const ordered_json* a = FindKeyFold(*call, "args")) args = RawMemberText(*a);
          tc.Arguments = args.empty() || args == "null" ? "{}" : args;
          tc.ThoughtSignature = std::move(signature);
          tools.push_back(tc);
          StreamEvent ev;
          ev.Type = StreamEventType::kToolCall;
          ev.ToolCall = std::move(tc);
          emit(std::move(ev));
        }
      }
    }
  }
  if (!failure) failure = lines.failure();
  if (!failure && !finished) {
    // A body cut short between chunks looks like a clean end; without a finish reason the
    // answer is incomplete.
    failure = Error(kUnexpectedEOF);
  }
  if (failure) {
    debug_dump();
    result.err = std::move(failure);
    return result;
  }
  if (usage) {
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
  result.output = result.output || usage.has_value();
  return result;
}

}  // namespace quarn::provider::google
