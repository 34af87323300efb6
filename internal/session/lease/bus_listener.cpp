// The receiving side of the lease bus: the listener thread, validation and de-duplication
// of datagrams, subscriptions, and the ownership snapshots that re-announce held leases.
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "internal/db/cache.hpp"
#include "internal/session/lease/bus.hpp"
#include "internal/session/lease/bus_key.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/leases.hpp"
#include "internal/session/lease/ownership_cache.hpp"
#include "internal/session/lease/thread_set.hpp"
#include "internal/util/duration.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::session::lease {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBufferBytes = 4096;
constexpr std::size_t kRecentLimit = 4096;
constexpr auto kRecentFor = std::chrono::seconds(10);
constexpr auto kDefaultSnapshotInterval = std::chrono::seconds(10);

// Datagrams dropped for another installation's database or a bad signature: only their
// number is ever logged, at most once a minute, so that no session or process id of a peer
// reaches this process's log.
constexpr auto kDroppedReportEvery = std::chrono::minutes(1);

struct BusState {
  std::mutex mu;
  std::uint64_t dropped = 0;                                  // guarded by mu
  std::optional<Clock::time_point> dropped_reported;          // guarded by mu
  std::map<std::uint64_t, RuntimeLeaseCallback> subscribers;  // guarded by mu
  std::uint64_t last_subscriber = 0;                          // guarded by mu
  bool started = false;                                       // guarded by mu
  std::shared_ptr<UdpListener> socket;                        // guarded by mu
  std::unordered_map<std::string, Clock::time_point> recent;  // guarded by mu
  ThreadSet threads;                                          // listener threads
};

BusState& Bus() {
  static auto* bus = new BusState();
  return *bus;
}

bool IsKnownType(std::string_view type) {
  return type == "lost" || type == "acquired" || type == "released" || type == "state_changed" ||
         type == "ownership_snapshot";
}

// True for a repeat; otherwise remembers the id for 10 s.
bool rememberRuntimeLeaseMessageLocked(BusState& bus, const std::string& id,
                                       Clock::time_point now) {
  if (bus.recent.contains(id)) return true;
  for (auto it = bus.recent.begin(); it != bus.recent.end();) {
    it = it->second <= now ? bus.recent.erase(it) : std::next(it);
  }
  if (bus.recent.size() >= kRecentLimit) bus.recent.erase(bus.recent.begin());
  bus.recent.emplace(id, now + kRecentFor);
  return false;
}

void publishOwnershipSnapshots() {
  for (const std::shared_ptr<runtimeLease>& lease : snapshotAllRuntimeLeases()) {
    RuntimeLeaseNotification n;
    {
      std::shared_lock lock(lease->bindingMu);
      if (lease->released) continue;
      n.Type = "ownership_snapshot";
      n.SessionID = lease->sessionID;
      n.DatabaseIdentity = runtimeDatabaseIdentity(lease->sessionDir);
      n.Origin = lease->purpose;
      n.OwnerInstanceID = lease->ownerID;
      n.OwnerPID = ::getpid();
      n.RunID = lease->runID;
      n.Epoch = lease->epoch;
      n.ExpiresAt = lease->expiresAt.IsZero() ? 0 : lease->expiresAt.Unix();
      n.RunStatus = runtimeLeaseRunStatusHint(lease->purpose);
    }
    publishRuntimeLeaseNotification(std::move(n));
  }
}

void runtimeOwnershipSnapshotLoop(std::stop_token stop) {
  const auto interval = runtimeOwnershipSnapshotIntervalValue();
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = Clock::now();
  for (;;) {
    publishOwnershipSnapshots();
    next += interval;
    std::unique_lock lock(mu);
    if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested()) return;
  }
}

void runRuntimeLeaseBus(std::stop_token stop);

void StartListenerLocked(BusState& bus) {
  bus.started = true;
  bus.threads.Start([](std::stop_token stop) { runRuntimeLeaseBus(stop); });
}

void runRuntimeLeaseBus(std::stop_token stop) {
  BusState& bus = Bus();
  const RuntimeLeaseBusAddresses addr = runtimeLeaseBusAddresses();
  Result<std::shared_ptr<UdpListener>> bound = UdpListener::Bind(addr.port);
  if (!bound) {
    {
      std::lock_guard lock(bus.mu);
      bus.started = false;
    }
    runtimeLeaseBusLogf(
        Sprintf("[udp] listener unavailable address=%s error=%v", addr.listen, bound.error()));
    return;
  }
  std::shared_ptr<UdpListener> socket = *bound;
  {
    std::lock_guard lock(bus.mu);
    if (bus.subscribers.empty() || stop.stop_requested()) {
      bus.started = false;
      return;
    }
    bus.socket = socket;
  }
  // Closing the socket is how the listener is told to end; a stop request closes it too.
  std::stop_callback on_stop(stop, [socket] { socket->Close(); });
  std::jthread snapshots(runtimeOwnershipSnapshotLoop);
  runtimeLeaseBusLogf(Sprintf("[udp] listener started address=%s", addr.listen));

  for (;;) {
    Result<ReceivedDatagram> datagram = socket->Receive(kReadBufferBytes);
    if (!datagram) break;
    (void)detail::HandleRuntimeLeaseDatagram(*datagram);
  }

  snapshots.request_stop();
  snapshots.join();
  std::lock_guard lock(bus.mu);
  if (bus.socket == socket) bus.socket.reset();
  bus.started = !bus.subscribers.empty() && !stop.stop_requested();
  if (bus.started) StartListenerLocked(bus);
}

}  // namespace

bool validRuntimeLeaseNotification(const RuntimeLeaseNotification& n) {
  if (n.Version != kRuntimeLeaseNotificationVersion) return false;
  if (TrimSpace(n.MessageID).empty() || n.MessageID.size() > 256) return false;
  if (TrimSpace(n.OriginInstanceID).empty() || n.OriginInstanceID.size() > 256) return false;
  if (n.Origin.size() > 128) return false;
  if (n.Type == "database_rebuilt") return !TrimSpace(n.Path).empty() && n.Path.size() <= 4096;
  if (TrimSpace(n.SessionID).empty() || n.SessionID.size() > 256) return false;
  return IsKnownType(n.Type);
}

std::chrono::nanoseconds runtimeOwnershipSnapshotIntervalValue() {
  const char* env = std::getenv("QUARN_RUNTIME_SNAPSHOT_INTERVAL");
  const std::string text(TrimSpace(env ? env : ""));
  if (text.empty()) return kDefaultSnapshotInterval;
  Result<std::chrono::nanoseconds> d = ParseDuration(text);
  if (!d || d->count() <= 0) return kDefaultSnapshotInterval;
  return *d;
}

std::function<void()> SubscribeRuntimeLeaseNotifications(RuntimeLeaseCallback callback) {
  if (!callback) return [] {};
  BusState& bus = Bus();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(bus.mu);
    id = ++bus.last_subscriber;
    bus.subscribers.emplace(id, std::move(callback));
    if (!bus.started) StartListenerLocked(bus);
  }
  return [id] {
    BusState& b = Bus();
    std::lock_guard lock(b.mu);
    b.subscribers.erase(id);
    // A closed socket no longer counts as listening: a subscriber arriving before the old
    // listener has wound up waits for the one it restarts.
    if (b.subscribers.empty() && b.socket) {
      b.socket->Close();
      b.socket.reset();
    }
  };
}

void StopRuntimeLeaseBus() {
  BusState& bus = Bus();
  {
    std::lock_guard lock(bus.mu);
    bus.subscribers.clear();
    if (bus.socket) {
      bus.socket->Close();
      bus.socket.reset();
    }
  }
  bus.threads.Drain();
  std::lock_guard lock(bus.mu);
  bus.started = false;
  bus.recent.clear();
  bus.dropped = 0;
  bus.dropped_reported.reset();
}

namespace detail {

namespace {
// Counts one dropped datagram and reports the count when a minute has passed since the last.
std::string countDropped(std::string reason) {
  BusState& bus = Bus();
  std::uint64_t report = 0;
  {
    std::lock_guard lock(bus.mu);
    ++bus.dropped;
    const auto now = Clock::now();
    if (!bus.dropped_reported || now - *bus.dropped_reported >= kDroppedReportEvery) {
      bus.dropped_reported = now;
      report = bus.dropped;
    }
  }
  if (report > 0) {
    runtimeLeaseBusLogf(
        Sprintf("[udp] dropped %d datagrams of other databases or with bad signatures", report));
  }
  return reason;
}
}  // namespace

std::string HandleRuntimeLeaseDatagram(const ReceivedDatagram& datagram) {
  if (!datagram.from_loopback()) return "not loopback";
  std::optional<OpenedDatagram> opened = SplitDatagram(datagram.data);
  if (!opened) return "no tag";
  Result<RuntimeLeaseNotification> n = [&]() -> Result<RuntimeLeaseNotification> {
    ordered_json doc = QUARN_TRY(ParseJSON(opened->json));
    RuntimeLeaseNotification out;
    QUARN_TRY(ReadJSONValue(doc, out));
    return out;
  }();
  if (!n) return "undecodable";
  // Only the keys of databases this process has open verify: a peer of another installation
  // signs with its own key, which this user can read but which is none of ours.
  const std::string database = busKeyDatabase(*n);
  if (!db::IsCached(database)) return countDropped("foreign");
  std::optional<std::string> key = LoadBusKey(database);
  if (!key || !VerifyDatagramTag(*key, opened->json, opened->tag_hex)) {
    return countDropped("unverified");
  }
  if (!validRuntimeLeaseNotification(*n)) return "invalid";
  if (n->OriginInstanceID == runtimeOwnerID()) return "own";

  BusState& bus = Bus();
  std::vector<RuntimeLeaseCallback> callbacks;
  {
    std::lock_guard lock(bus.mu);
    if (rememberRuntimeLeaseMessageLocked(bus, n->MessageID, Clock::now())) return "repeat";
    for (const auto& [id, cb] : bus.subscribers) callbacks.push_back(cb);
  }
  ingestRuntimeOwnership(*n);
  runtimeLeaseBusLogf(
      Sprintf("[udp] received type=%s session=%q origin=%s origin_instance=%s message=%s epoch=%d "
              "source=%s",
              n->Type, n->SessionID, n->Origin, n->OriginInstanceID, n->MessageID, n->Epoch,
              datagram.source()));
  for (const auto& cb : callbacks) {
    RuntimeLeaseNotification copy = *n;
    cb(copy);
  }
  return "";
}

bool RuntimeLeaseBusListening() {
  BusState& bus = Bus();
  std::lock_guard lock(bus.mu);
  return bus.socket != nullptr;
}

}  // namespace detail
}  // namespace quarn::session::lease
