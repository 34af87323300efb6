// The client of the iLink bot service: headers, the request envelope, endpoint paths, the
// error model, client ids and the builders of outgoing messages. It keeps no session state:
// every call is given the base URL and, where authorised, the bot token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/messaging/messaging.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"

namespace quarn::messaging::wechat {

/// The public origins of the service; a user can point either elsewhere.
inline constexpr const char* kDefaultILinkBaseURL = "https://ilinkai.weixin.qq.com";
inline constexpr const char* kDefaultCDNBaseURL = "https://novac2c.cdn.weixin.qq.com/c2c";

inline constexpr const char* kILinkNotConfigured = "wechat: iLink base URL is not configured";
inline constexpr const char* kCDNNotConfigured = "wechat: media CDN base URL is not configured";

/// True for an https URL with a host, or plain http to a loopback host (tests).
bool IsAllowedBaseURL(std::string_view url);

/// Payload of the error of a call that reached the service (`err.As<APIError>()`).
struct APIError {
  std::string Message;
  int HTTPStatus = 0;
  int64_t ErrCode = 0;
  std::string Text() const;
  bool IsSessionExpired() const { return ErrCode == -14; }
  Error ToError() const;
};

/// The APIError anywhere in the cause chain, or null.
const APIError* FindAPIError(const Error& err);

enum MessageItemType : int {
  kItemText = 1,
  kItemImage = 2,
  kItemVoice = 3,
  kItemFile = 4,
  kItemVideo = 5,
};
inline constexpr int kMessageTypeUser = 1;
inline constexpr int kMessageTypeBot = 2;

struct QRCodeResponse {
  std::string QRCode;
  std::string QRCodeImgContent;
};

struct QRStatusResponse {
  std::string Status;
  std::string BotToken;
  std::string ILinkBotID;
  std::string ILinkUserID;
  std::string BaseURL;
  std::string RedirectHost;
};

struct GetUpdatesResponse {
  int64_t Ret = 0;
  std::vector<ordered_json> Msgs;
  std::string GetUpdatesBuf;
  int64_t LongPollingTimeoutMs = 0;
};

struct GetUploadURLRequest {
  std::string FileKey;
  int MediaType = 0;
  std::string ToUserID;
  int64_t RawSize = 0;
  std::string RawFileMD5;
  int64_t FileSize = 0;
  int64_t ThumbRawSize = 0;
  std::string ThumbRawFileMD5;
  int64_t ThumbFileSize = 0;
  bool NoNeedThumb = false;
  std::string AESKey;
};

struct GetUploadURLResponse {
  std::string UploadParam;
  std::string ThumbUploadParam;
  std::string UploadFullURL;
};

/// The record of one finished CDN upload (also kept in a delivery's provider state).
struct UploadedMedia {
  std::string FileKey;
  std::string DownloadEncryptedParam;
  std::string AESKeyHex;
  int64_t RawSize = 0;
  int64_t CiphertextSize = 0;
};

/// `CDNMedia` of a message item, as received.
struct CDNMedia {
  std::string EncryptQueryParam;
  std::string AESKey;
  int64_t EncryptType = 0;
  std::string FullURL;
};

/// The version parts `bot_agent` and the client version code use; nothing when unparsable.
struct VersionParts {
  int Major = 0, Minor = 0, Patch = 0;
};
std::optional<VersionParts> ParseVersion(std::string_view version);
/// major*65536 + minor*256 + patch, 256 when the version does not parse.
int ClientVersionCode(std::string_view version);
/// {"channel_version", "bot_agent"} for `version`.
ordered_json BaseInfo(std::string_view version);

HttpHeaders CommonHeaders();
HttpHeaders AuthHeaders(std::string_view token);

/// Letters, digits and "-_.~" kept, a space as "+", everything else %XX.
std::string EscapeQueryValue(std::string_view text);
/// The base URL's path, one "/", then `endpoint` (which may carry a query).
Result<std::string> EndpointURL(std::string_view base_url, std::string_view endpoint);

std::string StableClientID(std::string_view key);
std::string RandomClientID();

ordered_json BuildTextMessageWithClientID(const std::string& from, const std::string& to,
                                          const std::string& context_token, const std::string& text,
                                          std::string_view client_id);
Result<ordered_json> BuildMediaItem(int item_type, const UploadedMedia& media,
                                    const std::string& file_name);
ordered_json BuildMediaMessage(const std::string& from, const std::string& to,
                               const std::string& context_token, const std::string& run_id,
                               std::string_view client_id, ordered_json item);

/// Time limits of the calls; tests shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds LongPoll{std::chrono::seconds(35)};
  std::chrono::milliseconds Call{std::chrono::seconds(15)};
  std::chrono::milliseconds Notify{std::chrono::seconds(10)};
  std::chrono::milliseconds Media{std::chrono::seconds(60)};
};

/// The service client. Shared by threads; holds no mutable state.
class Client {
 public:
  /// Blank base URLs stand for the defaults.
  explicit Client(std::shared_ptr<HttpClient> http, std::string ilink_base_url = "",
                  std::string cdn_base_url = "");

  std::shared_ptr<HttpClient> HTTP;
  /// Where logins go; later calls use the base URL stored with the credentials.
  std::string ILinkBaseURL;
  /// The origin of media uploads and downloads built from a reference.
  std::string CDNBaseURL;
  ClientTimeouts Timeouts;
  /// The program version `base_info` reports; empty: the build's own.
  std::string Version;

  Result<QRCodeResponse> GetQRCode(const Context& ctx, std::string_view base_url) const;
  Result<QRStatusResponse> PollQRStatus(const Context& ctx, std::string_view base_url,
                                        std::string_view qrcode) const;
  Result<GetUpdatesResponse> GetUpdates(const Context& ctx, std::string_view base_url,
                                        std::string_view token, std::string_view cursor) const;
  /// A poll that hits its own time-out while `ctx` lives is an empty success with `cursor`.
  Result<GetUpdatesResponse> GetUpdatesWithTimeout(const Context& ctx, std::string_view base_url,
                                                   std::string_view token, std::string_view cursor,
                                                   std::chrono::milliseconds timeout) const;
  Status SendMessage(const Context& ctx, std::string_view base_url, std::string_view token,
                     const ordered_json& msg) const;
  Result<GetUploadURLResponse> GetUploadURL(const Context& ctx, std::string_view base_url,
                                            std::string_view token,
                                            const GetUploadURLRequest& req) const;
  /// The `typing_ticket` of the peer.
  Result<std::string> GetConfig(const Context& ctx, std::string_view base_url,
                                std::string_view token, std::string_view user_id,
                                std::string_view context_token) const;
  Status SendTyping(const Context& ctx, std::string_view base_url, std::string_view token,
                    std::string_view user_id, std::string_view ticket, int status) const;
  Status NotifyStart(const Context& ctx, std::string_view base_url, std::string_view token) const;
  Status NotifyStop(const Context& ctx, std::string_view base_url, std::string_view token) const;

  /// Encrypts `plaintext` and uploads it; the download reference the CDN answers with.
  Result<std::string> UploadCDN(const Context& ctx, std::string_view upload_full_url,
                                std::string_view upload_param, std::string_view file_key,
                                std::string_view plaintext, std::string_view key) const;
  /// The plaintext of one media item as a stream; `key_override` replaces the media's key.
  Result<std::unique_ptr<ReadCloser>> OpenCDNMedia(const Context& ctx, const CDNMedia& media,
                                                   std::string_view key_override) const;

 private:
  Result<ordered_json> apiPost(const Context& ctx, std::string_view base_url,
                               std::string_view endpoint, std::string_view token, ordered_json body,
                               std::chrono::milliseconds timeout) const;
  std::string version() const;
};

/// Wire decoding helpers shared with the bot.
CDNMedia ParseCDNMedia(const ordered_json& value);

}  // namespace quarn::messaging::wechat
