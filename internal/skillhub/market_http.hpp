// The HTTP steps both market clients share: URL joining, a JSON GET with status handling and
// size limits, decoding with case-blind keys, and the archive download.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/http.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"

namespace quarn::skillhub {

inline constexpr std::chrono::milliseconds kMarketRequestTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kJSONBodyLimit = std::size_t{16} << 20;
inline constexpr std::size_t kErrorBodyLimit = 64 << 10;

/// How a client reaches its market: which HTTP client, the bearer token, the time limit.
struct MarketHttpOptions {
  /// Null: the process's shared client (proxies from the environment).
  std::shared_ptr<const HttpClient> client;
  /// Sent as "Authorization: Bearer <token>" to the API base's origin only; blank: none.
  std::string token;
  /// Total limit of one exchange, body included.
  std::chrono::milliseconds timeout = kMarketRequestTimeout;
};

/// Builds the requests of one client. The token goes only to the scheme, host and port of
/// the configured API base (never to a storage host, and the HTTP client keeps it off
/// redirect targets on other origins), and only over https or to a loopback host.
class MarketTransport {
 public:
  MarketTransport(std::string market, std::string api_base, MarketHttpOptions options);

  /// A GET of `url`, with "Accept: application/json" when `json`. Fails without sending
  /// anything when the token would travel over plain http to a remote host.
  Result<HttpRequest> Get(std::string url, bool json) const;
  const HttpClient& client() const;

 private:
  std::string market_;
  std::string api_origin_;  // "scheme://host:port" of the API base; empty when unparsable
  MarketHttpOptions options_;
};

/// `url`, or `fallback` when it is empty, without trailing "/".
std::string marketBase(std::string url, std::string_view fallback);

/// `base` without trailing "/", then `path`, then the form-encoded `query` (keys sorted).
/// A base that is not an absolute http(s) URL is an error; nothing is sent then.
Result<std::string> endpoint(std::string_view base, std::string_view path,
                             const QueryValues& query = {});

/// A refusal's status and (trimmed, at most 64 KiB) body, for callers that look into it.
struct HttpRefusal {
  int status = 0;
  std::string body;
};

/// GETs `url` as JSON. A 2xx status gives at most `limit` body bytes (a longer body is cut
/// without an error). Any other status is "GET <url>: <code> <reason>: <trimmed body>", and
/// fills `refusal` when given. Transport failures come back as the HTTP client reports them.
Result<std::string> getWithStatus(const Context& ctx, const MarketTransport& http,
                                  const std::string& url, std::size_t limit,
                                  HttpRefusal* refusal = nullptr);

/// Parses `body` and reads it over `target` with case-blind keys; any value of the wrong
/// type fails the whole body: "decode <url>: <cause>".
template <class T>
Status decodeJSON(std::string_view url, std::string_view body, T& target) {
  auto document = ParseJSON(body);
  if (!document) return Fail(Errorf("decode %s: %w", url, document.error()));
  T result{};
  if (auto st = ReadJSONValue(*document, result); !st) {
    return Fail(Errorf("decode %s: %w", url, st.error()));
  }
  target = std::move(result);
  return Ok();
}

/// getWithStatus with the 16 MiB limit, then decodeJSON.
template <class T>
Status getJSON(const Context& ctx, const MarketTransport& http, const std::string& url, T& target) {
  auto body = getWithStatus(ctx, http, url, kJSONBodyLimit);
  if (!body) return Fail(body.error());
  return decodeJSON(url, *body, target);
}

/// GETs `url` and hands back the open body of a 2xx answer; any other status is
/// "GET <url>: <code> <reason>". No size limit here: the reader bounds what it takes.
Result<std::unique_ptr<HttpStream>> download(const Context& ctx, const MarketTransport& http,
                                             const std::string& url);

/// "404 Not Found": the code and its standard reason phrase.
std::string StatusLine(int status);

}  // namespace quarn::skillhub
