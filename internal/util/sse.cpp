/*
 * Turns a streamed body into server-sent events in three layers. SseReader pulls chunks from the
 * stream, LineDecoder buffers them and cuts lines, and SseDecoder gathers fields until a blank
 * line dispatches them. Decoded events are drained before more bytes are read, and Finish handles
 * what remains at the end of the input. Lines are views into the buffer, so they must be used
 * before the next Feed.
 */
#include "internal/util/sse.hpp"

#include <cstring>

#include "internal/util/http.hpp"

namespace quarn {

Status LineDecoder::Feed(std::string_view bytes) {
  if (pos_ > 0) {
    // Lines before pos_ were returned; their views may now go.
    buf_.erase(0, pos_);
    // scan_ is at or past pos_, so this cannot wrap: 6 and 9 become 0 and 3.
    scan_ -= pos_;
    pos_ = 0;
  }
  buf_.append(bytes);
  const void* last_lf = memrchr(bytes.data(), '\n', bytes.size());
  if (last_lf) {
    // For "ab\ncde" this is 6 - 2 - 1 = 3, the length of the unfinished line that the limit
    // applies to.
    tail_ = bytes.size() - (static_cast<const char*>(last_lf) - bytes.data()) - 1;
  } else {
    tail_ += bytes.size();
  }
  if (tail_ > max_line_) return Fail(fmt::format("line longer than {} bytes", max_line_));
  return Ok();
}

bool LineDecoder::Next(std::string_view& line) {
  const void* lf = std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_);
  if (!lf) {
    // Remembers what was searched, so a long line arriving in small pieces is not rescanned from
    // its start.
    scan_ = buf_.size();
    return false;
  }
  size_t end = static_cast<const char*>(lf) - buf_.data();
  size_t stop = end;
  // The bound keeps an empty line from looking at the byte before its own start.
  if (stop > pos_ && buf_[stop - 1] == '\r') --stop;
  line = std::string_view(buf_).substr(pos_, stop - pos_);
  pos_ = scan_ = end + 1;
  return true;
}

bool LineDecoder::Finish(std::string_view& line) {
  if (pos_ == buf_.size()) return false;
  size_t stop = buf_.size();
  if (buf_[stop - 1] == '\r') --stop;
  line = std::string_view(buf_).substr(pos_, stop - pos_);
  pos_ = scan_ = buf_.size();
  tail_ = 0;
  return true;
}

bool SseDecoder::Dispatch(SseEvent& event, bool complete) {
  bool had_data = has_data_;
  has_data_ = false;
  has_fields_ = false;
  if (!had_data) {
    // A block without data only resets the event name.
    pending_.event.clear();
    pending_.retry.reset();
    return false;
  }
  pending_.id = last_id_;
  pending_.complete = complete;
  // Hands over the event and takes the caller's old strings, whose capacity the next event reuses.
  std::swap(pending_, event);
  pending_.event.clear();
  pending_.data.clear();
  pending_.retry.reset();
  return true;
}

Result<bool> SseDecoder::Line(std::string_view line, SseEvent& event) {
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  }
  if (line.empty()) return Dispatch(event, true);
  // Returns before has_fields_ is set, so a trailing comment line does not count as an open event.
  if (line.front() == ':') return false;
  has_fields_ = true;

  std::string_view field = line;
  std::string_view value;
  if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Removes one space at most: "data:  x" keeps " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (pending_.data.size() + value.size() + 1 > max_event_) {
      return Fail(fmt::format("event larger than {} bytes", max_event_));
    }
    // Tests the flag, not the text, so an empty first data line still contributes its newline.
    if (has_data_) pending_.data += '\n';
    pending_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    pending_.event.assign(value);
  } else if (field == "id") {
    // An id containing NUL is ignored and the earlier one stays; an empty value clears it.
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    // Eighteen digits stay below 10^18, so the sum fits int64_t.
    bool digits = !value.empty() && value.size() <= 18 &&
                  value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits) {
      int64_t ms = 0;
      for (char c : value) ms = ms * 10 + (c - '0');
      pending_.retry = ms;
    }
  }
  return false;
}

Result<bool> SseDecoder::Next(SseEvent& event) {
  std::string_view line;
  while (lines_.Next(line)) {
    if (QUARN_TRY(Line(line, event))) return true;
  }
  return false;
}

Result<bool> SseDecoder::Finish(SseEvent& event) {
  if (QUARN_TRY(Next(event))) return true;
  if (finished_) return false;
  finished_ = true;
  std::string_view line;
  bool cut_line = lines_.Finish(line);
  if (cut_line) QUARN_TRY(Line(line, event));  // not blank, so it completes nothing
  // Must come before Dispatch, which clears has_fields_.
  ended_mid_event_ = cut_line || has_fields_;
  return Dispatch(event, false);
}

SseReader::SseReader(HttpStream& stream, size_t max_event)
    : stream_(stream), decoder_(max_event), chunk_(16 * 1024) {}

Result<bool> SseReader::Next(SseEvent& event) {
  while (!eof_) {
    // One chunk may hold several events, so reading waits until none is left.
    if (QUARN_TRY(decoder_.Next(event))) return true;
    size_t n = QUARN_TRY(stream_.Read(chunk_));
    if (n == 0) {
      eof_ = true;
      break;
    }
    QUARN_TRY(decoder_.Feed(std::string_view(chunk_.data(), n)));
  }
  return decoder_.Finish(event);
}

}  // namespace quarn
