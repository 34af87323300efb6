// The log hub of `quarn serve`: a bounded history of the server's events and log lines, and
// the "/ws/logs" WebSocket that hands them to management clients ("connected" with the
// status, the history, then live events and a heartbeat every 30 seconds).
//
// Threads: publish may be called from any thread, the process logger's included: it takes only
// the hub's lock, appends to one shared buffer and never waits for a client. Each client is a
// position in that buffer which its connection reads from when its socket takes more; a client
// that falls more than its bound behind loses its oldest events. One waker thread, owned and
// joined by the hub, tells idle connections that something new came.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/util/httpserver/server.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::serve::runtime {

struct logHubOptions {
  size_t history = 200;
  size_t perClient = 32;
  std::chrono::milliseconds heartbeat = std::chrono::seconds(30);
};

class logHub {
 public:
  explicit logHub(logHubOptions options = {});
  /// Closes the hub (see Close).
  ~logHub();
  logHub(const logHub&) = delete;
  logHub& operator=(const logHub&) = delete;

  /// Keeps the event {type, message (omitted when empty), timestamp, status, data (each
  /// omitted when null)} in the history (heartbeats excepted) for every client to read; a
  /// client more than `perClient` events behind loses its oldest. Nothing once closed.
  void publish(const std::string& type, const std::string& message, const Time& time,
               const ordered_json& status, const ordered_json& data);
  /// The newest events, oldest first, as their JSON texts.
  std::vector<std::string> history() const;

  /// Serves one accepted WebSocket stream: "connected" with `status`, the history, then live
  /// events and heartbeats until the stream ends or the hub closes. Returns at once.
  void attach(std::shared_ptr<httpserver::Stream> stream, ordered_json status);
  /// Ends every client stream once it has what was published; later publishes do nothing.
  void Close();
  size_t clientCount() const;

 private:
  struct state;
  struct client;
  void wakeLoop(std::stop_token stop);

  // Shared with the connections, which may outlive the hub by a moment.
  std::shared_ptr<state> s_;
  std::jthread waker_;
};

/// One serve event as its JSON text.
std::string serveLogEventJSON(const std::string& type, const std::string& message, const Time& time,
                              const ordered_json& status, const ordered_json& data);

/// Whether a WebSocket handshake may open: an Origin must be the request's own (its host
/// equals Host) or listed in `allow_origins` ("*" does not count); without an Origin only a
/// request that carries a bearer token may open (a browser always sends one).
bool webSocketOriginAllowed(const httpserver::Request& r,
                            const std::vector<std::string>& allow_origins);

/// Completes a WebSocket opening handshake on `w` and takes the connection over (whole text
/// messages; pings are answered and a close frame ends the stream). Errors (the request is
/// answered): 400 "websocket upgrade required", 403 "forbidden origin".
std::shared_ptr<httpserver::Stream> acceptWebSocket(httpserver::ResponseWriter& w,
                                                    const httpserver::Request& r,
                                                    const std::vector<std::string>& allow_origins);

/// The handler of "/ws/logs": `status` makes the status record of "connected", `origins`
/// the allowed origins (read at each request).
httpserver::Handler handleLogs(std::shared_ptr<logHub> hub, std::function<ordered_json()> status,
                               std::function<std::vector<std::string>()> origins);

}  // namespace quarn::serve::runtime
