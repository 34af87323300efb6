// What the adapters' provider classes share: the record of settings a chat reads, which the
// factory fills through the setters before the provider is handed out; the retry settings,
// which may change on a live provider; the stream threads of running chats; and the setters
// and readers that are the same for every adapter.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/attempts/attempts.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/stream_threads.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::attempts {

/// The base of one adapter's provider class over its record `AdapterT`, which has the
/// fields `models`, `apiKey`, `keyOwner`, `baseURL`, `client`, `headers`, `retry` and
/// `streamIdleTimeout` and a `FindModel(id)`. After the setup only SetRetryConfig writes,
/// under its own lock; Chat may be called from any thread, and each chat runs over a copy of
/// the record on a stream thread of its own, which the provider joins when it is destroyed
/// (running chats then end with stop reason "aborted").
template <class AdapterT>
class AdapterProvider : public Provider,
                        public retryConfigurable,
                        public headersConfigurable,
                        public keyConfigurable {
 public:
  ~AdapterProvider() override { threads_.reset(); }

  ModelPtr GetModel(std::string_view id) const override { return adapter_.FindModel(id); }
  std::vector<ModelPtr> Models() const override { return adapter_.models; }

  void SetRetryConfig(std::shared_ptr<RetryConfig> config) override {
    std::lock_guard lock(retry_mu_);
    retry_config_ = std::move(config);
  }
  /// Stores a copy; an empty map stores none.
  void SetHeaders(const std::map<std::string, std::string>& headers) override {
    if (headers.empty()) {
      adapter_.headers.reset();
    } else {
      adapter_.headers = headers;
    }
  }
  /// An empty key keeps the one there; the owner is named by the error of a chat without one.
  void SetAPIKey(std::string key, KeyOwner owner) override {
    if (!key.empty()) adapter_.apiKey = std::move(key);
    adapter_.keyOwner = std::move(owner);
  }
  /// The idle limit of streamed answers; 30 minutes unless tests shorten it.
  void SetStreamIdleTimeout(std::chrono::nanoseconds idle) { adapter_.streamIdleTimeout = idle; }

  /// A copy of the settings a chat reads, taken now.
  std::shared_ptr<const AdapterT> Snapshot() const {
    auto copy = std::make_shared<AdapterT>(adapter_);
    std::lock_guard lock(retry_mu_);
    if (retry_config_) copy->retry = *retry_config_;
    return copy;
  }

 protected:
  /// Stores the service root (`default_base_url` when `base_url` is empty, without trailing
  /// "/"), the key as given, the models and the client (a plain one when null).
  AdapterProvider(std::string api_key, std::string base_url, std::string_view default_base_url,
                  std::vector<ModelPtr> models, std::shared_ptr<Transport> client)
      : threads_(std::make_unique<StreamThreads>()) {
    if (base_url.empty()) base_url = std::string(default_base_url);
    while (base_url.ends_with('/')) base_url.pop_back();
    adapter_.apiKey = std::move(api_key);
    adapter_.baseURL = std::move(base_url);
    adapter_.models = std::move(models);
    adapter_.client = client ? std::move(client) : std::make_shared<Transport>();
  }

  /// Runs `run(adapter, params, ctx, send)` over a snapshot of the record on a stream thread
  /// of its own and returns the chat's channel (see Start); a record without a key ends the
  /// chat there at once with MissingKeyError.
  template <class RunChat>
  StreamChannel StartChat(const Context& ctx, const ChatParams& params, RunChat run) {
    // The job outlives this call, so it keeps its own parameters: one copy, shared by the
    // closure's copies, however long the history they carry.
    auto own = std::make_shared<const ChatParams>(params);
    return Start(*threads_, ctx,
                 [adapter = Snapshot(), own, run](const Context& c, const EventSink& send) {
                   if (adapter->apiKey.empty()) {
                     send(ErrorEvent(MissingKeyError(adapter->keyOwner)));
                     return;
                   }
                   run(*adapter, *own, c, send);
                 });
  }

  AdapterT adapter_;  // written by the setters before use; retry under retry_mu_
  std::unique_ptr<StreamThreads> threads_;  // reset first by the destructor: joins running chats

 private:
  std::shared_ptr<RetryConfig> retry_config_;  // guarded by retry_mu_
  mutable std::mutex retry_mu_;
};

/// The exchange of one chat of record `a` (see AdapterProvider): its client, retry settings
/// and idle limit, to `url` with `body`.
template <class AdapterT>
Exchange ExchangeOver(const AdapterT& a, std::string url, std::string body) {
  Exchange ex;
  ex.url = std::move(url);
  ex.body = std::move(body);
  ex.client = a.client;
  ex.retry = a.retry;
  ex.idle_timeout = a.streamIdleTimeout;
  return ex;
}

/// Whether `base_url` is on the origin of the vendor's API root `own_root` (the same scheme
/// and host, no base URL counting as the root): only there may a key come from the vendor's
/// environment variable, so that the vendor's key never goes to another host.
bool OnOwnOrigin(std::string_view base_url, std::string_view own_root);
/// `api_key`, or when it is empty and `base_url` is on the origin of `own_root` the value of
/// the environment variable `env_var` ("" when unset).
std::string KeyOrVendorVariable(std::string api_key, std::string_view base_url,
                                std::string_view own_root, const char* env_var);

/// A stream client with `proxy`; "configure http proxy: <cause>" when the proxy URL is
/// refused.
Result<std::shared_ptr<Transport>> ProxiedStreamClient(std::string_view proxy, bool force_http11);
/// A stream client with no proxy of its own, or a plain client should even that be refused:
/// for the constructors that never fail.
std::shared_ptr<Transport> DefaultStreamClient();

// The constructors of an adapter whose provider class `P` is made from key, base URL, models
// and client, as function objects, so that each adapter offers them under its own names
// without a copy of their bodies:
//   inline constexpr attempts::NewWithModels<Provider> NewProviderWithModels{};

/// (key, base URL): a provider with the built-in models `Defaults()` over
/// DefaultStreamClient; never fails.
template <class P, std::vector<ModelPtr> (*Defaults)()>
struct NewWithDefaults {
  std::shared_ptr<P> operator()(std::string api_key, std::string base_url) const {
    return std::make_shared<P>(std::move(api_key), std::move(base_url), Defaults(),
                               DefaultStreamClient());
  }
};

/// (key, base URL, models): a provider over DefaultStreamClient; never fails.
template <class P>
struct NewWithModels {
  std::shared_ptr<P> operator()(std::string api_key, std::string base_url,
                                std::vector<ModelPtr> models) const {
    return std::make_shared<P>(std::move(api_key), std::move(base_url), std::move(models),
                               DefaultStreamClient());
  }
};

/// (key, base URL, models, proxy, HTTP/1.1 forced): a provider over a client with the proxy;
/// "configure http proxy: <cause>" when the proxy URL is refused.
template <class P>
struct NewWithModelsAndOptions {
  Result<std::shared_ptr<P>> operator()(std::string api_key, std::string base_url,
                                        std::vector<ModelPtr> models, std::string_view proxy,
                                        bool force_http11) const {
    auto client = QUARN_TRY(ProxiedStreamClient(proxy, force_http11));
    return std::make_shared<P>(std::move(api_key), std::move(base_url), std::move(models),
                               std::move(client));
  }
};

}  // namespace quarn::provider::attempts
