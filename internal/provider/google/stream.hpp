// Decoding a streamGenerateContent answer into stream events.
#pragma once

#include <string_view>

#include "internal/provider/attempts/attempts.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/transport.hpp"
#include "internal/util/context.hpp"

namespace quarn::provider::google {

using attempts::DecodeResult;
using attempts::EventSink;

/// Decodes the "data: " chunks of one answer: one start event, then per part text, thought
/// text, signature and function-call events in order (calls without an id get
/// "google_toolcall_<n>"), then the usage of the last "usageMetadata" (thinking tokens
/// counted into Output, where they are priced, and also kept in Reasoning) and the done
/// event with the last finish reason in lower case. A blocked prompt ends like a finish
/// reason, with its block reason. Looks at `abort` and `ctx` after every line; either ends
/// the decoding with one "aborted" error event and no failure. Fails on a read error, an
/// "error" chunk ("<status>: <message>"), a line over 1 MiB, or a body that ends without a
/// finish reason (a cut answer). `provider` and `api` label the debug record.
DecodeResult parseSSE(const Context& ctx, const AbortSignal& abort, ReadCloser& body,
                      const EventSink& send, std::string_view provider, std::string_view api);

}  // namespace quarn::provider::google
