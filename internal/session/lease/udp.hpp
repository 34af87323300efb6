// The two IPv4 UDP sockets of the lease bus: a listener bound to every interface with
// SO_REUSEADDR (so that all processes on the machine receive every broadcast) and a sender
// connected to the loopback broadcast address with SO_BROADCAST.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::session::lease {

/// "unknown port" unless `port` is a decimal number from 0 to 65535.
[[nodiscard]] Result<std::uint16_t> ParsePort(std::string_view port);

/// One received datagram and where it came from.
struct ReceivedDatagram {
  std::string data;
  std::uint32_t source_ip = 0;  // host byte order
  std::uint16_t source_port = 0;
  bool from_loopback() const { return (source_ip >> 24) == 127; }
  /// "127.0.0.1:50350".
  std::string source() const;
};

/// A bound listener. Receive blocks until a datagram arrives or Close is called from any
/// thread; the thread that receives owns the object.
class UdpListener {
 public:
  /// Binds ":<port>" with SO_REUSEADDR. Error: "listen udp :<port>: <cause>".
  static Result<std::shared_ptr<UdpListener>> Bind(std::string_view port);
  ~UdpListener();
  UdpListener(const UdpListener&) = delete;
  UdpListener& operator=(const UdpListener&) = delete;

  /// Reads one datagram of at most `max_bytes` (longer ones arrive cut). Error once closed:
  /// "use of closed network connection".
  [[nodiscard]] Result<ReceivedDatagram> Receive(std::size_t max_bytes);
  /// Wakes a waiting Receive and makes every later one fail. Safe from any thread.
  void Close();
  std::uint16_t port() const { return port_; }

 private:
  UdpListener(int fd, int wake_fd, std::uint16_t port) : fd_(fd), wake_fd_(wake_fd), port_(port) {}
  int fd_;
  int wake_fd_;  // an eventfd written by Close
  std::uint16_t port_;
};

/// A connected sender; Send may be called from several threads at once.
class UdpSender {
 public:
  /// Connects to `host`:`port` with SO_BROADCAST set first. Error: "dial udp <addr>: <cause>".
  static Result<std::shared_ptr<UdpSender>> Dial(std::string_view host, std::string_view port);
  ~UdpSender();
  UdpSender(const UdpSender&) = delete;
  UdpSender& operator=(const UdpSender&) = delete;

  /// Writes one datagram, waiting at most `timeout` for room. Error: "write udp <addr>:
  /// <cause>" ("i/o timeout" when the time ran out).
  [[nodiscard]] Status Send(std::string_view data, std::chrono::milliseconds timeout);
  const std::string& address() const { return address_; }

 private:
  UdpSender(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;
};

}  // namespace quarn::session::lease
