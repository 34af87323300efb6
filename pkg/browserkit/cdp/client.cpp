/*
 * Runs a DevTools connection on two threads beside its callers: one reads and sorts incoming
 * messages, the other sends pings. A command is registered under a fresh id and written; its
 * caller then sleeps until the read loop fills its slot, the connection ends, or its context or
 * time limit runs out. Messages without an id but with a method go to the bounded event queue. mu_
 * guards the table of waiting commands and write_mu_ serialises frames; where both are held,
 * write_mu_ is taken first.
 */
#include "pkg/browserkit/cdp/client.hpp"

#include <utility>

#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/websocket/websocket.hpp"

namespace quarn::cdp {
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTag = "browser";
// Bytes of an undecodable message that reach the log: one of 600 bytes is cut to its first 512
// plus "...".
constexpr std::size_t kLoggedDataLimit = 512;

// Decodes one incoming message; members of the wrong type are errors, unknown ones ignored.
Result<Message> DecodeMessage(std::string_view text) {
  ordered_json doc = QUARN_TRY(ParseJSON(text));
  if (!doc.is_object()) return Fail(Errorf("expected an object, got %s", JSONTypeName(doc)));
  Message msg;
  // A null id or method counts as absent and leaves 0 or an empty string, the values ReadLoop
  // tests to tell replies from events.
  if (auto it = doc.find("id"); it != doc.end() && !it->is_null()) {
    msg.ID = QUARN_TRY_WRAP(GetInt(*it), "id");
  }
  if (auto it = doc.find("method"); it != doc.end() && !it->is_null()) {
    msg.Method = QUARN_TRY_WRAP(GetString(*it), "method");
  }
  if (auto it = doc.find("params"); it != doc.end()) msg.Params = std::move(*it);
  if (auto it = doc.find("result"); it != doc.end()) msg.Result = std::move(*it);
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object())
      return Fail(Errorf("error: expected an object, got %s", JSONTypeName(*it)));
    cdp::Error err;
    if (auto code = it->find("code"); code != it->end()) {
      err.Code = QUARN_TRY_WRAP(GetInt(*code), "error.code");
    }
    if (auto text_it = it->find("message"); text_it != it->end()) {
      err.Message = QUARN_TRY_WRAP(GetString(*text_it), "error.message");
    }
    msg.Error = std::move(err);
  }
  return msg;
}

}  // namespace

quarn::Error ProtocolError(Error e) {
  // The text is built first because the next statement moves e into the payload.
  std::string text = Sprintf("CDP error %d: %s", e.Code, e.Message);
  return quarn::Error(kProtocolError, std::move(text)).WithPayload(std::move(e));
}

// ---------------------------------------------------------------------------------------
// EventQueue

void EventQueue::Push(Event event) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(event));
  }
  cv_.notify_one();
}

std::optional<Event> EventQueue::Recv(const Context& ctx) {
  return RecvUntil(ctx, std::chrono::steady_clock::time_point::max());
}

std::optional<Event> EventQueue::RecvUntil(const Context& ctx,
                                           std::chrono::steady_clock::time_point until) {
  // The callback passes through mu_ before notifying, so it cannot fire between a waiter's check
  // of ready and its going to sleep, which would lose the wakeup.
  CancelRegistration wake = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] { return !queue_.empty() || ctx.IsDone(); };
  // The far-future value from Recv means no deadline; it gets a plain wait, as converting it to
  // another clock could overflow.
  if (until == std::chrono::steady_clock::time_point::max()) {
    cv_.wait(lock, ready);
  } else {
    cv_.wait_until(lock, until, ready);
  }
  // Tests the queue and not the reason for waking, so events already queued are still handed out
  // after ctx has ended.
  if (queue_.empty()) return std::nullopt;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::optional<Event> EventQueue::TryRecv() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return std::nullopt;
  Event event = std::move(queue_.front());
  queue_.pop_front();
  return event;
}

std::size_t EventQueue::Discard() {
  std::lock_guard lock(mu_);
  std::size_t n = queue_.size();
  queue_.clear();
  return n;
}

std::size_t EventQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::uint64_t EventQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

// ---------------------------------------------------------------------------------------
// Client

Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx, std::string_view url) {
  websocket::DialOptions options;
  options.headers = {{"User-Agent", "kwib-browser/0.1.0"}};
  options.handshake_timeout = kHandshakeTimeout;
  options.max_message_size = kMaxMessageSize;
  auto conn = websocket::Conn::Dial(ctx, url, options);
  if (!conn) return Fail(Errorf("cdp: connect %s: %w", url, conn.error()));
  return std::unique_ptr<Client>(new Client(std::move(*conn), ctx));
}

Client::Client(std::unique_ptr<websocket::Conn> conn, const Context& connect_ctx)
    : conn_(std::move(conn)) {
  // Both contexts must exist before the threads that use them start. done_ hangs off the
  // background context, so the end of connect_ctx stops the pings but does not mark the connection
  // as ended.
  std::tie(done_, raise_done_) = Context::WithCancel(Context::Background());
  std::tie(keepalive_ctx_, stop_keepalive_) = Context::WithCancel(connect_ctx);
  read_thread_ = std::thread([this] { ReadLoop(); });
  keepalive_thread_ = std::thread([this] { Keepalive(); });
}

// Close shuts the transport, which makes a blocked Read fail and lets ReadLoop finish; joining
// without it could wait forever on a quiet peer.
Client::~Client() {
  (void)Close();
  stop_keepalive_();
  if (read_thread_.joinable()) read_thread_.join();
  if (keepalive_thread_.joinable()) keepalive_thread_.join();
}

void Client::ReadLoop() {
  while (true) {
    auto text = conn_->Read();
    if (!text) {
      const quarn::Error& err = text.error();
      if (const auto* frame = err.As<websocket::CloseFrame>()) {
        if (frame->code != 1000 && frame->code != 1001) {
          log::Debug(kLogTag, Sprintf("cdp: read error err=%q", err.message()));
        }
      }
      break;
    }
    auto msg = DecodeMessage(*text);
    if (!msg) {
      std::string_view data = *text;
      std::string shown(data.substr(0, kLoggedDataLimit));
      if (data.size() > kLoggedDataLimit) shown += "...";
      log::Warn(kLogTag,
                Sprintf("cdp: unmarshal error err=%q data=%q", msg.error().message(), shown));
      continue;
    }
    // Ids start at 1, so 0 means the message carries no id and can only be an event.
    if (msg->ID != 0) {
      std::lock_guard lock(mu_);
      auto it = pending_.find(msg->ID);
      if (it == pending_.end()) continue;  // its caller gave up
      // The waiter shares ownership of the slot, so erasing the entry does not free the reply. All
      // waiters sleep on one condition variable, hence notify_all; each rechecks its own slot.
      it->second->reply = std::move(*msg);
      pending_.erase(it);
      reply_cv_.notify_all();
      continue;
    }
    if (!msg->Method.empty()) {
      events_.Push(Event{std::move(msg->Method), std::move(msg->Params), {}});
    }
  }
  {
    // Commands registered by now are released through their slot; one registered after this block
    // has no reader left and is released by done_ instead.
    std::lock_guard lock(mu_);
    for (auto& [id, pending] : pending_) pending->closed = true;
    pending_.clear();
  }
  raise_done_();
  { std::lock_guard lock(mu_); }
  reply_cv_.notify_all();
  stop_keepalive_();
}

void Client::Keepalive() {
  // WaitFor returns true once the context has ended, so each lap is one full ping interval. A
  // failed ping ends only this thread, not the connection.
  while (!keepalive_ctx_.WaitFor(kPingInterval)) {
    std::lock_guard lock(write_mu_);
    if (!conn_->WritePing(kWriteTimeout)) return;
  }
}

void Client::Unregister(std::int64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(id);
}

Result<Message> Client::Send(const Context& ctx, std::string_view method,
                             const std::optional<ordered_json>& params) {
  std::int64_t id = ++next_id_;
  ordered_json command = ordered_json::object();
  command["id"] = id;
  command["method"] = method;
  if (params) command["params"] = *params;
  return Roundtrip(ctx, id, method, WriteJSON(command, {.escape_html = false}));
}

Result<Message> Client::SendToSession(const Context& ctx, std::string_view method,
                                      const std::optional<ordered_json>& params,
                                      std::string_view session_id) {
  std::int64_t id = ++next_id_;
  ordered_json command = ordered_json::object();
  command["id"] = id;
  command["method"] = method;
  command["sessionId"] = session_id;
  if (params) command["params"] = *params;
  return Roundtrip(ctx, id, method, WriteJSON(command, {.escape_html = false}));
}

Result<Message> Client::Roundtrip(const Context& ctx, std::int64_t id, std::string_view method,
                                  const std::string& text) {
  // A caller without a deadline still gets an answer in bounded time. The limit is kept
  // here rather than in a derived context: that would cost a timer entry per command.
  std::optional<std::chrono::steady_clock::time_point> limit;
  if (!ctx.Deadline()) limit = std::chrono::steady_clock::now() + kDefaultCommandLimit;
  auto slot = std::make_shared<Pending>();
  {
    std::lock_guard lock(mu_);
    // The slot goes in before the write, as the reply can arrive on the read thread before
    // WriteText returns.
    pending_[id] = slot;
  }
  {
    std::lock_guard lock(write_mu_);
    if (auto written = conn_->WriteText(text, kWriteTimeout); !written) {
      Unregister(id);
      return Fail(Errorf("cdp: write: %w", written.error()));
    }
  }
  CancelRegistration wake = ctx.OnCancel([this] {
    { std::lock_guard lock(mu_); }
    reply_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [&] {
    return slot->reply.has_value() || slot->closed || done_.IsDone() || ctx.IsDone();
  };
  bool limit_passed = false;
  if (limit) {
    limit_passed = !reply_cv_.wait_until(lock, *limit, ready);
  } else {
    reply_cv_.wait(lock, ready);
  }
  // A reply wins over a cancellation or time limit that came at the same moment.
  if (slot->reply) {
    Message reply = std::move(*slot->reply);
    lock.unlock();
    if (reply.Error) return Fail(ProtocolError(*reply.Error));
    return reply;
  }
  if (slot->closed) {
    return Fail(Errorf("cdp: connection closed waiting for response to %s", method));
  }
  if (done_.IsDone()) return Fail("cdp: connection closed");
  // With the id gone, ReadLoop discards a reply that comes later.
  pending_.erase(id);
  lock.unlock();
  // The default limit passed while the context is still live, so the context has no error to give
  // and one is made here.
  if (limit_passed && !ctx.IsDone()) return Fail(quarn::Error(kDeadlineExceeded));
  return Fail(ctx.Err().value_or(quarn::Error(kCanceled)));
}

Status Client::Close() {
  Status result = Ok();
  // The write lock keeps the close frame from cutting into another frame. The transport is closed
  // even when that frame fails; later calls skip the block and return Ok.
  std::call_once(close_once_, [&] {
    std::lock_guard lock(write_mu_);
    result = conn_->WriteClose(1000, "", 250ms);
    conn_->CloseTransport();
  });
  return result;
}

}  // namespace quarn::cdp
