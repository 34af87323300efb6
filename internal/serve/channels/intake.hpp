// What message intake derives from an inbound message on its own.
#pragma once

#include <string>
#include <vector>

#include "internal/agentruntime/session/input_resources.hpp"
#include "internal/messaging/messaging.hpp"

namespace quarn::serve::channels {

/// One input item per attachment, in order; an attachment the platform cannot open fails
/// with "channel attachment is missing an authenticated platform reader" when read.
std::vector<agentruntime::session::InputIngress> channelAttachmentIngresses(
    const messaging::InboundMessage& msg);

/// "channel:<platform>:<user>:<message id>", or for a message without id a digest of
/// everything that makes it that message.
std::string channelMessageIdempotencyKey(const messaging::InboundMessage& msg);

}  // namespace quarn::serve::channels
