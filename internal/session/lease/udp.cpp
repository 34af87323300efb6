/*
 * Wraps the bus's two sockets so that neither side blocks beyond control. The listener polls its
 * datagram socket together with an eventfd; Close writes to the eventfd and nothing reads it back,
 * so it stays readable and ends the current Receive as well as later ones. The sender is connected
 * once, and each Send polls for room before a non-blocking write. Errors name the operation, the
 * address and the cause.
 */
#include "internal/session/lease/udp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::session::lease {
namespace {

Error SocketError(std::string_view op, std::string_view addr, int errnum) {
  return Error(std::string(op) + " " + std::string(addr) + ": " + ErrnoText(errnum));
}

std::string FormatIP(std::uint32_t ip) {
  return Sprintf("%d.%d.%d.%d", (ip >> 24) & 0xff, (ip >> 16) & 0xff, (ip >> 8) & 0xff, ip & 0xff);
}

}  // namespace

Result<std::uint16_t> ParsePort(std::string_view port) {
  unsigned value = 0;
  const char* end = port.data() + port.size();
  auto [ptr, ec] = std::from_chars(port.data(), end, value);
  // Unsigned from_chars accepts no sign, space or prefix, and `ptr != end` refuses trailing
  // characters, as in "80a". "65536" parses but fails the range check; a number too large for
  // `unsigned` fails through `ec`.
  if (port.empty() || ec != std::errc() || ptr != end || value > 65535) {
    return Fail("unknown port");
  }
  return static_cast<std::uint16_t>(value);
}

std::string ReceivedDatagram::source() const {
  return FormatIP(source_ip) + ":" + std::to_string(source_port);
}

Result<std::shared_ptr<UdpListener>> UdpListener::Bind(std::string_view port_text) {
  const std::string addr = ":" + std::string(port_text);
  Result<std::uint16_t> port = ParsePort(port_text);
  if (!port) return Fail(Error("listen udp " + addr + ": " + port.error().message()));
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SocketError("listen udp", addr, errno));
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Fail(SocketError("listen udp", addr, e));
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = htons(*port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SocketError("listen udp", addr, e));
  }
  // Port 0 lets the kernel choose a free port. Reading the address back makes port() report the
  // one really bound.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Non-blocking, so that Close cannot hang in its write however often it is called.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SocketError("listen udp", addr, e));
  }
  return std::shared_ptr<UdpListener>(new UdpListener(fd, wake, ntohs(sa.sin_port)));
}

UdpListener::~UdpListener() {
  ::close(fd_);
  ::close(wake_fd_);
}

Result<ReceivedDatagram> UdpListener::Receive(std::size_t max_bytes) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SocketError("read udp", FormatIP(0), errno));
    }
    // Checked before the data: once closed, datagrams still queued are not delivered.
    if (fds[1].revents != 0) return Fail("use of closed network connection");
    if ((fds[0].revents & POLLIN) == 0) continue;
    ReceivedDatagram out;
    out.data.resize(max_bytes);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Readiness is only a hint, as the kernel may still drop the datagram. MSG_DONTWAIT then
    // yields EAGAIN and the loop polls again, whereas a blocking read would sit where Close cannot
    // wake it.
    const ssize_t got = ::recvfrom(fd_, out.data.data(), out.data.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &len);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Fail(SocketError("read udp", ":" + std::to_string(port_), errno));
    }
    // Zero bytes is a valid empty datagram, not an end of stream, and is returned as such.
    out.data.resize(static_cast<std::size_t>(got));
    if (from.sin_family == AF_INET) {
      // Converted to host order, because from_loopback and FormatIP shift the first octet out of
      // the top byte.
      out.source_ip = ntohl(from.sin_addr.s_addr);
      out.source_port = ntohs(from.sin_port);
    }
    return out;
  }
}

void UdpListener::Close() {
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

Result<std::shared_ptr<UdpSender>> UdpSender::Dial(std::string_view host,
                                                   std::string_view port_text) {
  const std::string addr = std::string(host) + ":" + std::string(port_text);
  Result<std::uint16_t> port = ParsePort(port_text);
  if (!port) return Fail(Error("dial udp " + addr + ": " + port.error().message()));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(*port);
  // Only a dotted IPv4 address is accepted; host names are not resolved. The copy supplies the
  // terminating zero that inet_pton needs.
  if (::inet_pton(AF_INET, std::string(host).c_str(), &sa.sin_addr) != 1) {
    return Fail(Error("dial udp " + addr + ": invalid address"));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SocketError("dial udp", addr, errno));
  const int one = 1;
  // SO_BROADCAST has to come first: Linux refuses to connect to a broadcast address without it.
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(SocketError("dial udp", addr, e));
  }
  return std::shared_ptr<UdpSender>(new UdpSender(fd, addr));
}

UdpSender::~UdpSender() { ::close(fd_); }

Status UdpSender::Send(std::string_view data, std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLOUT, 0};
  int ready = 0;
  do {
    ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return Fail(Error("write udp " + address_ + ": i/o timeout"));
  if (ready < 0) return Fail(SocketError("write udp", address_, errno));
  // Another thread may have used up the room since the poll; the send then fails at once and does
  // not block past the timeout. A datagram goes out whole or not at all, so the count needs no
  // check.
  const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) return Fail(SocketError("write udp", address_, errno));
  return Ok();
}

}  // namespace quarn::session::lease
