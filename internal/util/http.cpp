#include "internal/util/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/util/duration.hpp"
#include "internal/util/files.hpp"

namespace quarn {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Bytes the transfer may buffer ahead of the reader before it pauses.
constexpr size_t kBufferCapacity = 256 * 1024;
// Idle transports kept per client for connection reuse.
constexpr size_t kMaxIdleTransports = 4;
// How long a transfer thread waits for the next transfer before it ends.
constexpr auto kTransferThreadLinger = std::chrono::seconds(10);

void EnsureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// One share handle per jar holds its cookies; transfers attach it for a request's hops.
struct HttpCookieJar::State {
  CURLSH* share = nullptr;
  std::mutex mu;

  static void Lock(CURL*, curl_lock_data, curl_lock_access, void* self) {
    static_cast<State*>(self)->mu.lock();
  }
  static void Unlock(CURL*, curl_lock_data, void* self) { static_cast<State*>(self)->mu.unlock(); }
};

void PreloadHttpClient() {
  // Joined at exit, not detached: a load still running then must end before the loader's
  // clean-up and the leak checker walk the loaded libraries (a detached one could hang exit).
  static std::jthread loader([] { EnsureCurlInit(); });
}

namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Header names whose values are credentials whatever the caller marked.
bool AlwaysSensitive(std::string_view name) {
  static constexpr std::string_view kNames[] = {"authorization", "cookie", "x-api-key",
                                                "x-goog-api-key", "api-key"};
  for (auto n : kNames) {
    if (EqualFold(name, n)) return true;
  }
  return false;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

Status ValidateHeader(const HttpHeader& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), IsTokenChar)) {
    return Fail(fmt::format("invalid header field name \"{}\"", h.name));
  }
  for (char c : h.value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail(fmt::format("invalid header field value for \"{}\"", h.name));
    }
  }
  return Ok();
}

}  // namespace

// Types that the client's pool and per-request state hold: those have external linkage, so
// these get a named namespace rather than an anonymous one.
namespace http_internal {

// The parts of a URL the client needs, through the transport's own parser.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // explicit or the scheme's default
  std::string path;
};

}  // namespace http_internal

namespace {

using http_internal::UrlParts;

// `guess_scheme` accepts "host:port" without a scheme, as proxy settings are often written.
std::optional<UrlParts> ParseUrl(std::string_view url, bool guess_scheme = false) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::string text(url);
  std::optional<UrlParts> out;
  unsigned flags = CURLU_NON_SUPPORT_SCHEME | (guess_scheme ? CURLU_GUESS_SCHEME : 0);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), flags) == CURLUE_OK) {
    auto get = [&](CURLUPart part, unsigned flags) -> std::optional<std::string> {
      char* value = nullptr;
      if (curl_url_get(u, part, &value, flags) != CURLUE_OK || !value) return std::nullopt;
      std::string s(value);
      curl_free(value);
      return s;
    };
    auto scheme = get(CURLUPART_SCHEME, 0);
    auto host = get(CURLUPART_HOST, 0);
    if (scheme && host) {
      UrlParts parts;
      parts.scheme = Lower(*scheme);
      parts.host = Lower(*host);
      if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
        parts.host = parts.host.substr(1, parts.host.size() - 2);
      }
      parts.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
      parts.path = get(CURLUPART_PATH, 0).value_or("/");
      out = std::move(parts);
    }
  }
  curl_url_cleanup(u);
  return out;
}

std::string HostPort(const UrlParts& u) {
  if (u.host.find(':') != std::string::npos) return "[" + u.host + "]:" + u.port;
  return u.host + ":" + u.port;
}

// The URL as error texts show it: no user name, password or query, which may hold keys.
std::string RedactedUrl(const UrlParts& u) {
  std::string out = u.scheme + "://" + HostPort(u) + u.path;
  return out;
}

std::string Origin(const UrlParts& u) { return u.scheme + "://" + HostPort(u); }

// The shared errno text, except that a socket time-out reads "timeout", the word the error
// classifiers look for.
std::string SocketErrnoText(int e) {
  if (e == ETIMEDOUT) return "timeout";
  return ErrnoText(e);
}

// ---- proxies -------------------------------------------------------------------------------

struct IpAddr {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
};

std::optional<IpAddr> ParseIp(const std::string& s) {
  IpAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address compares as IPv4.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes, kMapped, 12) == 0) {
      std::memmove(ip.bytes, ip.bytes + 12, 4);
      std::memset(ip.bytes + 4, 0, 12);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatch(const IpAddr& net, int bits, const IpAddr& ip) {
  if (net.family != ip.family) return false;
  int full = bits / 8;
  if (std::memcmp(net.bytes, ip.bytes, full) != 0) return false;
  int rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (net.bytes[full] & mask) == (ip.bytes[full] & mask);
}

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes, kV6Loopback, 16) == 0;
}

// Splits "host:port", "[v6]:port", "host" or "v6"; the port is empty when absent.
void SplitHostPort(std::string_view entry, std::string& host, std::string& port) {
  host.clear();
  port.clear();
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) {
      host = entry;
      return;
    }
    host = entry.substr(1, close - 1);
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return;
  }
  size_t colon = entry.rfind(':');
  // More than one colon without brackets: a bare IPv6 address.
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    host = entry.substr(0, colon);
    port = entry.substr(colon + 1);
    return;
  }
  host = entry;
}

bool NoProxyMatches(std::string_view no_proxy, const UrlParts& url) {
  auto target_ip = ParseIp(url.host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(Trim(no_proxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      auto net = ParseIp(entry.substr(0, slash));
      char* end = nullptr;
      long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
      if (!net || !target_ip || *end != '\0' || bits < 0) continue;
      int max_bits = net->family == AF_INET ? 32 : 128;
      // An IPv4 range written in IPv6 form ("::ffff:10.0.0.0/104") counts in IPv4 bits.
      if (net->family == AF_INET && entry.find(':') != std::string::npos) bits -= 96;
      if (bits < 0 || bits > max_bits) continue;
      if (PrefixMatch(*net, int(bits), *target_ip)) return true;
      continue;
    }

    std::string host, port;
    SplitHostPort(entry, host, port);
    if (host.empty()) continue;
    if (!port.empty() && port != url.port) continue;
    if (auto ip = ParseIp(host)) {
      if (target_ip && ip->family == target_ip->family &&
          std::memcmp(ip->bytes, target_ip->bytes, 16) == 0) {
        return true;
      }
      continue;
    }
    bool match_self = true;
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with(".")) {
      match_self = false;
    } else {
      host.insert(0, ".");
    }
    if (url.host.ends_with(host) || (match_self && url.host == std::string_view(host).substr(1))) {
      return true;
    }
  }
  return false;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string GetenvEither(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

// ---- User-Agent hook ----------------------------------------------------------------------

std::mutex& UserAgentMutex() {
  static std::mutex mu;
  return mu;
}

std::function<std::string()>& UserAgentFn() {
  static std::function<std::string()> fn;  // guarded by UserAgentMutex()
  return fn;
}

}  // namespace

// ---- headers ------------------------------------------------------------------------------

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = char(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = char(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

void HttpHeaders::Add(std::string name, std::string value, bool sensitive) {
  fields_.push_back(HttpHeader{std::move(name), std::move(value), sensitive});
}

void HttpHeaders::Set(std::string_view name, std::string value, bool sensitive) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const HttpHeader& h) { return EqualFold(h.name, name); });
  if (it == fields_.end()) {
    Add(std::string(name), std::move(value), sensitive);
    return;
  }
  it->name = std::string(name);
  it->value = std::move(value);
  it->sensitive = sensitive;
  auto first = it - fields_.begin();
  fields_.erase(std::remove_if(fields_.begin() + first + 1, fields_.end(),
                               [&](const HttpHeader& h) { return EqualFold(h.name, name); }),
                fields_.end());
}

size_t HttpHeaders::Remove(std::string_view name) {
  size_t before = fields_.size();
  std::erase_if(fields_, [&](const HttpHeader& h) { return EqualFold(h.name, name); });
  return before - fields_.size();
}

const HttpHeader* HttpHeaders::Find(std::string_view name) const {
  for (const auto& h : fields_) {
    if (EqualFold(h.name, name)) return &h;
  }
  return nullptr;
}

std::string HttpHeaders::Get(std::string_view name) const {
  const HttpHeader* h = Find(name);
  return h ? h->value : std::string();
}

std::vector<std::string> HttpHeaders::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : fields_) {
    if (EqualFold(h.name, name)) out.push_back(h.value);
  }
  return out;
}

// ---- User-Agent, proxies ------------------------------------------------------------------

void SetDefaultUserAgent(std::function<std::string()> fn) {
  std::lock_guard lock(UserAgentMutex());
  UserAgentFn() = std::move(fn);
}

std::string DefaultUserAgent() {
  std::function<std::string()> fn;
  {
    std::lock_guard lock(UserAgentMutex());
    fn = UserAgentFn();
  }
  return fn ? fn() : std::string("quarn");
}

ProxyEnvironment ProxyEnvironment::FromProcess() {
  ProxyEnvironment env;
  env.http_proxy = GetenvEither("HTTP_PROXY", "http_proxy");
  env.https_proxy = GetenvEither("HTTPS_PROXY", "https_proxy");
  env.no_proxy = GetenvEither("NO_PROXY", "no_proxy");
  return env;
}

std::string ProxyForURL(std::string_view url, const ProxyEnvironment& env) {
  EnsureCurlInit();
  auto parts = ParseUrl(url);
  if (!parts) return "";
  std::string proxy;
  if (parts->scheme == "https") {
    proxy = std::string(Trim(env.https_proxy));
  } else if (parts->scheme == "http") {
    proxy = std::string(Trim(env.http_proxy));
  }
  if (proxy.empty() || IsLoopback(parts->host) || NoProxyMatches(env.no_proxy, *parts)) {
    return "";
  }
  return proxy;
}

// ---- transfers ----------------------------------------------------------------------------

namespace http_internal {

// One transfer engine: a multi handle (which keeps the connection cache) and its easy
// handle. Used by one request at a time.
struct Transport {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Transport() : multi((EnsureCurlInit(), curl_multi_init())), easy(curl_easy_init()) {}
  ~Transport() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;
};

}  // namespace http_internal

using http_internal::Transport;

namespace http_internal {

// Set by a transfer's thread once it no longer touches the stream's state. Shared with that
// thread, so that its signal may end after the owner, woken by it, has freed the state.
struct TransferDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  void Signal() {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// Threads that run transfers, kept for reuse: starting and ending a thread per request cost
// more than a short request to a nearby server. A transfer gets a thread at once (a waiting
// one, else a new one), so a long stream never holds up another request; a thread left
// without work for a while ends.
class TransferThreads {
 public:
  static TransferThreads& Shared() {
    // Never destroyed: a stream closed while the process exits still finds its thread.
    static auto* threads = new TransferThreads();
    return *threads;
  }

  void Start(std::function<void()> run, std::shared_ptr<TransferDone> done) {
    bool spawn = false;
    const TransferDone* mine = done.get();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(Job{std::move(run), std::move(done)});
      spawn = jobs_.size() > waiting_;
    }
    if (!spawn) {
      cv_.notify_one();
      return;
    }
    try {
      std::thread([this] { Loop(); }).detach();
    } catch (...) {
      // No thread for it: take the transfer back unless a thread freed meanwhile has it.
      std::lock_guard lock(mu_);
      auto it = std::find_if(jobs_.begin(), jobs_.end(),
                             [&](const Job& j) { return j.done.get() == mine; });
      if (it == jobs_.end()) return;
      jobs_.erase(it);
      throw;
    }
  }

 private:
  struct Job {
    std::function<void()> run;
    std::shared_ptr<TransferDone> done;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    ++waiting_;
    for (;;) {
      bool got = cv_.wait_for(lock, kTransferThreadLinger, [&] { return !jobs_.empty(); });
      --waiting_;
      if (!got) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job.run();
      job.run = nullptr;
      // Counted as waiting before the owner hears of the end, so that the owner's next
      // request finds this thread instead of starting one.
      lock.lock();
      ++waiting_;
      lock.unlock();
      job.done->Signal();
      job.done.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  size_t waiting_ = 0;    // guarded by mu_: threads free for a job
};

}  // namespace http_internal

using http_internal::TransferDone;
using http_internal::TransferThreads;

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Transport>> idle;  // guarded by mu

  std::unique_ptr<Transport> Acquire() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    auto t = std::make_unique<Transport>();
    if (!t->multi || !t->easy) return nullptr;
    return t;
  }

  void Release(std::unique_ptr<Transport> t) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdleTransports) idle.push_back(std::move(t));
  }
};

struct HttpStream::State {
  // Set before the transfer thread starts, then read-only.
  Context ctx;
  HttpRequest req;
  std::shared_ptr<HttpClient::Pool> pool;
  Clock::time_point started;
  std::string first_origin;  // sensitive headers go to this origin only

  // Published with headers_ready; read-only afterwards.
  int status = 0;
  HttpHeaders headers;
  std::string url;

  std::mutex mu;
  std::condition_variable cv;
  std::string buf;             // guarded by mu: body bytes not yet read, from buf_pos
  size_t buf_pos = 0;          // guarded by mu
  bool headers_ready = false;  // guarded by mu
  bool finished = false;       // guarded by mu: the transfer thread is done with the body
  std::optional<Error> error;  // guarded by mu: why the transfer failed, once finished
  bool paused = false;         // guarded by mu: the write callback paused the transfer
  bool canceled = false;       // guarded by mu: the context ended
  bool closed = false;         // guarded by mu: the stream's owner gave up
  CURLM* wake = nullptr;       // guarded by mu: the multi handle to wake, while in use
  size_t wake_at = 0;          // guarded by mu: body bytes the owner waits for (0: any news)

  CancelRegistration on_cancel;
  std::shared_ptr<TransferDone> transfer_done;  // set once the transfer is started

  // Transfer-thread only.
  std::unique_ptr<Transport> transport;
  UrlParts hop_url;
  std::optional<UrlParts> hop_proxy;  // the proxy this hop goes through
  std::string hop_method;
  int hop_status = 0;
  std::vector<HttpHeader> hop_fields;  // the current header block
  bool in_body = false;                // the final response's headers were published
  bool redirecting = false;            // this hop's response is a redirect being followed
  int hop_number = 0;                  // 0 for the request itself, then one per redirect
  Clock::time_point last_data;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Multipart parts read by the transport, and why one of them failed.
  struct MimeSource {
    State* state;
    const HttpMultipartPart* part;
  };
  std::vector<MimeSource> mime_sources;
  std::optional<Error> mime_error;

  size_t Available() const { return buf.size() - buf_pos; }

  std::string HopHeader(std::string_view name) const {
    for (const auto& f : hop_fields) {
      if (EqualFold(f.name, name)) return f.value;
    }
    return "";
  }

  std::string Prefix() const {
    return in_body ? std::string("read body") : hop_method + " " + RedactedUrl(hop_url);
  }

  void Wake() {
    if (wake) curl_multi_wakeup(wake);
  }

  void Run();
  std::optional<Error> RunHop(const HttpRequest& hop, bool send_sensitive);
  Error CurlError(CURLcode code);
  Error TimeoutError(std::string what) const {
    return Error(Prefix() + ": " + std::move(what)).WithPayload(HttpTransportError{true, 0});
  }
  Error ContextErr() const {
    Error err = ctx.Err().value_or(Error(kCanceled));
    bool timeout = IsError(err, kDeadlineExceeded);
    return Wrap(std::move(err), Prefix()).WithPayload(HttpTransportError{timeout, 0});
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnMimeRead(char* buffer, size_t size, size_t n, void* source);
};

size_t HttpStream::State::OnMimeRead(char* buffer, size_t size, size_t n, void* source) {
  auto* src = static_cast<MimeSource*>(source);
  State* st = src->state;
  {
    std::lock_guard lock(st->mu);
    if (st->closed || st->canceled) return CURL_READFUNC_ABORT;
  }
  auto got = src->part->reader(buffer, size * n);
  if (!got) {
    st->mime_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

namespace {

bool IsRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

}  // namespace

size_t HttpStream::State::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* st = static_cast<State*>(self);
  size_t len = size * n;
  if (st->in_body || st->redirecting) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    st->hop_fields.clear();
    st->hop_status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int status = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      st->hop_status = status;
    }
    return len;
  }
  if (!line.empty()) {
    if ((line.front() == ' ' || line.front() == '\t') && !st->hop_fields.empty()) {
      // An obsolete folded continuation of the previous field.
      st->hop_fields.back().value += ' ';
      st->hop_fields.back().value += Trim(line);
      return len;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    st->hop_fields.push_back(HttpHeader{std::string(Trim(line.substr(0, colon))),
                                        std::string(Trim(line.substr(colon + 1)))});
    return len;
  }

  // The end of a header block.
  if (st->hop_status >= 100 && st->hop_status < 200) return len;  // interim response
  if (st->req.follow_redirects && st->req.multipart.empty() && IsRedirectStatus(st->hop_status) &&
      !st->HopHeader("Location").empty()) {
    st->redirecting = true;
    return len;
  }
  char* effective = nullptr;
  curl_easy_getinfo(st->transport->easy, CURLINFO_EFFECTIVE_URL, &effective);
  bool notify = false;
  {
    std::lock_guard lock(st->mu);
    st->status = st->hop_status;
    for (auto& f : st->hop_fields) st->headers.Add(std::move(f.name), std::move(f.value));
    st->url = effective ? effective : "";
    st->headers_ready = true;
    notify = st->wake_at == 0;
  }
  st->in_body = true;
  st->last_data = Clock::now();
  if (notify) st->cv.notify_all();
  return len;
}

size_t HttpStream::State::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* st = static_cast<State*>(self);
  size_t len = size * n;
  if (!st->in_body) return len;  // a redirect's body
  bool notify = false;
  {
    std::lock_guard lock(st->mu);
    if (st->closed || st->canceled) return 0;  // aborts the transfer
    if (st->Available() >= kBufferCapacity) {
      st->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (st->buf_pos > 0 && st->buf_pos >= st->buf.size() / 2) {
      st->buf.erase(0, st->buf_pos);
      st->buf_pos = 0;
    }
    st->buf.append(data, len);
    notify = st->Available() >= st->wake_at;
  }
  st->last_data = Clock::now();
  if (notify) st->cv.notify_all();
  return len;
}

Error HttpStream::State::CurlError(CURLcode code) {
  long os_errno = 0;
  curl_easy_getinfo(transport->easy, CURLINFO_OS_ERRNO, &os_errno);
  // The number is left over from earlier transfers unless the failure was a socket's.
  bool socket_failure =
      code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR;
  int e = socket_failure ? static_cast<int>(os_errno) : 0;
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  std::string prefix = Prefix();
  auto make = [&](std::string text, bool timeout = false) {
    return Error(prefix + ": " + text).WithPayload(HttpTransportError{timeout, e});
  };
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (hop_proxy) {
        return make("proxyconnect " + HostPort(*hop_proxy) + ": " +
                        (e ? SocketErrnoText(e) : std::string(detail)),
                    e == ETIMEDOUT);
      }
      return make(
          "connect to " + HostPort(hop_url) + ": " + (e ? SocketErrnoText(e) : std::string(detail)),
          e == ETIMEDOUT);
    case CURLE_COULDNT_RESOLVE_HOST:
      return make("lookup " + hop_url.host + ": no such host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make("proxy lookup: no such host (" + detail + ")");
    case CURLE_OPERATION_TIMEDOUT:
      // Only the connect limit is the transport's; the other limits are ours.
      return make("connect to " + HostPort(hop_url) + ": timeout after " +
                      FormatDuration(req.timeouts.connect),
                  true);
    case CURLE_PARTIAL_FILE:
      return Error(kUnexpectedEOF, prefix + ": unexpected EOF")
          .WithPayload(HttpTransportError{false, e});
    case CURLE_GOT_NOTHING:
      return Error(kEOF, prefix + ": EOF").WithPayload(HttpTransportError{false, e});
    case CURLE_RECV_ERROR:
      if (e == ECONNRESET) return make("read: connection reset by peer");
      return make("read: " + (e ? SocketErrnoText(e) : detail));
    case CURLE_SEND_ERROR:
      if (e == ECONNRESET || e == EPIPE) return make("write: " + SocketErrnoText(e));
      return make("write: " + (e ? SocketErrnoText(e) : detail));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return make("tls: " + detail);
    default:
      return make(detail);
  }
}

std::optional<Error> HttpStream::State::RunHop(const HttpRequest& hop, bool send_sensitive) {
  CURL* easy = transport->easy;
  CURLM* multi = transport->multi;
  curl_easy_reset(easy);
  errbuf[0] = '\0';
  hop_status = 0;
  hop_fields.clear();
  redirecting = false;

  curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &State::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &State::OnWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  if (hop.timeouts.connect.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, long(hop.timeouts.connect.count()));
  }
#if LIBCURL_VERSION_NUM >= 0x075700
  // An aborted transfer does not wait for a name lookup still running.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   hop.force_http11 ? long(CURL_HTTP_VERSION_1_1) : long(CURL_HTTP_VERSION_2TLS));
  std::string proxy = hop.proxy.empty() ? ProxyForURL(hop.url, ProxyEnvironment::FromProcess())
                                        : std::string(Trim(hop.proxy));
  hop_proxy = proxy.empty() ? std::nullopt : ParseUrl(proxy, /*guess_scheme=*/true);
  // Always set both: the transport's own reading of the environment differs from ours.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (hop.accept_gzip && !hop.headers.Has("Accept-Encoding")) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  }

  bool sends_body =
      !hop.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  curl_mime* mime = nullptr;
  if (!hop.multipart.empty()) {
    mime = curl_mime_init(easy);
    mime_sources.clear();
    mime_sources.reserve(hop.multipart.size());
    mime_error.reset();
    for (const auto& part : hop.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime);
      curl_mime_name(p, part.name.c_str());
      if (part.reader) {
        // Size unknown: the body goes out chunked, read as the transport asks for it.
        mime_sources.push_back({this, &part});
        curl_mime_data_cb(p, -1, &State::OnMimeRead, nullptr, nullptr, &mime_sources.back());
      } else {
        curl_mime_data(p, part.value.data(), part.value.size());
      }
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
      if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(hop.body.size()));
    if (hop.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // Send what the caller asked for and no more: the transport's own defaults for these
  // fields are switched off unless the caller set them.
  struct curl_slist* list = nullptr;
  auto add = [&](const std::string& line) { list = curl_slist_append(list, line.c_str()); };
  for (const auto& h : hop.headers) {
    if (!send_sensitive && (h.sensitive || AlwaysSensitive(h.name))) continue;
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!hop.headers.Has("User-Agent")) {
    std::string ua = DefaultUserAgent();
    add(ua.empty() ? std::string("User-Agent:") : "User-Agent: " + ua);
  }
  if (!hop.headers.Has("Accept")) add("Accept:");
  if (!hop.headers.Has("Expect")) add("Expect:");
  if (sends_body && !mime && !hop.headers.Has("Content-Type")) add("Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  if (hop.cookies) {
    curl_easy_setopt(easy, CURLOPT_SHARE, hop.cookies->state().share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");  // the engine on, no file read
  }

  curl_multi_add_handle(multi, easy);
  {
    std::lock_guard lock(mu);
    wake = multi;
  }

  std::optional<Error> failure;
  bool request_sent = false;
  std::optional<Clock::time_point> header_deadline;
  std::optional<Clock::time_point> total_deadline;
  if (req.timeouts.total.count() > 0) total_deadline = started + req.timeouts.total;

  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      failure = Error(Prefix() + ": " + curl_multi_strerror(mc)).WithPayload(HttpTransportError{});
      break;
    }
    int queued = 0;
    bool done = false;
    CURLcode result = CURLE_OK;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done) {
      if (result != CURLE_OK) {
        // A write refused because the stream was closed or cancelled reports that instead.
        std::lock_guard lock(mu);
        failure = closed     ? Error("read body: stream closed")
                  : canceled ? ContextErr()
                             : CurlError(result);
      }
      break;
    }

    bool unpause = false;
    {
      std::lock_guard lock(mu);
      if (closed) {
        failure = Error("read body: stream closed");
        break;
      }
      if (canceled) {
        failure = ContextErr();
        break;
      }
      if (paused && Available() < kBufferCapacity) {
        paused = false;
        unpause = true;
      }
    }
    auto now = Clock::now();
    if (unpause) {
      last_data = now;  // the pause was the reader's doing, not the server's
      curl_easy_pause(easy, CURLPAUSE_CONT);
      continue;
    }

    if (!request_sent) {
      curl_off_t pre = 0, uploaded = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded);
      if (pre > 0 && (!sends_body || mime || uploaded >= curl_off_t(hop.body.size()))) {
        request_sent = true;
        if (req.timeouts.header.count() > 0) header_deadline = now + req.timeouts.header;
      }
    }

    if (total_deadline && now >= *total_deadline) {
      failure = TimeoutError("request timeout after " + FormatDuration(req.timeouts.total));
      break;
    }
    bool waiting_headers = !in_body && !redirecting;
    if (waiting_headers && header_deadline && now >= *header_deadline) {
      failure = TimeoutError("timeout awaiting response headers after " +
                             FormatDuration(req.timeouts.header));
      break;
    }
    bool is_paused;
    {
      std::lock_guard lock(mu);
      is_paused = paused;
    }
    std::optional<Clock::time_point> idle_deadline;
    if (in_body && !is_paused && req.timeouts.idle.count() > 0) {
      idle_deadline = last_data + req.timeouts.idle;
      if (now >= *idle_deadline) {
        failure = TimeoutError("idle timeout after " + FormatDuration(req.timeouts.idle));
        break;
      }
    }

    auto wait = milliseconds(1000);
    for (const auto& d :
         {total_deadline, waiting_headers ? header_deadline : std::nullopt, idle_deadline}) {
      if (!d) continue;
      auto left = std::chrono::ceil<milliseconds>(*d - now);
      wait = std::min(wait, std::max(left, milliseconds(0)));
    }
    curl_multi_poll(multi, nullptr, 0, int(wait.count()), nullptr);
  }

  {
    std::lock_guard lock(mu);
    wake = nullptr;
  }
  if (failure) {
    if (const auto* transport_error = failure->As<HttpTransportError>()) {
      curl_off_t pre = 0;
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
      // Nothing of the request went out, on the first hop: a redirect means a server saw it.
      if (pre == 0 && hop_number == 0) {
        HttpTransportError marked = *transport_error;
        marked.not_sent = true;
        failure->WithPayload(marked);
      }
    }
    if (mime_error)
      failure = Error::WithCause(Prefix() + ": read body: " + mime_error->message(), *mime_error);
  }
  curl_multi_remove_handle(multi, easy);
  // The handle goes back to the pool: it must keep neither the jar nor its engine (the
  // engine goes first, while the jar is attached, so that the jar's cookies stay).
  if (hop.cookies) {
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(nullptr));
  }
  curl_slist_free_all(list);
  if (mime) {
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);
    curl_mime_free(mime);
  }
  return failure;
}

void HttpStream::State::Run() {
  HttpRequest hop = req;
  for (int redirects = 0;; ++redirects) {
    auto parts = ParseUrl(hop.url);
    hop_url = parts.value_or(UrlParts{});
    hop_method = hop.method;
    bool same_origin = Origin(hop_url) == first_origin;
    hop_number = redirects;
    std::optional<Error> failure = RunHop(hop, same_origin);
    if (!failure && redirecting) {
      if (redirects >= req.max_redirects) {
        failure =
            Error(Prefix() + ": stopped after " + std::to_string(req.max_redirects) + " redirects")
                .WithPayload(HttpTransportError{});
      } else {
        char* next = nullptr;
        curl_easy_getinfo(transport->easy, CURLINFO_REDIRECT_URL, &next);
        auto next_parts = next ? ParseUrl(next) : std::nullopt;
        if (!next_parts || (next_parts->scheme != "http" && next_parts->scheme != "https")) {
          failure = Error(Prefix() + ": bad redirect location \"" + HopHeader("Location") + "\"")
                        .WithPayload(HttpTransportError{});
        } else if (req.https_only_redirects && next_parts->scheme != "https") {
          failure = Error(Prefix() + ": redirect to a non-https location")
                        .WithPayload(HttpTransportError{});
        } else {
          hop.url = next;
          if ((hop_status == 301 || hop_status == 302 || hop_status == 303) &&
              hop.method != "GET" && hop.method != "HEAD") {
            hop.method = "GET";
            hop.body.clear();
            hop.headers.Remove("Content-Type");
            hop.headers.Remove("Content-Length");
          }
          continue;
        }
      }
    }
    // Back to the pool first, so that a caller done with this body can reuse the connection.
    pool->Release(std::move(transport));
    {
      std::lock_guard lock(mu);
      finished = true;
      error = std::move(failure);
    }
    cv.notify_all();
    break;
  }
}

// ---- HttpStream ---------------------------------------------------------------------------

HttpStream::HttpStream(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpStream::~HttpStream() { Close(); }

int HttpStream::status() const { return state_->status; }
const HttpHeaders& HttpStream::headers() const { return state_->headers; }
const std::string& HttpStream::url() const { return state_->url; }

void HttpStream::Close() {
  State& st = *state_;
  st.on_cancel.Release();
  {
    std::lock_guard lock(st.mu);
    st.closed = true;
    st.Wake();
  }
  st.cv.notify_all();
  if (st.transfer_done) st.transfer_done->Wait();
}

// Waits for body bytes and copies up to `want` of them to `dst`, or appends them to
// pending_ when `dst` is null. 0 at a clean end.
Result<size_t> HttpStream::Fill(size_t want, char* dst) {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  st.cv.wait(lock, [&] { return st.Available() > 0 || st.finished || st.canceled || st.closed; });
  if (st.canceled) {
    Error err = st.ctx.Err().value_or(Error(kCanceled));
    bool timeout = IsError(err, kDeadlineExceeded);
    return Fail(Wrap(std::move(err), "read body").WithPayload(HttpTransportError{timeout, 0}));
  }
  if (st.closed) return Fail("read body: stream closed");
  size_t n = std::min(want, st.Available());
  if (n == 0) {
    if (st.error) return Fail(*st.error);
    return 0;
  }
  if (dst) {
    std::memcpy(dst, st.buf.data() + st.buf_pos, n);
  } else {
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_pos_ = 0;
    }
    pending_.append(st.buf, st.buf_pos, n);
  }
  st.buf_pos += n;
  if (st.buf_pos == st.buf.size()) {
    st.buf.clear();
    st.buf_pos = 0;
  }
  if (st.paused && st.Available() < kBufferCapacity / 2) st.Wake();
  return n;
}

Result<size_t> HttpStream::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  if (pending_pos_ == pending_.size()) return Fill(buffer.size(), buffer.data());
  size_t n = std::min(buffer.size(), pending_.size() - pending_pos_);
  std::memcpy(buffer.data(), pending_.data() + pending_pos_, n);
  pending_pos_ += n;
  return n;
}

Result<bool> HttpStream::ReadLine(std::string& line, size_t max_line) {
  size_t scanned = pending_pos_;
  for (;;) {
    const char* begin = pending_.data() + scanned;
    const void* nl = std::memchr(begin, '\n', pending_.size() - scanned);
    if (nl) {
      size_t end = static_cast<const char*>(nl) - pending_.data();
      size_t stop = end;
      if (stop > pending_pos_ && pending_[stop - 1] == '\r') --stop;
      line.assign(pending_, pending_pos_, stop - pending_pos_);
      pending_pos_ = end + 1;
      return true;
    }
    scanned = pending_.size();
    if (pending_.size() - pending_pos_ > max_line) {
      return Fail(fmt::format("read body: line longer than {} bytes", max_line));
    }
    if (pending_pos_ > 0) {
      pending_.erase(0, pending_pos_);
      scanned -= pending_pos_;
      pending_pos_ = 0;
    }
    size_t got = QUARN_TRY(Fill(kBufferCapacity, nullptr));
    if (got == 0) {
      if (pending_.size() == pending_pos_) return false;
      line.assign(pending_, pending_pos_);
      pending_pos_ = pending_.size();
      return true;
    }
  }
}

Result<std::string> HttpStream::ReadAll(size_t limit) {
  std::string out(pending_, pending_pos_, std::min(limit, pending_.size() - pending_pos_));
  pending_pos_ += out.size();
  while (out.size() < limit) {
    size_t have = out.size();
    size_t want = std::min(limit - have, kBufferCapacity);
    // Grown without zeroing: most of a block is never written (a small body).
    Result<size_t> got = 0;
    out.resize_and_overwrite(have + want, [&](char* data, size_t) {
      got = Fill(want, data + have);
      return have + (got ? *got : 0);
    });
    if (!got) return Fail(std::move(got).error());
    if (*got == 0) break;
  }
  return out;
}

// ---- HttpClient ---------------------------------------------------------------------------

// The library is set up by the first transfer, not here: a client made at start-up must not
// wait for the library the preloader is still loading.
HttpClient::HttpClient() : pool_(std::make_shared<Pool>()) {}

HttpClient::~HttpClient() = default;

HttpClient& HttpClient::Default() {
  static HttpClient client;
  return client;
}

Result<std::unique_ptr<HttpStream>> HttpClient::Stream(const Context& ctx, const HttpRequest& req,
                                                       size_t body_wanted) const {
  auto parts = ParseUrl(req.url);
  std::string shown = parts ? req.method + " " + RedactedUrl(*parts) : req.method + " <url>";
  if (!parts) return Fail(fmt::format("{}: parse URL: invalid URL", req.method));
  if (parts->scheme != "http" && parts->scheme != "https") {
    return Fail(fmt::format("{}: unsupported protocol scheme \"{}\"", shown, parts->scheme));
  }
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), IsTokenChar)) {
    return Fail(fmt::format("invalid method \"{}\"", req.method));
  }
  for (const auto& h : req.headers) QUARN_TRY_WRAP(ValidateHeader(h), shown);
  if (auto err = ctx.Err()) return Fail(Wrap(*err, shown));

  auto state = std::make_unique<HttpStream::State>();
  HttpStream::State& st = *state;
  st.ctx = ctx;
  st.req = req;
  st.pool = pool_;
  st.started = Clock::now();
  st.first_origin = Origin(*parts);
  // A full buffer pauses the transfer, so more than it holds is never waited for.
  st.wake_at = std::min(body_wanted, kBufferCapacity);
  st.transport = pool_->Acquire();
  if (!st.transport) return Fail(shown + ": cannot create a transfer");
  st.on_cancel = ctx.OnCancel([&st] {
    {
      std::lock_guard lock(st.mu);
      st.canceled = true;
      st.Wake();
    }
    st.cv.notify_all();
  });
  st.transfer_done = std::make_shared<TransferDone>();
  TransferThreads::Shared().Start([&st] { st.Run(); }, st.transfer_done);

  auto stream = std::make_unique<HttpStream>(std::move(state));
  std::optional<Error> failure;
  {
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] {
      return st.finished || st.canceled ||
             (st.headers_ready && st.Available() >= st.wake_at);
    });
    // The body's end is the reader's to report, as it is once the headers are returned.
    const bool body_waited = st.wake_at > 0 && st.headers_ready;
    st.wake_at = 0;  // reads wait for any byte
    if (st.canceled && !body_waited) {
      Error err = ctx.Err().value_or(Error(kCanceled));
      bool timeout = IsError(err, kDeadlineExceeded);
      failure = Wrap(std::move(err), shown).WithPayload(HttpTransportError{timeout, 0});
    } else if (!st.headers_ready) {
      failure = st.error.value_or(Error(shown + ": no response"));
    }
  }
  if (failure) return Fail(*failure);  // the stream's destructor waits for the transfer
  return stream;
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  // The body is read whole right away: the stream returns with it, not before it.
  auto stream = QUARN_TRY(Stream(ctx, req, SIZE_MAX));
  HttpResponse resp;
  resp.body = QUARN_TRY(stream->ReadAll());
  resp.status = stream->status();
  resp.headers = stream->headers();
  resp.url = stream->url();
  return resp;
}

Result<std::string> ResolveURLReference(std::string_view base, std::string_view ref) {
  EnsureCurlInit();
  CURLU* u = curl_url();
  if (!u) return Fail("out of memory");
  std::string base_text(base), ref_text(ref);
  std::string out;
  bool ok = curl_url_set(u, CURLUPART_URL, base_text.c_str(), 0) == CURLUE_OK &&
            curl_url_set(u, CURLUPART_URL, ref_text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  char* value = nullptr;
  if (ok && curl_url_get(u, CURLUPART_URL, &value, 0) == CURLUE_OK && value) {
    out = value;
  } else {
    ok = false;
  }
  if (value) curl_free(value);
  curl_url_cleanup(u);
  if (!ok) return Fail(Error("invalid URL reference \"" + ref_text + "\""));
  return out;
}

// ---- HttpCookieJar ------------------------------------------------------------------------

HttpCookieJar::HttpCookieJar() : state_(std::make_unique<State>()) {
  EnsureCurlInit();
  state_->share = curl_share_init();
  if (!state_->share) return;
  curl_share_setopt(state_->share, CURLSHOPT_LOCKFUNC, &State::Lock);
  curl_share_setopt(state_->share, CURLSHOPT_UNLOCKFUNC, &State::Unlock);
  curl_share_setopt(state_->share, CURLSHOPT_USERDATA, state_.get());
  curl_share_setopt(state_->share, CURLSHOPT_SHARE, long(CURL_LOCK_DATA_COOKIE));
}

HttpCookieJar::~HttpCookieJar() {
  if (state_->share) curl_share_cleanup(state_->share);
}

}  // namespace quarn
