// Conversions between the embedding API's records (quarn::sdk) and the system's own, and the
// relays that carry a queue of one world into the other. Every conversion copies: the two
// sides never share a record.
#pragma once

#include <vector>

#include "agent/event.hpp"
#include "agent/provider.hpp"
#include "agent/types.hpp"
#include "internal/agent/event.hpp"
#include "internal/context/context.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/stream_event.hpp"
#include "internal/agent/owned_threads.hpp"
#include "internal/tools/results.hpp"

namespace quarn::agent {

// Messages and their parts. The internal timestamp, reasoning-token count and cost do not
// cross: a message converted from the API has a zero timestamp and a zero cost.
sdk::Message MessageToPublic(const provider::Message& message);
provider::Message MessageFromPublic(const sdk::Message& message);
std::vector<sdk::Message> MessagesToPublic(const std::vector<provider::Message>& messages);
std::vector<provider::Message> MessagesFromPublic(const std::vector<sdk::Message>& messages);
sdk::ContentBlock ContentBlockToPublic(const provider::ContentBlock& block);
provider::ContentBlock ContentBlockFromPublic(const sdk::ContentBlock& block);
sdk::ImageContent ImageToPublic(const provider::ImageContent& image);
provider::ImageContent ImageFromPublic(const sdk::ImageContent& image);
sdk::Usage UsageToPublic(const provider::Usage& usage);
provider::Usage UsageFromPublic(const sdk::Usage& usage);
sdk::ContextUsage ContextUsageToPublic(const context::ContextUsage& usage);
sdk::ToolDefinition ToolDefinitionToPublic(const provider::ToolDefinition& def);

// Events. Internal types 0 to 23 keep their numbers; retry, compaction and pressure events
// move (24->28, 25->24, 26->25, 27->26, 28->27, 29->29); anything else becomes a status
// message (20).
sdk::EventType EventTypeToPublic(int internal_type);
/// The event with its type renumbered. The assistant entry id and message and the pressure
/// fields are not carried.
sdk::Event EventToPublic(const Event& event);

// Provider side.
/// The model with the API's fields; pricing, sampling and the other compatibility switches
/// stay unset, and MaxTokensSet off.
provider::ModelPtr ModelInfoToInternal(const sdk::ModelInfo& info);
/// Messages, tools, prompt, thinking level, maximum tokens and model id; temperature, top-p
/// and the Responses options are not carried. Abort is a context that ends when the internal
/// abort signal closes.
sdk::ChatParams ChatParamsToPublic(const provider::ChatParams& params);
/// Public stream types 1..8 map to 1, 2, 4, 5, 6, 7, 8, 9; any other to 0, which the loop
/// ignores. RetryMaxAttempts fills both internal retry maxima.
provider::StreamEvent StreamEventFromPublic(const sdk::StreamEvent& event);

/// Carries a run's events into a public queue of capacity 100 on a relay thread of `relays`,
/// converting each with EventToPublic, and closes the public queue after the last event. The
/// relay waits while the public queue is full and drops nothing; once `relays` is going away
/// it stops forwarding and only drains the internal queue so that the run can end.
sdk::EventQueue WrapEventChan(const EventChannel& events, OwnedThreads& relays);

}  // namespace quarn::agent
