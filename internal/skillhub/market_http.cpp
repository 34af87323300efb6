/*
 * Builds the market clients' URLs and GET requests, decides whether a request carries the API
 * token, and turns answers into a body, an open stream or an error. marketBase and endpoint
 * produce URL text; getWithStatus and download hand such a URL to MarketTransport::Get and open
 * the resulting request on the transport's client(). The token decision sits in Get alone, so both
 * ways of fetching share it. Any status outside 200 to 299 becomes an error built with StatusLine.
 */
#include "internal/skillhub/market_http.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "internal/util/strings.hpp"

namespace quarn::skillhub {
namespace {

// "scheme://host:port" with the default port filled in; empty for anything but http(s).
std::string MarketOrigin(std::string_view raw) {
  auto url = ParseURL(raw);
  // The empty result doubles as "no origin": Get tests for it first, so an unusable API base
  // cannot match an equally unusable URL.
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Hostname().empty()) {
    return "";
  }
  std::string port = url->Port();
  if (port.empty()) port = url->Scheme == "https" ? "443" : "80";
  return url->Scheme + "://" + ToLowerASCII(url->Hostname()) + ":" + port;
}

bool IsLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

}  // namespace

MarketTransport::MarketTransport(std::string market, std::string api_base,
                                 MarketHttpOptions options)
    : market_(std::move(market)),
      api_origin_(MarketOrigin(api_base)),
      options_(std::move(options)) {
  // A token of nothing but blanks becomes empty here, so Get needs only an empty() test; any other
  // token is kept as given.
  options_.token = std::string(TrimSpace(options_.token)).empty() ? "" : options_.token;
}

const HttpClient& MarketTransport::client() const {
  // The reference may point at the client held by options_, so it must not outlive the transport.
  return options_.client ? *options_.client : HttpClient::Default();
}

Result<HttpRequest> MarketTransport::Get(std::string url, bool json) const {
  HttpRequest req;
  req.method = "GET";
  req.timeouts.total = options_.timeout;
  if (json) req.headers.Set("Accept", "application/json");
  // A request to another origin, such as a storage host, is not an error; it goes out without the
  // header.
  if (!options_.token.empty() && !api_origin_.empty() && MarketOrigin(url) == api_origin_) {
    auto parsed = ParseURL(url);
    if (parsed && parsed->Scheme != "https" && !IsLoopbackHost(parsed->Hostname())) {
      return Fail(Errorf("market %s: refusing to send the API token over plain http", market_));
    }
    req.headers.Set("Authorization", "Bearer " + options_.token, /*sensitive=*/true);
  }
  // Moved last because the origin check and the parse above still read it.
  req.url = std::move(url);
  return req;
}

std::string marketBase(std::string url, std::string_view fallback) {
  // The fallback replaces only an empty url, and loses its trailing slashes in the same way.
  if (url.empty()) url = std::string(fallback);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

Result<std::string> endpoint(std::string_view base, std::string_view path,
                             const QueryValues& query) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string joined = std::string(base) + std::string(path);
  auto url = ParseURL(joined);
  if (!url) return Fail(url.error());
  if ((url->Scheme != "http" && url->Scheme != "https") || url->Host.empty()) {
    return Fail(Errorf("invalid market URL %q: an absolute http(s) URL is required", base));
  }
  // Assigned, not appended: a query already present in base or path is replaced.
  url->RawQuery = EncodeQuery(query);
  url->ForceQuery = false;
  return url->String();
}

std::string StatusLine(int status) {
  static constexpr std::pair<int, std::string_view> kReasons[] = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Request Entity Too Large"},
      {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  // Codes outside the table still give a usable line: 418 reads "418 status code 418".
  return std::to_string(status) + " status code " + std::to_string(status);
}

Result<std::string> getWithStatus(const Context& ctx, const MarketTransport& http,
                                  const std::string& url, std::size_t limit, HttpRefusal* refusal) {
  auto req = QUARN_TRY(http.Get(url, /*json=*/true));
  // Either body is read whole right away: the stream returns with it, not before it.
  auto stream = QUARN_TRY(http.client().Stream(ctx, req, std::min(limit, kErrorBodyLimit)));
  int status = stream->status();
  if (status >= 200 && status <= 299) return stream->ReadAll(limit);
  // A failure to read the refusal's body still reports the refusal.
  std::string body(TrimSpace(stream->ReadAll(kErrorBodyLimit).value_or("")));
  // Written only on a refusal; after a success or a transport failure the caller's struct keeps
  // its earlier contents.
  if (refusal != nullptr) *refusal = HttpRefusal{status, body};
  return Fail(Errorf("GET %s: %s: %s", url, StatusLine(status), body));
}

Result<std::unique_ptr<HttpStream>> download(const Context& ctx, const MarketTransport& http,
                                             const std::string& url) {
  auto req = QUARN_TRY(http.Get(url, /*json=*/false));
  auto stream = QUARN_TRY(http.client().Stream(ctx, req));
  int status = stream->status();
  if (status < 200 || status > 299) {
    // The refusal's body is not read, so the error carries the status line alone.
    stream->Close();
    return Fail(Errorf("GET %s: %s", url, StatusLine(status)));
  }
  // The caller now owns the open body, and the transport's total time limit covers reading it too.
  return stream;
}

}  // namespace quarn::skillhub
