// Line and server-sent-event decoding of streamed bodies that arrive in arbitrary pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace quarn {

class HttpStream;

/// Splits bytes fed in any pieces into lines ended by LF or CRLF. Keeps one growing buffer,
/// so a steady stream costs no allocation per line. Not thread-safe.
class LineDecoder {
 public:
  /// A line that grows past `max_line` bytes without its end is an error.
  explicit LineDecoder(size_t max_line = size_t{64} << 20) : max_line_(max_line) {}

  /// Adds bytes. Invalidates the views that Next and Finish returned.
  Status Feed(std::string_view bytes);
  /// The next whole line, without its LF or CRLF; false when more bytes are needed.
  bool Next(std::string_view& line);
  /// After the last Feed: the final line that had no LF, if any (once).
  bool Finish(std::string_view& line);
  /// Bytes fed but not yet returned as lines.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;   // start of the first unreturned line
  size_t scan_ = 0;  // no LF in [pos_, scan_)
  size_t tail_ = 0;  // bytes after the last LF fed
  size_t max_line_;
};

/// One server-sent event.
struct SseEvent {
  /// The "event" field; empty when the event named none.
  std::string event;
  /// The "data" fields joined by "\n".
  std::string data;
  /// The last "id" the stream set, this event's or an earlier one's.
  std::string id;
  /// The "retry" field of this event, in milliseconds.
  std::optional<int64_t> retry;
  /// False for an event whose stream ended before the blank line that ends it.
  bool complete = true;
};

/// Decodes a server-sent-event stream: "field: value" lines, comments (":...") ignored, an
/// event dispatched at a blank line when it has data. A byte-order mark at the start is
/// skipped. Reusing the same SseEvent for every Next keeps its strings' capacity, so a
/// steady stream costs no allocation per event. Not thread-safe.
class SseDecoder {
 public:
  explicit SseDecoder(size_t max_event = size_t{64} << 20)
      : lines_(max_event), max_event_(max_event) {}

  /// Adds bytes.
  Status Feed(std::string_view bytes) { return lines_.Feed(bytes); }
  /// The next whole event into `event`; false when more bytes are needed. An event larger
  /// than `max_event` is an error.
  Result<bool> Next(SseEvent& event);
  /// After the last Feed: the events still held, like Next, the last one with
  /// `complete == false` when its blank line never came. Call until it returns false.
  Result<bool> Finish(SseEvent& event);
  /// After Finish returned false: true when the input ended inside an event (a cut stream),
  /// false for a clean end after a blank line.
  bool EndedMidEvent() const { return ended_mid_event_; }

 private:
  // Applies one line; true when it completed an event, now in `event`.
  Result<bool> Line(std::string_view line, SseEvent& event);
  bool Dispatch(SseEvent& event, bool complete);

  LineDecoder lines_;
  size_t max_event_;
  SseEvent pending_;
  std::string last_id_;
  bool has_data_ = false;
  bool has_fields_ = false;
  bool first_line_ = true;
  bool finished_ = false;
  bool ended_mid_event_ = false;
};

/// Reads server-sent events from a streamed HTTP body.
class SseReader {
 public:
  explicit SseReader(HttpStream& stream, size_t max_event = size_t{64} << 20);

  /// The next event; false at the end of the body (check `EndedMidEvent` then). Errors of
  /// the stream (time-outs, cuts, cancellation) pass through unchanged.
  Result<bool> Next(SseEvent& event);
  bool EndedMidEvent() const { return decoder_.EndedMidEvent(); }

 private:
  HttpStream& stream_;
  SseDecoder decoder_;
  std::vector<char> chunk_;
  bool eof_ = false;
};

}  // namespace quarn
