// The events of the stream that answers Provider::Chat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/provider/message.hpp"
#include "internal/provider/usage.hpp"
#include "internal/util/channel.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider {

/// The type number of a stream event; the numbers are a format (print mode and the
/// front ends show them).
enum class StreamEventType : int {
  /// No content: sent when an adapter begins to decode a response (the Responses path puts
  /// request diagnostics in Metadata). Consumers take no content from it.
  kStart = 0,
  kTextDelta = 1,
  kThinkDelta = 2,
  kThinkSignature = 3,
  /// One complete tool call in ToolCall.
  kToolCall = 4,
  kUsage = 5,
  /// StopReason as the provider sent it, Attachments, Metadata.
  kDone = 6,
  /// Error and StopReason: "aborted" when the context ended or Abort was closed, "error"
  /// for stream failures the adapter labels so, else empty.
  kError = 7,
  kHostedItem = 8,
  /// A retry is coming: RetryAttempt (1-based), RetryMax and RetryMaxAttempts (both the
  /// maximum number of retries), RetryAfterMS, RetryDetail, Error with the notice text, and
  /// RetryCause with the failure being retried.
  kRetry = 9,
};

/// One item of a provider stream (in memory only). The stream thread creates each event
/// and does not touch it after sending.
struct StreamEvent {
  StreamEventType Type = StreamEventType::kStart;
  std::string TextDelta{};
  std::string ThinkDelta{};
  std::string ThinkSignature{};
  std::optional<ToolCallBlock> ToolCall{};
  std::optional<provider::HostedItem> HostedItem{};
  std::optional<provider::Usage> Usage{};
  std::optional<quarn::Error> Error{};
  std::string StopReason{};
  int64_t RetryAttempt = 0;
  int64_t RetryMax = 0;
  int64_t RetryMaxAttempts = 0;
  int64_t RetryAfterMS = 0;
  std::string RetryDetail{};
  /// The failure a retry notice is about, in the words the chat would have ended with
  /// ("API error 503: ...").
  std::optional<quarn::Error> RetryCause{};
  std::string ProviderEventType{};
  std::string ItemID{};
  std::string CallID{};
  JSONMap Metadata{};
  std::vector<Attachment> Attachments{};
};

/// An error event with `err` and `stop_reason`.
inline StreamEvent ErrorEvent(quarn::Error err, std::string stop_reason = "") {
  StreamEvent ev;
  ev.Type = StreamEventType::kError;
  ev.Error = std::move(err);
  ev.StopReason = std::move(stop_reason);
  return ev;
}

/// The error of a stream ended because ChatParams::Abort was closed.
inline const ErrorKind kAborted{"aborted"};

/// Capacity of every adapter's stream channel.
inline constexpr std::size_t kStreamChannelCapacity = 100;

/// The channel Chat returns. The adapter's stream thread alone sends on it and closes it
/// after its last event; the caller reads until it is closed (or cancels its context).
using StreamChannel = std::shared_ptr<Channel<StreamEvent>>;

/// A stream channel of kStreamChannelCapacity, its reader woken per batch of deltas.
inline StreamChannel MakeStreamChannel() {
  return MakeBurstChannel<StreamEvent>(kStreamChannelCapacity);
}

}  // namespace quarn::provider
