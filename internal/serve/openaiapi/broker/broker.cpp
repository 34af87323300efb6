/*
 * Fans a session's events out to its subscribers. Each session has a topic that numbers its
 * events, and topics sit in hashed shards, so sessions on different shards do not share a map
 * lock. publish numbers an event under the topic's lock, offers one shared copy to each
 * subscriber's bounded queue, then calls the wake-ups with no lock held; readers take events with
 * Recv or TryRecv. On the resync path a subscriber with a full queue is closed and marked for it.
 * Events queued before a close can still be read.
 */
#include "internal/serve/openaiapi/broker/broker.hpp"

#include <mutex>
#include <vector>

#include "internal/util/timefmt.hpp"

namespace quarn::serve::openaiapi::broker {

void to_json(ordered_json& j, const BrokerEvent& event) {
  j = ordered_json::object();
  j["sessionId"] = event.SessionID;
  if (!event.RunID.empty()) j["runId"] = event.RunID;
  j["stream"] = event.Stream;
  j["event"] = event.Event;
  j["seq"] = event.Seq;
  if (!event.Data.is_null()) j["data"] = event.Data;
}

std::string StreamForEvent(std::string_view name) {
  if (name == "done" || name == "heartbeat") return "control";
  if (name == "run_event") return "run";
  if (name == "tool_event") return "tool";
  if (name == "transcript") return "transcript";
  if (name == "esm.failed" || name == "esm.paused" || name == "esm.review" ||
      name == "esm.updated" || name == "esm.recovery" || name == "esm.snapshot" ||
      name == "esm.completed") {
    return "esm";
  }
  if (name == "runtime_event") return "runtime";
  if (name == "approval_request" || name == "approval_resolved" || name == "approval_response") {
    return "approval";
  }
  if (name == "capability_event") return "capability";
  return std::string(name);
}

namespace {

// What publish hands out: the event and its encodings, made on first use.
struct publishedEvent final : BrokerEvent {
  explicit publishedEvent(BrokerEvent e) : BrokerEvent(std::move(e)) {}
  // Mutable because subscribers share the event as const; slot 0 holds the SSE text and slot 1 the
  // other form.
  mutable std::once_flag once[2];
  mutable std::string text[2];
};

}  // namespace

// The event must be one made by publish, since the cast is not checked. Each form is encoded once:
// the first caller's make produces the text and later callers get it whatever make they pass, so
// callers must agree on the encoding. The returned reference lives as long as the event.
const std::string& EncodedEvent(const BrokerEventPtr& event, WireForm form,
                                const std::function<std::string(const BrokerEvent&)>& make) {
  const auto& published = static_cast<const publishedEvent&>(*event);
  size_t i = form == WireForm::kSSE ? 0 : 1;
  std::call_once(published.once[i], [&] { published.text[i] = make(published); });
  return published.text[i];
}

// ---- Subscription ----

BrokerEventPtr Subscription::Recv() {
  // Queued events are still handed out after a close; null comes only once the queue is empty and
  // the subscription closed.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return nullptr;
  BrokerEventPtr ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

BrokerEventPtr Subscription::Recv(const Context& ctx) {
  // Registered before mu_ is taken, as the callback locks it too. Locking there keeps the
  // notification from falling between a waiter's check of ctx and its sleep, where it would be
  // lost. An event already queued is returned even if ctx has ended.
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Err().has_value(); });
  if (queue_.empty()) return nullptr;
  BrokerEventPtr ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

BrokerEventPtr Subscription::TryRecv() {
  std::lock_guard lock(mu_);
  if (queue_.empty()) return nullptr;
  BrokerEventPtr ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

bool Subscription::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Subscription::Resynced() const {
  std::lock_guard lock(mu_);
  return resync_;
}

// Waits for a resync close or the end of ctx; a plain close does not end the wait.
bool Subscription::WaitResync(const Context& ctx) {
  CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return resync_ || ctx.Err().has_value(); });
  return resync_;
}

size_t Subscription::Buffered() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// The callback sits behind a shared pointer so that wake() can hand out a counted reference: one
// thread can replace it while another is still calling the old one without holding mu_. An empty
// function clears it.
void Subscription::SetWake(std::function<void()> wake) {
  auto shared = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
  std::lock_guard lock(mu_);
  wake_ = std::move(shared);
}

std::shared_ptr<const std::function<void()>> Subscription::wake() const {
  std::lock_guard lock(mu_);
  return wake_;
}

Subscription::Offer Subscription::offer(const BrokerEventPtr& event) {
  std::lock_guard lock(mu_);
  if (closed_) return Offer::kClosed;
  if (queue_.size() >= kSubscriberBuffer) return Offer::kFull;
  queue_.push_back(event);
  cv_.notify_all();
  return Offer::kQueued;
}

// Only the first close takes effect and returns true. Cancel wakes the reader only in that case,
// and a close that comes later cannot add the resync mark.
bool Subscription::close(bool resync) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (resync) resync_ = true;
  closed_ = true;
  cv_.notify_all();
  return true;
}

// The broker may already be gone; then only the close is left to do. A subscription that publish
// has dropped is closed already, so it gets no second wake-up from here.
void Subscription::Cancel() {
  std::call_once(cancel_once_, [this] {
    if (auto b = broker_.lock()) b->unsubscribe(session_id_, this);
    if (close(false)) {
      if (auto w = wake()) (*w)();
    }
  });
}

// ---- EventBroker ----

std::shared_ptr<EventBroker> EventBroker::New() {
  return std::shared_ptr<EventBroker>(new EventBroker());
}

EventBroker::Shard& EventBroker::shardFor(std::string_view session_id) const {
  return shards_[std::hash<std::string_view>{}(session_id) % kShards];
}

std::shared_ptr<EventBroker::Topic> EventBroker::findTopic(std::string_view session_id) const {
  Shard& shard = shardFor(session_id);
  std::shared_lock lock(shard.mu);
  auto it = shard.topics.find(session_id);
  return it == shard.topics.end() ? nullptr : it->second;
}

// An existing topic needs only the shared lock. The second lookup, under the exclusive lock, is
// there because another thread may have added the topic in between; with two topics for one
// session, subscribers and numbers would split.
std::shared_ptr<EventBroker::Topic> EventBroker::topic(std::string_view session_id) {
  if (auto t = findTopic(session_id)) return t;
  Shard& shard = shardFor(session_id);
  std::unique_lock lock(shard.mu);
  auto it = shard.topics.find(session_id);
  if (it != shard.topics.end()) return it->second;
  auto t = std::make_shared<Topic>();
  shard.topics.emplace(std::string(session_id), t);
  return t;
}

// fetch_add returns the old value, so a session's first number is 1, and 0 is left to mean no
// number yet.
int64_t EventBroker::nextSeq(std::string_view session_id) {
  if (session_id.empty()) return 0;
  return topic(session_id)->seq.fetch_add(1) + 1;
}

int64_t EventBroker::CurrentSeq(std::string_view session_id) const {
  if (session_id.empty()) return 0;
  auto t = findTopic(session_id);
  return t ? t->seq.load() : 0;
}

SubscriptionPtr EventBroker::SubscribeWithResync(std::string_view session_id) {
  auto sub = SubscriptionPtr(new Subscription(weak_from_this(), std::string(session_id)));
  if (session_id.empty()) {
    sub->close(false);
    return sub;
  }
  auto t = topic(session_id);
  std::lock_guard lock(t->mu);
  t->subscribers.insert(sub);
  return sub;
}

// The topic itself stays, so numbering goes on for later subscribers.
void EventBroker::unsubscribe(const std::string& session_id, const Subscription* sub) {
  auto t = findTopic(session_id);
  if (!t) return;
  std::lock_guard lock(t->mu);
  for (auto it = t->subscribers.begin(); it != t->subscribers.end(); ++it) {
    if (it->get() == sub) {
      t->subscribers.erase(it);
      return;
    }
  }
}

void EventBroker::publish(BrokerEvent event, bool drop_full) {
  if (event.SessionID.empty()) return;
  auto t = topic(event.SessionID);
  std::vector<SubscriptionPtr> woken;
  {
    std::lock_guard lock(t->mu);
    // Zero asks for a number; one set by the caller is kept. Taking it under the lock keeps the
    // queues in step with the numbers handed out here. It is spent even without subscribers, so
    // CurrentSeq still moves on.
    if (event.Seq == 0) event.Seq = t->seq.fetch_add(1) + 1;
    if (t->subscribers.empty()) return;
    woken.reserve(t->subscribers.size());
    BrokerEventPtr shared = std::make_shared<const publishedEvent>(std::move(event));
    for (auto it = t->subscribers.begin(); it != t->subscribers.end();) {
      const SubscriptionPtr& sub = *it;
      Subscription::Offer got = sub->offer(shared);
      if (got == Subscription::Offer::kFull && drop_full) {
        sub->close(true);
        // Copied before the erase, because sub refers to the element being erased; the copy also
        // keeps the subscription alive for its wake-up.
        woken.push_back(sub);
        it = t->subscribers.erase(it);
        continue;
      }
      // With Publish, a subscriber whose queue is full stays subscribed and just misses this
      // event; a closed one stays in the set until its own Cancel removes it.
      if (got == Subscription::Offer::kQueued) woken.push_back(sub);
      ++it;
    }
  }
  // Wake-ups run outside the session's lock, so a callback may read or cancel at once.
  for (const auto& sub : woken) {
    if (auto w = sub->wake()) (*w)();
  }
}

void EventBroker::PublishWithResync(BrokerEvent event) { publish(std::move(event), true); }
void EventBroker::Publish(BrokerEvent event) { publish(std::move(event), false); }

void EventBroker::PublishToolEvent(std::string session_id, std::string run_id, ordered_json data) {
  PublishWithResync(
      {std::move(session_id), std::move(run_id), "tool", "tool_event", 0, std::move(data)});
}
void EventBroker::PublishTranscriptEvent(std::string session_id, std::string run_id,
                                         ordered_json data) {
  PublishWithResync(
      {std::move(session_id), std::move(run_id), "transcript", "transcript", 0, std::move(data)});
}
void EventBroker::PublishRuntimeEvent(std::string session_id, std::string run_id,
                                      ordered_json data) {
  PublishWithResync(
      {std::move(session_id), std::move(run_id), "runtime", "runtime_event", 0, std::move(data)});
}
void EventBroker::PublishRunEvent(std::string session_id, std::string run_id, ordered_json data) {
  PublishWithResync(
      {std::move(session_id), std::move(run_id), "run", "run_event", 0, std::move(data)});
}
void EventBroker::PublishCapabilityEvent(std::string session_id, std::string run_id,
                                         ordered_json data) {
  PublishWithResync({std::move(session_id), std::move(run_id), "capability", "capability_event", 0,
                     std::move(data)});
}
void EventBroker::PublishApprovalEvent(std::string session_id, std::string run_id,
                                       std::string event_name, ordered_json data) {
  PublishWithResync({std::move(session_id), std::move(run_id), "approval", std::move(event_name), 0,
                     std::move(data)});
}
void EventBroker::PublishDone(std::string session_id, std::string run_id, ordered_json data) {
  PublishWithResync(
      {std::move(session_id), std::move(run_id), "control", "done", 0, std::move(data)});
}
void EventBroker::PublishHeartbeat(std::string session_id) {
  // Built before the move below empties session_id.
  ordered_json data = {{"sessionId", session_id}, {"timestamp", FormatRFC3339Nano(Time::Now())}};
  PublishWithResync({std::move(session_id), "", "control", "heartbeat", 0, std::move(data)});
}
void EventBroker::PublishRawJSON(std::string session_id, std::string run_id, std::string event_name,
                                 ordered_json data) {
  std::string stream = StreamForEvent(event_name);
  PublishWithResync({std::move(session_id), std::move(run_id), std::move(stream),
                     std::move(event_name), 0, std::move(data)});
}

size_t EventBroker::ActiveSubscriberCount(std::string_view session_id) const {
  if (session_id.empty()) return 0;
  auto t = findTopic(session_id);
  if (!t) return 0;
  std::lock_guard lock(t->mu);
  return t->subscribers.size();
}

}  // namespace quarn::serve::openaiapi::broker
