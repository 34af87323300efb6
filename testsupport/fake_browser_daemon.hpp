// A stand-in for the browser daemon, which is a separate program not built here: it listens
// on <session>.sock in a socket folder, keeps <session>.pid beside it and answers each
// connection's request line as a script says.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/json.hpp"

namespace quarn::testsupport {

class FakeBrowserDaemon {
 public:
  /// What one connection gets: `Line` written as given (add the line feed yourself), after
  /// `Delay`; the connection is closed afterwards.
  struct Reply {
    std::string Line;
    std::chrono::milliseconds Delay{0};
  };
  /// Called on a connection's thread with the decoded request and its line.
  using Script = std::function<Reply(const ordered_json& request)>;

  /// Listens in `dir` (created) for `session`; `pid_text` is the pid file's content (empty:
  /// this process's id and a line feed).
  FakeBrowserDaemon(std::filesystem::path dir, std::string session, Script script,
                    std::string pid_text = "");
  /// Stops listening and joins every connection thread (delays end early).
  ~FakeBrowserDaemon();
  FakeBrowserDaemon(const FakeBrowserDaemon&) = delete;
  FakeBrowserDaemon& operator=(const FakeBrowserDaemon&) = delete;

  /// {"success":true} with `data` when given, as one line.
  static Reply Ok(std::optional<ordered_json> data = std::nullopt);

  std::filesystem::path SocketPath() const { return dir_ / (session_ + ".sock"); }
  /// Every request line received, in arrival order, without its line feed.
  std::vector<std::string> Requests() const;
  /// When each connection was accepted, in order.
  std::vector<std::chrono::steady_clock::time_point> Accepts() const;
  /// Connections whose handler has finished (reply written and closed).
  int Closed() const { return closed_.load(); }

 private:
  void acceptLoop();
  void serve(int fd);

  std::filesystem::path dir_;
  std::string session_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;                           // guarded by mu_
  std::vector<std::chrono::steady_clock::time_point> accepts_;  // guarded by mu_
  std::vector<std::thread> handlers_;                           // guarded by mu_
  std::thread acceptor_;
};

}  // namespace quarn::testsupport
