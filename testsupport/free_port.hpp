// A loopback port for a server a test starts in another process, which must be told its port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace quarn::testsupport {

/// A loopback port nothing listens on right now, taken below the system's ephemeral range:
/// a port the system hands out for "any port" could go to another test's server between this
/// check and the child's bind, one below the range only to a test that picks it the same way.
inline int FreeLoopbackPort() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  const int high = ephemeral_low > low + 1000 ? ephemeral_low - 1 : 30000;
  std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> ports(low, high);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace quarn::testsupport
