// The client side of the browser daemon: where its files are, whether it runs, and one
// request line and one reply line per Unix-socket connection.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "pkg/browserkit/client/client.hpp"

namespace quarn::client {

// A negative descriptor means the object owns nothing, as after a move or a failed socket call, so
// there is nothing to close.
UnixConn::~UnixConn() {
  if (fd_ >= 0) ::close(fd_);
}

UnixConn& UnixConn::operator=(UnixConn&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before it is overwritten, or it would leak. The source
    // is then set to -1 so that its destructor does not close the same descriptor again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

namespace {

// Unset and empty variables both come back as "", so callers need one emptiness test. The null
// check matters because std::string must not be built from a null pointer.
std::string envValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string homeDir() {
  if (std::string home = envValue("HOME"); !home.empty()) return home;
  // Without HOME, the password entry of the real user id is used. Returning a string copies the
  // path out of the static storage that getpwuid hands back.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

Error socketPathTooLong(const std::string& path) {
  return Error(Sprintf("client: daemon socket path too long: %s", path));
}

// A connected, blocking Unix stream socket. A Unix connect does not wait on a network: it
// succeeds, is refused, or (a full backlog) would block, which counts as a failure here, so
// neither dial can outlast its time-out or context.
Result<UnixConn> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  // The size test keeps one byte for the terminating zero, which the zero-filled addr supplies
  // because memcpy copies none. On Linux sun_path has 108 bytes, so 107 is the longest path
  // accepted.
  if (path.size() >= sizeof(addr.sun_path)) return Fail(socketPathTooLong(path));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking for the connect, so a full backlog fails at once instead of hanging.
  UnixConn conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (conn.fd() < 0) return Fail(ErrnoError("socket", "", errno));
  int rc;
  do {
    rc = ::connect(conn.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(ErrnoError("dial unix", path, errno));
  // Blocking mode is restored because writeAll treats EAGAIN as a failure and counts on send
  // waiting for room.
  int flags = ::fcntl(conn.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(conn.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Fail(ErrnoError("dial unix", path, errno));
  }
  return conn;
}

Result<UnixConn> dialWithTimeout(const std::string& path, std::chrono::milliseconds) {
  return dialUnix(path);
}

Result<UnixConn> dialWithContext(const Context& ctx, const std::string& path) {
  // A context that has already ended fails here, before a socket is created.
  if (auto err = ctx.Err()) return Fail(*err);
  return dialUnix(path);
}

// Takes the microseconds within the current second, without padding: a remainder of 123456 gives
// "r123456" and 42 gives "r42". Values can repeat; daemonSend pairs a reply with its request by
// connection, not by this id.
std::string requestID() {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return "r" + std::to_string(micros % 1000000);
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. One call may accept part of the data, so the loop drops what was sent
    // and goes on with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// The reply line up to its line feed. Waits in short slices so that a cancelled context or
// a passed deadline ends the wait promptly.
Result<std::string> readLine(const Context& ctx, int fd) {
  std::string line;
  std::string buffer(4096, '\0');
  const auto deadline = ctx.Deadline();
  while (true) {
    if (auto err = ctx.Err()) return Fail(*err);
    int wait_ms = 100;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(kDeadlineExceeded);
      // The cast above rounds down, so one millisecond is added back: 40.6 ms left becomes 40 and
      // waits 41, while 250 ms left is capped at the 100 ms slice. Less than one whole millisecond
      // left already counts as expired.
      wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
    }
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read response: %w", Error(std::strerror(errno))));
    }
    // An empty slice goes back to the top, where the context and deadline are checked again.
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Errorf("read response: %w", Error(std::strerror(errno))));
    }
    // The peer closed before sending a line feed. A partial line is dropped and reported as an
    // error, never returned.
    if (n == 0) return Fail(Errorf("read response: %w", Error("EOF")));
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      // The line feed is kept and bytes after it are discarded, which fits one reply per
      // connection.
      line.append(chunk.substr(0, lf + 1));
      return line;
    }
    line.append(chunk);
    // Bounds the memory a peer can make this loop collect by sending without a line feed.
    if (line.size() > kMaxDaemonReply) {
      return Fail(Errorf("read response: %w",
                         Error(Sprintf("reply line longer than %d bytes", kMaxDaemonReply))));
    }
    // Larger reads for large replies (screenshots), as a growing buffer would do.
    if (buffer.size() < (1u << 20) && line.size() > buffer.size()) buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

// Fills in just the hooks left empty, so a caller can replace one and keep the defaults for the
// others.
Hooks withDefaultHooks(Hooks hooks) {
  if (!hooks.DaemonRunning) hooks.DaemonRunning = isDaemonRunning;
  if (!hooks.DialTimeout) hooks.DialTimeout = dialWithTimeout;
  if (!hooks.DialContext) hooks.DialContext = dialWithContext;
  return hooks;
}

// The first non-empty source wins: the explicit override, the runtime directory, the home
// directory, then the temporary directory. The override is used as it stands, while the others get
// a subdirectory appended.
std::string getSocketDir() {
  if (std::string dir = envValue("KWIB_BROWSER_SOCKET_DIR"); !dir.empty()) return dir;
  if (std::string runtime = envValue("XDG_RUNTIME_DIR"); !runtime.empty()) {
    return runtime + "/kwib-browser";
  }
  if (std::string home = homeDir(); !home.empty()) return home + "/.kwib-browser";
  std::string tmp = envValue("TMPDIR");
  return (tmp.empty() ? std::string("/tmp") : tmp) + "/kwib-browser";
}

Result<long> parsePID(std::string_view content) {
  std::string_view text = TrimSpace(content);
  if (text.empty()) return Fail("invalid pid: empty");
  size_t start = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // Rejects a lone sign and anything over 19 characters, sign included. A signed number such as
  // "-5" passes the digit check and is turned down later as not positive.
  if (start == text.size() || text.size() > 19) return Fail(Sprintf("invalid pid %q", text));
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return Fail(Sprintf("invalid pid %q", text));
  }
  // The view need not end in a zero byte, which strtol requires, hence the temporary string.
  long pid = std::strtol(std::string(text).c_str(), nullptr, 10);
  if (pid <= 0) return Fail("pid must be positive");
  return pid;
}

// Signal 0 runs the existence and permission checks without delivering anything, so a process the
// caller may not signal also yields false. The pid > 0 test comes first because kill gives zero
// and negative values a process-group meaning.
bool isProcessAlive(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

bool isDaemonRunning(const std::string& socket_path, const std::string& session,
                     const std::string& dir) {
  struct stat st {};
  // A socket file can outlive its daemon, so its presence is necessary but not enough: the pid
  // file must also parse and name a live process. An unreadable or malformed pid file counts as
  // not running.
  if (::lstat(socket_path.c_str(), &st) != 0) return false;
  auto content = ReadFile(dir + "/" + session + ".pid");
  if (!content) return false;
  auto pid = parsePID(*content);
  return pid && isProcessAlive(*pid);
}

// Accepts 1 to 64 ASCII letters, digits, dots, underscores and hyphens. With no slash allowed, an
// accepted name remains a single path component in file names such as the pid path built by
// isDaemonRunning.
bool validSessionName(std::string_view session) {
  if (session.empty() || session.size() > 64 || session == "." || session == "..") return false;
  for (char c : session) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<Response> daemonSend(const Context& ctx, const UnixConn& conn, std::string_view action,
                            const std::optional<ordered_json>& params) {
  ordered_json request = ordered_json::object();
  request["id"] = requestID();
  request["action"] = action;
  if (params && params->is_object()) {
    // Parameters are laid out beside "id" and "action" at the top level, not nested. Params that
    // are absent or not an object add nothing.
    for (const auto& [key, value] : params->items()) request[key] = value;
  }
  std::string line = WriteJSON(request);
  line += '\n';
  if (Status wrote = writeAll(conn.fd(), line); !wrote) {
    return Fail(Errorf("write request: %w", wrote.error()));
  }
  auto reply = QUARN_TRY(readLine(ctx, conn.fd()));
  std::string_view text = TrimSpace(reply);
  if (text.empty()) return Fail("read response: empty response");
  auto parsed = ParseJSON(text);
  if (!parsed) return Fail(Errorf("unmarshal response: %w", parsed.error()));
  if (!parsed->is_object()) {
    return Fail(Errorf("unmarshal response: %w",
                       Error("expected an object, got " + std::string(JSONTypeName(*parsed)))));
  }
  Response out;
  // Each read runs only if the one before it succeeded, so the first failure is the one reported.
  Status read = ReadField(*parsed, "success", out.Success);
  if (read) read = ReadField(*parsed, "error", out.Error);
  if (read) read = ReadField(*parsed, "warning", out.Warning);
  if (!read) return Fail(Errorf("unmarshal response: %w", read.error()));
  // A null "data" is treated like a missing one, leaving out.Data as constructed. Success is not
  // judged here; daemonCall does that.
  if (const ordered_json* data = FindKeyFold(*parsed, "data"); data && !data->is_null()) {
    out.Data = *data;
  }
  return out;
}

Result<Response> Client::daemonCall(const Context& ctx, std::string_view action,
                                    const std::optional<ordered_json>& params) {
  if (!daemon_ || socket_path_.empty()) return Fail("client: not connected to daemon");
  // The lock is held from dialing through the reply, so calls on one client run one at a time and
  // a slow reply delays the next call.
  std::lock_guard lock(mu_);
  auto conn = hooks_.DialContext(ctx, socket_path_);
  if (!conn) return Fail(Errorf("client: connect to daemon: %w", conn.error()));
  // The connection closes when `conn` goes out of scope, on every path.
  auto reply = QUARN_TRY(daemonSend(ctx, *conn, action, params));
  // A well-formed reply can still report failure. It becomes an error carrying the action and the
  // daemon's message, or a generic text when that message is empty.
  if (!reply.Success) {
    return Fail(Sprintf("client: daemon %s: %s", action,
                        reply.Error.empty() ? std::string("daemon command failed") : reply.Error));
  }
  return reply;
}

}  // namespace quarn::client
