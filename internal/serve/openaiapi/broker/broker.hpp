// The in-process publish/subscribe hub of the API server. Everything that happens to a session
// while the server runs is published as a BrokerEvent addressed by session id, and every live
// reader of that session gets a copy. The broker keeps only per-session sequence counters;
// history lives in the sessions database, from which a reader that fell behind catches up.
//
// Threads: every method may be called from any thread. Each session has its own lock, taken
// for one fan-out, so publishers of different sessions never wait for each other; a map lock
// is held only to find or create a session's entry. Publishing never waits for a reader: a
// subscriber whose buffer is full is dropped on the spot and told so through its resync signal.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/util/context.hpp"
#include "internal/util/json.hpp"

namespace quarn::serve::openaiapi::broker {

/// Events a subscriber may hold before a publication drops it (or, with Publish, skips it).
inline constexpr size_t kSubscriberBuffer = 256;

/// One published event: {sessionId, runId (left out when empty), stream, event, seq, data
/// (left out when null)}.
struct BrokerEvent {
  std::string SessionID;
  std::string RunID;
  std::string Stream;
  std::string Event;
  int64_t Seq = 0;
  ordered_json Data;
};
void to_json(ordered_json& j, const BrokerEvent& event);

/// The stream of an event published by name (exact, case-sensitive match; other names travel
/// on a stream of their own name).
std::string StreamForEvent(std::string_view event_name);

class EventBroker;

/// One published event, shared by every subscriber that received it.
using BrokerEventPtr = std::shared_ptr<const BrokerEvent>;

/// The wire forms readers send an event in.
enum class WireForm { kSSE, kRunSocket };
/// The text of a received event in one wire form: made by `make` for the first reader that
/// asks and shared by the others, so a fan-out to many readers encodes each event once per
/// form. `event` must come from a subscription.
const std::string& EncodedEvent(const BrokerEventPtr& event, WireForm form,
                                const std::function<std::string(const BrokerEvent&)>& make);

/// One subscription: a buffer of at most kSubscriberBuffer events, read blocking (Recv) or
/// drained from a wake callback (TryRecv). The event channel closes on cancel or on a drop;
/// the resync signal closes only on a drop, before the event channel does.
class Subscription {
 public:
  /// The next event; waits while the buffer is empty. Null once closed and drained.
  BrokerEventPtr Recv();
  /// Also null when `ctx` ends first.
  BrokerEventPtr Recv(const Context& ctx);
  BrokerEventPtr TryRecv();
  /// The event channel is closed (buffered events may still be read).
  bool Closed() const;
  /// The subscriber was dropped for falling behind and must catch up from the database.
  bool Resynced() const;
  /// Waits until the resync signal closes or `ctx` ends; true for the former.
  bool WaitResync(const Context& ctx);
  size_t Buffered() const;

  /// Called after an event is buffered and once when the subscription closes, from the
  /// publishing or cancelling thread, outside every broker lock. It must not block; it may call
  /// TryRecv or Cancel. Events buffered before it is set are not announced.
  void SetWake(std::function<void()> wake);

  /// Unsubscribes and closes the event channel (not the resync signal); any number of calls,
  /// also after a drop, do the work once.
  void Cancel();

 private:
  friend class EventBroker;
  Subscription(std::weak_ptr<EventBroker> broker, std::string session_id)
      : broker_(std::move(broker)), session_id_(std::move(session_id)) {}
  enum class Offer { kQueued, kFull, kClosed };
  Offer offer(const BrokerEventPtr& event);
  /// Closes the event channel (and the resync signal when `resync`); false when closed already.
  bool close(bool resync);
  /// Shared rather than copied: a fan-out calls it once per event and subscriber.
  std::shared_ptr<const std::function<void()>> wake() const;

  std::weak_ptr<EventBroker> broker_;
  const std::string session_id_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BrokerEventPtr> queue_;                   // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
  bool resync_ = false;                                // guarded by mu_
  std::shared_ptr<const std::function<void()>> wake_;  // guarded by mu_
  std::once_flag cancel_once_;
};

using SubscriptionPtr = std::shared_ptr<Subscription>;

class EventBroker : public std::enable_shared_from_this<EventBroker> {
 public:
  static std::shared_ptr<EventBroker> New();

  /// The session's next number (1 first); 0 for an empty id.
  int64_t nextSeq(std::string_view session_id);
  /// The last number handed out; 0 when none or for an empty id.
  int64_t CurrentSeq(std::string_view session_id) const;

  /// A new subscription of the session. For an empty id: one already closed whose resync
  /// signal never closes.
  SubscriptionPtr SubscribeWithResync(std::string_view session_id);
  SubscriptionPtr Subscribe(std::string_view session_id) { return SubscribeWithResync(session_id); }

  /// Fans `event` out to the session's subscribers without waiting; a subscriber with a full
  /// buffer is dropped (resync signal and event channel closed). Seq 0 takes the session's
  /// next number, assigned under the session's lock so that every subscriber sees a session's
  /// events in number order; another Seq is kept and does not move the counter. Ignored for an
  /// empty session id.
  void PublishWithResync(BrokerEvent event);
  /// The same, but a full subscriber only misses this event.
  void Publish(BrokerEvent event);

  void PublishToolEvent(std::string session_id, std::string run_id, ordered_json data);
  void PublishTranscriptEvent(std::string session_id, std::string run_id, ordered_json data);
  void PublishRuntimeEvent(std::string session_id, std::string run_id, ordered_json data);
  void PublishRunEvent(std::string session_id, std::string run_id, ordered_json data);
  void PublishCapabilityEvent(std::string session_id, std::string run_id, ordered_json data);
  void PublishApprovalEvent(std::string session_id, std::string run_id, std::string event_name,
                            ordered_json data);
  void PublishDone(std::string session_id, std::string run_id, ordered_json data);
  /// {"sessionId", "timestamp"} on "control"/"heartbeat".
  void PublishHeartbeat(std::string session_id);
  /// The stream chosen by StreamForEvent.
  void PublishRawJSON(std::string session_id, std::string run_id, std::string event_name,
                      ordered_json data);

  size_t ActiveSubscriberCount(std::string_view session_id) const;

 private:
  EventBroker() = default;
  friend class Subscription;
  struct alignas(64) Topic {
    std::mutex mu;
    std::atomic<int64_t> seq{0};
    std::set<SubscriptionPtr> subscribers;  // guarded by mu
  };
  std::shared_ptr<Topic> topic(std::string_view session_id);
  std::shared_ptr<Topic> findTopic(std::string_view session_id) const;
  void publish(BrokerEvent event, bool drop_full);
  void unsubscribe(const std::string& session_id, const Subscription* sub);

  // The session map in shards, each on its own cache line, so that publishers of different
  // sessions do not contend even on the map's lock.
  static constexpr size_t kShards = 64;
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;  // guards topics (the map only; each topic has its own lock)
    std::map<std::string, std::shared_ptr<Topic>, std::less<>> topics;
  };
  Shard& shardFor(std::string_view session_id) const;
  mutable std::array<Shard, kShards> shards_;
};

}  // namespace quarn::serve::openaiapi::broker
