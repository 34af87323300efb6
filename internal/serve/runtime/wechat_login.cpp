/*
 * Runs a WeChat QR login in the background and serves its status and QR picture over HTTP. A POST
 * cancels a login still in progress, publishes a new session and spawns a thread; the login's
 * callbacks write their progress into that session, and success turns the channel on in the
 * configuration. Status and picture requests copy what they need from the session under its mutex
 * and work on the copy. For the picture, the stored content is either decoded in place or fetched
 * from upstream, going through an HTML page if need be, and must have an image type before it is
 * sent.
 */
#include "internal/serve/runtime/wechat_login.hpp"

#include <gumbo.h>

#include "internal/messaging/wechat/ilink.hpp"
#include "internal/messaging/wechat/login.hpp"
#include "internal/platform/platform.hpp"
#include "internal/serve/runtime/runtime.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/httpserver/server.hpp"
#include "internal/util/log.hpp"
#include "internal/util/mime_sniff.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/url.hpp"

namespace quarn::serve::runtime {

namespace {

// 4 MiB, given to each response separately, so a page and its picture don't share it.
constexpr std::size_t kQRBodyLimit = 4194304;
// Bounds each single request, and again the whole fetch in the QR handler, where page and picture
// together get 20 seconds.
constexpr auto kQRFetchTimeout = std::chrono::seconds(20);
constexpr const char* kQRAccept =
    "image/avif,image/webp,image/apng,image/svg+xml,image/*,text/html,*/*;q=0.8";
constexpr const char* kQRUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Quarn-Serve "
    "Safari/537.36";
constexpr const char* kQRNotImage = "QR upstream returned non-image content";
// Markup from upstream is shown as a picture only: never sniffed into HTML, never scripted.
constexpr const char* kQRImagePolicy = "default-src 'none'; style-src 'unsafe-inline'; sandbox";

// Only `text` is folded, so `prefix` must already be lower case.
bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ToLowerASCII(text.substr(0, prefix.size())) == prefix;
}

bool isHTTPURL(std::string_view text) {
  return text.starts_with("http://") || text.starts_with("https://");
}

// Base64 with its padding, else the same alphabet without it.
Result<std::string> decodeBase64Either(std::string_view text) {
  if (auto padded = Base64Decode(text)) return padded;
  if (text.find('=') != std::string_view::npos) return Base64Decode(text);
  // Reached only when the text has no '=' at all. Padding is added up to a multiple of four: six
  // characters gain two '=', seven gain one.
  std::string filled(text);
  while (filled.size() % 4 != 0) filled.push_back('=');
  return Base64Decode(filled);
}

std::string mediaTypeOnly(std::string_view type) {
  // Without a ';' find gives npos and the whole string is kept; "text/html; charset=utf-8" becomes
  // "text/html".
  return std::string(TrimSpace(type.substr(0, type.find(';'))));
}

struct qrPage {
  std::string bytes;
  std::string contentType;
  std::string finalURL;
};

// One GET of the QR content or its page; redirects are followed over http and https only.
Result<qrPage> fetchWechatQRURL(const Context& ctx, const HttpClient& http,
                                const std::shared_ptr<HttpCookieJar>& jar, const std::string& url,
                                const std::string& referer) {
  HttpRequest req;
  req.url = url;
  req.headers = messaging::wechat::CommonHeaders();
  req.headers.Set("Accept", kQRAccept);
  req.headers.Set("Referer", referer);
  req.headers.Set("User-Agent", kQRUserAgent);
  req.timeouts.total = kQRFetchTimeout;
  req.cookies = jar;
  auto stream = QUARN_TRY(http.Stream(ctx, req));
  int status = stream->status();
  if (status < 200 || status > 299) {
    std::string line = std::to_string(status);
    // A code without a known text is reported as the bare number, otherwise for example as "404
    // Not Found".
    if (auto text = httpserver::StatusText(status); !text.empty()) line += " " + std::string(text);
    return Fail(Errorf("QR upstream returned %s", line));
  }
  qrPage page;
  page.bytes = QUARN_TRY(stream->ReadAll(kQRBodyLimit));
  // After redirects the final address differs from `url`. Relative picture links on the page
  // resolve against it, and it is the referer of the picture request.
  page.finalURL = stream->url().empty() ? url : stream->url();
  page.contentType = mediaTypeOnly(stream->headers().Get("Content-Type"));
  if (page.contentType.empty()) page.contentType = mediaTypeOnly(DetectContentType(page.bytes));
  return page;
}

// Visits a node before its children, which puts the candidates in document order;
// extractQRCodeImageURL relies on that to take the first usable one. Text, comments and other leaf
// nodes end the recursion.
void collectCandidates(const GumboNode* node, std::vector<std::string>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE &&
      node->type != GUMBO_NODE_DOCUMENT) {
    return;
  }
  const GumboVector* children = nullptr;
  // Gumbo keeps a node's data in a union, so the child list must be read from the member that fits
  // the node type. Templates use the element member.
  if (node->type == GUMBO_NODE_DOCUMENT) {
    children = &node->v.document.children;
  } else {
    const GumboElement& el = node->v.element;
    auto attr = [&](const char* name) -> std::string {
      const GumboAttribute* a = gumbo_get_attribute(&el.attributes, name);
      return a && a->value ? std::string(TrimSpace(a->value)) : std::string();
    };
    auto add = [&](std::string value) {
      if (!value.empty()) out.push_back(std::move(value));
    };
    if (el.tag == GUMBO_TAG_IMG || el.tag == GUMBO_TAG_SOURCE) {
      // One element can add several candidates. `src` goes first, so the data- attributes used for
      // lazy loading matter only when `src` is missing or unusable.
      for (const char* name : {"src", "data-src", "data-original", "data-url"}) add(attr(name));
    } else if (el.tag == GUMBO_TAG_LINK) {
      // A substring match, so rel values such as "image_src" count too.
      if (ToLowerASCII(attr("rel")).find("image") != std::string::npos) add(attr("href"));
    } else if (el.tag == GUMBO_TAG_META) {
      if (ToLowerASCII(attr("property")) == "og:image" ||
          ToLowerASCII(attr("name")) == "twitter:image") {
        add(attr("content"));
      }
    }
    children = &el.children;
  }
  for (unsigned int i = 0; i < children->length; ++i) {
    collectCandidates(static_cast<const GumboNode*>(children->data[i]), out);
  }
}

}  // namespace

bool wechatLoginSession::activeLocked() const {
  // "expired" counts as active along with "starting", "pending" and "scanned", so starting a new
  // login cancels one whose code has expired.
  return state != "error" && state != "cancelled" && state != "confirmed";
}

void wechatLoginSession::setState(const std::string& next, const std::string& error_text,
                                  const std::string& user_id) {
  std::lock_guard lock(mu);
  state = next;
  errorText = error_text;
  // An empty id keeps the one already stored, while the error text is replaced on each call;
  // setState("scanned") therefore clears an old error.
  if (!user_id.empty()) userID = user_id;
  updatedAt = Time::Now().UTC();
}

void wechatLoginSession::cancelLogin() {
  CancelFunc c;
  {
    std::lock_guard lock(mu);
    // The function is copied so that it can be called with `mu` released. The login thread takes
    // `mu` in its callbacks, and nothing set off by the cancel can then block on this thread.
    c = cancel;
  }
  if (c) c();
  std::lock_guard lock(mu);
  state = "cancelled";
  updatedAt = Time::Now().UTC();
}

std::string wechatQRRoute(const Time& updated_at) {
  // The timestamp makes the address change with each session update, so a browser asks again and
  // doesn't reuse an older picture. The QR handler itself doesn't read it.
  return "/api/channels/wechat/login/qr?ts=" + std::to_string(updated_at.UnixNano());
}

std::string qrOpenURL(std::string_view content, const std::string& qr_url) {
  std::string_view text = TrimSpace(content);
  if (text.empty()) return qr_url;
  if (text.starts_with("//")) return "https:" + std::string(text);
  if (isHTTPURL(text) || text.starts_with("data:")) return std::string(text);
  // No padding is filled in here. Content the decoder refuses gets `qr_url`, whose handler tries
  // again with padding added.
  if (Base64Decode(text)) return "data:image/png;base64," + std::string(text);
  return qr_url;
}

Result<qrImage> decodeInlineQR(std::string_view content) {
  qrImage out;
  out.contentType = "image/png";
  std::string_view payload = content;
  if (content.starts_with("data:")) {
    size_t comma = content.find(',');
    if (comma == std::string_view::npos) return Fail("invalid QR data URL");
    // Skips the five characters of "data:" and stops before the comma. "data:image/gif;base64,..."
    // gives the head "image/gif;base64" and the type "image/gif"; "data:;base64,..." leaves the
    // type empty and keeps "image/png".
    std::string_view head = content.substr(5, comma - 5);
    std::string type(head.substr(0, head.find(';')));
    if (!type.empty()) out.contentType = type;
    payload = content.substr(comma + 1);
  }
  out.bytes = QUARN_TRY(decodeBase64Either(payload));
  return out;
}

qrImage inlineQRImage(std::string_view content) {
  // Decoding comes first, and content that fails it is taken as the picture's own bytes. Plain
  // text isn't refused here: it gets its sniffed type, and the handler's image check turns it
  // down.
  if (auto decoded = decodeInlineQR(content)) return *decoded;
  qrImage raw{std::string(content), ""};
  raw.contentType = TrimSpace(content).starts_with("<svg")
                        ? "image/svg+xml"
                        : mediaTypeOnly(DetectContentType(content));
  return raw;
}

std::string qrContentType(std::string_view reported, std::string_view bytes) {
  // Checked before the reported type, so an SVG sent as "text/plain" still passes the image check.
  if (TrimSpace(bytes).starts_with("<svg")) return "image/svg+xml";
  std::string type(TrimSpace(reported));
  return type.empty() ? DetectContentType(bytes) : type;
}

bool isImageContentType(std::string_view type) {
  // Case and parameters don't matter: "Image/PNG; q=1" passes.
  return ToLowerASCII(mediaTypeOnly(type)).starts_with("image/");
}

bool isHTMLResponse(std::string_view type, std::string_view body) {
  std::string t = ToLowerASCII(mediaTypeOnly(type));
  if (t == "text/html" || t == "application/xhtml+xml") return true;
  // Catches a page sent under another type. The 512 bytes are cut before trimming, so leading
  // white space uses up part of them.
  std::string head = ToLowerASCII(TrimSpace(body.substr(0, 512)));
  return head.starts_with("<!doctype html") || head.starts_with("<html");
}

Result<std::string> extractQRCodeImageURL(std::string_view html, std::string_view page_url) {
  // Gumbo's tree points into the buffer it parsed, so this copy has to outlive `output`.
  std::string text(html);
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, text.data(), text.size());
  if (!output) return Fail("parse QR page: the HTML parser failed");
  std::vector<std::string> candidates;
  collectCandidates(output->document, candidates);
  // The candidates are strings of their own, so the tree can be freed before they are examined.
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  for (const auto& c : candidates) {
    if (startsWithFold(c, "javascript:")) continue;
    if (c.starts_with("data:image/")) return c;
    // Resolves relative links: on a page at path /a/b, "q.png" becomes /a/q.png. A candidate that
    // can't be resolved is passed over for the next one.
    if (auto resolved = ResolveURLReference(page_url, c)) return *resolved;
  }
  return Fail("no QR image found");
}

Result<qrImage> fetchWechatQRImage(const Context& ctx, const std::string& url,
                                   const std::string& ilink_base_url) {
  HttpClient http;
  // Both requests share the jar, so cookies set by the page go along with the request for its
  // picture.
  auto jar = std::make_shared<HttpCookieJar>();
  // Trailing slashes are stripped so that the referer ends in exactly one, however the base was
  // configured.
  std::string base = ilink_base_url;
  while (base.ends_with('/')) base.pop_back();
  qrPage page = QUARN_TRY(fetchWechatQRURL(ctx, http, jar, url, base + "/"));
  // Anything but HTML is returned as it came, even if it is no image; the caller has to check the
  // type.
  if (!isHTMLResponse(page.contentType, page.bytes)) {
    return qrImage{std::move(page.bytes), std::move(page.contentType)};
  }
  auto found = extractQRCodeImageURL(page.bytes, page.finalURL);
  if (!found) return Fail(Errorf("extract QR image from ilink page: %w", found.error()));
  // A picture embedded in the page needs no second request.
  if (found->starts_with("data:image/")) return inlineQRImage(*found);
  // Only one page is followed. If this response is HTML again it isn't searched, and its type
  // fails the caller's image check.
  qrPage image = QUARN_TRY(fetchWechatQRURL(ctx, http, jar, *found, page.finalURL));
  return qrImage{std::move(image.bytes), std::move(image.contentType)};
}

// ---- the runtime's side --------------------------------------------------------------------

std::string defaultWechatCredPath() {
  return JoinPath(platform::ConfigDir(), "wechat-credentials.json");
}

std::string channelRuntime::wechatCredPath() const {
  auto current = configSnapshot();
  if (current && !current->Channels.Wechat.CredPath.empty()) {
    return current->Channels.Wechat.CredPath;
  }
  return defaultWechatCredPath();
}

std::shared_ptr<wechatLoginSession> channelRuntime::currentWechatLogin() const {
  std::shared_lock lock(mu);
  return wechatLogin_;
}

std::shared_ptr<wechatLoginSession> channelRuntime::startWechatLogin(
    const std::string& config_path) {
  if (auto previous = currentWechatLogin()) {
    bool active;
    {
      std::lock_guard lock(previous->mu);
      active = previous->activeLocked();
    }
    // Called after the block above has released `previous->mu`, because cancelLogin locks that
    // same non-recursive mutex. A finished login is left as it is.
    if (active) previous->cancelLogin();
  }
  auto session = std::make_shared<wechatLoginSession>();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  session->cancel = cancel;
  // The fields can be set without `mu` here, since no other thread can see the session until it is
  // stored in `wechatLogin_`.
  session->startedAt = session->updatedAt = Time::Now().UTC();
  {
    std::unique_lock lock(mu);
    // Published before the thread starts, so the status written right after a POST already
    // describes this login.
    wechatLogin_ = session;
  }
  std::string cred_path = wechatCredPath();
  // The lambda holds the session by shared pointer, which keeps it alive for its login even after
  // a newer one takes its place in `wechatLogin_`.
  bool started = spawnPlatformThread([this, session, ctx, config_path, cred_path] {
    runWechatLogin(ctx, session, config_path, cred_path);
  });
  // With no thread to move it on, the session would stay "starting", so it is given a final state
  // here.
  if (!started) session->setState("cancelled", "serve is stopping");
  return session;
}

void channelRuntime::runWechatLogin(const Context& ctx, std::shared_ptr<wechatLoginSession> session,
                                    const std::string& config_path, const std::string& cred_path) {
  auto current = configSnapshot();
  std::string ilink = current ? current->Channels.Wechat.IlinkBaseURL : "";
  std::string cdn = current ? current->Channels.Wechat.CdnBaseURL : "";
  messaging::wechat::Client client(std::make_shared<HttpClient>(), ilink, cdn);
  messaging::wechat::LoginOptions o;
  o.CredPath = cred_path;
  o.Force = true;
  o.OnQRCode = [&](const std::string& content) {
    // Sets the fields directly and not through setState, so that the new code and "pending" appear
    // under one lock and no reader sees one without the other.
    std::lock_guard lock(session->mu);
    session->state = "pending";
    session->qrContent = content;
    session->errorText.clear();
    session->updatedAt = Time::Now().UTC();
  };
  o.OnScanned = [&] { session->setState("scanned"); };
  o.OnExpired = [&] { session->setState("expired"); };
  o.Print = [](std::string_view line) { log::Info("wechat", TrimSpace(line)); };
  auto creds = messaging::wechat::Login(ctx, client, o);
  if (!creds) {
    // A login that fails after its context was cancelled ends as "cancelled", in agreement with
    // what cancelLogin writes; other failures are errors.
    session->setState(ctx.IsDone() ? "cancelled" : "error", creds.error().message());
    return;
  }
  if (creds->Token.empty()) {
    session->setState("error", "login returned empty credentials");
    return;
  }
  if (Status enabled = enableWechatAfterLogin(config_path, cred_path); !enabled) {
    // The login itself succeeded and only the configuration change failed, so the user id is kept
    // beside the error.
    session->setState("error", enabled.error().message(), creds->UserID);
    return;
  }
  session->setState("confirmed", "", creds->UserID);
}

Status channelRuntime::enableWechatAfterLogin(const std::string& config_path,
                                              const std::string& cred_path) {
  auto current = configSnapshot();
  // Without a configuration there is nothing to enable, and the login still ends as "confirmed".
  if (!current) return Ok();
  auto state = configStateSnapshot(config_path, "explicit");
  const auto& w = current->Channels.Wechat;
  // A configured path wins. Otherwise the path used is stored only if it differs from the default;
  // an empty value makes wechatCredPath fall back to the default.
  std::string stored = !w.CredPath.empty()                    ? w.CredPath
                       : cred_path != defaultWechatCredPath() ? cred_path
                                                              : std::string();
  ordered_json patch = {{"enabled", true},
                        {"credPath", stored},
                        {"workDir", w.WorkDir},
                        {"autoTyping", w.AutoTyping}};
  auto result = state->UpdateChannel(
      "wechat", WriteJSON(patch),
      [this](std::shared_ptr<const config::Config> c) { return applyConfigUpdate(c); });
  if (!result) return Fail(result.error());
  publishManagementEvent("channel_config_changed", {{"platform", "wechat"},
                                                    {"layer", result->Layer},
                                                    {"path", result->Path},
                                                    {"source", "wechat_login"},
                                                    {"restart", result->Restart}});
  return Ok();
}

void channelRuntime::cancelWechatLogin() {
  if (auto session = currentWechatLogin()) session->cancelLogin();
}

ordered_json wechatLoginStatus(const channelRuntime& rt) {
  auto current = rt.configSnapshot();
  bool enabled = current && current->Channels.Wechat.Enabled;
  ordered_json out = ordered_json::object();
  auto session = rt.currentWechatLogin();
  if (!session) {
    auto stored = messaging::wechat::LoadCredentials(rt.wechatCredPath());
    // Two separate checks: loading succeeded, and it returned credentials. With no login started
    // in this runtime, they alone decide between "confirmed" and "idle".
    bool logged_in = stored && *stored;
    out["state"] = logged_in ? "confirmed" : "idle";
    if (logged_in && !(*stored)->UserID.empty()) out["userId"] = (*stored)->UserID;
    out["enabled"] = enabled;
    out["loggedIn"] = logged_in;
    return out;
  }
  std::string state, content, error_text, user_id;
  Time started, updated;
  {
    // All fields are copied under one lock, so the reply describes a single moment and the JSON is
    // built without holding `mu`.
    std::lock_guard lock(session->mu);
    state = session->state;
    content = session->qrContent;
    error_text = session->errorText;
    user_id = session->userID;
    started = session->startedAt;
    updated = session->updatedAt;
  }
  out["state"] = state;
  if (!content.empty()) {
    // Built from the copied update time, so the link matches the state reported beside it.
    std::string qr_url = wechatQRRoute(updated);
    out["qrUrl"] = qr_url;
    if (std::string open = qrOpenURL(content, qr_url); !open.empty()) out["qrOpenUrl"] = open;
  }
  if (!error_text.empty()) out["error"] = error_text;
  if (!user_id.empty()) out["userId"] = user_id;
  if (!started.IsZero()) out["startedAt"] = FormatRFC3339(started.UTC());
  if (!updated.IsZero()) out["updatedAt"] = FormatRFC3339(updated.UTC());
  out["enabled"] = enabled;
  // Once a session exists only its state counts: while a new login is pending this is false, even
  // if older credentials are on disk.
  out["loggedIn"] = state == "confirmed";
  return out;
}

httpserver::Handler handleWechatLogin(std::shared_ptr<channelRuntime> rt, std::string path) {
  return [rt, path](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.method == "POST") {
      // Starting a login needs a loaded configuration as well as a runtime; reading the status or
      // cancelling needs only the runtime.
      if (!rt || !rt->configSnapshot()) {
        return writeJSONError(w, 503, "channel runtime unavailable");
      }
      rt->startWechatLogin(path);
      // 202 because the login goes on in its own thread; the client follows it by asking for the
      // status with GET.
      return writeJSON(w, 202, wechatLoginStatus(*rt));
    }
    if (r.method == "GET" || r.method == "DELETE") {
      if (!rt) return writeJSONError(w, 503, "channel runtime unavailable");
      // With no session this does nothing, and the reply is still 200 with the current status.
      if (r.method == "DELETE") rt->cancelWechatLogin();
      return writeJSON(w, 200, wechatLoginStatus(*rt));
    }
    w.WriteHeader(405);
  };
}

httpserver::Handler handleWechatLoginQR(std::shared_ptr<channelRuntime> rt) {
  return [rt](httpserver::ResponseWriter& w, const httpserver::Request& r) {
    if (r.method != "GET") {
      w.WriteHeader(405);
      return;
    }
    auto session = rt ? rt->currentWechatLogin() : nullptr;
    std::string content;
    if (session) {
      std::lock_guard lock(session->mu);
      // Copied so that a slow upstream fetch doesn't hold `mu` and block the login's callbacks.
      content = std::string(TrimSpace(session->qrContent));
    }
    if (content.empty()) return writeJSONError(w, 404, "QR code is not available");
    // Gives a link without a scheme one, so that isHTTPURL below sends it to the fetch and not to
    // the inline decoder.
    if (content.starts_with("//")) content = "https:" + content;
    // `rt` can't be null here: content comes only from a session, and a session only from `rt`.
    auto current = rt->configSnapshot();
    std::string ilink = current ? current->Channels.Wechat.IlinkBaseURL : "";
    if (TrimSpace(ilink).empty()) ilink = messaging::wechat::kDefaultILinkBaseURL;

    Result<qrImage> image = Fail("QR code is not available");
    if (isHTTPURL(content)) {
      // Derived from the request's context, so the fetch ends with the request or after the
      // timeout, whichever comes first.
      auto [ctx, cancel] = Context::WithTimeout(r.ctx, kQRFetchTimeout);
      image = fetchWechatQRImage(ctx, content, ilink);
      cancel();
      if (image) image->contentType = qrContentType(image->contentType, image->bytes);
    } else {
      image = inlineQRImage(content);
    }
    if (!image) return writeJSONError(w, 502, image.error().message());
    // The last gate for fetched and inline content alike: an HTML page or plain text gives a 502
    // and never reaches the browser as a picture.
    if (!isImageContentType(image->contentType)) return writeJSONError(w, 502, kQRNotImage);
    // The JSON form carries the same bytes twice, as a ready data URL and as bare Base64.
    if (FirstQueryValue(ParseURLQuery(r.query), "format") == "base64") {
      std::string encoded = Base64Encode(image->bytes);
      return writeJSON(w, 200,
                       {{"dataUrl", "data:" + image->contentType + ";base64," + encoded},
                        {"base64", encoded},
                        {"contentType", image->contentType}});
    }
    w.SetHeader("Content-Type", image->contentType);
    // The picture belongs to the current login and goes stale when a new code arrives, so it must
    // not be cached.
    w.SetHeader("Cache-Control", "no-store");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    w.SetHeader("Content-Security-Policy", kQRImagePolicy);
    w.WriteHeader(200);
    w.Write(image->bytes);
  };
}

}  // namespace quarn::serve::runtime
