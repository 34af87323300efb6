// What a handler can do with a connection it took over (httpserver::Stream) besides sending:
// see how much its client still has to take, run short callbacks and timers on the
// connection's I/O strand, and hand blocking work to the server's worker pool. A stream that
// waits this way holds no thread. And the WebSocket upgrade: a stream of whole text messages.
//
// A stream has no response deadline: it lives until either side ends it. What bounds it is its
// client's pace: a queue above its limit, or queued bytes the socket takes none of for its
// stall time (StreamLimits), close the connection, so a reader that stops costs bounded
// memory and comes back later (with its cursor, where the protocol has one).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "internal/util/httpserver/server.hpp"

namespace quarn::httpserver {

struct StreamLimits {
  /// The most bytes a stream may have queued.
  size_t queue_bytes = 4 * 1024 * 1024;
  /// How long queued bytes may wait without the socket taking any.
  std::chrono::milliseconds stall = std::chrono::seconds(30);
};
/// Replaces the limits of one stream (the defaults above hold otherwise).
void SetStreamLimits(Stream& s, StreamLimits limits);

/// Bytes queued that the socket has not taken yet; 0 for a stream of another kind.
size_t StreamQueued(const Stream& s);
/// Waits while more than `max_queued` bytes wait for the client, or until the stream ends: a
/// writer that must not drop what it sends goes at its client's pace. A client that takes
/// nothing for its stall time is closed meanwhile (StreamLimits), which ends the wait.
void StreamAwaitRoom(const Stream& s, size_t max_queued);
/// Runs `fn` on the connection's strand (must not block); dropped once the stream ended.
void StreamPost(Stream& s, std::function<void()> fn);
/// Calls `tick` on the strand every `period` until it returns false or the stream ends.
void StreamEvery(Stream& s, std::chrono::milliseconds period, std::function<bool()> tick);
/// Runs a task that may block (a database read) on the server's worker pool; false when the
/// pool is full or stopping (the task is dropped).
bool StreamOffload(Stream& s, std::function<void()> task);

/// What a stream's source says after handing over what it has.
enum class StreamSource {
  kWait,  // call again after StreamWake
  kEnd,   // that was the last: close once it is written
};
/// Makes the stream draw its messages from `next` whenever it has written everything it holds:
/// on the strand, `next` appends what it has now (a few messages) and says whether more may
/// come. The messages wait at the source until the socket takes them, so a source shared by
/// many streams (a log, a broadcast) can keep one copy and drop what a slow reader cannot
/// take; the socket's own buffer is kept small for the same reason. After Close, one more
/// call is the last. Set once.
void StreamPullFrom(Stream& s, std::function<StreamSource(std::deque<std::string>&)> next);
/// Asks a pulling stream's source again (any thread); does nothing while a write is under way,
/// whose end asks anyway.
void StreamWake(Stream& s);

/// Whether the request asks for a WebSocket upgrade (GET, Upgrade: websocket, Connection:
/// upgrade, a key and version 13).
bool IsWebSocketUpgrade(const Request& r);
/// Completes the WebSocket opening handshake of `r` (the caller checked origin and
/// credentials) and takes the connection over: its Send and OnData then carry whole text
/// messages, pings are answered, and a message above `max_message_bytes` ends the connection.
/// Null when `r` is no upgrade or the writer has no connection (then nothing was written).
std::shared_ptr<Stream> UpgradeWebSocket(ResponseWriter& w, const Request& r,
                                         size_t max_message_bytes);

}  // namespace quarn::httpserver
