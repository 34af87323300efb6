/*
 * Builds and sends the JSON requests a bot uses to talk to an iLink messaging backend, and decodes
 * the replies. Login goes through GetQRCode and then PollQRStatus, which yields the bot token; the
 * other Client calls carry that token and share apiPost, where the deadline, headers, error
 * mapping and JSON checks live. Receiving is a loop over GetUpdates in which each returned cursor
 * feeds the next call. Sending takes a message from one of the Build functions and hands it to
 * SendMessage, while GetConfig supplies the ticket that SendTyping needs. The Client methods are
 * const and keep no token or cursor, so the caller holds both.
 */
#include "internal/messaging/wechat/ilink.hpp"

#include <openssl/rand.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "internal/messaging/wechat/wire.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/id.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"
#include "internal/version/version.hpp"

namespace quarn::messaging::wechat {

namespace {

// Passed to ReadAll in apiPost as the limit on how much of one reply is read into memory (1 MiB).
constexpr size_t kMaxReplyBytes = 1048576;

bool isLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost" || host.starts_with("127.");
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Only the four bytes of randomness matter; the fallback keeps requests going if the
// source fails.
std::string randomUIN() {
  // The bytes are joined high byte first, printed as decimal text, and that text is what gets
  // Base64 encoded, not the raw bytes. Bytes 0, 0, 1, 2 make 258, which is sent as "MjU4".
  unsigned char b[4];
  uint32_t n = 0;
  if (RAND_bytes(b, 4) == 1) {
    n = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  } else {
    n = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count());
  }
  return Base64Encode(std::to_string(n));
}

// Formats the first 16 bytes as UUID text in 8-4-4-4-12 groups. The input must hold at least 16
// bytes; a longer digest is simply cut, which lets StableClientID and RandomClientID share this
// code.
std::string uuidText(std::string bytes) {
  // The high half of byte 6 becomes the UUID version, 4, and the top two bits of byte 8 become the
  // variant. For example 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  std::string hex = HexEncode(std::string_view(bytes).substr(0, 16));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

// Envelope shared by text and media messages. The caller still has to add item_list, and client_id
// is written as given, even when empty.
ordered_json baseMessage(const std::string& from, const std::string& to,
                         const std::string& context_token, std::string client_id) {
  ordered_json msg = ordered_json::object();
  msg["from_user_id"] = from;
  msg["to_user_id"] = to;
  msg["client_id"] = std::move(client_id);
  msg["message_type"] = kMessageTypeBot;
  msg["message_state"] = 2;
  msg["context_token"] = context_token;
  return msg;
}

}  // namespace

// https is accepted for any non-empty host, while plain http passes only when isLoopbackHost
// accepts the hostname. Blank or unparsable text and other schemes are refused.
bool IsAllowedBaseURL(std::string_view url) {
  std::string text = trimmed(url);
  if (text.empty()) return false;
  auto parsed = ParseURL(text);
  if (!parsed || parsed->Host.empty()) return false;
  if (parsed->Scheme == "https") return true;
  return parsed->Scheme == "http" && isLoopbackHost(parsed->Hostname());
}

std::string APIError::Text() const {
  return Sprintf("ilink api: %s (http=%d, errcode=%d)", Message, HTTPStatus, ErrCode);
}

// Attaches a copy of the struct as payload, so FindAPIError can recover the HTTP status and error
// code later without parsing the message text.
Error APIError::ToError() const { return Error(Text()).WithPayload(*this); }

// Yields a pointer to test before use, since errors from transport or decoding carry no APIError.
const APIError* FindAPIError(const Error& err) { return err.As<APIError>(); }

// Accepts exactly three dot-separated numbers, each from 0 to 255, after dropping one leading "v"
// and everything from the first dash. "v1.2.3-rc1" gives 1, 2, 3, while "1.2", "1..3" and
// "1.2.300" give nullopt.
std::optional<VersionParts> ParseVersion(std::string_view version) {
  std::string v = trimmed(version);
  if (v.starts_with("v")) v.erase(0, 1);
  if (auto dash = v.find('-'); dash != std::string::npos) v.resize(dash);
  int parts[3];
  size_t count = 0, pos = 0;
  while (true) {
    size_t dot = v.find('.', pos);
    std::string part = v.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
    // Checking count before the store below keeps a fourth part from being written past parts[2].
    // The three-digit limit caps the value at 999, so stoi cannot overflow.
    if (count >= 3 || part.empty() || part.size() > 3) return std::nullopt;
    for (char c : part) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    int n = std::stoi(part);
    // Each part has to fit in one byte because ClientVersionCode packs the three parts side by
    // side.
    if (n > 255) return std::nullopt;
    parts[count++] = n;
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  if (count != 3) return std::nullopt;
  return VersionParts{parts[0], parts[1], parts[2]};
}

// Packs major, minor and patch into one integer, a byte each: 1.2.3 becomes 65536 + 512 + 3 =
// 66051. The fallback of 256 is the code for 0.1.0, the same version BaseInfo reports when it has
// none.
int ClientVersionCode(std::string_view version) {
  auto p = ParseVersion(version);
  if (!p) return 256;
  return p->Major * 65536 + p->Minor * 256 + p->Patch;
}

// channel_version keeps the full trimmed text, including a suffix such as "-rc1", while bot_agent
// carries only the three parsed numbers, or no number at all if parsing fails.
ordered_json BaseInfo(std::string_view version) {
  std::string v = trimmed(version);
  ordered_json info = ordered_json::object();
  info["channel_version"] = (v.empty() || v == "unknown") ? std::string("0.1.0") : v;
  auto p = ParseVersion(v);
  info["bot_agent"] =
      p ? Sprintf("Quarn/%d.%d.%d", p->Major, p->Minor, p->Patch) : std::string("Quarn");
  return info;
}

HttpHeaders CommonHeaders() {
  HttpHeaders h;
  h.Add(CanonicalHeaderKey("iLink-App-Id"), "bot");
  h.Add(CanonicalHeaderKey("iLink-App-ClientVersion"),
        std::to_string(ClientVersionCode(version::Current())));
  return h;
}

// Adds the token and a freshly drawn UIN to the common headers, so two requests normally differ in
// X-WECHAT-UIN. The QR login calls use CommonHeaders alone, as they run before a token exists.
HttpHeaders AuthHeaders(std::string_view token) {
  HttpHeaders h = CommonHeaders();
  h.Add("Content-Type", "application/json");
  h.Add(CanonicalHeaderKey("AuthorizationType"), "ilink_bot_token");
  h.Add("Authorization", "Bearer " + std::string(token), true);
  h.Add(CanonicalHeaderKey("X-WECHAT-UIN"), randomUIN());
  return h;
}

// Escapes byte by byte, so a multi-byte UTF-8 character becomes several %XX groups: "a b/é" turns
// into "a+b%2F%C3%A9". Iterating as unsigned char keeps isalnum defined and the shift below within
// 0 to 15 for bytes above 127.
std::string EscapeQueryValue(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Appends the endpoint path to the base path and takes the query from the endpoint, so any query
// or fragment on the base is dropped. A base path of "/api//" with endpoint
// "/ilink/bot/getupdates" gives "/api/ilink/bot/getupdates".
Result<std::string> EndpointURL(std::string_view base_url, std::string_view endpoint) {
  auto base = ParseURL(trimmed(base_url));
  if (!base) return Fail(Errorf("invalid iLink base URL: %w", base.error()));
  if (base->Scheme.empty() || base->Host.empty()) {
    return Fail(Errorf("invalid iLink base URL: %w", Error("missing scheme or host")));
  }
  auto ep = ParseURL(endpoint);
  if (!ep) return Fail(Errorf("invalid iLink endpoint: %w", ep.error()));
  std::string path = base->Path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string ep_path = ep->Path;
  // Leading slashes are stripped here and trailing ones above, so the join puts exactly one slash
  // between the two whether or not the caller wrote one. A path of slashes only gives npos and
  // becomes empty.
  size_t lead = ep_path.find_first_not_of('/');
  ep_path = lead == std::string::npos ? std::string() : ep_path.substr(lead);
  URL out = *base;
  out.Path = path + "/" + ep_path;
  out.RawQuery = ep->RawQuery;
  out.ForceQuery = false;
  out.Fragment.clear();
  return out.String();
}

// The same key, ignoring surrounding whitespace, gives the same id on every call, so a message
// sent again under that key keeps its client_id.
std::string StableClientID(std::string_view key) { return uuidText(Sha256(TrimSpace(key))); }

std::string RandomClientID() {
  auto bytes = RandomBytes(16);
  if (!bytes) {
    // Unique enough for a message id when the random source is gone.
    return StableClientID(
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  }
  return uuidText(std::move(*bytes));
}

ordered_json BuildTextMessageWithClientID(const std::string& from, const std::string& to,
                                          const std::string& context_token, const std::string& text,
                                          std::string_view client_id) {
  // A blank id is replaced by a random one here, whereas BuildMediaMessage passes its trimmed id
  // through even when it is empty.
  std::string id = trimmed(client_id);
  if (id.empty()) id = RandomClientID();
  ordered_json msg = baseMessage(from, to, context_token, std::move(id));
  ordered_json item = ordered_json::object();
  item["type"] = kItemText;
  item["text_item"] = ordered_json{{"text", text}};
  msg["item_list"] = ordered_json::array({item});
  return msg;
}

// Turns the result of an upload into one item_list entry. It fails if the download parameter or
// the AES key is blank, or if the kind is not image, file or video.
Result<ordered_json> BuildMediaItem(int item_type, const UploadedMedia& media,
                                    const std::string& file_name) {
  std::string hex = trimmed(media.AESKeyHex);
  if (trimmed(media.DownloadEncryptedParam).empty() || hex.empty()) {
    return Fail("wechat media provider state is incomplete");
  }
  ordered_json cdn = ordered_json::object();
  cdn["encrypt_query_param"] = media.DownloadEncryptedParam;
  // The Base64 is taken over the hex text itself, not over the key bytes it spells. Hex "00ff" is
  // sent as "MDBmZg==", so decoding it yields hex digits that need a second decode.
  cdn["aes_key"] = Base64Encode(hex);
  cdn["encrypt_type"] = 1;
  ordered_json item = ordered_json::object();
  item["type"] = item_type;
  switch (item_type) {
    case kItemImage:
      item["image_item"] = ordered_json{{"media", cdn}, {"mid_size", media.CiphertextSize}};
      break;
    case kItemFile: {
      ordered_json f = ordered_json::object();
      f["media"] = cdn;
      SetUnlessEmpty(f, "file_name", file_name);
      // A file reports its plain size as a decimal string, while image and video report the
      // ciphertext size directly in their own fields.
      f["len"] = std::to_string(media.RawSize);
      item["file_item"] = f;
      break;
    }
    case kItemVideo: {
      ordered_json v = ordered_json::object();
      v["media"] = cdn;
      SetUnlessEmpty(v, "file_name", file_name);
      v["video_size"] = media.CiphertextSize;
      item["video_item"] = v;
      break;
    }
    default:
      return Fail(Errorf("unsupported outbound WeChat media kind %d", item_type));
  }
  return item;
}

ordered_json BuildMediaMessage(const std::string& from, const std::string& to,
                               const std::string& context_token, const std::string& run_id,
                               std::string_view client_id, ordered_json item) {
  ordered_json msg = baseMessage(from, to, context_token, trimmed(client_id));
  SetUnlessEmpty(msg, "run_id", run_id);
  msg["item_list"] = ordered_json::array({std::move(item)});
  return msg;
}

// Lenient on purpose of use: a field that wire cannot decode becomes empty or 0 and no error is
// reported, unlike the Client calls, which reject the whole reply.
CDNMedia ParseCDNMedia(const ordered_json& value) {
  CDNMedia m;
  m.EncryptQueryParam = wire::String(value, "encrypt_query_param").value_or("");
  m.AESKey = wire::String(value, "aes_key").value_or("");
  m.EncryptType = wire::Int(value, "encrypt_type").value_or(0);
  m.FullURL = wire::String(value, "full_url").value_or("");
  return m;
}

// ---- Client -------------------------------------------------------------------------------

Client::Client(std::shared_ptr<HttpClient> http, std::string ilink_base_url,
               std::string cdn_base_url)
    : HTTP(std::move(http)),
      ILinkBaseURL(trimmed(ilink_base_url).empty() ? std::string(kDefaultILinkBaseURL)
                                                   : trimmed(ilink_base_url)),
      CDNBaseURL(trimmed(cdn_base_url).empty() ? std::string(kDefaultCDNBaseURL)
                                               : trimmed(cdn_base_url)) {}

// A non-empty Version overrides the version placed in base_info. The iLink-App-ClientVersion
// header is built from version::Current() regardless.
std::string Client::version() const { return Version.empty() ? version::Current() : Version; }

namespace {

// The POST whose own deadline ran out while the caller's context lives: the long poll's
// normal ending.
struct OwnDeadline {};

}  // namespace

// Common path of the authenticated calls. It returns the reply object only if the HTTP status is
// below 400, the body is a JSON object, and ret and errcode are both 0. The body is taken by value
// because base_info is added to it before serialising.
Result<ordered_json> Client::apiPost(const Context& ctx, std::string_view base_url,
                                     std::string_view endpoint, std::string_view token,
                                     ordered_json body, std::chrono::milliseconds timeout) const {
  std::string name(endpoint);
  if (!HTTP) return Fail(Errorf("%s: %w", name, Error("http client is not configured")));
  body["base_info"] = BaseInfo(version());
  std::string payload = WriteJSON(body);
  auto url = EndpointURL(base_url, endpoint);
  if (!url) return Fail(url.error());
  // The timeout starts before the stream is opened and covers reading the body too. The context
  // derives from the caller's, so whichever ends first stops the call.
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, timeout);
  HttpRequest req;
  req.method = "POST";
  req.url = *url;
  req.headers = AuthHeaders(token);
  req.body = std::move(payload);
  // A redirect is not followed, so the bearer token and body go only to the host named by
  // base_url.
  req.follow_redirects = false;
  // True only when this call's timer ran out and the caller's context is still live. If the caller
  // cancels, both contexts are done and the result is false, so a shutdown is not mistaken for a
  // quiet poll.
  auto own_deadline = [&, &call_ctx = call_ctx]() { return call_ctx.IsDone() && !ctx.IsDone(); };
  auto stream = HTTP->Stream(call_ctx, req);
  if (!stream) {
    Error err = Errorf("%s: %w", name, stream.error());
    // This test must come before cancel(), because cancelling also marks call_ctx done and would
    // make any transport failure look like an expired deadline.
    if (own_deadline()) err.WithPayload(OwnDeadline{});
    cancel();
    return Fail(std::move(err));
  }
  auto text = (*stream)->ReadAll(kMaxReplyBytes);
  int status = (*stream)->status();
  (*stream)->Close();
  if (!text) {
    Error err = Errorf("%s: read response: %w", name, text.error());
    // The deadline can also pass after the headers arrive, while the body is being read, so the
    // same marker is attached here, again ahead of cancel().
    if (own_deadline()) err.WithPayload(OwnDeadline{});
    cancel();
    return Fail(std::move(err));
  }
  cancel();
  // At 400 and above the body is not parsed; its raw text becomes the message and the error code
  // stays 0.
  if (status >= 400) return Fail(APIError{*text, status, 0}.ToError());
  auto doc = ParseJSON(*text);
  if (!doc || !doc->is_object()) {
    return Fail(Errorf("%s decode response: %w", name,
                       doc ? Error("expected a JSON object") : doc.error()));
  }
  auto ret = wire::Int(*doc, "ret");
  auto errcode = wire::Int(*doc, "errcode");
  auto errmsg = wire::String(*doc, "errmsg");
  if (!ret || !errcode || !errmsg) {
    Error cause = !ret ? ret.error() : !errcode ? errcode.error() : errmsg.error();
    return Fail(Errorf("%s decode response: %w", name, cause));
  }
  // A reply can report failure in either field even with a successful HTTP status. errcode wins
  // when both are set. With ret=-1, errcode=0 and an empty errmsg, the error carries code -1 and
  // the message "ret=-1".
  if (*ret != 0 || *errcode != 0) {
    APIError api;
    api.HTTPStatus = status;
    api.ErrCode = *errcode != 0 ? *errcode : *ret;
    api.Message = !errmsg->empty() ? *errmsg : Sprintf("ret=%d", *ret);
    return Fail(api.ToError());
  }
  return std::move(*doc);
}

// First step of login. It sends no token and sets no timeout of its own, so only the caller's
// context bounds the wait here.
Result<QRCodeResponse> Client::GetQRCode(const Context& ctx, std::string_view base_url) const {
  auto url = EndpointURL(base_url, "/ilink/bot/get_bot_qrcode?bot_type=3");
  if (!url) return Fail(Errorf("get_bot_qrcode request: %w", url.error()));
  HttpRequest req;
  req.url = *url;
  req.headers = CommonHeaders();
  req.follow_redirects = false;
  auto resp = HTTP->Do(ctx, req);
  if (!resp) return Fail(Errorf("get_bot_qrcode: %w", resp.error()));
  auto doc = ParseJSON(resp->body);
  if (!doc) return Fail(Errorf("get_bot_qrcode decode: %w", doc.error()));
  auto code = wire::String(*doc, "qrcode");
  auto img = wire::String(*doc, "qrcode_img_content");
  if (!code || !img)
    return Fail(Errorf("get_bot_qrcode decode: %w", !code ? code.error() : img.error()));
  return QRCodeResponse{*code, *img};
}

Result<QRStatusResponse> Client::PollQRStatus(const Context& ctx, std::string_view base_url,
                                              std::string_view qrcode) const {
  // The code goes into the query string, so it is escaped; a raw "&" or "=" inside it would
  // otherwise be read as query syntax.
  auto url =
      EndpointURL(base_url, "/ilink/bot/get_qrcode_status?qrcode=" + EscapeQueryValue(qrcode));
  if (!url) return Fail(Errorf("get_qrcode_status request: %w", url.error()));
  HttpRequest req;
  req.url = *url;
  req.headers = CommonHeaders();
  req.follow_redirects = false;
  auto resp = HTTP->Do(ctx, req);
  // Transport errors are handed on without a prefix, while URL and decode errors get one.
  if (!resp) return Fail(resp.error());
  auto doc = ParseJSON(resp->body);
  if (!doc) return Fail(Errorf("get_qrcode_status decode: %w", doc.error()));
  QRStatusResponse out;
  // Pairs each JSON key with the field it fills, so a new string field needs only a new row. The
  // first key that fails to decode discards the whole reply.
  const std::pair<const char*, std::string*> keys[] = {
      {"status", &out.Status},           {"bot_token", &out.BotToken},
      {"ilink_bot_id", &out.ILinkBotID}, {"ilink_user_id", &out.ILinkUserID},
      {"baseurl", &out.BaseURL},         {"redirect_host", &out.RedirectHost}};
  for (auto& [key, field] : keys) {
    auto v = wire::String(*doc, key);
    if (!v) return Fail(Errorf("get_qrcode_status decode: %w", v.error()));
    *field = std::move(*v);
  }
  return out;
}

Result<GetUpdatesResponse> Client::GetUpdates(const Context& ctx, std::string_view base_url,
                                              std::string_view token,
                                              std::string_view cursor) const {
  return GetUpdatesWithTimeout(ctx, base_url, token, cursor, Timeouts.LongPoll);
}

Result<GetUpdatesResponse> Client::GetUpdatesWithTimeout(const Context& ctx,
                                                         std::string_view base_url,
                                                         std::string_view token,
                                                         std::string_view cursor,
                                                         std::chrono::milliseconds timeout) const {
  // Zero or a negative value selects the default long-poll timeout, so callers need no special
  // case when they have no value to pass.
  if (timeout.count() <= 0) timeout = Timeouts.LongPoll;
  ordered_json body = ordered_json::object();
  body["get_updates_buf"] = std::string(cursor);
  auto doc = apiPost(ctx, base_url, "ilink/bot/getupdates", token, std::move(body), timeout);
  if (!doc) {
    // An expired poll counts as success with no messages. Handing back the same cursor lets the
    // next call continue from the same place. The context is checked again because the caller may
    // have cancelled since apiPost returned.
    if (doc.error().As<OwnDeadline>() && !ctx.IsDone()) {
      GetUpdatesResponse empty;
      empty.GetUpdatesBuf = std::string(cursor);
      return empty;
    }
    return Fail(doc.error());
  }
  GetUpdatesResponse out;
  auto fail = [](const Error& e) { return Fail(Errorf("getupdates decode response: %w", e)); };
  // apiPost has already turned a nonzero ret into an error, so a value stored here is 0.
  auto ret = wire::Int(*doc, "ret");
  if (!ret) return fail(ret.error());
  out.Ret = *ret;
  auto msgs = wire::Array(*doc, "msgs");
  if (!msgs) return fail(msgs.error());
  // A null array pointer is valid and leaves Msgs empty; only a failed decode is an error.
  if (*msgs) out.Msgs.assign((*msgs)->begin(), (*msgs)->end());
  auto buf = wire::String(*doc, "get_updates_buf");
  if (!buf) return fail(buf.error());
  out.GetUpdatesBuf = *buf;
  auto lp = wire::Int(*doc, "longpolling_timeout_ms");
  if (!lp) return fail(lp.error());
  // The server's suggested timeout is only reported. To use it, the caller passes it to
  // GetUpdatesWithTimeout on the next poll.
  out.LongPollingTimeoutMs = *lp;
  return out;
}

// Ok means the server answered with ret and errcode both 0; the rest of the reply is dropped.
// Unlike in polling, an expired deadline is a failure here, and it does not show whether the
// server had already processed the message.
Status Client::SendMessage(const Context& ctx, std::string_view base_url, std::string_view token,
                           const ordered_json& msg) const {
  ordered_json body = ordered_json::object();
  body["msg"] = msg;
  auto doc = apiPost(ctx, base_url, "ilink/bot/sendmessage", token, std::move(body), Timeouts.Call);
  if (!doc) return Fail(doc.error());
  return Ok();
}

// Sends the sizes, hashes and key exactly as the caller computed them, with no check that they
// agree with each other.
Result<GetUploadURLResponse> Client::GetUploadURL(const Context& ctx, std::string_view base_url,
                                                  std::string_view token,
                                                  const GetUploadURLRequest& r) const {
  ordered_json body = ordered_json::object();
  body["filekey"] = r.FileKey;
  body["media_type"] = r.MediaType;
  body["to_user_id"] = r.ToUserID;
  body["rawsize"] = r.RawSize;
  body["rawfilemd5"] = r.RawFileMD5;
  body["filesize"] = r.FileSize;
  body["thumb_rawsize"] = r.ThumbRawSize;
  body["thumb_rawfilemd5"] = r.ThumbRawFileMD5;
  body["thumb_filesize"] = r.ThumbFileSize;
  body["no_need_thumb"] = r.NoNeedThumb;
  body["aeskey"] = r.AESKey;
  auto doc =
      apiPost(ctx, base_url, "ilink/bot/getuploadurl", token, std::move(body), Timeouts.Call);
  if (!doc) return Fail(doc.error());
  GetUploadURLResponse out;
  const std::pair<const char*, std::string*> keys[] = {
      {"upload_param", &out.UploadParam},
      {"thumb_upload_param", &out.ThumbUploadParam},
      {"upload_full_url", &out.UploadFullURL}};
  for (auto& [key, field] : keys) {
    auto v = wire::String(*doc, key);
    if (!v) return Fail(Errorf("getuploadurl decode response: %w", v.error()));
    *field = std::move(*v);
  }
  return out;
}

// Fetches the typing ticket for one user and context token; SendTyping expects it back as its
// ticket argument.
Result<std::string> Client::GetConfig(const Context& ctx, std::string_view base_url,
                                      std::string_view token, std::string_view user_id,
                                      std::string_view context_token) const {
  ordered_json body = ordered_json::object();
  body["ilink_user_id"] = std::string(user_id);
  body["context_token"] = std::string(context_token);
  auto doc = apiPost(ctx, base_url, "ilink/bot/getconfig", token, std::move(body), Timeouts.Call);
  if (!doc) return Fail(doc.error());
  auto ticket = wire::String(*doc, "typing_ticket");
  if (!ticket) return Fail(Errorf("getconfig decode response: %w", ticket.error()));
  return *ticket;
}

Status Client::SendTyping(const Context& ctx, std::string_view base_url, std::string_view token,
                          std::string_view user_id, std::string_view ticket, int status) const {
  ordered_json body = ordered_json::object();
  body["ilink_user_id"] = std::string(user_id);
  body["typing_ticket"] = std::string(ticket);
  body["status"] = status;
  auto doc = apiPost(ctx, base_url, "ilink/bot/sendtyping", token, std::move(body), Timeouts.Call);
  if (!doc) return Fail(doc.error());
  return Ok();
}

// Sends a body holding only base_info, since apiPost adds that to the empty object. NotifyStart
// and NotifyStop run under Timeouts.Notify, so their wait can be tuned apart from ordinary calls.
Status Client::NotifyStart(const Context& ctx, std::string_view base_url,
                           std::string_view token) const {
  auto doc = apiPost(ctx, base_url, "ilink/bot/msg/notifystart", token, ordered_json::object(),
                     Timeouts.Notify);
  if (!doc) return Fail(doc.error());
  return Ok();
}

Status Client::NotifyStop(const Context& ctx, std::string_view base_url,
                          std::string_view token) const {
  auto doc = apiPost(ctx, base_url, "ilink/bot/msg/notifystop", token, ordered_json::object(),
                     Timeouts.Notify);
  if (!doc) return Fail(doc.error());
  return Ok();
}

}  // namespace quarn::messaging::wechat
