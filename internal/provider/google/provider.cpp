/*
 * Builds the providers for the Gemini API and Vertex AI and runs their chats. The factories differ
 * in a Flavour row and in the HTTP client they use; they all end in the Provider constructor,
 * which settles the key and fills adapter_. Chat passes RunChat to StartChat, and RunChat encodes
 * the request once and gives attempts::Run the callbacks that set headers and decode the stream.
 * For a provider from the settings, resolveAPIKey and convertModels first turn the configuration
 * into constructor arguments.
 */
#include "internal/provider/google/provider.hpp"

#include <cstdlib>

#include "internal/config/catalogue.hpp"
#include "internal/config/resolve.hpp"
#include "internal/provider/attempts/attempts.hpp"
#include "internal/provider/configmodel/configmodel.hpp"
#include "internal/provider/debug.hpp"
#include "internal/provider/google/request.hpp"
#include "internal/provider/google/stream.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"
#include "internal/util/strings.hpp"

namespace quarn::provider::google {
namespace {

// These names also serve as the keys for config::ServiceOrigin, so changing one affects which
// hosts may receive the key from the environment.
constexpr std::string_view kGeminiName = "google-gemini";
constexpr std::string_view kVertexName = "google-vertex";

// What tells the two flavours' providers apart when one is made.
struct Flavour {
  std::string_view name;
  std::string_view kind;
  // A function instead of a string keeps the rows constexpr; the std::string is built when a
  // provider is made.
  std::string (*default_base_url)();
};
constexpr Flavour kGemini{kGeminiName, kKindGemini, DefaultGeminiBaseURL};
constexpr Flavour kVertex{kVertexName, kKindVertex, DefaultVertexBaseURL};

// An unset variable and an empty one look the same to the callers. The result is a copy, so later
// changes to the environment do not touch it.
std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The stream thread of one chat (see StartChat).
void RunChat(const Adapter& a, const ChatParams& params, const Context& ctx,
             const EventSink& send) {
  std::string body = encodeRequest(buildRequest(a, params));
  // Has to come before the exchange is built, which moves the body away.
  DebugJSON("Google request JSON", body);
  attempts::Exchange ex =
      attempts::ExchangeOver(a, streamEndpoint(a, requestModelID(a, params)), std::move(body));
  // The callbacks hold `a` by reference; that works because the exchange is a local of this call
  // and `a` outlasts it.
  ex.set_headers = [&a](HttpRequest& req) { setHeaders(a, req); };
  ex.send_error_format = "send request: %w";
  ex.response_debug_label = "Google response JSON";
  // The `body` parameter is the response stream and hides the request string of the same name
  // outside.
  ex.decode = [&a](const Context& c, const AbortSignal& abort, ReadCloser& body,
                   const EventSink& sink) {
    return parseSSE(c, abort, body, sink, a.name, a.apiKind);
  };
  attempts::Run(ex, params, ctx, send);
}

ModelPtr MakeModel(std::string_view name, std::string id, std::string display) {
  return BuiltInModel(std::string(name), std::move(id), std::move(display), true, 1000000, 65536);
}

// The key as given, or the flavour's own variables where its own service is meant.
std::string VendorKeyOr(std::string api_key, const APIKind& kind, std::string_view base_url) {
  // A given key is used for any host. Without one, a base URL on another host returns the empty
  // key unchanged, so the environment is not consulted for it.
  if (!api_key.empty() || !vendorKeyFallbackAllowed(kind, base_url)) return api_key;
  if (kind != kKindVertex) return Getenv("GOOGLE_API_KEY");
  // For Vertex the API key variable wins over the access token; if neither is set the key stays
  // empty.
  api_key = Getenv("GOOGLE_CLOUD_API_KEY");
  return api_key.empty() ? Getenv("GOOGLE_VERTEX_ACCESS_TOKEN") : api_key;
}

}  // namespace

std::vector<ModelPtr> DefaultModels(std::string_view name) {
  return {MakeModel(name, "gemini-2.5-pro", "Gemini 2.5 Pro"),
          MakeModel(name, "gemini-2.5-flash", "Gemini 2.5 Flash")};
}

// Decides whether a key from the vendor's own variables may go to `base_url`: only if the URL has
// the scheme and host of the flavour's service. Anything that cannot be parsed counts as a foreign
// host.
bool vendorKeyFallbackAllowed(const APIKind& kind, std::string_view base_url) {
  // With no base URL the provider uses its default one, which is the vendor's own service.
  if (base_url.empty()) return true;
  auto parsed = ParseURL(base_url);
  bool vertex = kind == kKindVertex;
  auto own = ParseURL(config::ServiceOrigin(vertex ? kVertexName : kGeminiName));
  // Comparing the scheme as well means that an "http" URL on the right host does not get the key
  // when the service is on "https".
  if (!parsed || !own || parsed->Scheme != own->Scheme) return false;
  // Host names ignore case, so "Generativelanguage.GoogleAPIs.com" must still be recognised.
  std::string host = ToLowerASCII(parsed->Host);
  // For Gemini this exact match is the only one. In the Vertex test below, the "-" in front is
  // part of the suffix, so a host that merely ends in the same letters without it is refused.
  if (host == own->Host) return true;
  // Vertex AI also answers on regional hosts such as "us-central1-aiplatform...".
  return vertex && host.ends_with("-" + own->Host);
}

// `base_url` and `kind` are passed on without a move: VendorKeyOr reads both, and the order in
// which the arguments are evaluated is unspecified.
Provider::Provider(std::string name, APIKind kind, std::string api_key, std::string base_url,
                   std::shared_ptr<Transport> client, std::string default_base_url,
                   std::vector<ModelPtr> models)
    : AdapterProvider(VendorKeyOr(std::move(api_key), kind, base_url), base_url, default_base_url,
                      std::move(models), std::move(client)) {
  // Copies `name` and reads `kind`, so it has to stand before the two lines that move them. For
  // Vertex the error names only the first of the two variables VendorKeyOr looks at.
  adapter_.keyOwner = {name, kind == kKindVertex ? "GOOGLE_CLOUD_API_KEY" : "GOOGLE_API_KEY"};
  adapter_.name = std::move(name);
  adapter_.apiKind = std::move(kind);
}

// Follows the kind, not the name, so a provider made with a name of its own still reports the
// right API.
std::string Provider::API() const {
  return std::string(adapter_.IsVertex() ? kAPIGoogleVertex : kAPIGoogleGemini);
}
std::string Provider::Name() const { return adapter_.name; }

StreamChannel Provider::Chat(const Context& ctx, const ChatParams& params) {
  return StartChat(ctx, params, RunChat);
}

// Chats copy the settings when they start, so a change reaches the later ones only. A blank name
// is trimmed to empty and turns the cached content off.
void Provider::SetCachedContent(std::string_view name) {
  adapter_.cachedContent = std::string(TrimSpace(name));
}

// Creating the client is the one step that reports failure; QUARN_TRY then returns its error
// before a provider exists.
Result<std::shared_ptr<Provider>> newProvider(std::string name, APIKind kind, std::string api_key,
                                              std::string base_url, std::string default_base_url,
                                              std::vector<ModelPtr> models, std::string_view proxy,
                                              bool force_http11) {
  auto client = QUARN_TRY(attempts::ProxiedStreamClient(proxy, force_http11));
  return std::make_shared<Provider>(std::move(name), std::move(kind), std::move(api_key),
                                    std::move(base_url), std::move(client),
                                    std::move(default_base_url), std::move(models));
}

namespace {

// Uses the default stream client and so has no error to report, unlike the variant with a proxy.
std::shared_ptr<Provider> NewFlavourWithModels(const Flavour& f, std::string api_key,
                                               std::string base_url, std::vector<ModelPtr> models) {
  return std::make_shared<Provider>(std::string(f.name), std::string(f.kind), std::move(api_key),
                                    std::move(base_url), attempts::DefaultStreamClient(),
                                    f.default_base_url(), std::move(models));
}

Result<std::shared_ptr<Provider>> NewFlavourWithModelsAndProxy(const Flavour& f,
                                                               std::string api_key,
                                                               std::string base_url,
                                                               std::string_view proxy,
                                                               std::vector<ModelPtr> models) {
  // The last argument leaves HTTP/1.1 unforced for both flavours.
  return newProvider(std::string(f.name), std::string(f.kind), std::move(api_key),
                     std::move(base_url), f.default_base_url(), std::move(models), proxy, false);
}

}  // namespace

std::shared_ptr<Provider> NewGeminiProvider(std::string api_key, std::string base_url) {
  return NewFlavourWithModels(kGemini, std::move(api_key), std::move(base_url),
                              DefaultModels(kGeminiName));
}
// The list is taken as it is: an empty one is not replaced by DefaultModels, and a request that
// names no model then falls back to kFallbackModelID.
std::shared_ptr<Provider> NewGeminiProviderWithModels(std::string api_key, std::string base_url,
                                                      std::vector<ModelPtr> models) {
  return NewFlavourWithModels(kGemini, std::move(api_key), std::move(base_url), std::move(models));
}
Result<std::shared_ptr<Provider>> NewGeminiProviderWithModelsAndProxy(
    std::string api_key, std::string base_url, std::string_view proxy,
    std::vector<ModelPtr> models) {
  return NewFlavourWithModelsAndProxy(kGemini, std::move(api_key), std::move(base_url), proxy,
                                      std::move(models));
}

std::shared_ptr<Provider> NewVertexProvider(std::string api_key, std::string base_url) {
  return NewFlavourWithModels(kVertex, std::move(api_key), std::move(base_url),
                              DefaultModels(kVertexName));
}
std::shared_ptr<Provider> NewVertexProviderWithModels(std::string api_key, std::string base_url,
                                                      std::vector<ModelPtr> models) {
  return NewFlavourWithModels(kVertex, std::move(api_key), std::move(base_url), std::move(models));
}
Result<std::shared_ptr<Provider>> NewVertexProviderWithModelsAndProxy(
    std::string api_key, std::string base_url, std::string_view proxy,
    std::vector<ModelPtr> models) {
  return NewFlavourWithModelsAndProxy(kVertex, std::move(api_key), std::move(base_url), proxy,
                                      std::move(models));
}

// No configured models means the built-in pair, labelled with the given provider name; otherwise
// only the configured ones are offered.
std::vector<ModelPtr> convertModels(std::string_view name,
                                    const std::vector<config::ModelConfig>& models) {
  if (models.empty()) return DefaultModels(name);
  return configmodel::ConvertModels(
      name, models, {.default_input = {"text", "image"}, .prices = false, .responses_switches = false});
}

std::string resolveProviderShellCommand(std::string_view command) {
  // The switch must be exactly "1"; "true" or "yes" leaves commands off, and the result is then
  // empty.
  if (command.empty() || Getenv("LOOMCRAFTS_ALLOW_SHELL_CONFIG") != "1") return {};
  // The settings' own command form runs it: the same shell, time limit and trimming.
  return config::ResolveValue("!" + std::string(command), config::ValueSource::kGlobal);
}

// Reads the configured key in one of three forms: "!" starts a shell command, "${NAME}" as the
// whole value names an environment variable, and anything else is the key itself.
std::string resolveAPIKey(const config::ProviderConfig* config) {
  if (!config) return {};
  const std::string& key = config->apiKey;
  if (key.starts_with("!")) {
    // A command from the work tree's settings never runs.
    if (config->fromProject.apiKey || Getenv("LOOMCRAFTS_ALLOW_SHELL_CONFIG") != "1") return key;
    // Drops the "!" because resolveProviderShellCommand puts it back.
    return resolveProviderShellCommand(std::string_view(key).substr(1));
  }
  if (key.size() >= 3 && key.starts_with("${") && key.ends_with("}")) {
    // For "${ABC}", six characters long, this takes three characters from position 2, "ABC". An
    // unset variable gives an empty key, and the constructor may then fall back to the flavour's
    // own variables.
    return Getenv(key.substr(2, key.size() - 3).c_str());
  }
  return key;
}

Result<std::shared_ptr<provider::Provider>> NewGeminiFromProviderConfig(
    const config::ProviderConfig* config) {
  // Without a configuration the provider gets the default URL and models and takes its key from
  // the environment.
  if (!config) return NewGeminiProvider("", "");
  auto p =
      NewGeminiProviderWithModelsAndProxy(resolveAPIKey(config), config->baseUrl, config->httpProxy,
                                          convertModels(kGeminiName, config->models));
  // The error is wrapped anew because the two Result types differ; on success the pointer is
  // converted to the base class.
  if (!p) return Fail(p.error());
  return *p;
}

// Takes the same steps as the Gemini version, with Vertex's name for the built-in models. The
// proxy variant is used even when the settings name no proxy.
Result<std::shared_ptr<provider::Provider>> NewVertexFromProviderConfig(
    const config::ProviderConfig* config) {
  if (!config) return NewVertexProvider("", "");
  auto p =
      NewVertexProviderWithModelsAndProxy(resolveAPIKey(config), config->baseUrl, config->httpProxy,
                                          convertModels(kVertexName, config->models));
  if (!p) return Fail(p.error());
  return *p;
}

}  // namespace quarn::provider::google
