// The long connection: the socket URL and settings from the endpoint, the WebSocket with
// its pings, event frames joined when split, acknowledged and handed to a dispatcher, and
// reconnection as the settings say.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/messaging/feishu/openapi/client.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::websocket {
class Conn;
}

namespace quarn::feishu::openapi {

/// Handlers per `header.event_type` of schema 2.0 events. A handler gets the whole event
/// JSON after its acknowledgement went out, on the one dispatch thread of the connection:
/// it should return soon (hand long work to a thread of its own).
class EventDispatcher {
 public:
  using Handler = std::function<void(const nlohmann::json& event)>;
  EventDispatcher& On(std::string event_type, Handler handler);
  /// False when no handler takes that type.
  bool Dispatch(const nlohmann::json& event) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

/// Client settings of the endpoint and of pongs.
struct ConnectSettings {
  std::chrono::milliseconds ping_interval{std::chrono::seconds(120)};
  int reconnect_count = -1;  // negative: no limit
  std::chrono::milliseconds reconnect_interval{std::chrono::seconds(120)};
  std::chrono::milliseconds reconnect_nonce{std::chrono::seconds(30)};
};

/// Reads the platform's client configuration (the endpoint answer's "ClientConfig", a pong's
/// payload) over `settings`: intervals in seconds, clamped to an hour, and the reconnect
/// count, clamped to an int; absent or wrong members keep what `settings` had.
void applyConnectSettings(ConnectSettings& settings, const nlohmann::json& doc);

struct WSClientConfig {
  std::string app_id;
  std::string app_secret;
  std::string domain = kDefaultDomain;
  const HttpClient* http = nullptr;
  EventDispatcher dispatcher;
  /// Told true after each completed handshake and false on each loss; on the Start thread.
  std::function<void(bool)> on_connection;
  /// Split events whose parts do not all arrive within this time are dropped.
  std::chrono::milliseconds fragment_ttl{std::chrono::seconds(10)};
  /// Bytes of unfinished split events kept at most; the oldest go first.
  size_t max_fragment_bytes = size_t{32} << 20;
};

/// Payload of Start's error when the endpoint refused the app's credentials: trying again
/// cannot help.
struct CredentialsRefused {
  int64_t code = 0;
};

class WSClient {
 public:
  explicit WSClient(WSClientConfig config);
  ~WSClient();
  WSClient(const WSClient&) = delete;
  WSClient& operator=(const WSClient&) = delete;

  /// Serves the connection, reconnecting by itself, until `ctx` ends or Close is called
  /// (then Ok), or the connection cannot be (re)established: refused credentials, the
  /// reconnect count spent.
  [[nodiscard]] Status Start(const Context& ctx);
  /// Ends Start and keeps it from reconnecting. Safe from any thread, also before Start.
  void Close();

  /// The settings in force (tests).
  ConnectSettings settings() const;

 private:
  struct Endpoint {
    std::string url;
    int32_t service_id = 0;
  };
  enum class Outcome { kServed, kRetry, kFatal, kStopped };
  Result<Endpoint> PullEndpoint(const Context& ctx, bool& fatal);
  // One connection: handshake, then frames until it drops.
  Outcome Connect(const Context& ctx, Error& fatal_error);
  void Serve(websocket::Conn& conn, int32_t service_id);
  void HandleFrame(websocket::Conn& conn, const std::string& bytes);
  void HandleEvent(websocket::Conn& conn, const struct Frame& frame);
  void ApplySettings(const nlohmann::json& doc);
  // Waits `d` unless closed; false when closed.
  bool Sleep(std::chrono::milliseconds d);

  WSClientConfig config_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;                                  // guarded by mu_
  std::shared_ptr<websocket::Conn> conn_;                // guarded by mu_
  ConnectSettings settings_;                             // guarded by mu_
  std::chrono::steady_clock::time_point last_received_;  // guarded by mu_

  struct Pending {
    std::vector<std::optional<std::string>> parts;
    std::chrono::steady_clock::time_point created;
    size_t bytes = 0;
  };
  void DispatchLoop();
  // Acknowledged events waiting for their handler.
  std::mutex dispatch_mu_;
  std::condition_variable dispatch_cv_;
  std::deque<nlohmann::json> dispatch_queue_;  // guarded by dispatch_mu_
  bool dispatch_stop_ = false;                 // guarded by dispatch_mu_

  // Split events by message id; the reader thread only.
  std::map<std::string, Pending> pending_;
  size_t pending_bytes_ = 0;
};

/// Endpoint codes.
inline constexpr int64_t kCodeSystemBusy = 1;
inline constexpr int64_t kCodeForbidden = 403;
inline constexpr int64_t kCodeAuthFailed = 514;
inline constexpr int64_t kCodeInternalError = 1000040343;
inline constexpr int64_t kCodeExceedConnLimit = 1000040350;

}  // namespace quarn::feishu::openapi
