#include "internal/serve/runtime/log_hub.hpp"

#include <algorithm>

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

logHub::logHub(logHubOptions options) : options_(options) {}

logHub::~logHub() { Close(); }

void logHub::publish(const std::string& type, const std::string& message, const Time& time,
                     const ordered_json& status, const ordered_json& data) {
  // One text shared by the history and every queue: a publish allocates once, not per client.
  auto text =
      std::make_shared<const std::string>(serveLogEventJSON(type, message, time, status, data));
  std::lock_guard lock(mu_);
  if (closed_) return;
  if (type != "heartbeat") {
    history_.push_back(text);
    while (history_.size() > options_.history) history_.pop_front();
  }
  for (auto& c : clients_) {
    if (c->done.load()) continue;
    bool was_empty;
    {
      std::lock_guard cl(c->mu);
      was_empty = c->queue.empty();
      c->queue.push_back(text);
      while (c->queue.size() > options_.perClient) c->queue.pop_front();
    }
    if (was_empty) c->cv.notify_one();
  }
}

std::vector<std::string> logHub::history() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(history_.size());
  for (const auto& text : history_) out.push_back(*text);
  return out;
}

size_t logHub::clientCount() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(clients_.begin(), clients_.end(),
                                           [](const auto& c) { return !c->done.load(); }));
}

void logHub::attach(std::shared_ptr<httpserver::Stream> stream, ordered_json status) {
  if (!stream) return;
  std::list<std::unique_ptr<client>> finished;
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    stream->Close();
    return;
  }
  for (auto it = clients_.begin(); it != clients_.end();) {
    if ((*it)->done.load()) {
      finished.push_back(std::move(*it));
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
  auto c = std::make_unique<client>();
  c->stream = stream;
  // "connected" first, then the history as it stands now: nothing is lost or doubled,
  // since later events are queued under the same lock.
  c->queue.push_back(std::make_shared<const std::string>(
      serveLogEventJSON("connected", "", Time::Now(), status, nullptr)));
  for (const auto& text : history_) c->queue.push_back(text);
  client* raw = c.get();
  clients_.push_back(std::move(c));
  raw->thread = std::jthread([this, raw](std::stop_token stop) { serveClient(stop, raw); });
  lock.unlock();
  finished.clear();  // joins threads that already ended
}

void logHub::serveClient(std::stop_token stop, client* c) {
  c->stream->OnData([](std::string_view) {});
  auto wake = c->stream->Done().OnCancel([c] {
    { std::lock_guard l(c->mu); }  // so that the wake-up cannot fall between check and wait
    c->cv.notify_all();
  });
  std::unique_lock lock(c->mu);
  while (true) {
    bool woke = c->cv.wait_for(lock, stop, options_.heartbeat, [&] {
      return c->closing || !c->queue.empty() || c->stream->Done().IsDone();
    });
    if (stop.stop_requested() || c->stream->Done().IsDone()) break;
    if (woke && !c->closing) {
      // A short pause gathers a burst into one batch: a writer wakes a few dozen times a
      // second at most, however fast the process logs, so the logger never competes with a
      // hundred writers. A burst beyond the client's queue loses its oldest events.
      c->cv.wait_for(lock, stop, kLogBatchPause,
                     [&] { return c->closing || c->stream->Done().IsDone(); });
      if (stop.stop_requested() || c->stream->Done().IsDone()) break;
    }
    std::deque<std::shared_ptr<const std::string>> batch;
    if (woke || c->closing) {
      batch.swap(c->queue);
    } else {
      batch.push_back(std::make_shared<const std::string>(
          serveLogEventJSON("heartbeat", "", Time::Now(), nullptr, nullptr)));
    }
    bool last = c->closing;
    lock.unlock();
    bool alive = true;
    for (const auto& text : batch) {
      if (!c->stream->Send(*text)) {
        alive = false;
        break;
      }
    }
    lock.lock();
    // The last events (the runtime's "stopped" above all) still went out; sends only queue.
    if (!alive || last) break;
  }
  c->queue.clear();
  c->done.store(true);
  lock.unlock();
  c->stream->Close();
}

void logHub::Close() {
  std::list<std::unique_ptr<client>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(clients_);
  }
  for (auto& c : all) {
    {
      std::lock_guard cl(c->mu);
      c->closing = true;
    }
    c->cv.notify_all();
  }
  // Each writer hands its stream what is queued and ends (sends never block); the stream
  // then writes that out before it closes.
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
    c->stream->Close();
  }
  all.clear();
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
