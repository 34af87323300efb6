// How channel runs report failures, and what of a sub-agent's events is safe to show outside
// the run: raw provider and transport errors never reach the observers or the chat.
#pragma once

#include <optional>
#include <string_view>

#include "internal/agent/event.hpp"
#include "internal/agentruntime/execution/error_info.hpp"
#include "internal/util/error.hpp"

namespace quarn::serve::channels {

/// A run that stopped before its final answer.
inline const ErrorKind ErrIncompleteRun{"agent run incomplete"};

/// The payload of a channel run's failure: its classification.
struct channelRunFailure {
  agentruntime::execution::ErrorInfo info;
};

/// "The run could not be completed." when the classification gives no message.
inline constexpr std::string_view kRunFailedFallback = "The run could not be completed.";

/// An error whose text is the classification's user-facing message (or the fallback), with
/// `cause` kept in its chain and the classification as its channelRunFailure payload.
Error newChannelRunFailure(const std::optional<Error>& cause,
                           agentruntime::execution::ErrorInfo info);

/// The classification of a failed run: `info` when it has a message, else that of a
/// channelRunFailure in the chain, else `err` classified with only `phase` set.
agentruntime::execution::ErrorInfo channelFailureInfo(
    const std::optional<Error>& err, const agentruntime::execution::ErrorInfo* info,
    std::string_view phase);

/// The event with its error replaced by the user-facing message, for error events and
/// unsuccessful run ends; other events unchanged.
agent::Event channelSafeSubAgentEvent(agent::Event event);

/// Whether a run's source is a chat's: "feishu", "wechat" or "channel:..." (trimmed, any case).
bool isChannelRunSource(std::string_view source);

}  // namespace quarn::serve::channels
