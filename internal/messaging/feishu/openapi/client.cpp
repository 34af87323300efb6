/*
 * Sends a bot's messages, uploads and downloads to the platform's REST endpoints under one cached
 * tenant token. Each public operation builds its path and body, gets the token through TenantToken
 * and sends it as a Bearer header. Two layers of outcome come back: a failed Result means no
 * usable answer was had, while a refusal by the platform is a successful Result whose status code
 * is not 0. When an answer calls the token invalid, the token is dropped; JSON posts and downloads
 * then try once more, uploads do not. The token and its renewal time are the shared state, and the
 * mutex is held only to read or write them, not during HTTP calls.
 */
#include "internal/messaging/feishu/openapi/client.hpp"

#include <algorithm>

#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"

namespace quarn::feishu::openapi {
namespace {

using nlohmann::json;

// A token is renewed this long before the platform says it expires.
constexpr std::chrono::seconds kTokenMargin{180};

// Request paths here start with "/", so a slash left on the domain would be doubled in the joined
// URL.
std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Marks an error so that IsRequestNotSent recognises it later, through the payload and not the
// message text.
Error NotSent(Error err) { return std::move(err).WithPayload(RequestNotSent{}); }

// `code` and `msg` of a JSON answer; an answer that is no JSON object is an error naming
// the HTTP status (its body may echo anything, so it is not quoted).
Result<json> ParseAnswer(const HttpResponse& response) {
  // The HTTP status is not checked on its own: an error status with a JSON object holding "code"
  // still passes, so the caller gets the platform's own code and message.
  json doc = ParsePlatformJSON(response.body);
  if (!doc.is_object() || !doc.contains("code")) {
    return Fail(Sprintf("unexpected answer: HTTP %d", response.status));
  }
  return doc;
}

// The document must already be known to be an object holding "code", because operator[] on a const
// json may not be used with a missing key. ParseAnswer and DownloadResource both check this first.
ApiStatus StatusOf(const json& doc) {
  ApiStatus status;
  if (doc["code"].is_number_integer()) status.code = doc["code"].get<int64_t>();
  if (doc.contains("msg") && doc["msg"].is_string()) status.msg = doc["msg"].get<std::string>();
  return status;
}

// RFC 6266: filename*=UTF-8''percent-encoded wins over filename="quoted".
std::string DispositionFilename(const std::string& header) {
  std::string plain, extended;
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string item = header.substr(pos, end - pos);
    // For the last item this lands one past the end of the header, which ends the loop.
    pos = end + 1;
    size_t start = item.find_first_not_of(" \t");
    if (start == std::string::npos) continue;
    item = item.substr(start);
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    // Parameter names are matched without regard to case, so "FileName" counts as "filename".
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key == "filename*") {
      size_t quote = value.find("''");
      // Drops the charset and language prefix: UTF-8''a%20b becomes a%20b, which decodes to "a b".
      // If decoding fails, the extended name stays empty and the plain one is used.
      if (quote != std::string::npos) value = value.substr(quote + 2);
      if (auto decoded = PathUnescape(value)) extended = *decoded;
    } else if (key == "filename") {
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        std::string unquoted;
        for (size_t i = 1; i + 1 < value.size(); ++i) {
          // A backslash is skipped and the character after it kept, so a\"b yields a"b. The bound
          // keeps the closing quote out: a backslash directly before it is taken literally.
          if (value[i] == '\\' && i + 2 < value.size()) ++i;
          unquoted.push_back(value[i]);
        }
        value = unquoted;
      }
      plain = value;
    }
  }
  return extended.empty() ? plain : extended;
}

HttpMultipartPart FieldPart(std::string name, std::string value) {
  HttpMultipartPart part;
  part.name = std::move(name);
  part.value = std::move(value);
  return part;
}

HttpMultipartPart FilePart(std::string name, std::string filename, UploadReader reader) {
  HttpMultipartPart part;
  part.name = std::move(name);
  part.filename = std::move(filename);
  part.content_type = "application/octet-stream";
  part.reader = std::move(reader);
  return part;
}

}  // namespace

json ParsePlatformJSON(std::string_view text) {
  auto doc = ParseJSON(text);
  // A discarded value is not an object, so the is_object() checks of the callers cover unparsable
  // text as well.
  if (!doc) return json(json::value_t::discarded);
  return json(*doc);
}

bool IsRequestNotSent(const Error& err) {
  // There are two sources: the payload set here when no token could be had, and the flag the HTTP
  // layer sets on its own errors. The second is why request errors are passed on unchanged by the
  // operations.
  if (err.As<RequestNotSent>()) return true;
  const auto* transport = err.As<HttpTransportError>();
  return transport && transport->not_sent;
}

std::string HostOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view host = url.substr(start, end == std::string_view::npos ? url.npos : end - start);
  // Cuts user information before the host, so that credentials in a URL stay out of the log; a
  // port is kept, as in "user:pw@host:8080" giving "host:8080".
  size_t at = host.rfind('@');
  if (at != std::string_view::npos) host = host.substr(at + 1);
  return std::string(host);
}

// A code listed here makes PostJSON and DownloadResource repeat the request, so it has to mean
// that the platform refused the first one without acting on it.
bool IsInvalidTokenCode(int64_t code) {
  return code == 99991661 || code == 99991663 || code == 99991668 || code == 99991677;
}

Client::Client(ClientConfig config) : config_(std::move(config)) {
  config_.domain = TrimSlash(config_.domain.empty() ? std::string(kDefaultDomain) : config_.domain);
}

// The configured client is borrowed, not owned, and must outlive this object.
const HttpClient& Client::http() const {
  return config_.http ? *config_.http : HttpClient::Default();
}

// The lock is released before the network call, so a slow fetch does not block other threads.
// Several threads may therefore fetch at once; each returns its own token and the last to finish
// sets the cached one.
Result<std::string> Client::TenantToken(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!token_.empty() && std::chrono::steady_clock::now() < renew_at_) return token_;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = config_.domain + "/open-apis/auth/v3/tenant_access_token/internal";
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.body = json{{"app_id", config_.app_id}, {"app_secret", config_.app_secret}}.dump();
  req.timeouts.total = config_.request_timeout;
  auto response = http().Do(ctx, req);
  // Marked as not sent even if the token request itself reached the platform: what matters to the
  // caller is that the message or upload never left.
  if (!response) return Fail(NotSent(Errorf("tenant token: %w", response.error())));
  auto doc = ParseAnswer(*response);
  if (!doc) return Fail(NotSent(Errorf("tenant token: %v", doc.error())));
  ApiStatus status = StatusOf(*doc);
  std::string token = (*doc).value("tenant_access_token", "");
  if (status.code != 0 || token.empty()) {
    return Fail(NotSent(Errorf("tenant token: code=%d msg=%s", status.code, status.msg)));
  }
  int64_t expire = (*doc).contains("expire") && (*doc)["expire"].is_number_integer()
                       ? (*doc)["expire"].get<int64_t>()
                       : 0;
  auto lifetime = std::chrono::seconds(std::max<int64_t>(expire, 0));
  // Half the lifetime caps the margin so that short-lived tokens are still cached for a while. An
  // expire of 7200 gives a margin of 180 and renewal after 7020 seconds; 100 gives 50 and 50. A
  // missing or negative expire counts as 0, so the token serves this caller and the next call
  // fetches again.
  auto margin = std::min<std::chrono::seconds>(kTokenMargin, lifetime / 2);
  std::lock_guard lock(mu_);
  token_ = token;
  renew_at_ = std::chrono::steady_clock::now() + lifetime - margin;
  return token;
}

void Client::InvalidateToken(const std::string& token) {
  std::lock_guard lock(mu_);
  // The comparison protects a newer token: if another thread has already replaced the refused one,
  // a late report about the old token leaves the cache alone.
  if (token_ == token) token_.clear();
}

Result<ApiStatus> Client::PostJSON(const Context& ctx, const std::string& path,
                                   const std::string& body, std::string* data_out) {
  for (int attempt = 0;; ++attempt) {
    std::string token = QUARN_TRY(TenantToken(ctx));
    HttpRequest req;
    req.method = "POST";
    req.url = config_.domain + path;
    req.headers.Set("Authorization", "Bearer " + token, true);
    req.headers.Set("Content-Type", "application/json; charset=utf-8");
    req.body = body;
    req.timeouts.total = config_.request_timeout;
    auto response = http().Do(ctx, req);
    if (!response) return Fail(response.error());
    auto doc = QUARN_TRY(ParseAnswer(*response));
    ApiStatus status = StatusOf(doc);
    if (IsInvalidTokenCode(status.code)) {
      InvalidateToken(token);
      // Only the first refusal loops; a second one falls through and is returned as an ordinary
      // status, which bounds the loop at two requests.
      if (attempt == 0) continue;
    }
    // Left untouched when the answer has no "data", so the caller's string keeps its earlier
    // content.
    if (data_out && doc.contains("data")) *data_out = doc["data"].dump();
    return status;
  }
}

Result<ApiStatus> Client::CreateMessage(const Context& ctx, const std::string& receive_id_type,
                                        const std::string& receive_id, const std::string& msg_type,
                                        const std::string& content, const std::string& uuid) {
  // The content is a string even when it holds JSON, so dump() escapes it: {"text":"hi"} travels
  // as "{\"text\":\"hi\"}".
  json body{{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}};
  if (!uuid.empty()) body["uuid"] = uuid;
  return PostJSON(ctx, "/open-apis/im/v1/messages?receive_id_type=" + QueryEscape(receive_id_type),
                  body.dump(), nullptr);
}

Result<ApiStatus> Client::ReplyMessage(const Context& ctx, const std::string& message_id,
                                       const std::string& msg_type, const std::string& content,
                                       const std::string& uuid) {
  json body{{"msg_type", msg_type}, {"content", content}};
  if (!uuid.empty()) body["uuid"] = uuid;
  return PostJSON(ctx, "/open-apis/im/v1/messages/" + PathEscape(message_id) + "/reply",
                  body.dump(), nullptr);
}

Result<UploadResult> Client::Upload(const Context& ctx, const std::string& path,
                                    std::vector<HttpMultipartPart> parts, const char* key_name) {
  std::string token = QUARN_TRY(TenantToken(ctx));
  HttpRequest req;
  req.method = "POST";
  req.url = config_.domain + path;
  req.headers.Set("Authorization", "Bearer " + token, true);
  req.multipart = std::move(parts);
  req.timeouts.total = config_.request_timeout;
  auto response = http().Do(ctx, req);
  if (!response) return Fail(response.error());
  auto doc = QUARN_TRY(ParseAnswer(*response));
  UploadResult result;
  result.status = StatusOf(doc);
  // The stream is spent: no second try here, but the next upload gets a new token.
  if (IsInvalidTokenCode(result.status.code)) InvalidateToken(token);
  if (doc.contains("data") && doc["data"].is_object()) {
    // The key stays empty when the answer carries none, so status has to be looked at before the
    // key is used.
    result.key = doc["data"].value(key_name, "");
  }
  return result;
}

Result<UploadResult> Client::UploadImage(const Context& ctx, const std::string& image_type,
                                         UploadReader reader) {
  std::vector<HttpMultipartPart> parts;
  parts.push_back(FieldPart("image_type", image_type));
  parts.push_back(FilePart("image", "image", std::move(reader)));
  return Upload(ctx, "/open-apis/im/v1/images", std::move(parts), "image_key");
}

Result<UploadResult> Client::UploadFile(const Context& ctx, const std::string& file_type,
                                        const std::string& file_name, UploadReader reader) {
  std::vector<HttpMultipartPart> parts;
  parts.push_back(FieldPart("file_type", file_type));
  parts.push_back(FieldPart("file_name", file_name));
  // The name goes out twice, as a form field of its own and as the filename of the part that
  // streams the bytes.
  parts.push_back(FilePart("file", file_name, std::move(reader)));
  return Upload(ctx, "/open-apis/im/v1/files", std::move(parts), "file_key");
}

Result<ResourceDownload> Client::DownloadResource(const Context& ctx, const std::string& message_id,
                                                  const std::string& file_key,
                                                  const std::string& type) {
  for (int attempt = 0;; ++attempt) {
    std::string token = QUARN_TRY(TenantToken(ctx));
    HttpRequest req;
    req.url = config_.domain + "/open-apis/im/v1/messages/" + PathEscape(message_id) +
              "/resources/" + PathEscape(file_key) + "?type=" + QueryEscape(type);
    req.headers.Set("Authorization", "Bearer " + token, true);
    // Only connecting is limited here; request_timeout is not applied, since the body is read by
    // the caller after this method returns.
    req.timeouts.connect = std::chrono::seconds(30);
    auto stream = http().Stream(ctx, req);
    if (!stream) return Fail(stream.error());
    ResourceDownload out;
    std::string content_type = (*stream)->headers().Get("Content-Type");
    // A 200 alone does not prove a file: a JSON answer is read as a platform status, and its code
    // decides what the caller sees.
    if ((*stream)->status() != 200 || content_type.starts_with("application/json")) {
      auto body = (*stream)->ReadAll(1 << 20);
      if (!body) return Fail(body.error());
      json doc = ParsePlatformJSON(*body);
      if (!doc.is_object() || !doc.contains("code")) {
        // Without a platform code the HTTP status stands in for it, so a plain 404 page gives code
        // 404 and "HTTP 404", with no body.
        out.status.code = (*stream)->status();
        out.status.msg = Sprintf("HTTP %d", (*stream)->status());
        return out;
      }
      out.status = StatusOf(doc);
      if (IsInvalidTokenCode(out.status.code)) {
        InvalidateToken(token);
        if (attempt == 0) continue;
      }
      return out;
    }
    out.filename = DispositionFilename((*stream)->headers().Get("Content-Disposition"));
    // Ownership of the open stream passes to the caller. The filename has to be read before this,
    // because the moved-from pointer is null.
    out.body = std::move(*stream);
    return out;
  }
}

}  // namespace quarn::feishu::openapi
