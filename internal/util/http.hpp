// The HTTP client: plain requests and streamed bodies over one transport library, which only
// http.cpp sees.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn {

/// A body that ended before its declared end: fewer bytes than Content-Length, or a chunked
/// body without its final chunk.
inline const ErrorKind kUnexpectedEOF{"unexpected EOF"};
/// The connection closed before any response arrived.
inline const ErrorKind kEOF{"EOF"};

/// Payload of every error the client returns for a request it could not complete
/// (`err.As<HttpTransportError>()`), so that retry rules can tell network failures from
/// other errors without reading texts.
struct HttpTransportError {
  /// A time limit ended the request: connect, response headers, idle body, total, or the
  /// context's deadline.
  bool timeout = false;
  /// The system error number behind the failure when known (ECONNRESET, ECONNREFUSED, ...).
  int os_errno = 0;
  /// The request never began to go out (no such host, connection refused, connect timed
  /// out, TLS handshake failed) on its first hop, so no server can have acted on it.
  bool not_sent = false;
};

struct HttpHeader {
  std::string name;
  std::string value;
  /// Kept off every other host after a redirect. Authorization, Cookie and the usual
  /// API-key headers count as sensitive whatever this says.
  bool sensitive = false;
};

/// "content-type" -> "Content-Type": every hyphen-separated word capitalised.
std::string CanonicalHeaderKey(std::string_view name);

/// An ordered list of header fields; names compare without regard to case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<HttpHeader> fields) : fields_(fields) {}

  /// Appends a field, keeping earlier ones of the same name.
  void Add(std::string name, std::string value, bool sensitive = false);
  /// Replaces every earlier field of that name (the first keeps its place).
  void Set(std::string_view name, std::string value, bool sensitive = false);
  /// Removes every field of that name; returns how many there were.
  size_t Remove(std::string_view name);

  /// The first field of that name, or null.
  const HttpHeader* Find(std::string_view name) const;
  /// The first value of that name; empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  /// Every value of that name, in order.
  std::vector<std::string> Values(std::string_view name) const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<HttpHeader> fields_;
};

/// Time limits of one request; zero means none.
struct HttpTimeouts {
  /// Name resolution, TCP connect and TLS handshake (also to a proxy).
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  /// From the request having been sent to the end of the response headers.
  std::chrono::milliseconds header{0};
  /// Longest wait for the next body bytes while the reader keeps up. Time the transfer sits
  /// paused because the reader is slow does not count.
  std::chrono::milliseconds idle{0};
  /// The whole request, body reading included.
  std::chrono::milliseconds total{0};
};

/// One part of a multipart/form-data body: a plain field (`value`) or a file whose bytes
/// come from `reader` as the request is sent, never held whole in memory.
struct HttpMultipartPart {
  std::string name;
  std::string value;
  /// Set for a file part: its file name in the part's Content-Disposition.
  std::string filename;
  std::string content_type;
  /// Up to `n` bytes into `buf`, 0 at the end; an error ends the request with it.
  std::function<Result<size_t>(char* buf, size_t n)> reader;
};

/// Cookies kept in memory for the requests that share the jar, redirect hops included, by the
/// usual domain and path rules; nothing is read from or written to disk. Safe from any thread.
class HttpCookieJar {
 public:
  HttpCookieJar();
  ~HttpCookieJar();
  HttpCookieJar(const HttpCookieJar&) = delete;
  HttpCookieJar& operator=(const HttpCookieJar&) = delete;

  struct State;
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

struct HttpRequest {
  std::string method = "GET";
  /// An http:// or https:// URL.
  std::string url;
  HttpHeaders headers;
  std::string body;
  HttpTimeouts timeouts;
  /// A proxy URL for every request ("http://proxy:3128", "socks5://..."). Empty: the
  /// environment's HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either letter case).
  std::string proxy;
  bool follow_redirects = true;
  /// Redirects followed before "stopped after N redirects".
  int max_redirects = 10;
  /// Speak HTTP/1.1 only; otherwise HTTP/2 is offered on TLS connections.
  bool force_http11 = false;
  /// Ask for a gzip body and decode it transparently. A caller that sets Accept-Encoding
  /// itself gets the body as sent.
  bool accept_gzip = true;

  // multipart uploads
  /// Non-empty: the body is these parts as multipart/form-data (`body` is ignored). A body
  /// streamed from a reader is sent once: redirects are not followed.
  std::vector<HttpMultipartPart> multipart;
  /// Refuse a redirect to anything but https ("redirect to a non-https location"): URLs
  /// handed over by a remote service must not be steered to plain http.
  bool https_only_redirects = false;
  /// Null: no cookie is stored or sent.
  std::shared_ptr<HttpCookieJar> cookies;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;
  std::string body;
  /// The URL that answered, after redirects.
  std::string url;
};

/// A response whose headers have arrived and whose body is read as it comes. The transfer
/// runs on a thread of its own (taken from threads kept for reuse); its bytes wait in a
/// bounded buffer, and the transfer pauses while the buffer is full. Read from one thread at
/// a time. Destroying the stream aborts the transfer and waits for its thread to let go.
class HttpStream {
 public:
  struct State;
  explicit HttpStream(std::unique_ptr<State> state);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  int status() const;
  const HttpHeaders& headers() const;
  /// The URL that answered, after redirects.
  const std::string& url() const;

  /// Waits for body bytes and copies up to `buffer.size()` of them. Returns 0 once the
  /// body ended cleanly; an error when it was cut, timed out or the context ended (then
  /// at once, even with bytes still buffered).
  Result<size_t> Read(std::span<char> buffer);
  /// The next line without its LF or CRLF into `line`; a last line without a terminator
  /// counts. False at the end of the body. A line longer than `max_line` is an error.
  Result<bool> ReadLine(std::string& line, size_t max_line = size_t{64} << 20);
  /// The rest of the body, at most `limit` bytes (the rest is left unread).
  Result<std::string> ReadAll(size_t limit = SIZE_MAX);
  /// Aborts the transfer (later reads fail with "read body: stream closed") and waits until
  /// the transfer thread is done with it.
  void Close();

 private:
  Result<size_t> Fill(size_t want, char* dst);
  std::unique_ptr<State> state_;
  std::string pending_;  // bytes taken from the transfer but not yet returned (ReadLine)
  size_t pending_pos_ = 0;
};

/// Sends requests. Keeps a few idle transports so that later requests to the same host
/// reuse their connections. Safe to share between threads; streams may outlive it.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  /// The process-wide client.
  static HttpClient& Default();

  /// Sends `req` and reads the whole body. Any HTTP status is a response; errors are
  /// transport failures, time-outs and the context's end.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;
  /// Sends `req` and returns once the status line and headers have arrived (redirects
  /// followed). The context bounds the whole stream: cancelling it ends reads at once.
  /// With `body_wanted`, it returns only once that many body bytes are buffered too (or the
  /// body ended, or the buffer is full): for a caller about to read them all, which then
  /// wakes once rather than once for the headers and again for the body.
  Result<std::unique_ptr<HttpStream>> Stream(const Context& ctx, const HttpRequest& req,
                                             size_t body_wanted = 0) const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

/// Starts loading the HTTP library (opening libcurl and its dependency tree, its global
/// set-up) on a background thread, for a command that is about to make a request: the load
/// then overlaps the command's own start instead of delaying its first request, which waits
/// for it to finish. Later calls do nothing. Safe from any thread. While the libraries are
/// being opened, starting a thread waits for the whole load (the dynamic loader's TLS lock):
/// start the threads the command needs early before calling this.
void PreloadHttpClient();

/// `ref` resolved against the absolute URL `base` as a browser resolves a link (an absolute
/// `ref` stands as it is). Error: "invalid URL reference %q".
[[nodiscard]] Result<std::string> ResolveURLReference(std::string_view base, std::string_view ref);

/// Supplies the User-Agent of requests that carry none. Process-wide; safe from any thread.
void SetDefaultUserAgent(std::function<std::string()> fn);
std::string DefaultUserAgent();

/// The proxy settings of the environment.
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  static ProxyEnvironment FromProcess();
};

/// The proxy `env` selects for `url`, empty for a direct connection. Loopback hosts
/// (localhost, 127.0.0.0/8, ::1) are never proxied. NO_PROXY is a comma-separated list of
/// "*", host names (matching the host and its subdomains; a leading "." or "*." matches only
/// subdomains), IP addresses and CIDR ranges, each optionally with ":port".
std::string ProxyForURL(std::string_view url, const ProxyEnvironment& env);

}  // namespace quarn
