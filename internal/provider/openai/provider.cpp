/*
 * Turns one chat into HTTP attempts against an OpenAI-style service, and sorts failures into
 * classes a caller can act on. Chat picks the path from the stored settings. The chat-completions
 * path resolves the model, encodes the request body and fills an Exchange with callbacks for
 * headers, decoding and resending, which attempts::Run then drives. The setters change adapter_,
 * which the path choice, the file downloads and the response-state queries all read, so they
 * belong before the first chat.
 */
#include "internal/provider/openai/provider.hpp"

#include <cstdlib>

#include "internal/provider/debug.hpp"
#include "internal/provider/hostedfiles/hostedfiles.hpp"
#include "internal/provider/openai/hosts.hpp"
#include "internal/provider/openai/request.hpp"
#include "internal/provider/openai/responses.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::openai {
namespace {

// The input price is passed twice, so a cache write costs as much as plain input: gpt-4o-mini has
// `in` 0.15 and gets CacheWrite 0.15, while its cache read is 0.075.
ModelPtr MakeModel(std::string id, std::string name, bool reasoning, int64_t window,
                   int64_t max_tokens, double in, double out, double cache_read) {
  return BuiltInModel("openai", std::move(id), std::move(name), reasoning, window, max_tokens,
                      ModelPricing{in, out, cache_read, in});
}

// The stream thread of one chat-completions call. Every way out has sent exactly one
// closing event (tool calls, usage and done; or one error); StartChat closes the channel.
void RunChatCompletions(const Adapter& a, const ChatParams& params, const Context& ctx,
                        const EventSink& send) {
  // An unusable choice, such as an empty id with no models to pick from, ends here with one error
  // event and no request.
  auto chosen = chatModel(a, params);
  if (!chosen) {
    send(ErrorEvent(chosen.error()));
    return;
  }
  const auto& [model_id, model] = *chosen;
  openAIRequest request = buildRequest(a, params, model_id, model.get());
  std::string body = encodeRequest(request);
  DebugJSON("OpenAI request JSON", body);
  // baseURL carries no trailing "/", so the join yields exactly one slash, as in
  // "/v1/chat/completions".
  attempts::Exchange ex =
      attempts::ExchangeOver(a, a.baseURL + "/chat/completions", std::move(body));
  // This callback refers to `a`, and resend below refers to request, params and model, so ex must
  // not outlive this call.
  ex.set_headers = [&a](HttpRequest& req) { setStreamRequestHeaders(a, req); };
  ex.send_error_format = "send request: %w";
  ex.response_debug_label = "OpenAI response JSON";

  DecodeOptions decode;
  decode.disable_reasoning = a.disableReasoning;
  // The splitter follows the record of the requested id; with no id none is found.
  ModelPtr own = a.FindModel(params.ModelID);
  decode.split_think = own && own->Compat && own->Compat->ParseReasoningInContent;
  ex.decode = [decode](const Context& c, const AbortSignal& abort, ReadCloser& body,
                       const EventSink& sink) { return parseSSE(c, abort, body, sink, decode); };
  // A service that knows only max_completion_tokens hears the request again with it.
  ex.resend = [&](int status, const std::string& text) -> std::optional<std::string> {
    // Sending again helps only if max_tokens was really in the body: MaxTokens at least 1, and a
    // model that does not use max_completion_tokens already. Another status, or a 400 with a
    // different text, gives nullopt and is handled as an ordinary error.
    if (status != 400 || params.MaxTokens < 1 ||
        maxTokensField(model.get()) == "max_completion_tokens" ||
        !isMaxTokensUnsupportedResponse(text)) {
      return std::nullopt;
    }
    // The refused field is zeroed so that the encoder leaves it out; with MaxTokens 4096 the
    // second body holds max_completion_tokens 4096 alone.
    request.max_tokens = 0;
    request.max_completion_tokens = params.MaxTokens;
    return encodeRequest(request);
  };
  attempts::Run(ex, params, ctx, send);
}

}  // namespace

ModelPtr Adapter::FindModel(std::string_view id) const { return FindModelByID(models, id); }

// Origins are compared, not text: capitals in the host still match, while plain http on the same
// host does not.
bool vendorKeyFallbackAllowed(std::string_view base_url) {
  return attempts::OnOwnOrigin(base_url, kOpenAIDefaultBaseURL);
}

std::vector<ModelPtr> DefaultModels() {
  return {
      MakeModel("gpt-4o", "GPT-4o", false, 128000, 16384, 2.5, 10.0, 1.25),
      MakeModel("gpt-4o-mini", "GPT-4o Mini", false, 128000, 16384, 0.15, 0.6, 0.075),
      MakeModel("o1", "o1", true, 200000, 100000, 15.0, 60.0, 7.5),
      MakeModel("o3-mini", "o3-mini", true, 200000, 100000, 1.1, 4.4, 0.55),
  };
}

// Two arguments read base_url and their evaluation order is unspecified, so neither may move from
// it.
Provider::Provider(std::string api_key, std::string base_url, std::vector<ModelPtr> models,
                   std::shared_ptr<Transport> client)
    : AdapterProvider(attempts::KeyOrVendorVariable(std::move(api_key), base_url,
                                                    kOpenAIDefaultBaseURL, "OPENAI_API_KEY"),
                      base_url, kOpenAIDefaultBaseURL, std::move(models), std::move(client)) {
  // getenv gives null for an unset variable, and a string_view must not be built from null, so
  // that test comes first.
  const char* disable = std::getenv("OPENAI_DISABLE_REASONING");
  adapter_.disableReasoning =
      disable && (std::string_view(disable) == "1" || std::string_view(disable) == "true");
}

std::string Provider::API() const { return adapter_.api; }
std::string Provider::Name() const { return adapter_.name; }

StreamChannel Provider::Chat(const Context& ctx, const ChatParams& params) {
  if (adapter_.useResponsesAPI) return StartChat(ctx, params, runResponses);
  return chatCompletions(ctx, params);
}

StreamChannel Provider::chatCompletions(const Context& ctx, const ChatParams& params) {
  return StartChat(ctx, params, RunChatCompletions);
}

namespace {
// File downloads go out with the same root, key, extra headers and transport as the chats.
hostedfiles::Source FilesSource(const Adapter& a) {
  return hostedfiles::Source{a.baseURL, a.apiKey, a.headers, a.client};
}
}  // namespace

Result<AttachmentContent> Provider::ResolveAttachment(const Context& ctx,
                                                      std::string_view reference) {
  return hostedfiles::ResolveAttachment(ctx, FilesSource(adapter_), reference);
}

Result<AttachmentContent> Provider::ResolveAttachmentWithMetadata(const Context& ctx,
                                                                  const Attachment& attachment) {
  return hostedfiles::ResolveAttachmentWithMetadata(ctx, FilesSource(adapter_), attachment);
}

std::string Provider::ResponseStateMode() const {
  return adapter_.responses->stateMode.empty() ? "replay" : adapter_.responses->stateMode;
}

// Judges by the message text alone, permission before expiry: a text with both "forbidden" and
// "api error 404" is a permission failure. An absent error counts as a failed request.
provider::ResponseStateFailureClass Provider::ResponseStateFailureClass(
    const std::optional<Error>& err) const {
  if (!err) return std::string(kResponseStateFailureRequestFailed);
  std::string text = err->message();
  // Only ASCII letters are folded, independent of the locale; the words searched for below must
  // therefore be written in lower case.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (has("api error 401") || has("api error 403") || has("unauthorized") || has("forbidden") ||
      has("permission")) {
    return std::string(kResponseStateFailurePermission);
  }
  // Status 404 or 410 is enough alone, but the vaguer words need previous_response_id beside them:
  // a bare "model not found" falls through to the last return.
  if (has("api error 404") || has("api error 410") ||
      (has("previous_response_id") && (has("expired") || has("not found") || has("invalid")))) {
    return std::string(kResponseStateFailureExpired);
  }
  return std::string(kResponseStateFailureRequestFailed);
}

bool Provider::ResponseStateFallbackError(const std::optional<Error>& err) const {
  auto cls = ResponseStateFailureClass(err);
  return cls == kResponseStateFailureExpired || cls == kResponseStateFailurePermission;
}

void Provider::SetUseResponsesAPI(bool use) {
  adapter_.useResponsesAPI = use;
  adapter_.api = std::string(kAPIOpenAIResponses);
}

// Validation comes first, so a refused configuration returns before adapter_ changes. A new const
// object replaces the old one instead of editing it, because adapter copies held by running chats
// share it by pointer.
Status Provider::SetResponsesConfig(const config::ResponsesConfig& cfg) {
  QUARN_TRY(validateResponsesConfig(cfg));
  adapter_.responses = std::make_shared<const responsesConfig>(prepareResponsesConfig(cfg));
  return Ok();
}

void Provider::SetMaxImagesPerRequest(int64_t cap) { adapter_.maxImagesPerRequest = cap; }
void Provider::SetThinkingFormat(std::string format) {
  adapter_.thinkingFormat = std::move(format);
}
void Provider::DisableReasoning() { adapter_.disableReasoning = true; }
bool Provider::IsReasoningDisabled() const { return adapter_.disableReasoning; }
bool Provider::ResponsesBackgroundEnabled() const { return adapter_.responses->background; }

// Zero means that no code_interpreter policy was configured.
std::chrono::seconds Provider::ResponsesHostedTimeout() const {
  auto it = adapter_.responses->hostedPolicies.find("code_interpreter");
  return it == adapter_.responses->hostedPolicies.end() ? std::chrono::seconds(0)
                                                        : it->second.Timeout;
}

}  // namespace quarn::provider::openai
