// The frame of the adapters' stream decoders: the start event, the body read line by line
// with the stop looked at before each line, the "data: " payloads handed to the adapter, a
// body that ends before its answer is complete read as cut short, then the usage and done
// events, and on every way out the debug record of what was read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/attempts/attempts.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::attempts {

/// One body's decoding. The adapter's payload handler reads each "data: " payload and adds
/// what it finds through the methods below; Run does the rest. Lives on the stream thread.
class Decoding {
 public:
  /// `provider` and `api` label the debug record.
  Decoding(const EventSink& send, std::string provider, std::string api)
      : send_(send), provider_(std::move(provider)), api_(std::move(api)) {}

  /// Takes one payload (the text after "data: "); false stops the reading (after a Fail, or
  /// once the answer is complete).
  using PayloadHandler = std::function<bool(std::string_view data)>;
  /// Called once the body has ended with the answer complete, before the usage and done
  /// events; false when it has sent the closing event itself (no usage and no done follow).
  using CompleteHandler = std::function<bool()>;

  /// Sends one start event, then reads `body` to its end or until the handler stops it.
  /// Looks at `abort` and `ctx` before every line; either ends the decoding with one
  /// "aborted" error event and no failure. Fails on a read error, a line over 1 MiB, a Fail of
  /// the handler, or a body that ends before `finished` was set; otherwise sends the usage
  /// (when any arrived) and the done event with `stop_reason`.
  DecodeResult Run(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                   const PayloadHandler& on_payload, const CompleteHandler& on_complete = {});

  /// A text or thinking delta, sent as output and kept for the debug record.
  void Text(std::string delta);
  void Thinking(std::string delta);
  /// Sends an event that is output of the answer (a signature, a tool call).
  void Emit(StreamEvent ev);
  /// Sends an event without counting it as output.
  void Send(StreamEvent ev) { send_(std::move(ev)); }
  /// Output seen that sends no event yet (a tool call begun, a piece of its input).
  void MarkOutput() { result_.output = true; }
  /// Ends the reading with `err` as the body's failure; false, for the handler to return.
  bool Fail(Error err);

  const std::string& text() const { return text_; }

  /// The answer's stop reason, sent with the done event.
  std::string stop_reason;
  std::optional<Usage> usage;
  /// The tool calls of the debug record.
  std::vector<ToolCallBlock> tools;
  /// Where an adapter keeps its calls elsewhere until the end: the calls of the debug record.
  std::function<std::vector<ToolCallBlock>()> debug_tools;
  /// The answer is complete: a body that ends now ends cleanly.
  bool finished = false;

 private:
  void DebugRecord() const;

  const EventSink& send_;
  std::string provider_, api_;
  std::string text_, thinking_;
  std::optional<Error> failure_;
  DecodeResult result_;
};

// Lenient reads of the vendors' records: a missing or mistyped key (matched without regard
// to case) reads as empty.
std::string FieldText(const ordered_json* obj, std::string_view key);
int64_t FieldInt(const ordered_json* obj, std::string_view key);
bool FieldBool(const ordered_json* obj, std::string_view key);
const ordered_json* FieldObject(const ordered_json* obj, std::string_view key);
const ordered_json* FieldList(const ordered_json* obj, std::string_view key);

}  // namespace quarn::provider::attempts
