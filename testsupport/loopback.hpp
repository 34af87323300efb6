// A raw TCP client's connection to a server a test started on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace quarn::testsupport {

struct LoopbackOptions {
  /// How long a read waits before it gives up; zero waits for ever.
  std::chrono::seconds receive_timeout{0};
  /// The receive buffer, set before the connect so that the window the server sees is small
  /// from the first byte; zero keeps the system's.
  int receive_buffer = 0;
  /// Small requests go out at once rather than waiting to be joined (TCP_NODELAY).
  bool no_delay = false;
};

/// A connection to 127.0.0.1:`port`; -1 when refused.
inline int ConnectLoopback(int port, LoopbackOptions options = {}) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (options.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer,
                 sizeof options.receive_buffer);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  if (options.no_delay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  if (options.receive_timeout.count() > 0) {
    timeval tv{static_cast<time_t>(options.receive_timeout.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

}  // namespace quarn::testsupport
