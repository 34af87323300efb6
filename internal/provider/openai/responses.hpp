// The Responses API path of the OpenAI-compatible provider: one chat becomes one Responses
// request (input items, tools, settings and per-call options), and its streamed answer
// becomes stream events, with retries and an archive of every response read. The request
// builders are pure functions; runResponses is one call's stream thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/provider/openai/responses_codec.hpp"
#include "internal/provider/openai/responses_config.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/provider/stream_event.hpp"
#include "internal/provider/stream_threads.hpp"
#include "internal/provider/transport.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::provider::openai {

// ---------------------------------------------------------------------------------------
// Request records

/// One content block of an input item; keys left out when empty, except type.
struct responsesContentBlock {
  std::string type{};
  std::string text{};
  std::string image_url{};
  std::string detail{};
  std::string file_id{};
  std::string file_url{};
  std::string file_data{};
  std::string filename{};
  std::string audio_url{};
  std::string format{};
  std::string video_url{};
  friend bool operator==(const responsesContentBlock&, const responsesContentBlock&) = default;
};

/// A tool output: a string, or (custom tools) a list of blocks.
using responsesToolOutput = std::variant<std::string, std::vector<responsesContentBlock>>;

/// One input item: a stored item sent verbatim (raw), or the fields below.
struct responsesInputItem {
  std::optional<std::string> raw{};
  std::string type{};
  std::string role{};
  std::optional<std::vector<responsesContentBlock>> content{};
  std::string call_id{};
  std::string name{};
  std::string arguments{};
  std::string input{};
  std::optional<responsesToolOutput> output{};
};

struct responsesReasoning {
  std::string effort{};
  std::string summary{};
  std::string context{};
  std::string mode{};
};

struct responsesTextFormatRecord {
  std::string type{};
  std::string name{};
  std::string description{};
  std::optional<bool> strict{};
  std::string schema{};  // raw JSON
};

struct responsesText {
  responsesTextFormatRecord format{};
};

struct responsesPromptCacheOptions {
  std::string mode{};
  std::string ttl{};
};

/// The request body, keys written in this order; `model`, `input` and `stream` always.
struct responsesRequest {
  std::string model{};
  std::string instructions{};
  std::vector<responsesInputItem> input{};
  std::vector<responsesTool> tools{};
  int64_t max_output_tokens = 0;
  std::optional<double> temperature{};
  std::optional<double> top_p{};
  std::optional<bool> store{};
  std::string previous_response_id{};
  std::string conversation{};
  std::string truncation{};
  bool stream = false;
  bool background = false;
  std::vector<std::string> include{};
  std::optional<responsesReasoning> reasoning{};
  std::optional<bool> parallel_tool_calls{};
  int64_t max_tool_calls = 0;
  ordered_json tool_choice{};  // null: none
  std::optional<responsesText> text{};
  std::string prompt_cache_key{};
  std::string prompt_cache_retention{};
  std::optional<responsesPromptCacheOptions> prompt_cache_options{};
  std::string service_tier{};
  std::map<std::string, std::string, std::less<>> metadata{};
  std::string safety_identifier{};
};

/// A tool with a non-empty parameter schema that is not valid JSON, a raw item that is not
/// valid JSON ("invalid raw Responses input item") or a schema that is not, fail.
Result<ordered_json> responsesInputItemJSON(const responsesInputItem& item);
Result<ordered_json> responsesToolJSON(const responsesTool& tool);
Result<ordered_json> responsesRequestJSON(const responsesRequest& request);
/// The encoded body; "marshal request: <cause>" on failure is the caller's to add.
Result<std::string> encodeResponsesRequest(const responsesRequest& request);

// ---------------------------------------------------------------------------------------
// Request building

/// The request for `params` with the model id already chosen (`model` may be null). Only
/// replay items can make it fail.
Result<responsesRequest> buildResponsesRequest(const Adapter& adapter, const std::string& model_id,
                                               const Model* model, bool stream, bool background,
                                               const ChatParams& params);
/// The input items of the messages (images of tool results follow the run of results).
std::vector<responsesInputItem> convertResponsesInput(const Adapter& adapter,
                                                      const ChatParams& params);
/// Raw items from stored JSON: each non-empty, valid and at most 131072 bytes.
Result<std::vector<responsesInputItem>> nativeResponsesReplayInput(
    const std::vector<std::string>& items);
std::vector<responsesTool> convertResponsesTools(const std::vector<ToolDefinition>& tools);
void applyResponsesConfig(const Adapter& adapter, responsesRequest& request,
                          const ResponseOptions* options);
void applyResponsesOptions(responsesRequest& request, const ResponseOptions* options);
std::vector<responsesContentBlock> responsesMessageContent(const Adapter& adapter,
                                                           std::string_view text_type,
                                                           const Message& message);
/// The message's Content when not empty, else its non-empty "text" blocks joined by "\n".
std::string responseToolOutput(const Message& message);
responsesToolOutput responseCustomToolOutput(const Message& message);
/// The configured key, else "loomcrafts:<base URL without scheme>:<model id>", else "".
std::string responsesPromptCacheKey(const Adapter& adapter, std::string_view model_id);

/// One setting the builder had to leave out.
struct responsesDiagnostic {
  std::string field{};
  std::string action{};
  std::string reason{};
};
std::vector<responsesDiagnostic> responsesRequestDiagnostics(const ChatParams& params,
                                                             const responsesRequest& request);

// ---------------------------------------------------------------------------------------
// Stream reading

/// One Responses chat, run on its stream thread (see AdapterProvider::StartChat): the request
/// with its retries, then the events of the answer in order, through `send`; the
/// ResponseArchive callback of the options runs on that thread before the chat ends. Sends
/// exactly one closing event.
void runResponses(const Adapter& a, const ChatParams& params, const Context& ctx,
                  const EventSink& send);

struct ResponsesParseResult {
  /// Text, refusal, thinking or tool-call output was seen (then no retry).
  bool output = false;
  /// Why the body failed; none on success or after an abort (its event was sent).
  std::optional<Error> err{};
};

/// Reads one 200 body to its end: a start event, the deltas as they come, and at the end
/// the tool calls, the usage and the done event. A body that ends without a terminal event
/// fails ("responses stream ended before a terminal event: unexpected EOF") and reports no
/// tool call. Archives the response on every way out.
ResponsesParseResult parseResponsesSSE(const Context& ctx, const Adapter& adapter,
                                       ReadCloser& body, const EventSink& send,
                                       const std::vector<responsesDiagnostic>& diagnostics,
                                       const ChatParams& params);

/// Builds the archive of the response read so far and hands it to the options' callback
/// (nothing without a callback, or without a response id and items).
void archiveResponsesTurn(const Adapter& adapter, const responsesNormalizer& normalizer,
                          const ChatParams& params);

}  // namespace quarn::provider::openai
