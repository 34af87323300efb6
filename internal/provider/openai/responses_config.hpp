// The Responses settings of a provider entry: their validation, the prepared settings every
// request reads, the per-request check against what the model can do, and the capability
// report. Everything here is a pure function of its arguments except the system name lookup,
// and is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/chat.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/provider/tool_definition.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider::openai {

// ---------------------------------------------------------------------------------------
// Settings validation and preparation

/// The first broken rule of the Responses settings, or none. Changes nothing. Remote MCP
/// host names are resolved with `lookup`, the system resolver when null (500 ms per name; a
/// failed lookup passes).
Status validateResponsesConfig(config::ResponsesConfig cfg,
                               const std::function<Result<std::vector<std::string>>(
                                   const Context&, std::string_view)>* lookup = nullptr);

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

/// Resolves a host name to addresses before the context's deadline.
using HostLookup =
    std::function<Result<std::vector<std::string>>(const Context&, std::string_view)>;
/// A lookup through the system resolver ("ip" addresses) that gives up at the context's
/// deadline; a lookup still running then is left to finish on its own.
const HostLookup& SystemHostLookup();
/// A remote MCP server URL must be public https; `lookup`, when given, also checks what a
/// host name resolves to within 500 ms (a failed or late lookup passes).
Status validateRemoteMCPServerURLWithLookup(std::string_view url, const HostLookup* lookup);
/// The remote MCP entries of the settings, each with a server URL or a connector id.
Status validateResponsesRemoteMCP(const std::vector<config::AnyMap>& entries,
                                  const HostLookup* lookup);
/// Loopback, private, unspecified and link-local addresses (IPv4-mapped IPv6 included).
bool isPrivateNetworkIP(std::string_view address);
/// The rules of a strict structured-output schema, from `path` down.
Status validateStrictResponsesSchema(const ordered_json& schema, const std::string& path);

/// The prepared Responses settings for `cfg` (validated before).
responsesConfig prepareResponsesConfig(const config::ResponsesConfig& cfg);

// ---------------------------------------------------------------------------------------
// Wire vocabulary

/// One hosted output item type: the tool types that produce it and the attachment kinds
/// its items may carry.
struct responsesHostedItemRow {
  std::string_view itemType;
  std::vector<std::string_view> toolTypes;
  std::vector<std::string_view> attachmentKinds;
};
/// The six hosted output item types, fixed at build time.
const std::vector<responsesHostedItemRow>& responsesHostedItemTable();
/// True for the item types of the hosted item table.
bool isResponsesHostedItemType(std::string_view item_type);
/// The attachment kinds of a hosted item type; empty for other types too.
const std::vector<std::string_view>* responsesHostedItemAttachmentKinds(std::string_view item_type);

const std::vector<std::string>& responsesSupportedEvents();
/// Message, reasoning, function and custom tool items, item references, then the hosted
/// item types in table order (13 entries).
const std::vector<std::string>& responsesSupportedItems();
const std::vector<std::string>& responsesAttachmentKinds();
const std::vector<std::string>& responsesSupportedAnnotations();

// ---------------------------------------------------------------------------------------
// Model capabilities

/// What one model can do on the Responses path, derived from its compatibility record with
/// generous defaults; recomputed on every use.
struct responsesCapabilities {
  bool responses = true;
  bool previousResponse = true;
  bool conversation = true;
  bool background = true;
  bool structuredOutput = true;
  bool serviceTier = true;
  bool parallelTools = true;
  bool toolChoice = true;
  std::map<std::string, bool, std::less<>> hostedTools{};
  std::set<std::string, std::less<>> include{};
};
responsesCapabilities resolveResponsesCapabilities(const Model* model);

/// True when the model's compatibility switch `field` is present and false (an absent switch
/// does not count).
bool CompatExplicitlyFalse(const Model* model, std::optional<bool> ModelCompat::*field);

/// The rules of a custom tool's input format (free text, or a lark or regex grammar).
Status validateResponsesCustomTool(const ToolDefinition& tool);

/// The tool type a hosted request tool definition stands for.
std::string responsesHostedRequestToolType(std::string_view name, std::string_view provider_type);

/// Checks the prepared settings and the request (its tools and Responses options only)
/// against the model's capabilities; `background` is true only for a background start. The
/// first broken rule's error, or none.
Status validateResponsesCapabilitiesForRequest(const Adapter& adapter, const Model* model,
                                               bool background, const ChatParams& params);

/// What the provider can do with one model, for the HTTP server's capability overview. A
/// value record: the lists are the caller's to change.
struct ResponsesCapabilityReport {
  std::string ModelID{};
  std::string Provider{};
  std::string API{};
  bool SupportsResponses = false;
  bool SupportsPreviousResponse = false;
  bool SupportsConversation = false;
  bool SupportsBackground = false;
  bool SupportsStructuredOutput = false;
  bool SupportsServiceTier = false;
  bool SupportsParallelTools = false;
  bool SupportsToolChoice = false;
  bool SupportsAttachmentDownload = false;
  std::map<std::string, bool, std::less<>> HostedTools{};
  std::map<std::string, bool, std::less<>> HostedPolicies{};
  std::vector<std::string> SupportedInclude{};  // sorted
  std::vector<std::string> SupportedEvents{};
  std::vector<std::string> SupportedItems{};
  std::vector<std::string> AttachmentKinds{};
  std::vector<std::string> SupportedAnnotations{};
};

/// The report for `model_id` (exact match among the adapter's models; defaults when none).
struct ResponsesCapabilityReport responsesCapabilityReport(const Adapter& adapter,
                                                           std::string_view model_id);

}  // namespace quarn::provider::openai
