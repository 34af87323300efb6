// Talking to providers for the provider form: listing an endpoint's models before anything is
// saved, and a one-token request to a configured provider. Both run on threads of their own.
#include <chrono>

#include "internal/acp/manage/manage.hpp"
#include "internal/provider/discovery.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

constexpr auto kDiscoverTimeout = std::chrono::seconds(30);
constexpr auto kTestTimeout = std::chrono::seconds(5);
// How long past its deadline a provider stream may take to end before the test stops
// waiting for it.
constexpr auto kTestGrace = std::chrono::seconds(5);

struct DiscoverParams {
  std::string api;
  std::string baseUrl;
  std::string apiKey;
  std::string httpProxy;
  bool forceHTTP11 = false;
  std::map<std::string, std::string> headers;
};

Status ReadOver(const ordered_json& object, DiscoverParams& out) {
  QUARN_TRY(ReadField(object, "api", out.api));
  QUARN_TRY(ReadField(object, "baseUrl", out.baseUrl));
  QUARN_TRY(ReadField(object, "apiKey", out.apiKey));
  QUARN_TRY(ReadField(object, "httpProxy", out.httpProxy));
  QUARN_TRY(ReadField(object, "forceHTTP11", out.forceHTTP11));
  QUARN_TRY(ReadField(object, "headers", out.headers));
  return Ok();
}

struct TestParams {
  std::string provider;
  std::string model;
};

Status ReadOver(const ordered_json& object, TestParams& out) {
  QUARN_TRY(ReadField(object, "provider", out.provider));
  QUARN_TRY(ReadField(object, "model", out.model));
  return Ok();
}

// The params read as `T`; none when blank, not JSON or of the wrong shape.
template <class T>
std::optional<T> DecodeParams(std::string_view raw) {
  if (TrimASCIISpace(raw).empty()) return std::nullopt;
  auto doc = ParseJSON(raw);
  if (!doc || !doc->is_object()) return std::nullopt;
  T params;
  if (!ReadJSONValue(*doc, params)) return std::nullopt;
  return params;
}

}  // namespace

void handleManageProvidersDiscover(Host&, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeParams<DiscoverParams>(req.Params);
  if (!params) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, "invalid provider discovery params", "invalid_params"));
  }
  provider::DiscoverModelsOptions options;
  options.API = std::string(TrimSpace(params->api));
  options.BaseURL = std::string(TrimSpace(params->baseUrl));
  if (options.API.empty() || options.BaseURL.empty()) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, "api and baseUrl are required", "invalid_params"));
  }
  options.APIKey = params->apiKey;
  options.HTTPProxy = params->httpProxy;
  options.ForceHTTP11 = params->forceHTTP11;
  options.Headers = params->headers;
  options.Timeout = kDiscoverTimeout;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDiscoverTimeout);
  auto models = provider::DiscoverModels(ctx, options);
  cancel();
  if (!models) {
    // Endpoints echo the key they refuse: the request's own key is redacted with the others.
    auto settings = manageSettings();
    std::string text =
        manageRedactSecrets(models.error().message(), settings ? &*settings : nullptr);
    RedactSecretValue(text, provider::ResolveSecretRef(params->apiKey));
    RedactSecretValue(text, params->apiKey);
    return reply.Error(manageRPCError(rpc::kServerError, text, "provider_discovery_failed"));
  }
  ordered_json list = ordered_json::array();
  for (const auto& model : *models) list.push_back(model);
  reply.Result({{"models", std::move(list)}});
}

void handleManageProvidersTest(Host&, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeParams<TestParams>(req.Params);
  const std::string provider_id = params ? std::string(TrimSpace(params->provider)) : "";
  if (provider_id.empty()) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, "provider is required", "invalid_params"));
  }
  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  if (!manageProviderKnown(*settings, provider_id)) {
    return reply.Error(manageRPCError(rpc::kServerError,
                                      Sprintf("provider %q is not configured", provider_id),
                                      "provider_not_found"));
  }
  std::string model_id(TrimSpace(params->model));
  if (model_id.empty() && provider_id == settings->defaultProvider) {
    model_id = settings->defaultModel;
  }
  auto created =
      provider::factory::CreateWithOptions(*settings, provider_id, model_id, std::nullopt, false);
  if (!created) {
    return reply.Error(manageRPCError(
        rpc::kServerError,
        manageRedactSecrets(Sprintf("create provider: %v", created.error()), &*settings),
        "provider_test_failed"));
  }
  if (!created->model.ID.empty()) model_id = created->model.ID;

  ordered_json result = {{"ok", false}, {"provider", provider_id}, {"model", model_id}};
  const auto fail = [&](std::string text) {
    result["error"] = manageRedactSecrets(text, &*settings);
    reply.Result(result);
  };

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kTestTimeout);
  provider::ChatParams chat;
  provider::Message ping;
  ping.Role = "user";
  ping.Content = "ping";
  chat.Messages.push_back(std::move(ping));
  chat.ThinkingLevel = "off";
  chat.MaxTokens = 1;
  chat.ModelID = model_id;
  const auto started = std::chrono::steady_clock::now();
  provider::StreamChannel stream = created->provider->Chat(ctx, chat);
  auto [wait_ctx, stop_waiting] =
      Context::WithTimeout(Context::Background(), kTestTimeout + kTestGrace);
  bool answered = false;
  while (!answered) {
    std::optional<provider::StreamEvent> ev = stream->Recv(wait_ctx);
    if (!ev) break;
    if (ev->Type == provider::StreamEventType::kError) {
      fail(ev->Error ? ev->Error->message() : "model request failed");
      answered = true;
    } else if (ev->Type == provider::StreamEventType::kDone) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - started);
      result["ok"] = true;
      result["latencyMs"] = elapsed.count();
      reply.Result(result);
      answered = true;
    }
  }
  if (!answered) fail("model request ended without a completion");
  // Releasing the deadline ends a stream that is still running; its thread closes the
  // channel once it has stopped.
  cancel();
  while (stream->Recv(wait_ctx)) {
  }
  stop_waiting();
}

}  // namespace quarn::acp::manage
