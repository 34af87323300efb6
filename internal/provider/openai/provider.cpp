#include "internal/provider/openai/provider.hpp"

#include <cstdlib>

#include "internal/provider/debug.hpp"
#include "internal/provider/hostedfiles/hostedfiles.hpp"
#include "internal/provider/openai/hosts.hpp"
#include "internal/provider/openai/request.hpp"
#include "internal/provider/openai/responses.hpp"
#include "internal/provider/openai/stream.hpp"
#include "internal/provider/retry.hpp"
#include "internal/ua/ua.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::provider::openai {
namespace {

ModelPtr MakeModel(std::string id, std::string name, bool reasoning, int64_t window,
                   int64_t max_tokens, double in, double out, double cache_read) {
  auto m = std::make_shared<Model>();
  m->ID = std::move(id);
  m->Name = std::move(name);
  m->Provider = "openai";
  m->Reasoning = reasoning;
  m->Input = {"text", "image"};
  m->Cost = ModelPricing{in, out, cache_read, in};
  m->ContextWindow = window;
  m->MaxTokens = max_tokens;
  return m;
}

// The stream thread of one chat-completions call. Every way out has sent exactly one
// closing event (tool calls, usage and done; or one error); the caller closes the channel.
void RunChatCompletions(const Adapter& a, const ChatParams& params, const Context& ctx,
                        const EventSink& send) {
  if (a.apiKey.empty()) {
    send(ErrorEvent(MissingKeyError(a.keyOwner)));
    return;
  }
  std::string model_id = params.ModelID;
  if (model_id.empty() && !a.models.empty() && a.models.front()) model_id = a.models.front()->ID;
  if (model_id.empty()) {
    send(ErrorEvent(Errorf("no models available from provider %q", a.name)));
    return;
  }
  ModelPtr model = a.FindModel(model_id);
  openAIRequest request = buildRequest(a, params, model_id, model.get());
  std::string body = encodeRequest(request);
  DebugJSON("OpenAI request JSON", body);

  int64_t max_retries = 0, base_delay = 2000;
  if (a.retry && a.retry->Enabled) {
    max_retries = a.retry->MaxRetries;
    base_delay = a.retry->BaseDelayMs;
  }
  // The request is bound to a context that the abort signal ends too, so that a stop also
  // ends a blocked connect or read at once.
  auto [req_ctx, cancel_req] = Context::WithCancel(ctx);
  CancelRegistration on_abort = params.Abort.Done().OnCancel([cancel = cancel_req] { cancel(); });
  auto stopped = [&] { return params.Abort.IsClosed() || ctx.IsDone(); };

  DecodeOptions decode;
  decode.disable_reasoning = a.disableReasoning;
  // The splitter follows the record of the requested id; with no id none is found.
  ModelPtr own = a.FindModel(params.ModelID);
  decode.split_think = own && own->Compat && own->Compat->ParseReasoningInContent;

  bool fallback_used = false;
  for (int64_t attempt = 0; attempt <= max_retries;) {
    if (stopped()) {
      send(AbortedEvent(ctx, params.Abort));
      return;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = a.baseURL + "/chat/completions";
    req.body = body;
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + a.apiKey, true);
    req.headers.Set("Accept", "text/event-stream");
    req.headers.Set("User-Agent", ua::UserAgent());
    if (a.headers) ApplyHeaders(req, *a.headers);

    std::optional<Error> retry_error, cause;
    auto stream = a.client->Stream(req_ctx, req);
    if (!stream) {
      if (stopped()) {
        send(AbortedEvent(ctx, params.Abort));
        return;
      }
      cause = Errorf("send request: %w", stream.error());
      if (attempt < max_retries && IsRetryable(stream.error(), 0)) {
        retry_error = stream.error();
      } else {
        send(ErrorEvent(*cause));
        return;
      }
    } else if ((*stream)->status() == 200) {
      if (auto wrong = CheckEventStream(**stream)) {
        (*stream)->Close();
        send(ErrorEvent(*wrong));
        return;
      }
      auto reader = NewIdleTimeoutReadCloser(NewHTTPBody(std::move(*stream)), a.streamIdleTimeout);
      DecodeResult result = parseSSE(ctx, params.Abort, *reader, send, decode);
      reader->Close();
      if (!result.err) return;
      if (stopped()) {
        send(AbortedEvent(ctx, params.Abort));
        return;
      }
      cause = Errorf("stream read error: %w", *result.err);
      if (attempt < max_retries && !result.output && IsRetryable(result.err, 0)) {
        retry_error = result.err;
      } else {
        send(ErrorEvent(*cause, "error"));
        return;
      }
    } else {
      int status = (*stream)->status();
      auto all = (*stream)->ReadAll();
      std::string text = all ? std::move(*all) : std::string();
      (*stream)->Close();
      DebugJSON("OpenAI response JSON", text);
      if (status == 400 && !fallback_used && params.MaxTokens >= 1 &&
          maxTokensField(model.get()) != "max_completion_tokens" &&
          isMaxTokensUnsupportedResponse(text)) {
        request.max_tokens = 0;
        request.max_completion_tokens = params.MaxTokens;
        body = encodeRequest(request);
        fallback_used = true;
        continue;  // the same attempt again, at once
      }
      Error http_error(Sprintf("HTTP %d: %s", status, text));
      cause = Error(Sprintf("API error %d: %s", status, text));
      if (attempt < max_retries && IsRetryable(http_error, status)) {
        retry_error = http_error;
      } else {
        send(ErrorEvent(*cause));
        return;
      }
    }
    if (!sendRetryEventAndWait(ctx, params.Abort, send, attempt, max_retries, base_delay,
                               retry_error, cause)) {
      return;
    }
    ++attempt;
  }
  send(ErrorEvent(Error(Sprintf("all %d retry attempts exhausted", max_retries))));
}

}  // namespace

ModelPtr Adapter::FindModel(std::string_view id) const {
  for (const auto& m : models) {
    if (m && m->ID == id) return m;
  }
  return nullptr;
}

bool vendorKeyFallbackAllowed(std::string_view base_url) {
  if (base_url.empty()) return true;
  auto parsed = ParseURL(base_url);
  auto own = ParseURL(kOpenAIDefaultBaseURL);
  return parsed && own && parsed->Scheme == own->Scheme && ToLowerASCII(parsed->Host) == own->Host;
}

std::vector<ModelPtr> DefaultModels() {
  return {
      MakeModel("gpt-4o", "GPT-4o", false, 128000, 16384, 2.5, 10.0, 1.25),
      MakeModel("gpt-4o-mini", "GPT-4o Mini", false, 128000, 16384, 0.15, 0.6, 0.075),
      MakeModel("o1", "o1", true, 200000, 100000, 15.0, 60.0, 7.5),
      MakeModel("o3-mini", "o3-mini", true, 200000, 100000, 1.1, 4.4, 0.55),
  };
}

Provider::Provider(std::string api_key, std::string base_url, std::vector<ModelPtr> models,
                   std::shared_ptr<Transport> client)
    : threads_(std::make_unique<StreamThreads>()) {
  if (api_key.empty() && vendorKeyFallbackAllowed(base_url)) {
    const char* env = std::getenv("OPENAI_API_KEY");
    api_key = env ? env : "";
  }
  if (base_url.empty()) base_url = std::string(kOpenAIDefaultBaseURL);
  while (base_url.ends_with('/')) base_url.pop_back();
  adapter_.apiKey = std::move(api_key);
  adapter_.baseURL = std::move(base_url);
  adapter_.models = std::move(models);
  adapter_.client = client ? std::move(client) : std::make_shared<Transport>();
  const char* disable = std::getenv("OPENAI_DISABLE_REASONING");
  adapter_.disableReasoning =
      disable && (std::string_view(disable) == "1" || std::string_view(disable) == "true");
}

Provider::~Provider() { threads_.reset(); }

std::string Provider::API() const { return adapter_.api; }
std::string Provider::Name() const { return adapter_.name; }
std::vector<ModelPtr> Provider::Models() const { return adapter_.models; }
ModelPtr Provider::GetModel(std::string_view id) const { return adapter_.FindModel(id); }

std::shared_ptr<const Adapter> Provider::Snapshot() const {
  auto copy = std::make_shared<Adapter>(adapter_);
  std::lock_guard lock(retry_mu_);
  if (retry_config_) copy->retry = *retry_config_;
  return copy;
}

StreamChannel Provider::Chat(const Context& ctx, const ChatParams& params) {
  if (adapter_.useResponsesAPI) return chatResponses(Snapshot(), *threads_, ctx, params);
  return chatCompletions(ctx, params);
}

StreamChannel Provider::chatCompletions(const Context& ctx, const ChatParams& params) {
  auto ch = MakeStreamChannel();
  Context lifetime = threads_->Lifetime();
  // The job outlives this call, so it keeps its own parameters: one copy, shared by the
  // closure's copies, however long the history they carry.
  auto own = std::make_shared<const ChatParams>(params);
  threads_->Start(ctx, [ch, adapter = Snapshot(), own, lifetime](const Context& run_ctx) {
    // Sends wait for room while the consumer reads. Once the provider is gone they no
    // longer wait, so its closing event still lands where there is room.
    EventSink send = [&](StreamEvent ev) {
      if (lifetime.IsDone()) return ch->TrySend(std::move(ev));
      return ch->Send(std::move(ev), lifetime);
    };
    RunChatCompletions(*adapter, *own, run_ctx, send);
    ch->Close();
  });
  return ch;
}

namespace {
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

provider::ResponseStateFailureClass Provider::ResponseStateFailureClass(
    const std::optional<Error>& err) const {
  if (!err) return std::string(kResponseStateFailureRequestFailed);
  std::string text = err->message();
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  auto has = [&](std::string_view w) { return text.find(w) != std::string::npos; };
  if (has("api error 401") || has("api error 403") || has("unauthorized") || has("forbidden") ||
      has("permission")) {
    return std::string(kResponseStateFailurePermission);
  }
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

void Provider::SetRetryConfig(std::shared_ptr<RetryConfig> config) {
  std::lock_guard lock(retry_mu_);
  retry_config_ = std::move(config);
}

void Provider::SetHeaders(const std::map<std::string, std::string>& headers) {
  if (headers.empty()) {
    adapter_.headers.reset();
  } else {
    adapter_.headers = headers;
  }
}

void Provider::SetAPIKey(std::string key, KeyOwner owner) {
  if (!key.empty()) adapter_.apiKey = std::move(key);
  adapter_.keyOwner = std::move(owner);
}

void Provider::SetUseResponsesAPI(bool use) {
  adapter_.useResponsesAPI = use;
  adapter_.api = std::string(kAPIOpenAIResponses);
}

Status Provider::SetResponsesConfig(const config::ResponsesConfig& cfg) {
  QUARN_TRY(validateResponsesConfig(cfg));
  adapter_.responses = std::make_shared<const responsesConfig>(prepareResponsesConfig(cfg));
  return Ok();
}

void Provider::SetStreamIdleTimeout(std::chrono::nanoseconds idle) {
  adapter_.streamIdleTimeout = idle;
}

void Provider::SetMaxImagesPerRequest(int64_t cap) { adapter_.maxImagesPerRequest = cap; }
void Provider::SetThinkingFormat(std::string format) {
  adapter_.thinkingFormat = std::move(format);
}
void Provider::DisableReasoning() { adapter_.disableReasoning = true; }
bool Provider::IsReasoningDisabled() const { return adapter_.disableReasoning; }
bool Provider::ResponsesBackgroundEnabled() const { return adapter_.responses->background; }

std::chrono::seconds Provider::ResponsesHostedTimeout() const {
  auto it = adapter_.responses->hostedPolicies.find("code_interpreter");
  return it == adapter_.responses->hostedPolicies.end() ? std::chrono::seconds(0)
                                                        : it->second.Timeout;
}

std::shared_ptr<Provider> NewProvider(std::string api_key, std::string base_url) {
  return NewProviderWithModels(std::move(api_key), std::move(base_url), DefaultModels());
}

std::shared_ptr<Provider> NewProviderWithModels(std::string api_key, std::string base_url,
                                                std::vector<ModelPtr> models) {
  auto p = NewProviderWithModelsAndOptions(api_key, base_url, models, "", false);
  if (p) return *p;
  auto client = NewStreamHTTPClientWithOptions("", false);
  return std::make_shared<Provider>(std::move(api_key), std::move(base_url), std::move(models),
                                    client ? *client : std::make_shared<Transport>());
}

Result<std::shared_ptr<Provider>> NewProviderWithModelsAndOptions(std::string api_key,
                                                                  std::string base_url,
                                                                  std::vector<ModelPtr> models,
                                                                  std::string_view proxy,
                                                                  bool disable_http2) {
  auto client = NewStreamHTTPClientWithOptions(proxy, disable_http2);
  if (!client) return Fail(Errorf("configure http proxy: %w", client.error()));
  return std::make_shared<Provider>(std::move(api_key), std::move(base_url), std::move(models),
                                    std::move(*client));
}

}  // namespace quarn::provider::openai
