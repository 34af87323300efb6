#include "internal/serve/runtime/log_hub.hpp"

#include <algorithm>

#include "internal/util/crypto.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::runtime {

namespace {

constexpr std::string_view kWebSocketGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string Frame(unsigned char opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff));
    }
  }
  out.append(payload);
  return out;
}

bool HeaderHasToken(const httpserver::Request& r, std::string_view name, std::string_view token) {
  for (const auto& h : r.headers) {
    if (ToLowerASCII(h.name) != ToLowerASCII(name)) continue;
    std::string_view rest = h.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (ToLowerASCII(TrimSpace(rest.substr(0, comma))) == ToLowerASCII(token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

void PlainError(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(WriteJSON(ordered_json{{"error", text}}) + "\n");
}

// Client frames arrive masked and possibly split; only control frames matter here.
struct frameReader {
  std::string buf;
  std::weak_ptr<httpserver::Stream> stream;

  void Feed(std::string_view data) {
    buf.append(data);
    while (true) {
      if (buf.size() < 2) return;
      auto b0 = static_cast<unsigned char>(buf[0]);
      auto b1 = static_cast<unsigned char>(buf[1]);
      uint64_t len = b1 & 0x7f;
      size_t pos = 2;
      if (len == 126) {
        if (buf.size() < 4) return;
        len = (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
        pos = 4;
      } else if (len == 127) {
        if (buf.size() < 10) return;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
        pos = 10;
      }
      bool masked = (b1 & 0x80) != 0;
      size_t mask_at = pos;
      if (masked) pos += 4;
      if (len > (1u << 20)) return Close();  // nothing legitimate is this large here
      if (buf.size() < pos + len) return;
      std::string payload = buf.substr(pos, static_cast<size_t>(len));
      if (masked) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= buf[mask_at + (i % 4)];
      }
      buf.erase(0, pos + static_cast<size_t>(len));
      unsigned char opcode = b0 & 0x0f;
      auto s = stream.lock();
      if (!s) return;
      if (opcode == 0x8) {
        s->Send(Frame(0x8, payload.substr(0, std::min<size_t>(payload.size(), 2))));
        s->Close();
        return;
      }
      if (opcode == 0x9) s->Send(Frame(0xA, payload));
    }
  }
  void Close() {
    if (auto s = stream.lock()) s->Close();
  }
};

}  // namespace

std::string webSocketTextFrame(std::string_view payload) { return Frame(0x1, payload); }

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
  std::string text = serveLogEventJSON(type, message, time, status, data);
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (type != "heartbeat") {
      history_.push_back(text);
      while (history_.size() > options_.history) history_.pop_front();
    }
    for (auto& c : clients_) {
      if (c->done) continue;
      c->queue.push_back(text);
      while (c->queue.size() > options_.perClient) c->queue.pop_front();
    }
  }
  cv_.notify_all();
}

std::vector<std::string> logHub::history() const {
  std::lock_guard lock(mu_);
  return {history_.begin(), history_.end()};
}

size_t logHub::clientCount() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(clients_.begin(), clients_.end(), [](const auto& c) { return !c->done; }));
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
    if ((*it)->done) {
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
  c->queue.push_back(serveLogEventJSON("connected", "", Time::Now(), status, nullptr));
  for (const auto& text : history_) c->queue.push_back(text);
  client* raw = c.get();
  clients_.push_back(std::move(c));
  raw->thread = std::jthread([this, raw](std::stop_token stop) { serveClient(stop, raw); });
  lock.unlock();
  finished.clear();  // joins threads that already ended
}

void logHub::serveClient(std::stop_token stop, client* c) {
  auto reader = std::make_shared<frameReader>();
  reader->stream = c->stream;
  c->stream->OnData([reader](std::string_view data) { reader->Feed(data); });
  auto wake = c->stream->Done().OnCancel([this] {
    { std::lock_guard l(mu_); }  // so that the wake-up cannot fall between check and wait
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  while (true) {
    bool woke = cv_.wait_for(lock, stop, options_.heartbeat, [&] {
      return closed_ || !c->queue.empty() || c->stream->Done().IsDone();
    });
    if (stop.stop_requested() || closed_ || c->stream->Done().IsDone()) break;
    std::deque<std::string> batch;
    if (woke) {
      batch.swap(c->queue);
    } else {
      batch.push_back(serveLogEventJSON("heartbeat", "", Time::Now(), nullptr, nullptr));
    }
    lock.unlock();
    bool alive = true;
    for (const auto& text : batch) {
      if (!c->stream->Send(webSocketTextFrame(text))) {
        alive = false;
        break;
      }
    }
    lock.lock();
    if (!alive) break;
  }
  c->done = true;
  c->queue.clear();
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
  cv_.notify_all();
  for (auto& c : all) {
    c->thread.request_stop();
    c->stream->Close();
  }
  all.clear();  // joins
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
  std::string key(TrimSpace(r.Header("Sec-WebSocket-Key")));
  if (r.method != "GET" || !HeaderHasToken(r, "Upgrade", "websocket") ||
      !HeaderHasToken(r, "Connection", "upgrade") || key.empty() ||
      TrimSpace(r.Header("Sec-WebSocket-Version")) != "13") {
    PlainError(w, 400, "websocket upgrade required");
    return nullptr;
  }
  if (!webSocketOriginAllowed(r, origins)) {
    PlainError(w, 403, "forbidden origin");
    return nullptr;
  }
  w.SetHeader("Upgrade", "websocket");
  w.SetHeader("Connection", "Upgrade");
  w.SetHeader("Sec-WebSocket-Accept", Base64Encode(Sha1(key + std::string(kWebSocketGUID))));
  w.WriteHeader(101);
  return w.TakeOver();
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
