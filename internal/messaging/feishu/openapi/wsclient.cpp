/*
 * Holds a long connection to the platform and turns its frames into handler calls. Start loops
 * over Connect, which asks the endpoint for a URL, dials it and stays in Serve until the socket
 * ends. Serve reads on Start's thread, beside a pinging and a dispatching thread that live as long
 * as the connection. HandleFrame passes events to HandleEvent, which joins parts, answers and
 * queues them for DispatchLoop. mu_ guards the settings, closed_, conn_ and the last receipt;
 * dispatch_mu_ guards the queue and its stop flag; pending_ has no lock because only the reading
 * thread uses it.
 */
#include "internal/messaging/feishu/openapi/wsclient.hpp"

#include <algorithm>
#include <climits>
#include <random>
#include <thread>

#include "internal/messaging/feishu/openapi/frame.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/url.hpp"
#include "internal/util/websocket/websocket.hpp"

namespace quarn::feishu::openapi {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Bounds both pings and acknowledgements, so a stuck peer cannot hold either thread for good.
constexpr milliseconds kWriteTimeout{std::chrono::seconds(10)};

void LogLine(const std::string& line) { log::Info("feishu", line); }

// The longest interval the platform may set. Clamped before the conversion: a double past
// the integer range does not convert, and an interval of years would make the ping wait
// return at once and the silence limit (three intervals) wrap.
constexpr double kMaxSettingSeconds = 3600;

// Seconds from a settings object; absent, negative or not a number keeps `fallback`.
milliseconds SecondsField(const json& doc, const char* key, milliseconds fallback) {
  if (!doc.contains(key) || !doc[key].is_number()) return fallback;
  const double seconds = doc[key].get<double>();
  // Written as a negated comparison so that NaN is turned away together with negative numbers.
  if (!(seconds >= 0)) return fallback;
  // The cut comes before the multiplication and the cast: 1.5 gives 1500 ms, and 1e300 gives
  // 3600000 ms.
  return milliseconds(static_cast<int64_t>(std::min(seconds, kMaxSettingSeconds) * 1000));
}

// A count from a settings object, clamped to what an int holds.
int CountField(const json& value) {
  // The unsigned case goes first, because a value such as 18446744073709551615 read as int64_t
  // would turn negative. The caller has already checked that the value is an integer.
  if (value.is_number_unsigned()) {
    return static_cast<int>(std::min<uint64_t>(value.get<uint64_t>(), INT_MAX));
  }
  return static_cast<int>(std::clamp<int64_t>(value.get<int64_t>(), INT_MIN, INT_MAX));
}

std::string QueryValue(const std::string& url, const std::string& key) {
  size_t q = url.find('?');
  if (q == std::string::npos) return "";
  std::string query = url.substr(q + 1);
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(pos, end - pos);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string::npos) {
      return QueryUnescape(pair.substr(eq + 1)).value_or("");
    }
    // Steps past the '&'. After the last pair this is size + 1, which ends the loop.
    pos = end + 1;
  }
  return "";
}

}  // namespace

// Registering a type again replaces its handler. The reference returned allows chained calls.
EventDispatcher& EventDispatcher::On(std::string event_type, Handler handler) {
  handlers_[std::move(event_type)] = std::move(handler);
  return *this;
}

// Runs the handler on the calling thread and returns false when none is registered. An event
// without a header object is looked up under the empty type.
bool EventDispatcher::Dispatch(const json& event) const {
  std::string type;
  if (event.contains("header") && event["header"].is_object()) {
    type = event["header"].value("event_type", "");
  }
  auto it = handlers_.find(type);
  if (it == handlers_.end()) return false;
  it->second(event);
  return true;
}

WSClient::WSClient(WSClientConfig config) : config_(std::move(config)) {
  while (!config_.domain.empty() && config_.domain.back() == '/') config_.domain.pop_back();
  // Reached also when the domain was nothing but slashes. They are stripped because PullEndpoint
  // appends a path that begins with one.
  if (config_.domain.empty()) config_.domain = kDefaultDomain;
}

// Close signals but does not wait for Start, so the thread running Start must have ended before
// the object goes away.
WSClient::~WSClient() { Close(); }

ConnectSettings WSClient::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

// The connection is copied under the lock and closed outside it. The shared pointer keeps it alive
// even if Connect drops conn_ in between. Closing the transport gets the reading thread out of
// Read, and the notify wakes Sleep.
void WSClient::Close() {
  std::shared_ptr<websocket::Conn> conn;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = conn_;
  }
  cv_.notify_all();
  if (conn) conn->CloseTransport();
}

// Returns false when the client was closed, at once if that happened before the wait began.
bool WSClient::Sleep(milliseconds d) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return closed_; });
  return !closed_;
}

// Fields that are absent or of the wrong kind keep their present value, so a partial object
// changes just what it names. A ReconnectCount of 3.0 is not an integer and is ignored; a negative
// one is kept and means no limit in Start.
void applyConnectSettings(ConnectSettings& settings, const json& doc) {
  settings.ping_interval = SecondsField(doc, "PingInterval", settings.ping_interval);
  settings.reconnect_interval = SecondsField(doc, "ReconnectInterval", settings.reconnect_interval);
  settings.reconnect_nonce = SecondsField(doc, "ReconnectNonce", settings.reconnect_nonce);
  if (doc.contains("ReconnectCount") && doc["ReconnectCount"].is_number_integer()) {
    settings.reconnect_count = CountField(doc["ReconnectCount"]);
  }
  // A zero interval would spin.
  if (settings.ping_interval < milliseconds(100)) settings.ping_interval = milliseconds(100);
}

// Takes mu_ for the whole object, so readers never see half of an update. The caller must not hold
// it.
void WSClient::ApplySettings(const json& doc) {
  std::lock_guard lock(mu_);
  applyConnectSettings(settings_, doc);
}

// Sets fatal only when the platform itself answered with a final code. A failed request, an odd
// answer or a missing URL leaves it false, and Connect tries again.
Result<WSClient::Endpoint> WSClient::PullEndpoint(const Context& ctx, bool& fatal) {
  fatal = false;
  HttpRequest req;
  req.method = "POST";
  req.url = config_.domain + "/callback/ws/endpoint";
  req.headers.Set("Content-Type", "application/json; charset=utf-8");
  req.headers.Set("locale", "zh");
  req.body = json{{"AppID", config_.app_id}, {"AppSecret", config_.app_secret}}.dump();
  req.timeouts.total = std::chrono::seconds(15);
  const HttpClient& http = config_.http ? *config_.http : HttpClient::Default();
  auto response = http.Do(ctx, req);
  if (!response) return Fail(Errorf("ws endpoint: %w", response.error()));
  json doc = ParsePlatformJSON(response->body);
  // The code is required to be an integer before it is read, so an HTML error page or other
  // foreign answer ends here with its HTTP status.
  if (!doc.is_object() || !doc.contains("code") || !doc["code"].is_number_integer()) {
    return Fail(Sprintf("ws endpoint: unexpected answer: HTTP %d", response->status));
  }
  int64_t code = doc["code"].get<int64_t>();
  std::string msg = doc.value("msg", "");
  if (code != 0) {
    if (code == kCodeSystemBusy) msg = "system busy";
    fatal = code != kCodeInternalError && code != kCodeSystemBusy;
    Error err = Errorf("ws endpoint: code=%d msg=%s", code, msg);
    // The payload lets a caller recognise refused credentials by type; transient codes go without
    // it.
    if (fatal) err.WithPayload(CredentialsRefused{code});
    return Fail(std::move(err));
  }
  // The conditional yields a copy whose life the reference extends. With no data object it is
  // empty and fails at the URL check below.
  const json& data = doc.contains("data") && doc["data"].is_object() ? doc["data"] : json::object();
  Endpoint endpoint;
  endpoint.url = data.value("URL", "");
  if (endpoint.url.empty()) return Fail("ws endpoint: no URL in the answer");
  std::string service = QueryValue(endpoint.url, "service_id");
  // A missing or non-numeric service_id becomes 0.
  endpoint.service_id = static_cast<int32_t>(std::strtol(service.c_str(), nullptr, 10));
  if (data.contains("ClientConfig") && data["ClientConfig"].is_object()) {
    // Applied before the dial, so the first ping and any retry already follow the new intervals.
    ApplySettings(data["ClientConfig"]);
  }
  return endpoint;
}

// One attempt from endpoint call to lost socket. It returns kServed only after a connection was
// up, and fills fatal_error only together with kFatal.
WSClient::Outcome WSClient::Connect(const Context& ctx, Error& fatal_error) {
  bool fatal = false;
  auto endpoint = PullEndpoint(ctx, fatal);
  if (!endpoint) {
    // Checked before logging, so that a cancelled call is not reported as a failure.
    if (ctx.IsDone()) return Outcome::kStopped;
    LogLine(Sprintf("[ws] %v", endpoint.error()));
    if (fatal) {
      fatal_error = endpoint.error();
      return Outcome::kFatal;
    }
    return Outcome::kRetry;
  }
  std::string host = HostOf(endpoint->url);
  // Plain ws:// only for a platform that is itself reached over plain http.
  if (!endpoint->url.starts_with("wss://") && !config_.domain.starts_with("http://")) {
    LogLine("[ws] refusing an unencrypted socket URL on " + host);
    return Outcome::kRetry;
  }
  auto dialed = websocket::Conn::Dial(ctx, endpoint->url);
  if (!dialed) {
    if (ctx.IsDone()) return Outcome::kStopped;
    const Error& err = dialed.error();
    // As the platform's own SDK does, a failed handshake is always tried again: credentials
    // are refused at the endpoint.
    // The URL's query carries an access key: the log names the host alone.
    std::string text = err.message();
    // Replaces each copy of the URL, as an error text may quote it more than once.
    for (size_t at; (at = text.find(endpoint->url)) != std::string::npos;) {
      text.replace(at, endpoint->url.size(), host);
    }
    LogLine(Sprintf("[ws] connect to %s failed: %s", host, text));
    return Outcome::kRetry;
  }
  std::shared_ptr<websocket::Conn> conn = std::move(*dialed);
  {
    std::lock_guard lock(mu_);
    // Close may have run during the dial, when conn_ held nothing to close. Testing closed_ under
    // the lock that publishes conn_ leaves no gap: either Close finds the connection or this line
    // sees the flag.
    if (closed_) return Outcome::kStopped;
    conn_ = conn;
    // Starts the silence count afresh; the time left by an earlier connection could make the
    // pinger give up at its first check.
    last_received_ = SteadyClock::now();
  }
  LogLine("[ws] connected to " + host);
  if (config_.on_connection) config_.on_connection(true);
  // Blocks until the socket ends. Both helper threads are joined by then.
  Serve(*conn, endpoint->service_id);
  {
    std::lock_guard lock(mu_);
    conn_.reset();
  }
  if (config_.on_connection) config_.on_connection(false);
  pending_.clear();
  // Reset together with the map, because HandleEvent compares this sum with its limit and
  // subtracts entries from it.
  pending_bytes_ = 0;
  return Outcome::kServed;
}

// Runs one connection to its end. Either side may close the transport, but only the failed Read
// leaves the loop, and then the helper threads are stopped and joined before the locals they use
// go away.
void WSClient::Serve(websocket::Conn& conn, int32_t service_id) {
  std::mutex ping_mu;
  std::condition_variable ping_cv;
  bool ping_stop = false;
  // Handlers run on a thread of their own, so that a slow one never delays the next
  // frame's acknowledgement.
  {
    std::lock_guard lock(dispatch_mu_);
    // The previous connection left this true. If it stayed so, the new DispatchLoop would return
    // as soon as it found the queue empty.
    dispatch_stop_ = false;
  }
  std::thread dispatcher([this] { DispatchLoop(); });
  std::thread pinger([&] {
    for (;;) {
      // Read again each round, so an interval changed by a pong counts from the next wait on.
      milliseconds interval = settings().ping_interval;
      {
        std::unique_lock lock(ping_mu);
        // The wait comes first, so the first ping goes out one interval after connecting. It
        // returns true only when Serve is stopping.
        if (ping_cv.wait_for(lock, interval, [&] { return ping_stop; })) return;
      }
      Frame ping;
      ping.service = service_id;
      ping.method = kFrameControl;
      ping.headers = {{"type", "ping"}};
      if (!conn.WriteBinary(EncodeFrame(ping), kWriteTimeout)) {
        // Makes the blocked Read fail, which is how this thread ends the connection.
        conn.CloseTransport();
        return;
      }
      // A peer silent for three intervals is gone even if the socket does not say so.
      bool silent;
      {
        std::lock_guard lock(mu_);
        // With an interval of 7 seconds, more than 21 seconds without a message counts as silence.
        silent = SteadyClock::now() - last_received_ > 3 * settings_.ping_interval;
      }
      if (silent) {
        LogLine("[ws] no answer to pings; reconnecting");
        conn.CloseTransport();
        return;
      }
    }
  });
  for (;;) {
    auto message = conn.Read();
    if (!message) {
      bool closed;
      {
        std::lock_guard lock(mu_);
        closed = closed_;
      }
      // A close asked for by this side is an ordinary end and is not logged as a loss.
      if (!closed) LogLine(Sprintf("[ws] connection lost: %v", message.error()));
      break;
    }
    {
      std::lock_guard lock(mu_);
      // Any message counts as a sign of life, even one that does not decode.
      last_received_ = SteadyClock::now();
    }
    HandleFrame(conn, *message);
  }
  {
    // Setting the flag under the lock keeps the pinger from missing the notify between its check
    // and its wait.
    std::lock_guard lock(ping_mu);
    ping_stop = true;
  }
  ping_cv.notify_all();
  pinger.join();
  {
    std::lock_guard lock(dispatch_mu_);
    dispatch_stop_ = true;
  }
  dispatch_cv_.notify_all();
  dispatcher.join();  // events already acknowledged are still handed over
}

// A bad frame is dropped and the connection goes on. Control frames other than a pong with a
// payload, and data frames other than events, are passed over without a log line.
void WSClient::HandleFrame(websocket::Conn& conn, const std::string& bytes) {
  auto frame = DecodeFrame(bytes);
  if (!frame) {
    LogLine(Sprintf("[ws] dropping a frame that does not decode: %v", frame.error()));
    return;
  }
  std::string type = frame->Header("type");
  if (frame->method == kFrameControl) {
    if (type == "pong" && !frame->payload.empty()) {
      json doc = ParsePlatformJSON(frame->payload);
      if (doc.is_object()) {
        ApplySettings(doc);
      } else {
        LogLine("[ws] invalid pong payload");
      }
    }
    return;
  }
  if (frame->method == kFrameData && type == "event") HandleEvent(conn, *frame);
}

// Joins, answers and queues one event. It returns early while parts are missing, so a split event
// is acknowledged once, with the frame that completed it.
void WSClient::HandleEvent(websocket::Conn& conn, const Frame& frame) {
  std::string message_id = frame.Header("message_id");
  std::string sum_text = frame.Header("sum"), seq_text = frame.Header("seq");
  // A frame without these headers is a whole event, part 0 of 1. In a split of 3, seq runs from 0
  // to 2.
  long sum = sum_text.empty() ? 1 : std::strtol(sum_text.c_str(), nullptr, 10);
  long seq = seq_text.empty() ? 0 : std::strtol(seq_text.c_str(), nullptr, 10);
  // Text that is no number gives 0, so a bad sum is dropped here. The limits also bound the resize
  // to 1024 parts and keep seq a valid index.
  if (sum <= 0 || sum > 1024 || seq < 0 || seq >= sum) {
    LogLine(Sprintf("[ws] dropping event fragment with sum %q seq %q, message_id: %s", sum_text,
                    seq_text, message_id));
    return;
  }
  auto now = SteadyClock::now();
  // Parts that waited too long will not be completed.
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Expiry runs when an event frame arrives, not on a timer.
    if (now - it->second.created > config_.fragment_ttl) {
      LogLine("[ws] dropping incomplete event " + it->first);
      pending_bytes_ -= it->second.bytes;
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  std::string payload;
  if (sum == 1) {
    payload = frame.payload;
  } else {
    // Creates the entry on the first part. Since sum is at least 2 here, an empty parts list means
    // the entry is new, and the age counts from that first part.
    Pending& p = pending_[message_id];
    if (p.parts.empty()) {
      p.parts.resize(static_cast<size_t>(sum));
      p.created = now;
    }
    if (p.parts.size() != static_cast<size_t>(sum)) {
      LogLine("[ws] dropping event fragment whose sum differs from the first, message_id: " +
              message_id);
      return;
    }
    // A part sent twice keeps its first content and is counted once.
    if (!p.parts[seq]) {
      p.parts[seq] = frame.payload;
      p.bytes += frame.payload.size();
      pending_bytes_ += frame.payload.size();
    }
    // Over the limit, the oldest incomplete events go first until the sum fits again.
    while (pending_bytes_ > config_.max_fragment_bytes && !pending_.empty()) {
      auto oldest = pending_.begin();
      for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->second.created < oldest->second.created) oldest = it;
      }
      LogLine("[ws] dropping incomplete event " + oldest->first + ": too much pending");
      pending_bytes_ -= oldest->second.bytes;
      bool was_this = oldest->first == message_id;
      pending_.erase(oldest);
      // The entry p refers to is gone, so nothing below may touch it.
      if (was_this) return;
    }
    for (const auto& part : p.parts) {
      if (!part) return;
    }
    for (const auto& part : p.parts) payload += *part;
    // Must come before the erase, which ends the life of p.
    pending_bytes_ -= p.bytes;
    pending_.erase(message_id);
  }
  json event = ParsePlatformJSON(payload);
  if (event.is_discarded()) {
    LogLine("[ws] dropping an event that is no JSON, message_id: " + message_id);
    return;
  }
  // The answer goes out before any handler runs: the platform must not wait for us.
  Frame ack = frame;
  // The copy keeps the event's own headers, message_id among them, which ties the answer to the
  // event.
  ack.headers.emplace_back("biz_rt", "0");
  ack.payload = R"({"code":200})";
  // A failed write is only logged; the event is still queued for its handler.
  if (auto sent = conn.WriteBinary(EncodeFrame(ack), kWriteTimeout); !sent) {
    LogLine(Sprintf("[ws] acknowledgement not sent: %v", sent.error()));
  }
  {
    std::lock_guard lock(dispatch_mu_);
    dispatch_queue_.push_back(std::move(event));
  }
  dispatch_cv_.notify_one();
}

// Hands events over one at a time in the order they were queued. It returns only when the queue is
// empty, so a stop drains what is left first.
void WSClient::DispatchLoop() {
  for (;;) {
    json event;
    {
      std::unique_lock lock(dispatch_mu_);
      dispatch_cv_.wait(lock, [&] { return dispatch_stop_ || !dispatch_queue_.empty(); });
      if (dispatch_queue_.empty()) return;
      event = std::move(dispatch_queue_.front());
      dispatch_queue_.pop_front();
    }
    // Called without the lock, so the reading thread can go on queueing while a handler runs.
    if (!config_.dispatcher.Dispatch(event)) {
      std::string type = event.contains("header") && event["header"].is_object()
                             ? event["header"].value("event_type", "")
                             : "";
      LogLine("[ws] no handler for event type " + type);
    }
  }
}

// Blocks until the client is closed, the context is cancelled, the platform refuses the
// credentials, or too many attempts fail in a row. The first two return Ok.
Status WSClient::Start(const Context& ctx) {
  // Cancelling does the same as Close: it sets the flag, wakes Sleep and closes the live socket.
  CancelRegistration on_cancel = ctx.OnCancel([this] {
    std::shared_ptr<websocket::Conn> conn;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      conn = conn_;
    }
    cv_.notify_all();
    if (conn) conn->CloseTransport();
  });
  std::mt19937_64 rng{std::random_device{}()};
  int failures = 0;
  bool first = true;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Ok();
    }
    if (!first) {
      ConnectSettings s = settings();
      // The first retry after a loss waits a random part of the nonce, later ones the
      // interval, so that many clients do not come back at once.
      milliseconds wait = failures <= 1 && s.reconnect_nonce.count() > 0
                              ? milliseconds(static_cast<int64_t>(
                                    rng() % static_cast<uint64_t>(s.reconnect_nonce.count())))
                              : s.reconnect_interval;
      // With no nonce the first retry goes out at once. With a nonce of 30000 ms it waits between
      // 0 and 29999 ms.
      if (failures <= 1 && s.reconnect_nonce.count() == 0) wait = milliseconds(0);
      if (!Sleep(wait)) return Ok();
    }
    first = false;
    Error fatal_error("");
    Outcome outcome = Connect(ctx, fatal_error);
    switch (outcome) {
      case Outcome::kStopped:
        return Ok();
      case Outcome::kFatal:
        return Fail(fatal_error);
      case Outcome::kServed:
        failures = 1;  // a loss: the next attempt waits the nonce
        break;
      case Outcome::kRetry: {
        ++failures;
        ConnectSettings s = settings();
        // With a count of 3 the fourth failure in a row ends Start; with 0 the first one does.
        // After a lost connection the loss itself counts as one.
        if (s.reconnect_count >= 0 && failures > s.reconnect_count) {
          return Fail(Sprintf("WebSocket reconnect exhausted after %d attempts", failures));
        }
        break;
      }
    }
  }
}

}  // namespace quarn::feishu::openapi
