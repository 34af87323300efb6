// The provider for every service that speaks an OpenAI-style HTTP API: chat completions, and
// the Responses API once switched to it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/stream_threads.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::openai {

/// The four built-in models (a new list of new records on every call).
std::vector<ModelPtr> DefaultModels();

/// One OpenAI-compatible provider. The factory builds it and calls the setters before
/// handing it out; from then on chats only read it (SetRetryConfig excepted, which may be
/// called on a live provider). Chat may be called from any thread; each chat runs on a
/// stream thread of its own, which the provider joins when it is destroyed (running chats
/// then end with stop reason "aborted").
class Provider final : public provider::Provider,
                       public AttachmentResolver,
                       public AttachmentMetadataResolver,
                       public ResponseStateModeProvider,
                       public ResponseStateFallbackProvider,
                       public ResponseStateFailureClassifier,
                       public retryConfigurable,
                       public headersConfigurable,
                       public keyConfigurable {
 public:
  /// Builds the record: an empty base URL means OpenAI's public API root (trailing "/"
  /// removed); an empty key falls back to OPENAI_API_KEY only while the base URL is on that
  /// root's own origin; OPENAI_DISABLE_REASONING of exactly "1" or "true" disables
  /// reasoning.
  Provider(std::string api_key, std::string base_url, std::vector<ModelPtr> models,
           std::shared_ptr<Transport> client);
  ~Provider() override;

  // provider::Provider
  std::string API() const override;
  /// The Responses path when switched to it, else chat completions.
  StreamChannel Chat(const Context& ctx, const ChatParams& params) override;
  ModelPtr GetModel(std::string_view id) const override;
  std::vector<ModelPtr> Models() const override;
  std::string Name() const override;

  /// The chat-completions stream of one chat.
  StreamChannel chatCompletions(const Context& ctx, const ChatParams& params);

  // Capabilities.
  /// Downloads a provider-held file through the files API (see hostedfiles.hpp).
  Result<AttachmentContent> ResolveAttachment(const Context& ctx,
                                              std::string_view reference) override;
  Result<AttachmentContent> ResolveAttachmentWithMetadata(const Context& ctx,
                                                          const Attachment& attachment) override;
  std::string ResponseStateMode() const override;
  provider::ResponseStateFailureClass ResponseStateFailureClass(
      const std::optional<Error>& err) const override;
  bool ResponseStateFallbackError(const std::optional<Error>& err) const override;
  void SetRetryConfig(std::shared_ptr<RetryConfig> config) override;
  /// Stores a copy; an empty map stores none.
  void SetHeaders(const std::map<std::string, std::string>& headers) override;
  void SetAPIKey(std::string key, KeyOwner owner) override;

  // Setters used by the factory before the provider is handed out.
  void SetUseResponsesAPI(bool use);
  /// Validates and stores the Responses settings; on an error the earlier ones stay.
  Status SetResponsesConfig(const config::ResponsesConfig& cfg);
  void SetMaxImagesPerRequest(int64_t cap);
  void SetThinkingFormat(std::string format);
  void DisableReasoning();
  bool IsReasoningDisabled() const;
  bool ResponsesBackgroundEnabled() const;
  std::chrono::seconds ResponsesHostedTimeout() const;
  /// The idle limit of streamed answers; 30 minutes unless tests shorten it.
  void SetStreamIdleTimeout(std::chrono::nanoseconds idle);

  /// A copy of the settings a chat reads, taken now.
  std::shared_ptr<const Adapter> Snapshot() const;

 private:
  Adapter adapter_;  // written by the setters before use; retry under retry_mu_
  std::shared_ptr<RetryConfig> retry_config_;  // guarded by retry_mu_
  mutable std::mutex retry_mu_;
  std::unique_ptr<StreamThreads> threads_;  // destroyed first: joins running chats
};

/// Whether an empty key may fall back to OPENAI_API_KEY: only for OpenAI's own origin
/// (an empty base URL means that one).
bool vendorKeyFallbackAllowed(std::string_view base_url);

/// A provider with the built-in models.
std::shared_ptr<Provider> NewProvider(std::string api_key, std::string base_url);
/// Never fails: without a usable client from the options it uses one with no proxy.
std::shared_ptr<Provider> NewProviderWithModels(std::string api_key, std::string base_url,
                                                std::vector<ModelPtr> models);
/// "configure http proxy: <cause>" when the proxy URL is refused.
Result<std::shared_ptr<Provider>> NewProviderWithModelsAndOptions(std::string api_key,
                                                                  std::string base_url,
                                                                  std::vector<ModelPtr> models,
                                                                  std::string_view proxy,
                                                                  bool disable_http2);

}  // namespace quarn::provider::openai
