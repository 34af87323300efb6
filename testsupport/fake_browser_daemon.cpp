/*
 * Serves a Unix stream socket on background threads: one acceptor thread takes connections and
 * gives each its own handler thread, which reads one line, asks the script for a reply, writes it
 * and closes. Recorded requests, accept times and handler threads are shared under mu_, while
 * stop_ is polled by the loops so that destruction ends them within a short slice. The script runs
 * on handler threads without the lock, so with several clients it may run concurrently with
 * itself.
 */
#include "testsupport/fake_browser_daemon.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace quarn::testsupport {

FakeBrowserDaemon::FakeBrowserDaemon(std::filesystem::path dir, std::string session, Script script,
                                     std::string pid_text)
    : dir_(std::move(dir)), session_(std::move(session)), script_(std::move(script)) {
  std::filesystem::create_directories(dir_);
  const std::string path = SocketPath().string();
  // A socket file left by an earlier run would make bind fail with "address in use".
  std::filesystem::remove(path);
  sockaddr_un addr{};
  // The >= keeps one byte for the terminating zero, which the zero-initialised addr already holds:
  // with a 108-byte sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long");
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 16) != 0) {
    throw std::runtime_error(std::string("fake daemon listen: ") + std::strerror(errno));
  }
  // Written after listen succeeds, so whoever finds the pid file can already connect.
  std::ofstream(dir_ / (session_ + ".pid"))
      << (pid_text.empty() ? std::to_string(::getpid()) + "\n" : pid_text);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeBrowserDaemon::~FakeBrowserDaemon() {
  stop_ = true;
  // The acceptor goes first: once it is joined nobody adds to handlers_, so the swap below takes
  // all of them.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mu_);
    handlers.swap(handlers_);
  }
  // Joined without mu_, because a handler may still need it to record its request.
  for (auto& handler : handlers) handler.join();
  if (listener_ >= 0) ::close(listener_);
  std::error_code ec;
  std::filesystem::remove(SocketPath(), ec);
  std::filesystem::remove(dir_ / (session_ + ".pid"), ec);
}

FakeBrowserDaemon::Reply FakeBrowserDaemon::Ok(std::optional<ordered_json> data) {
  ordered_json reply = {{"success", true}};
  if (data) reply["data"] = *data;
  return {WriteJSON(reply) + "\n"};
}

std::vector<std::string> FakeBrowserDaemon::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::chrono::steady_clock::time_point> FakeBrowserDaemon::Accepts() const {
  std::lock_guard lock(mu_);
  return accepts_;
}

void FakeBrowserDaemon::acceptLoop() {
  while (!stop_) {
    pollfd pfd{listener_, POLLIN, 0};
    // A timeout or an interrupted poll just leads back to the check of stop_, at most about 50 ms
    // later.
    if (::poll(&pfd, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    accepts_.push_back(std::chrono::steady_clock::now());
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeBrowserDaemon::serve(int fd) {
  std::string line;
  char buffer[4096];
  while (!stop_ && line.find('\n') == std::string::npos) {
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    line.append(buffer, size_t(n));
  }
  // Without a line feed (client gone, or stopping) nothing is recorded and the script isn't asked.
  // Bytes after the first line feed are dropped.
  if (auto lf = line.find('\n'); lf != std::string::npos) {
    line.resize(lf);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    auto request = ParseJSON(line);
    // A line that doesn't parse reaches the script as a null value.
    Reply reply = script_(request ? *request : ordered_json());
    auto until = std::chrono::steady_clock::now() + reply.Delay;
    // Slept in 20 ms steps so that a long Delay doesn't hold up the destructor.
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string_view out = reply.Line;
    while (!out.empty()) {
      ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      out.remove_prefix(size_t(n));
    }
  }
  ::close(fd);
  // Counted after the close, so a test that sees the number rise knows the descriptor is already
  // gone.
  ++closed_;
}

}  // namespace quarn::testsupport
