// Decoding a Messages event stream into stream events.
#pragma once

#include <string>
#include <string_view>

#include "internal/provider/attempts/attempts.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/transport.hpp"
#include "internal/util/context.hpp"

namespace quarn::provider::anthropic {

using attempts::DecodeResult;
using attempts::EventSink;

/// Decodes the "data: " lines of one answer: one start event, text, thinking, signature and
/// tool-call events in stream order (a tool call complete at its block's stop), then the
/// usage (when any arrived) and the done event. Counts of "message_delta" replace earlier
/// ones, as the service reports running totals there. Looks at `abort` and `ctx` after every
/// line; either ends the decoding with one "aborted" error event and no failure. Fails on a
/// read error, an "error" record, a line over 1 MiB, or a body that ends before the
/// message's stop (no "message_stop" and no stop reason).
DecodeResult parseSSE(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                      const EventSink& send);

/// The arguments of a finished tool call: the start input overlaid with the streamed JSON
/// when both are objects; the start input when nothing was streamed; else the streamed text
/// as it came (malformed input then fails the call); "{}" when neither is there.
std::string mergeToolCallInput(std::string_view initial, std::string_view accumulated);

}  // namespace quarn::provider::anthropic
