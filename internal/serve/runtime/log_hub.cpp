#include "internal/serve/runtime/log_hub.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "internal/util/httpserver/streams.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::runtime {

namespace {

void PlainError(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(WriteJSON(ordered_json{{"error", text}}) + "\n");
}

// Management clients send nothing but control frames; a larger message is no client of ours.
constexpr size_t kLogClientMessageLimit = 1 << 20;

constexpr std::chrono::milliseconds kLogBatchPause{20};

}  // namespace

std::string serveLogEventJSON(const std::string& type, const std::string& message, const Time& time,
                              const ordered_json& status, const ordered_json& data) {
  ordered_json ev = {{"type", type}};
  if (!message.empty()) ev["message"] = message;
  ev["timestamp"] = FormatRFC3339Nano(time);
  if (!status.is_null()) ev["status"] = status;
  if (!data.is_null()) ev["data"] = data;
  return WriteJSON(ev);
}

using Text = std::shared_ptr<const std::string>;

struct logHub::client {
  std::shared_ptr<httpserver::Stream> stream;
  uint64_t cursor = 0;      // the next event it reads
  uint64_t backlogEnd = 0;  // events before this are the history it was given on arrival
  std::deque<Text> own;     // its "connected" and heartbeats, before anything else
  bool idle = false;        // asked and found nothing; wants a wake-up
  bool done = false;
  CancelRegistration onGone;
};

struct logHub::state {
  explicit state(logHubOptions o)
      : options(o), capacity(std::max<size_t>({o.history, o.perClient, 1})) {}
  const logHubOptions options;
  const size_t capacity;
  mutable std::mutex mu;  // guards everything below and every client's fields
  std::condition_variable_any cv;
  // The newest events, oldest first: event number `first` is ring.front().
  std::deque<Text> ring;
  uint64_t first = 0;
  uint64_t next = 0;
  std::vector<std::shared_ptr<client>> clients;
  size_t idle = 0;
  bool wakeDue = false;
  bool closed = false;

  // The connection's strand: what `c` reads now. Caller holds no lock.
  httpserver::StreamSource take(client& c, std::deque<std::string>& out) {
    std::lock_guard lock(mu);
    if (c.done) return httpserver::StreamSource::kEnd;
    for (const auto& t : c.own) out.push_back(*t);
    c.own.clear();
    // A client given the history may read all of what is left of it; after that it may lag
    // by its bound, and loses the oldest beyond (so the newest, a final "stopped" above all,
    // still reach it).
    uint64_t floor = first;
    if (c.cursor >= c.backlogEnd && next > options.perClient) {
      floor = std::max(floor, next - options.perClient);
    }
    c.cursor = std::max(c.cursor, floor);
    size_t room = closed ? ring.size() + out.size() : options.perClient + out.size();
    while (c.cursor < next && out.size() < room) {
      out.push_back(*ring[c.cursor - first]);
      ++c.cursor;
    }
    if (closed && c.cursor == next) {
      c.done = true;
      return httpserver::StreamSource::kEnd;
    }
    if (out.empty() && !c.idle) {
      c.idle = true;
      ++idle;
    }
    return httpserver::StreamSource::kWait;
  }

  // Caller holds mu: takes `c` off the idle list; true when it must be woken.
  bool rouse(client& c) {
    if (!c.idle) return false;
    c.idle = false;
    --idle;
    return true;
  }

  void forget(client* c) {
    std::shared_ptr<client> gone;
    std::lock_guard lock(mu);
    for (auto it = clients.begin(); it != clients.end(); ++it) {
      if (it->get() != c) continue;
      gone = *it;
      clients.erase(it);
      break;
    }
    rouse(*c);
    c->done = true;
  }
};

logHub::logHub(logHubOptions options) : s_(std::make_shared<state>(options)) {
  waker_ = std::jthread([this](std::stop_token stop) { wakeLoop(stop); });
}

logHub::~logHub() { Close(); }

void logHub::publish(const std::string& type, const std::string& message, const Time& time,
                     const ordered_json& status, const ordered_json& data) {
  // One text shared by every reader: a publish allocates once, not per client.
  auto text =
      std::make_shared<const std::string>(serveLogEventJSON(type, message, time, status, data));
  state& s = *s_;
  std::lock_guard lock(s.mu);
  if (s.closed) return;
  bool wake = s.idle > 0;
  if (type == "heartbeat") {
    for (auto& c : s.clients) {
      if (c->own.size() < s.options.perClient) c->own.push_back(text);
    }
    wake = !s.clients.empty();
  } else {
    s.ring.push_back(std::move(text));
    ++s.next;
    if (s.ring.size() > s.capacity) {
      s.ring.pop_front();
      ++s.first;
    }
  }
  // Idle connections are told by the waker, never from here: the logger does not wait, and
  // signals the waker once per round at most.
  if (wake && !s.wakeDue) {
    s.wakeDue = true;
    s.cv.notify_one();
  }
}

void logHub::wakeLoop(std::stop_token stop) {
  state& s = *s_;
  std::unique_lock lock(s.mu);
  while (!stop.stop_requested()) {
    s.cv.wait(lock, stop, [&] { return s.wakeDue || s.closed; });
    if (stop.stop_requested() || s.closed) return;
    // A short pause gathers a burst: a connection is woken a few dozen times a second at most,
    // however fast the process logs.
    s.cv.wait_for(lock, stop, kLogBatchPause, [&] { return s.closed; });
    if (stop.stop_requested() || s.closed) return;
    s.wakeDue = false;
    std::vector<std::shared_ptr<httpserver::Stream>> woken;
    for (auto& c : s.clients) {
      if (s.rouse(*c) || !c->own.empty()) woken.push_back(c->stream);
    }
    lock.unlock();
    for (auto& stream : woken) httpserver::StreamWake(*stream);
    lock.lock();
  }
}

std::vector<std::string> logHub::history() const {
  std::lock_guard lock(s_->mu);
  size_t n = std::min(s_->options.history, s_->ring.size());
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = s_->ring.size() - n; i < s_->ring.size(); ++i) out.push_back(*s_->ring[i]);
  return out;
}

size_t logHub::clientCount() const {
  std::lock_guard lock(s_->mu);
  return s_->clients.size();
}

void logHub::attach(std::shared_ptr<httpserver::Stream> stream, ordered_json status) {
  if (!stream) return;
  auto c = std::make_shared<client>();
  c->stream = stream;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) {
      stream->Close();
      return;
    }
    // "connected" first, then the history as it stands now: nothing is lost or doubled,
    // since later events come after it in the same buffer.
    c->own.push_back(std::make_shared<const std::string>(
        serveLogEventJSON("connected", "", Time::Now(), status, nullptr)));
    c->cursor = s_->next - std::min<uint64_t>(s_->options.history, s_->ring.size());
    c->backlogEnd = s_->next;
    s_->clients.push_back(c);
  }
  std::weak_ptr<state> weak = s_;
  stream->OnData([](std::string_view) {});
  c->onGone = stream->Done().OnCancel([weak, raw = c.get()] {
    if (auto s = weak.lock()) s->forget(raw);
  });
  httpserver::StreamPullFrom(*stream, [weak, c](std::deque<std::string>& out) {
    auto s = weak.lock();
    return s ? s->take(*c, out) : httpserver::StreamSource::kEnd;
  });
  httpserver::StreamEvery(*stream, s_->options.heartbeat, [weak, c] {
    auto s = weak.lock();
    if (!s) return false;
    bool wake;
    {
      std::lock_guard lock(s->mu);
      if (c->done || s->closed) return false;
      if (c->own.size() < s->options.perClient) {
        c->own.push_back(std::make_shared<const std::string>(
            serveLogEventJSON("heartbeat", "", Time::Now(), nullptr, nullptr)));
      }
      wake = s->rouse(*c);
    }
    if (wake) httpserver::StreamWake(*c->stream);
    return true;
  });
}

void logHub::Close() {
  std::vector<std::shared_ptr<client>> all;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->closed) {
      s_->closed = true;
      all = s_->clients;
      for (auto& c : all) s_->rouse(*c);
    }
  }
  s_->cv.notify_all();
  if (waker_.joinable()) {
    waker_.request_stop();
    waker_.join();
  }
  // Each stream takes what is left for it, then closes once that is written.
  for (auto& c : all) c->stream->Close();
}

bool webSocketOriginAllowed(const httpserver::Request& r,
                            const std::vector<std::string>& allow_origins) {
  if (!r.HasHeader("Origin")) {
    return !TrimSpace(r.Header("Authorization")).empty() &&
           ToLowerASCII(r.Header("Authorization")).starts_with("bearer ");
  }
  std::string origin(TrimSpace(r.Header("Origin")));
  for (const auto& o : allow_origins) {
    if (o != "*" && o == origin) return true;
  }
  std::string lower = ToLowerASCII(origin);
  std::string_view rest = lower;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else {
    return false;
  }
  return !rest.empty() && rest == ToLowerASCII(TrimSpace(r.Header("Host")));
}

std::shared_ptr<httpserver::Stream> acceptWebSocket(httpserver::ResponseWriter& w,
                                                    const httpserver::Request& r,
                                                    const std::vector<std::string>& origins) {
  if (!httpserver::IsWebSocketUpgrade(r)) {
    PlainError(w, 400, "websocket upgrade required");
    return nullptr;
  }
  if (!webSocketOriginAllowed(r, origins)) {
    PlainError(w, 403, "forbidden origin");
    return nullptr;
  }
  auto stream = httpserver::UpgradeWebSocket(w, r, kLogClientMessageLimit);
  if (!stream) PlainError(w, 500, "websocket is not supported");
  return stream;
}

httpserver::Handler handleLogs(std::shared_ptr<logHub> hub, std::function<ordered_json()> status,
                               std::function<std::vector<std::string>()> origins) {
  return [hub = std::move(hub), status = std::move(status), origins = std::move(origins)](
             httpserver::ResponseWriter& w, const httpserver::Request& r) {
    auto stream = acceptWebSocket(w, r, origins ? origins() : std::vector<std::string>{});
    if (!stream) return;
    if (!hub) {
      stream->Close();
      return;
    }
    hub->attach(std::move(stream), status ? status() : ordered_json(nullptr));
  };
}

}  // namespace quarn::serve::runtime
