// WebSocket connections (RFC 6455) over one protocol library, which only websocket.cpp sees:
// dialling ws:// and wss:// URLs, whole text messages, ping and close frames, and a loopback
// listener for tests that play the other side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::websocket {

/// Kind of the error Read returns once the peer sent a close frame; the frame's status code
/// and reason are its CloseFrame payload (`err.As<websocket::CloseFrame>()`).
inline const ErrorKind kPeerClosed{"websocket: closed by peer"};
/// Kind of the errors of a connection that this side closed (CloseTransport).
inline const ErrorKind kConnClosed{"use of closed network connection"};
/// Kind of the errors of a dial or write whose time limit passed.
inline const ErrorKind kTimeout{"i/o timeout"};

struct CloseFrame {
  int code = 0;
  std::string reason;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct DialOptions {
  /// Extra fields of the opening request ("User-Agent", ...). No Origin is sent unless given.
  HeaderList headers{};
  /// Limit of name resolution, TCP connect, TLS and the opening handshake together.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  /// The largest whole message Read accepts; 0: no limit.
  std::size_t max_message_size = std::size_t{16} << 20;
};

/// One open connection. Read may run on one thread while writes run on others; writes are
/// serialised here (one frame at a time). Every call does its I/O on the calling thread, so a
/// message costs no hand-over between threads. Destroying the connection closes its
/// transport; no call may be under way then.
class Conn {
 public:
  struct Impl;
  explicit Conn(std::unique_ptr<Impl> impl);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  /// Opens `url` (ws:// or wss://; TLS verifies the server against the system's roots)
  /// directly, never through a proxy. Fails with "unsupported scheme", "bad URL",
  /// the transport's error ("connection refused", kTimeout) or the context's error; the
  /// context bounds only the opening.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view url,
                                                          const DialOptions& options = {});

  /// Waits for the next whole message (text or binary) and returns its bytes. Errors:
  /// kPeerClosed (with CloseFrame) after the peer's close frame, kConnClosed after
  /// CloseTransport, "EOF" or "connection reset by peer" for a broken transport,
  /// "message too big" past max_message_size. Only one Read at a time.
  [[nodiscard]] Result<std::string> Read();

  /// Sends one text frame. `timeout` bounds the write (waiting for an earlier write
  /// included); when it passes, the transport is closed and kTimeout returned.
  [[nodiscard]] Status WriteText(std::string_view data, std::chrono::milliseconds timeout);
  /// Sends one binary frame; otherwise as WriteText.
  [[nodiscard]] Status WriteBinary(std::string_view data, std::chrono::milliseconds timeout);
  /// Sends a ping frame with an empty payload.
  [[nodiscard]] Status WritePing(std::chrono::milliseconds timeout);
  /// Sends a close frame with `code` and `reason`; the transport stays open until
  /// CloseTransport (or the peer's answer ends a Read). Nothing but Read and CloseTransport
  /// may follow.
  [[nodiscard]] Status WriteClose(int code, std::string_view reason,
                                  std::chrono::milliseconds timeout);
  /// Closes the TCP connection at once; a Read under way fails with kConnClosed. Safe from
  /// any thread, also more than once.
  void CloseTransport();

  /// The opening request as received (listener side only): its target and header fields.
  const std::string& request_target() const;
  const HeaderList& request_headers() const;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Listens on 127.0.0.1 with a port the system picks, for tests that play the server.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  [[nodiscard]] static Result<std::unique_ptr<Listener>> Listen();
  uint16_t port() const;
  /// "ws://127.0.0.1:PORT" followed by `path`.
  std::string url(std::string_view path = "/") const;
  /// Waits for the next connection and completes its opening handshake. The context's end
  /// gives its error.
  [[nodiscard]] Result<std::unique_ptr<Conn>> Accept(const Context& ctx);
  /// Waits for the next connection and answers its opening request with `status` and
  /// `headers` instead of the switch, then closes it. Returns the request's target.
  [[nodiscard]] Result<std::string> Refuse(const Context& ctx, int status,
                                           const HeaderList& headers);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarn::websocket
