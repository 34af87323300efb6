// The DevTools protocol client: commands matched to replies by id, events queued for
// consumers, keepalive pings and a clean close, over one WebSocket connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::websocket {
class Conn;
}

namespace quarn::cdp {

/// Kind of every error that carries an error reply of the browser (payload `cdp::Error`).
inline const ErrorKind kProtocolError{"CDP error"};

/// The error object of a reply. As an error its text is "CDP error <code>: <message>".
struct Error {
  std::int64_t Code = 0;
  std::string Message;
};

/// The quarn error for an error reply: kProtocolError, text "CDP error %d: %s", payload `e`.
quarn::Error ProtocolError(Error e);

/// One protocol message. `Params` and `Result` are null when absent.
struct Message {
  std::int64_t ID = 0;
  std::string Method;
  ordered_json Params;
  ordered_json Result;
  std::optional<cdp::Error> Error;
};

/// One queued protocol event.
struct Event {
  std::string Method;
  ordered_json Params;
  std::string SessionID;
};

/// The bounded event queue of a client. When full, a new event pushes out the oldest one
/// (counted in dropped()), so the reader never waits on consumers. Safe from any thread.
class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

  void Push(Event event);
  /// The next event; nothing once `ctx` has ended with no event queued.
  std::optional<Event> Recv(const Context& ctx);
  /// Like Recv, but also gives up at `until`.
  std::optional<Event> RecvUntil(const Context& ctx, std::chrono::steady_clock::time_point until);
  std::optional<Event> TryRecv();
  /// Drops every queued event; returns how many there were.
  std::size_t Discard();
  std::size_t size() const;
  std::uint64_t dropped() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> queue_;    // guarded by mu_
  std::uint64_t dropped_ = 0;  // guarded by mu_
};

/// One open connection to a DevTools endpoint. Any thread may call any member. The client
/// owns two threads, the read loop and the keepalive; its destructor closes the connection
/// and joins them.
class Client {
 public:
  static constexpr std::size_t kEventQueueSize = 4096;
  /// Whole messages up to this size are read (full-page captures are large).
  static constexpr std::size_t kMaxMessageSize = std::size_t{256} << 20;
  static constexpr std::chrono::seconds kHandshakeTimeout{10};
  static constexpr std::chrono::seconds kPingInterval{30};
  static constexpr std::chrono::seconds kWriteTimeout{10};
  /// The longest wait for a reply when the caller's context has no deadline.
  static constexpr std::chrono::seconds kDefaultCommandLimit{120};

  /// Dials `url` (no proxy, no Origin, User-Agent "kwib-browser/0.1.0"). `ctx` bounds the
  /// handshake and the life of the keepalive. Error: "cdp: connect <url>: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<Client>> Connect(const Context& ctx,
                                                               std::string_view url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  /// Sends a command and waits for its reply. Errors: "cdp: write: <cause>", "cdp:
  /// connection closed waiting for response to <method>", "cdp: connection closed", the
  /// context's own error, or the browser's error reply (kProtocolError).
  [[nodiscard]] Result<Message> Send(const Context& ctx, std::string_view method,
                                     const std::optional<ordered_json>& params = std::nullopt);
  /// The same for a command addressed to an attached target session.
  [[nodiscard]] Result<Message> SendToSession(const Context& ctx, std::string_view method,
                                              const std::optional<ordered_json>& params,
                                              std::string_view session_id);
  /// The event queue; never closed, readable after the connection ended.
  EventQueue& Events() { return events_; }
  /// Ends once the read loop has ended.
  const Context& Done() const { return done_; }
  bool IsConnected() const { return !done_.IsDone(); }
  /// Sends a close frame (status 1000, 250 ms deadline) and closes the transport; does not
  /// wait for the read loop. Only the first call acts; it returns the close frame's error.
  Status Close();

 private:
  struct Pending {
    std::optional<Message> reply;
    bool closed = false;
  };

  Client(std::unique_ptr<websocket::Conn> conn, const Context& connect_ctx);
  Result<Message> Roundtrip(const Context& ctx, std::int64_t id, std::string_view method,
                            const std::string& text);
  void ReadLoop();
  void Keepalive();
  void Unregister(std::int64_t id);

  std::unique_ptr<websocket::Conn> conn_;
  std::atomic<std::int64_t> next_id_{0};
  std::mutex mu_;  // guards pending_
  std::condition_variable reply_cv_;
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::mutex write_mu_;  // one frame write at a time
  EventQueue events_{kEventQueueSize};
  Context done_;
  CancelFunc raise_done_;
  Context keepalive_ctx_;
  CancelFunc stop_keepalive_;
  std::once_flag close_once_;
  std::thread read_thread_;
  std::thread keepalive_thread_;
};

}  // namespace quarn::cdp
