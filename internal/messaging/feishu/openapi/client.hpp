// The REST side of the open platform: the app's tenant token and the message, upload and
// resource operations the bot uses, over the shared HTTP client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"

namespace quarn::feishu::openapi {

inline constexpr const char* kDefaultDomain = "https://open.feishu.cn";

/// Payload of an error whose request never left this process (the token could not be had,
/// no connection was made): the platform cannot have acted on it.
struct RequestNotSent {};

/// True when `err` says the request never reached the platform.
bool IsRequestNotSent(const Error& err);

/// `text` as one JSON document, read by the project's depth-limited parser (all the platform
/// sends is outside input); a discarded value when it is not one document.
nlohmann::json ParsePlatformJSON(std::string_view text);

/// The host of `url` alone ("open.feishu.cn"), for log lines: paths and queries may carry
/// access keys.
std::string HostOf(std::string_view url);

struct ClientConfig {
  std::string app_id;
  std::string app_secret;
  /// "https://open.feishu.cn"; a trailing "/" is dropped.
  std::string domain = kDefaultDomain;
  /// Null: the process-wide client.
  const HttpClient* http = nullptr;
  std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

/// `code` and `msg` of an answer; `code` 0 is success.
struct ApiStatus {
  int64_t code = 0;
  std::string msg;
};

struct UploadResult {
  ApiStatus status;
  std::string key;  // image_key or file_key
};

struct ResourceDownload {
  ApiStatus status;
  /// The body, when `status.code` is 0 and one came.
  std::unique_ptr<HttpStream> body;
  /// From the response's Content-Disposition.
  std::string filename;
};

/// Bytes of an upload: up to `n` into `buf`, 0 at the end.
using UploadReader = std::function<Result<size_t>(char* buf, size_t n)>;

/// Safe to share between threads.
class Client {
 public:
  explicit Client(ClientConfig config);

  const ClientConfig& config() const { return config_; }

  Result<ApiStatus> CreateMessage(const Context& ctx, const std::string& receive_id_type,
                                  const std::string& receive_id, const std::string& msg_type,
                                  const std::string& content, const std::string& uuid);
  Result<ApiStatus> ReplyMessage(const Context& ctx, const std::string& message_id,
                                 const std::string& msg_type, const std::string& content,
                                 const std::string& uuid);
  Result<UploadResult> UploadImage(const Context& ctx, const std::string& image_type,
                                   UploadReader reader);
  Result<UploadResult> UploadFile(const Context& ctx, const std::string& file_type,
                                  const std::string& file_name, UploadReader reader);
  Result<ResourceDownload> DownloadResource(const Context& ctx, const std::string& message_id,
                                            const std::string& file_key, const std::string& type);

  /// The app's tenant token, fetched when none is held or it is about to expire.
  Result<std::string> TenantToken(const Context& ctx);
  /// Drops the held token, so that the next request fetches a new one.
  void InvalidateToken(const std::string& token);

 private:
  // A JSON request with the token; a second try with a new token when the answer says the
  // token is invalid.
  Result<ApiStatus> PostJSON(const Context& ctx, const std::string& path, const std::string& body,
                             std::string* data_out);
  Result<UploadResult> Upload(const Context& ctx, const std::string& path,
                              std::vector<HttpMultipartPart> parts, const char* key_name);
  const HttpClient& http() const;

  ClientConfig config_;
  std::mutex mu_;
  std::string token_;                               // guarded by mu_
  std::chrono::steady_clock::time_point renew_at_;  // guarded by mu_
};

/// Token answers that call for a new token.
bool IsInvalidTokenCode(int64_t code);

}  // namespace quarn::feishu::openapi
