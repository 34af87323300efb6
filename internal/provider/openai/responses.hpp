// The Responses API side of the OpenAI-compatible provider, as far as the chat-completions
// path and the provider's setters need it: tool output text, validation and preparation of
// the Responses settings, and the entry point of the Responses stream.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/provider/stream_event.hpp"
#include "internal/provider/stream_threads.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider::openai {

/// The message's Content when not empty, else its non-empty "text" blocks joined by "\n".
std::string responseToolOutput(const Message& message);

/// The first broken rule of the Responses settings, or none. Changes nothing.
Status validateResponsesConfig(config::ResponsesConfig cfg);

/// Nothing (null) for an empty choice; "auto", "none" or "required" as the word; any other
/// choice {"type":"function","name":<choice>}. Trimmed first.
ordered_json responsesConfigToolChoice(std::string_view choice);

/// The hosted tools sent with every Responses request.
std::vector<responsesTool> responsesConfigHostedTools(
    const config::ResponsesHostedToolsConfig& tools);

struct HostedPolicies {
  std::map<std::string, responsesHostedPolicy, std::less<>> policies{};
  std::optional<Error> err{};
};
/// The code-interpreter limits of the "quarn" extension, or the error of a bad limit.
HostedPolicies responsesHostedPoliciesWithError(const config::ResponsesHostedToolsConfig& tools);

/// Resolves a host name to addresses before a deadline.
using HostLookup =
    std::function<Result<std::vector<std::string>>(const Context&, std::string_view)>;
/// A remote MCP server URL must be public https; `lookup`, when given, also checks what a
/// host name resolves to (a failed lookup passes).
Status validateRemoteMCPServerURLWithLookup(std::string_view url, const HostLookup* lookup);
/// Loopback, private, unspecified and link-local addresses.
bool isPrivateNetworkIP(std::string_view address);
/// The rules of a strict structured-output schema, from `path` down.
Status validateStrictResponsesSchema(const ordered_json& schema, const std::string& path);

/// The prepared Responses settings for `cfg` (validated before).
responsesConfig prepareResponsesConfig(const config::ResponsesConfig& cfg);

/// The Responses stream of one chat: a channel of capacity 100 that one stream thread feeds
/// and closes. Until the Responses protocol is in place it answers with one error event.
StreamChannel chatResponses(std::shared_ptr<const Adapter> adapter, StreamThreads& threads,
                            const Context& ctx, const ChatParams& params);

}  // namespace quarn::provider::openai
