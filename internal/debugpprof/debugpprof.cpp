/*
 * Serves process figures over a small loopback HTTP server: published counters, memory and thread
 * data, sampled profiles and symbol lookup. start reads the address, lets Server::Listen bind it
 * and Serve run the accept thread; each connection gets a thread of its own that reads one
 * request, checks its Host header, runs a handler from the mux and closes. Stop wakes the accept
 * loop and the sleeping handlers, and joins the threads before the listening descriptors are
 * closed. The published functions are process-wide, under their own mutex, apart from the server's
 * state.
 */
#include "internal/debugpprof/debugpprof.hpp"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::debugpprof {
namespace {

using Clock = std::chrono::steady_clock;

// Allowed once for the headers and once more for the body.
constexpr auto kHeaderTimeout = std::chrono::seconds(5);
// Tested before each read, so the data can pass it by up to one buffer of 4096 bytes.
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 1 << 20;
constexpr int kMaxSampleSeconds = 60;

std::string_view Trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// ---- published counters -------------------------------------------------------------------

std::mutex& VarsMutex() {
  // Function-local, so that a Publish made while statics are still being set up finds it ready.
  static std::mutex mu;
  return mu;
}
std::map<std::string, std::function<ordered_json()>>& Published() {
  static std::map<std::string, std::function<ordered_json()>> vars;
  return vars;
}

std::vector<std::string> CommandLine() {
  std::vector<std::string> args;
  auto text = ReadFile("/proc/self/cmdline");
  if (!text) return args;
  // Each argument ends with a nul, so the last one leaves `rest` empty; an empty argument stays in
  // the list as an empty string.
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

// "VmRSS:  1234 kB" lines of /proc/self/status, in bytes where the unit is kB.
ordered_json MemStats() {
  ordered_json stats = ordered_json::object();
  auto text = ReadFile("/proc/self/status");
  if (!text) return stats;
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    if (!key.starts_with("Vm") && !key.starts_with("Rss") && key != "Threads") continue;
    std::string_view value = Trim(line.substr(colon + 1));
    // strtoll stops at the blank: "1234 kB" gives 1234, then 1234 * 1024 = 1263616. "Threads" has
    // no unit and stays as it is.
    int64_t n = std::strtoll(std::string(value).c_str(), nullptr, 10);
    if (value.ends_with("kB")) n *= 1024;
    stats[std::string(key)] = n;
  }
  return stats;
}

// ---- profiles ------------------------------------------------------------------------------

struct ThreadSample {
  std::string name;
  char state = '?';
  int64_t cpu_ticks = 0;
};

std::map<int, ThreadSample> SampleThreads() {
  std::map<int, ThreadSample> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    auto stat = ReadFile(Sprintf("/proc/self/task/%d/stat", tid));
    // A thread may end between the listing and this read; it is left out.
    if (!stat) continue;
    size_t open = stat->find('(');
    // The name may itself contain spaces and parentheses, so it runs to the last ')' of the line.
    size_t close = stat->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    ThreadSample s;
    s.name = stat->substr(open + 1, close - open - 1);
    // Fields after the name: state is the 3rd field, utime and stime the 14th and 15th.
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*stat).substr(close + 2);
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      fields.push_back(rest.substr(0, sp));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    // fields[0] is the 3rd field, so the 14th and 15th are at 11 and 12. A shorter line leaves '?'
    // and 0 ticks.
    if (fields.size() > 12) {
      s.state = fields[0].empty() ? '?' : fields[0][0];
      s.cpu_ticks =
          std::atoll(std::string(fields[11]).c_str()) + std::atoll(std::string(fields[12]).c_str());
    }
    out[tid] = std::move(s);
  }
  ::closedir(dir);
  return out;
}

// The first pair with a positive number wins: "x=1&seconds=90" gives 60, the cap. "seconds=0" or a
// value that is no number is passed over.
int SecondsParam(std::string_view query, int fallback) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (pair.starts_with("seconds=")) {
      int n = std::atoi(std::string(pair.substr(8)).c_str());
      if (n > 0) return std::min(n, kMaxSampleSeconds);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return fallback;
}

// Takes addresses joined by '+', such as "0x401000+0x402000", and writes a line for each one that
// dladdr can name; the others produce none.
std::string Symbolize(std::string_view addresses) {
  std::string out;
  while (!addresses.empty()) {
    size_t plus = addresses.find('+');
    std::string word(Trim(addresses.substr(0, plus)));
    addresses = plus == std::string_view::npos ? std::string_view() : addresses.substr(plus + 1);
    if (word.empty()) continue;
    uintptr_t addr = std::strtoull(word.c_str(), nullptr, 0);
    Dl_info info{};
    if (addr == 0 || ::dladdr(reinterpret_cast<void*>(addr), &info) == 0 || !info.dli_sname) {
      continue;
    }
    int status = 0;
    // Fails for plain C names such as main, which are then printed as they are. On success the
    // buffer is malloc'ed and belongs to this loop, hence the free.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out +=
        Sprintf("%#x %s\n", uint64_t(addr), status == 0 && demangled ? demangled : info.dli_sname);
    std::free(demangled);
  }
  return out;
}

// ---- HTTP ----------------------------------------------------------------------------------

struct Request {
  std::string method;
  std::string path;
  std::string query;
  std::string host;  // the Host header; empty when there was none
  std::string body;
};

struct Response {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

class Server;

using Handler = std::function<Response(const Request&, Server&)>;

std::map<std::string, Handler> newMux();

// Listen must succeed before Serve, and Stop ends the server for good, since stopping_ is not
// cleared again. The threads hold `this`, so the object has to stay in place until Stop has joined
// them.
class Server {
 public:
  ~Server() { Stop(); }

  // Waits up to `d`; false when the server is stopping.
  bool Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    // The predicate also covers a Stop that came before the wait began, whose notification would
    // be missed.
    return !cv_.wait_for(lock, d, [&] { return stopping_; });
  }

  Status Listen(const std::string& addr, std::string& bound);
  void Serve(std::FILE* out);
  void Stop();

 private:
  void Accept(std::FILE* out);
  void Handle(int fd);

  int listen_fd_ = -1;
  std::string listen_host_;  // set by Listen, read by the connection threads afterwards
  // A pipe: the accept loop polls [0], and Stop writes a byte to [1] to end the wait at once.
  int wake_[2] = {-1, -1};
  std::thread accept_thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                                                        // guarded by mu_
  std::list<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> conns_;  // accept thread
  std::map<std::string, Handler> mux_ = newMux();
};

// The host part of a Host header or an address, lower-cased: "[::1]:80" -> "::1".
std::string HostOnly(std::string_view host) {
  host = Trim(host);
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    // For "[::1]:80" the bracket is at 4, so 3 characters are taken from 1. Without a ']' the rest
    // of the text is taken.
    host = host.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else if (size_t colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    // Cut at a lone colon only: "localhost:80" gives "localhost", while a bare "::1" stays whole.
    host = host.substr(0, colon);
  }
  std::string out(host);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A page on another site can reach a loopback port through a name that resolves to
// 127.0.0.1 (DNS rebinding); its requests carry that name, so only loopback names pass.
bool HostAllowed(std::string_view header, std::string_view listen_host) {
  const std::string host = HostOnly(header);
  if (host.empty()) return false;
  in_addr v4{};
  // An IPv4 literal is settled here, by its first octet alone; it is not compared with the
  // listening host.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || host == "::1" || host == listen_host;
}

bool IsLoopback(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return in6->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return Sprintf("%s:%d", host, ntohs(in->sin_port));
  }
  // Listen lets only IPv4 and IPv6 through IsLoopback, so the family left here is IPv6. The
  // brackets keep the port apart from the address's own colons.
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
}

Status Server::Listen(const std::string& addr, std::string& bound) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return Fail("the profiling endpoint listens on loopback addresses only");
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Sprintf("lookup %s: %s", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  // Only the first address is bound, but a name with even one address outside loopback is refused.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (!IsLoopback(ai->ai_addr))
      return Fail("the profiling endpoint listens on loopback addresses only");
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("socket", "", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 16) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Sprintf("bind: %s", ErrnoText(err)));
  }
  // Asks the system for the address in use; with port 0 this is where the chosen port becomes
  // known.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = FormatAddr(ss);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    return Fail(ErrnoError("pipe", "", errno));
  }
  // Stored only after the last step that can fail, so a failed Listen leaves -1 here and Stop does
  // not close the socket again.
  listen_fd_ = fd;
  listen_host_ = HostOnly(host);
  return Ok();
}

void Server::Serve(std::FILE* out) {
  // `out` must stay open as long as the thread runs, as Accept writes to it when poll fails.
  accept_thread_ = std::thread([this, out] { Accept(out); });
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit Stop, must not close the
    // descriptors again.
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (wake_[1] >= 0) {
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
  // Accept joins the connection threads before it returns, so after this join none of them uses
  // the descriptors closed below.
  if (accept_thread_.joinable()) accept_thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void Server::Accept(std::FILE* out) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // The one-second limit lets finished threads be joined even when no new connection arrives.
    int rc = ::poll(fds, 2, 1000);
    // Reap finished connections.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->second->load()) {
        it->first.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    if (rc < 0 && errno != EINTR) {
      if (out) std::fprintf(out, "[DEBUG] pprof server stopped: %s\n", ErrnoText(errno).c_str());
      break;
    }
    // Looked at before the listening socket, so that a stop wins over a connection still waiting.
    if (fds[1].revents) break;
    if (rc <= 0 || !(fds[0].revents & POLLIN)) continue;
    int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Shared by the thread and its list entry. The thread sets it last, so a join after seeing it
    // set hardly waits.
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.emplace_back(std::thread([this, conn, done] {
                          Handle(conn);
                          done->store(true);
                        }),
                        done);
  }
  // A std::thread must be joined before it is destroyed. This waits for requests still in
  // progress; if Stop ended the loop, it has already woken those in Sleep.
  for (auto& [thread, done] : conns_) thread.join();
  conns_.clear();
}

// Fills `req` from the socket; false on a timeout, a closed connection, a malformed request line
// or too much data.
bool ReadRequest(int fd, Request& req) {
  auto deadline = Clock::now() + kHeaderTimeout;
  std::string data;
  size_t header_end = std::string::npos;
  char buf[4096];
  auto read_some = [&]() -> bool {
    // Measured against one deadline for the whole phase, so a sender of single bytes cannot extend
    // it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHeader || !read_some()) return false;
  }
  std::string_view head(data.data(), header_end);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return false;
  req.method = std::string(line.substr(0, sp1));
  // "GET /debug/vars HTTP/1.1" has its blanks at 3 and 15, so the target is the 11 characters from
  // 4.
  std::string target(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  size_t content_length = 0;
  std::string_view fields =
      eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  while (!fields.empty()) {
    size_t e = fields.find("\r\n");
    std::string_view f = fields.substr(0, e);
    fields = e == std::string_view::npos ? std::string_view() : fields.substr(e + 2);
    size_t colon = f.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(f.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "host") req.host = std::string(Trim(f.substr(colon + 1)));
    if (name == "content-length") {
      content_length = std::strtoull(std::string(Trim(f.substr(colon + 1))).c_str(), nullptr, 10);
    }
  }
  if (content_length > kMaxBody) return false;
  // The last read may have brought the start of the body along with the headers.
  req.body = data.substr(header_end + 4);
  deadline = Clock::now() + kHeaderTimeout;
  while (req.body.size() < content_length) {
    // read_some appends to `data`; only what lies past the old size is new to the body.
    size_t before = data.size();
    if (!read_some()) return false;
    req.body.append(data, before, std::string::npos);
  }
  // Drops bytes beyond the declared length; without a Content-Length the body is empty.
  req.body.resize(std::min(req.body.size(), content_length));
  return true;
}

// Owns `fd` and closes it after one response. The host check comes before the lookup, so no
// handler runs for a refused name.
void Server::Handle(int fd) {
  Request req;
  Response resp;
  if (!ReadRequest(fd, req)) {
    resp = {400, "text/plain; charset=utf-8", "bad request\n"};
  } else if (!HostAllowed(req.host, listen_host_)) {
    resp = {403, "text/plain; charset=utf-8", "403 forbidden host\n"};
  } else if (auto it = mux_.find(req.path); it != mux_.end()) {
    resp = it->second(req, *this);
  } else if (req.path.starts_with("/debug/pprof/")) {
    // Names without an entry of their own, such as "threads" and "heap", are told apart by Index.
    resp = mux_.at("/debug/pprof/")(req, *this);
  } else {
    resp = {404, "text/plain; charset=utf-8", "404 page not found\n"};
  }
  std::string reason = resp.status == 200   ? "OK"
                       : resp.status == 403 ? "Forbidden"
                       : resp.status == 404 ? "Not Found"
                                            : "Bad Request";
  std::string out = Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n",
      resp.status, reason, resp.content_type, resp.body.size());
  out += resp.body;
  std::string_view rest = out;
  // send may take only part of the text, so the loop goes on with the rest. MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE, which would end the process by default.
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

Response Index(const Request& req, Server&) {
  std::string name = req.path.substr(std::string_view("/debug/pprof/").size());
  if (name == "threads") {
    std::string body = "tid\tstate\tcpu_ticks\tname\n";
    for (const auto& [tid, s] : SampleThreads()) {
      body += Sprintf("%d\t%c\t%d\t%s\n", tid, s.state, s.cpu_ticks, s.name);
    }
    return {200, "text/plain; charset=utf-8", body};
  }
  if (name == "heap") {
    return {200, "application/json",
            WriteJSON(MemStats(), {.indent = 2, .trailing_newline = true})};
  }
  if (!name.empty()) return {404, "text/plain; charset=utf-8", "Unknown profile\n"};
  std::string body =
      "<html><head><title>/debug/pprof/</title></head><body>\n<p>/debug/pprof/</p>\n<ul>\n";
  for (std::string_view p : {"cmdline", "heap", "profile", "symbol", "threads", "trace"}) {
    body += Sprintf("<li><a href=\"%s\">%s</a></li>\n", p, p);
  }
  body += "</ul>\n</body></html>\n";
  return {200, "text/html; charset=utf-8", body};
}

// CPU time per thread over a window (?seconds=N, default 30).
Response Profile(const Request& req, Server& server) {
  int seconds = SecondsParam(req.query, 30);
  auto before = SampleThreads();
  // A stop during the window cuts it short and gives an empty answer.
  if (!server.Sleep(std::chrono::seconds(seconds))) return {200, "text/plain", ""};
  auto after = SampleThreads();
  long hz = ::sysconf(_SC_CLK_TCK);
  std::string body = Sprintf("cpu profile over %ds\ntid\tcpu_ms\tname\n", seconds);
  // A thread that ended in the window is missing from `after` and not listed; one that started in
  // it counts from 0.
  for (const auto& [tid, s] : after) {
    int64_t start = before.contains(tid) ? before[tid].cpu_ticks : 0;
    // With 100 ticks a second, 25 ticks give 250 ms. The max keeps a failed sysconf, -1, out of
    // the division.
    body += Sprintf("%d\t%d\t%s\n", tid, (s.cpu_ticks - start) * 1000 / std::max(1L, hz), s.name);
  }
  return {200, "text/plain; charset=utf-8", body};
}

// Thread states sampled every 10 ms over a window (?seconds=N, default 1).
Response Trace(const Request& req, Server& server) {
  int seconds = SecondsParam(req.query, 1);
  std::map<int, std::map<char, int>> counts;
  std::map<int, std::string> names;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  int samples = 0;
  while (Clock::now() < end) {
    for (const auto& [tid, s] : SampleThreads()) {
      counts[tid][s.state]++;
      names[tid] = s.name;
    }
    ++samples;
    if (!server.Sleep(std::chrono::milliseconds(10))) break;
  }
  std::string body = Sprintf("thread states over %ds, %d samples\n", seconds, samples);
  for (const auto& [tid, states] : counts) {
    // Each tid in `counts` has a name, since both maps are filled together; the last name seen is
    // the one shown.
    body += Sprintf("%d %s:", tid, names[tid]);
    for (const auto& [state, n] : states) body += Sprintf(" %c=%d", state, n);
    body += "\n";
  }
  return {200, "text/plain; charset=utf-8", body};
}

std::map<std::string, Handler> newMux() {
  std::map<std::string, Handler> mux;
  mux["/debug/pprof/"] = Index;
  mux["/debug/pprof/cmdline"] = [](const Request&, Server&) -> Response {
    std::string body;
    for (const auto& arg : CommandLine()) {
      if (!body.empty()) body += '\0';
      body += arg;
    }
    return {200, "text/plain; charset=utf-8", body};
  };
  mux["/debug/pprof/profile"] = Profile;
  mux["/debug/pprof/symbol"] = [](const Request& req, Server&) -> Response {
    std::string_view input =
        req.method == "POST" ? std::string_view(req.body) : std::string_view(req.query);
    if (input.empty()) return {200, "text/plain; charset=utf-8", "num_symbols: 1\n"};
    return {200, "text/plain; charset=utf-8", Symbolize(input)};
  };
  mux["/debug/pprof/trace"] = Trace;
  mux["/debug/vars"] = [](const Request&, Server&) -> Response {
    return {200, "application/json; charset=utf-8",
            WriteJSON(Vars(), {.indent = 2, .trailing_newline = true})};
  };
  return mux;
}

// ---- process-wide state ---------------------------------------------------------------------

struct Profiler {
  std::mutex mu;
  bool started = false;  // guarded by mu
  std::string address;   // guarded by mu
  // Declared last: destroyed (stopped and joined) first.
  std::unique_ptr<Server> server;  // guarded by mu
};

Profiler& TheProfiler() {
  static Profiler profiler;
  return profiler;
}

}  // namespace

void Publish(std::string name, std::function<ordered_json()> value) {
  // A name published before gets the new function, which runs later, on the thread that calls
  // Vars.
  std::lock_guard lock(VarsMutex());
  Published()[std::move(name)] = std::move(value);
}

ordered_json Vars() {
  ordered_json vars = ordered_json::object();
  vars["cmdline"] = CommandLine();
  vars["memstats"] = MemStats();
  std::lock_guard lock(VarsMutex());
  // The functions run with VarsMutex held, so they must not call Publish or Vars themselves.
  for (const auto& [name, fn] : Published()) vars[name] = fn();
  // "cmdline" and "memstats" went in first; sorting places them among the published names.
  return SortKeys(vars);
}

std::string listenAddr() {
  const char* env = std::getenv("LOOMCRAFTS_PPROF_ADDR");
  // A variable with nothing but blanks counts as unset.
  std::string_view addr = env ? Trim(env) : std::string_view();
  // A port of the system's choice: a fixed one may be taken, or be guessed by a page.
  return addr.empty() ? "127.0.0.1:0" : std::string(addr);
}

Result<StartResult> start(std::FILE* out) {
  Profiler& p = TheProfiler();
  // Held for the whole start, so that of two callers at once one binds and the other gets its
  // address with `false`.
  std::lock_guard lock(p.mu);
  if (p.started) return StartResult{p.address, false};
  std::string addr = listenAddr();
  auto server = std::make_unique<Server>();
  std::string bound;
  if (auto st = server->Listen(addr, bound); !st) {
    // `started` stays false, so a later call tries again.
    return Fail(Errorf("listen %s: %w", addr, st.error()));
  }
  server->Serve(out);
  p.server = std::move(server);
  p.started = true;
  p.address = bound;
  return StartResult{bound, true};
}

void StartForDebug(std::FILE* out) {
  auto result = start(out);
  // Without a stream the server still starts, or fails, silently.
  if (!out) return;
  if (!result) {
    std::fprintf(out, "[DEBUG] pprof unavailable: %s\n", result.error().message().c_str());
  } else if (result->started) {
    std::fprintf(out, "[DEBUG] pprof listening on http://%s/debug/pprof/\n",
                 result->address.c_str());
  }
  std::fflush(out);
}

}  // namespace quarn::debugpprof
