// The interface of a language-model backend and its optional capabilities.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/chat.hpp"
#include "internal/provider/message.hpp"
#include "internal/provider/model.hpp"
#include "internal/provider/stream_event.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::provider {

/// API kinds, compared exactly.
inline constexpr std::string_view kAPIOpenAIChat = "openai-chat";
inline constexpr std::string_view kAPIOpenAIResponses = "openai-responses";
inline constexpr std::string_view kAPIAnthropicMessages = "anthropic-messages";
inline constexpr std::string_view kAPIGoogleGemini = "google-gemini";
inline constexpr std::string_view kAPIGoogleVertex = "google-vertex";

/// Retry settings of a provider (in memory only). Without one, or with Enabled false, an
/// adapter makes a single attempt.
struct RetryConfig {
  bool Enabled = false;
  int64_t MaxRetries = 0;
  int64_t BaseDelayMs = 0;
};

/// Why provider-side response state failed: "permission", "expired" or "request_failed".
using ResponseStateFailureClass = std::string;
inline constexpr std::string_view kResponseStateFailurePermission = "permission";
inline constexpr std::string_view kResponseStateFailureExpired = "expired";
inline constexpr std::string_view kResponseStateFailureRequestFailed = "request_failed";

/// An LLM backend. One value serves every chat of a provider and may be shared between
/// threads; setters of the optional capabilities run before it is handed out, except
/// SetRetryConfig, which may also be called on a live provider.
class Provider {
 public:
  virtual ~Provider() = default;

  /// The adapter's API kind ("openai-chat", "openai-responses", "anthropic-messages", ...).
  virtual std::string API() const = 0;
  /// Starts one chat and returns at once. One stream thread per call alone sends on the
  /// returned channel (capacity 100) and closes it after its last event; failures,
  /// cancellation included, arrive as one error event. The caller reads until the channel
  /// is closed; cancelling `ctx` or closing `params.Abort` ends the stream with stop reason
  /// "aborted".
  virtual StreamChannel Chat(const Context& ctx, const ChatParams& params) = 0;
  /// The first model whose id equals `id` exactly, or null.
  virtual ModelPtr GetModel(std::string_view id) const = 0;
  virtual std::vector<ModelPtr> Models() const = 0;
  /// The provider id.
  virtual std::string Name() const = 0;
};

// Optional capabilities: an adapter also derives from these, and callers test for them on
// the provider value (`dynamic_cast`, see As below).

class AttachmentResolver {
 public:
  virtual ~AttachmentResolver() = default;
  /// Downloads the provider-held file named by `reference`.
  virtual Result<AttachmentContent> ResolveAttachment(const Context& ctx,
                                                      std::string_view reference) = 0;
};

class AttachmentMetadataResolver {
 public:
  virtual ~AttachmentMetadataResolver() = default;
  virtual Result<AttachmentContent> ResolveAttachmentWithMetadata(const Context& ctx,
                                                                  const Attachment& attachment) = 0;
};

class ResponseStateModeProvider {
 public:
  virtual ~ResponseStateModeProvider() = default;
  /// The state mode of provider-side response state ("replay" when none is configured).
  virtual std::string ResponseStateMode() const = 0;
};

class ResponseStateFallbackProvider {
 public:
  virtual ~ResponseStateFallbackProvider() = default;
  /// True when, after this failure of provider-side response state, the caller should
  /// repeat the request without stored state.
  virtual bool ResponseStateFallbackError(const std::optional<Error>& err) const = 0;
};

class ResponseStateFailureClassifier {
 public:
  virtual ~ResponseStateFailureClassifier() = default;
  virtual provider::ResponseStateFailureClass ResponseStateFailureClass(
      const std::optional<Error>& err) const = 0;
};

/// Accepts retry settings (probed by provider creation). The record is shared: the provider
/// keeps the reference and reads it when a chat starts.
class retryConfigurable {
 public:
  virtual ~retryConfigurable() = default;
  virtual void SetRetryConfig(std::shared_ptr<RetryConfig> config) = 0;
};

/// Accepts extra request headers (probed by provider creation).
class headersConfigurable {
 public:
  virtual ~headersConfigurable() = default;
  virtual void SetHeaders(const std::map<std::string, std::string>& headers) = 0;
};

/// Whose API key a provider sends: the provider id of the settings and the environment
/// variable that holds the key ("deepseek-openai", "DEEPSEEK_API_KEY").
struct KeyOwner {
  std::string provider{};
  std::string variable{};
};

/// The error of a chat whose provider has no key: "provider <id> has no API key: set <VAR>
/// or providers.<id>.apiKey".
Error MissingKeyError(const KeyOwner& owner);

/// Accepts the key that provider creation resolved, and whose it is (probed by it). A key
/// replaces the adapter's own; with an empty one the adapter keeps only a vendor key it took
/// for that vendor's own host, so a vendor's key never reaches another host.
class keyConfigurable {
 public:
  virtual ~keyConfigurable() = default;
  virtual void SetAPIKey(std::string key, KeyOwner owner) = 0;
};

/// The capability `Cap` of a provider, or null when it lacks it.
template <class Cap>
Cap* As(Provider& provider) {
  return dynamic_cast<Cap*>(&provider);
}
template <class Cap>
const Cap* As(const Provider& provider) {
  return dynamic_cast<const Cap*>(&provider);
}

/// A provider's name and models; adapters hold one to answer Name, Models and GetModel.
class BaseProvider {
 public:
  BaseProvider() = default;
  BaseProvider(std::string name, std::vector<ModelPtr> models)
      : name_(std::move(name)), models_(std::move(models)) {}

  const std::string& Name() const { return name_; }
  const std::vector<ModelPtr>& Models() const { return models_; }
  /// The first model whose ID equals `id` exactly (no trimming, case counts), or null.
  ModelPtr GetModel(std::string_view id) const;

 private:
  std::string name_{};
  std::vector<ModelPtr> models_{};
};

}  // namespace quarn::provider
