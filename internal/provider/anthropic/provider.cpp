/*
 * Builds Messages providers and runs their chats. Chat hands RunChat to StartChat, and RunChat
 * works on the settings copy made for that chat. It encodes the request, describes the HTTP
 * exchange in an attempts::Exchange and leaves sending and retrying to attempts::Run, which gets
 * parseSSE as the decoder of the answer. The factories below choose the models and the key source
 * before a provider is handed out.
 */
#include "internal/provider/anthropic/provider.hpp"

#include "internal/provider/anthropic/request.hpp"
#include "internal/provider/anthropic/stream.hpp"
#include "internal/provider/attempts/attempts.hpp"
#include "internal/provider/configmodel/configmodel.hpp"
#include "internal/provider/debug.hpp"
#include "internal/ua/ua.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::anthropic {
namespace {

ModelPtr MakeModel(std::string id, std::string name, bool reasoning, int64_t max_tokens,
                   ModelPricing cost) {
  return BuiltInModel("anthropic", std::move(id), std::move(name), reasoning, 200000, max_tokens,
                      cost);
}

// The stream thread of one chat (see StartChat).
void RunChat(const Adapter& a, const ChatParams& params, const Context& ctx,
             const EventSink& send) {
  // Encoded once, ahead of the exchange, so a retry repeats the same bytes instead of building the
  // request again.
  std::string body = encodeRequest(buildRequest(a, params));
  DebugJSON("Anthropic request JSON", body);
  attempts::Exchange ex = attempts::ExchangeOver(a, a.baseURL + "/v1/messages", std::move(body));
  // Holds `a` by reference, so the exchange must not outlive this call.
  ex.set_headers = [&a](HttpRequest& req) {
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("x-api-key", a.apiKey, true);
    req.headers.Set("anthropic-version", "2023-06-01");
    req.headers.Set("Accept", "text/event-stream");
    req.headers.Set("User-Agent", ua::UserAgent());
    // Applied last so that configured headers replace the ones above: a configured "user-agent"
    // wins over ua::UserAgent().
    if (a.headers) ApplyHeaders(req, *a.headers);
  };
  ex.send_error_format = "send: %w";
  ex.response_debug_label = "Anthropic response JSON";
  ex.decode = [](const Context& c, const AbortSignal& abort, ReadCloser& body,
                 const EventSink& sink) { return parseSSE(c, abort, body, sink); };
  attempts::Run(ex, params, ctx, send);
}

}  // namespace

std::vector<ModelPtr> DefaultModels() {
  // The order matters: requestModelID takes the first entry when a request names no model. The
  // fourth price is CacheWrite, 18.75 for Claude 3 Opus.
  return {
      MakeModel("claude-sonnet-4-20250514", "Claude 4 Sonnet", true, 16384, {3.0, 15.0, 0.3, 3.75}),
      MakeModel("claude-3-5-sonnet-20241022", "Claude 3.5 Sonnet", false, 8192,
                {3.0, 15.0, 0.3, 3.75}),
      MakeModel("claude-3-5-haiku-20241022", "Claude 3.5 Haiku", false, 8192,
                {0.8, 4.0, 0.08, 1.0}),
      MakeModel("claude-3-opus-20240229", "Claude 3 Opus", false, 4096, {15.0, 75.0, 1.5, 18.75}),
  };
}

bool vendorKeyFallbackAllowed(std::string_view base_url) {
  return attempts::OnOwnOrigin(base_url, kDefaultBaseURL);
}

// `base_url` feeds two arguments of one call, whose evaluation order is unspecified, so it is
// passed on without std::move.
Provider::Provider(std::string api_key, std::string base_url, std::vector<ModelPtr> models,
                   std::shared_ptr<Transport> client)
    : AdapterProvider(attempts::KeyOrVendorVariable(std::move(api_key), base_url, kDefaultBaseURL,
                                                    "ANTHROPIC_API_KEY"),
                      base_url, kDefaultBaseURL, std::move(models), std::move(client)) {}

std::string Provider::API() const { return std::string(kAPIAnthropicMessages); }
std::string Provider::Name() const { return "anthropic"; }

StreamChannel Provider::Chat(const Context& ctx, const ChatParams& params) {
  return StartChat(ctx, params, RunChat);
}

// A chat that has already started keeps the value in its own copy of the adapter.
void Provider::SetThinkingFormat(std::string format) {
  adapter_.thinkingFormat = std::move(format);
}
void Provider::SetCacheControlEnabled(std::optional<bool> enabled) {
  adapter_.cacheControlEnabled = enabled;
}
bool Provider::IsCacheControlEnabled() const { return adapter_.CacheControlOn(); }

std::vector<ModelPtr> resolveAnthropicModels(const config::ProviderConfig* config) {
  // A null configuration and an empty model list are treated alike, so the lines below may
  // dereference `config`.
  if (!config || config->models.empty()) return DefaultModels();
  return configmodel::ConvertModels("anthropic", config->models,
                                    {.default_input = {"text", "image"},
                                     .responses_switches = false});
}

Result<std::shared_ptr<provider::Provider>> NewFromProviderConfig(
    const config::ProviderConfig* config) {
  // The empty key makes the constructor look at ANTHROPIC_API_KEY, since an empty base URL counts
  // as the vendor's own service.
  if (!config) return NewProvider("", "");
  auto p = NewProviderWithModelsAndOptions(
      config->apiKey, config->baseUrl, resolveAnthropicModels(config), config->httpProxy, false);
  if (!p) return Fail(p.error());
  return *p;
}

}  // namespace quarn::provider::anthropic
