/*
 * Reads the event lines of one answer and turns them into stream events. Run passes each "data: "
 * payload to the caller's handler, which can report through Text, Thinking, Emit and Fail; these
 * record the output and the failure that Run weighs once reading ends. A complete answer closes
 * with usage, if there is any, and done, while a failure is returned without a closing event,
 * leaving retry or error to the caller. The Field helpers read JSON members and give a neutral
 * value for a missing or mistyped one.
 */
#include "internal/provider/attempts/decoding.hpp"

#include "internal/provider/debug.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::attempts {
namespace {

constexpr size_t kMaxLine = 1 << 20;
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

DecodeResult Decoding::Run(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                           const PayloadHandler& on_payload, const CompleteHandler& on_complete) {
  // Sent directly rather than through Emit, so `output` stays false and a stream that fails next
  // can still be retried.
  send_(StreamEvent{});

  BodyLineReader lines(body, kMaxLine, kReadChunk);
  std::string_view line;
  while (lines.Next(line)) {
    if (abort.IsClosed() || ctx.IsDone()) {
      send_(AbortedEvent(ctx, abort));
      DebugRecord();
      return result_;
    }
    if (!line.starts_with("data: ")) continue;
    if (!on_payload(line.substr(6))) break;
  }
  // A failure set by the payload handler takes precedence over the reader's own.
  if (!failure_) failure_ = lines.failure();
  if (!failure_ && !finished) {
    // A body cut short between records looks like a clean end; without its end marker or
    // stop the answer is incomplete.
    failure_ = Error(kUnexpectedEOF);
  }
  if (failure_) {
    DebugRecord();
    result_.err = std::move(failure_);
    return result_;
  }
  // A false return ends the chat with neither an error nor a done event, so the handler must have
  // sent the closing event itself.
  if (on_complete && !on_complete()) {
    DebugRecord();
    return result_;
  }
  if (usage) {
    StreamEvent ev;
    ev.Type = StreamEventType::kUsage;
    ev.Usage = usage;
    send_(std::move(ev));
  }
  StreamEvent done;
  done.Type = StreamEventType::kDone;
  done.StopReason = stop_reason;
  send_(std::move(done));
  DebugRecord();
  // Usage counts as output only here, on success; a failed stream that had brought nothing but
  // usage still reports none.
  result_.output = result_.output || usage.has_value();
  return result_;
}

void Decoding::Text(std::string delta) {
  text_ += delta;
  StreamEvent ev;
  ev.Type = StreamEventType::kTextDelta;
  ev.TextDelta = std::move(delta);
  Emit(std::move(ev));
}

void Decoding::Thinking(std::string delta) {
  thinking_ += delta;
  StreamEvent ev;
  ev.Type = StreamEventType::kThinkDelta;
  ev.ThinkDelta = std::move(delta);
  Emit(std::move(ev));
}

void Decoding::Emit(StreamEvent ev) {
  send_(std::move(ev));
  result_.output = true;
}

// Always returns false, so a payload handler can write `return Fail(...)` and stop the reading
// loop in one step.
bool Decoding::Fail(Error err) {
  failure_ = std::move(err);
  return false;
}

void Decoding::DebugRecord() const {
  if (!DebugEnabled()) return;
  DebugResponse r;
  r.Provider = provider_;
  r.API = api_;
  r.Content = text_;
  r.Reasoning = thinking_;
  r.ToolCalls = debug_tools ? debug_tools() : tools;
  r.StopReason = stop_reason;
  r.Usage = usage;
  DebugCompleteResponse(r);
}

std::string FieldText(const ordered_json* obj, std::string_view key) {
  if (!obj) return {};
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t FieldInt(const ordered_json* obj, std::string_view key) {
  if (!obj) return 0;
  const ordered_json* v = FindKeyFold(*obj, key);
  if (!v) return 0;
  auto n = GetInt(*v);
  return n ? *n : 0;
}

bool FieldBool(const ordered_json* obj, std::string_view key) {
  if (!obj) return false;
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

const ordered_json* FieldObject(const ordered_json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_object() ? v : nullptr;
}

const ordered_json* FieldList(const ordered_json* obj, std::string_view key) {
  if (!obj) return nullptr;
  const ordered_json* v = FindKeyFold(*obj, key);
  return v && v->is_array() ? v : nullptr;
}

}  // namespace quarn::provider::attempts
