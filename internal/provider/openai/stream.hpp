// Decoding a chat-completions answer into stream events. Exposed for the provider, its tests
// and the benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/provider/attempts/attempts.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/stream_event.hpp"
#include "internal/provider/transport.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider::openai {

using attempts::AbortedEvent;
using attempts::DecodeResult;
using attempts::EventSink;
using attempts::sendRetryEventAndWait;

/// Splits "<think>...</think>" sections out of content that arrives in pieces; a piece that
/// may be the start of a tag is held back until the next piece decides it. Not thread-safe.
class thinkSplitter {
 public:
  struct Parts {
    std::string text;
    std::string thinking;
  };
  /// The answer text and the thinking of `chunk` (with what was held back before it).
  Parts push(std::string_view chunk);
  bool inThink() const { return in_think_; }
  /// Text held back as a possible tag start.
  const std::string& pending() const { return pending_; }
  /// Takes the held-back text.
  std::string takePending() { return std::exchange(pending_, {}); }

 private:
  bool in_think_ = false;
  std::string pending_;
};

/// One "usage" record of the stream.
struct openAIUsageResponse {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  int64_t total_tokens = 0;
  std::optional<int64_t> cached_tokens;
};

/// Merges a usage record into the usage being built: each count takes the new value when it
/// is above 0, so the last non-zero report of each count wins (vendors that repeat running
/// totals in every chunk end with their final totals).
void mergeOpenAIUsage(std::optional<Usage>& usage, const openAIUsageResponse& record);

struct DecodeOptions {
  /// Drop "reasoning_content" deltas.
  bool disable_reasoning = false;
  /// Split "<think>" sections out of the content.
  bool split_think = false;
};

/// Decodes the "data: " lines of a chat-completions body into events: one start event, the
/// text and thinking deltas as they arrive, then the assembled tool calls by stream index,
/// the usage and the done event. Looks at `abort` and `ctx` after every line; either ends
/// the decoding with one error event (stop reason "aborted") and no failure. Fails on a read
/// error, a stream "error" object, a line over 1 MiB, or a body that ends without "[DONE]"
/// or a finish reason.
DecodeResult parseSSE(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                      const EventSink& send, const DecodeOptions& options);

}  // namespace quarn::provider::openai
