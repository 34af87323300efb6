// The provider for every service that speaks an OpenAI-style HTTP API: chat completions, and
// the Responses API once switched to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/settings.hpp"
#include "internal/provider/attempts/adapter_provider.hpp"
#include "internal/provider/openai/adapter.hpp"
#include "internal/provider/provider.hpp"
#include "internal/provider/transport.hpp"

namespace quarn::provider::openai {

/// The four built-in models (a new list of new records on every call).
std::vector<ModelPtr> DefaultModels();

/// One OpenAI-compatible provider (see attempts::AdapterProvider for what it shares with the
/// others).
class Provider final : public attempts::AdapterProvider<Adapter>,
                       public AttachmentResolver,
                       public AttachmentMetadataResolver,
                       public ResponseStateModeProvider,
                       public ResponseStateFallbackProvider,
                       public ResponseStateFailureClassifier {
 public:
  /// Builds the record: an empty base URL means OpenAI's public API root (trailing "/"
  /// removed); an empty key falls back to OPENAI_API_KEY only while the base URL is on that
  /// root's own origin; OPENAI_DISABLE_REASONING of exactly "1" or "true" disables
  /// reasoning.
  Provider(std::string api_key, std::string base_url, std::vector<ModelPtr> models,
           std::shared_ptr<Transport> client);

  // provider::Provider
  std::string API() const override;
  /// The Responses path when switched to it, else chat completions.
  StreamChannel Chat(const Context& ctx, const ChatParams& params) override;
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
};

/// Whether an empty key may fall back to OPENAI_API_KEY: only for OpenAI's own origin
/// (an empty base URL means that one).
bool vendorKeyFallbackAllowed(std::string_view base_url);

/// A provider with the built-in models.
inline constexpr attempts::NewWithDefaults<Provider, DefaultModels> NewProvider{};
/// Never fails: without a usable client from the options it uses one with no proxy.
inline constexpr attempts::NewWithModels<Provider> NewProviderWithModels{};
/// "configure http proxy: <cause>" when the proxy URL is refused.
inline constexpr attempts::NewWithModelsAndOptions<Provider> NewProviderWithModelsAndOptions{};

}  // namespace quarn::provider::openai
