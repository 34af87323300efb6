// The sending side of the lease bus.
#include "internal/session/lease/bus.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/session/lease/bus_key.hpp"
#include "internal/session/lease/identity.hpp"
#include "internal/session/lease/timings.hpp"
#include "internal/util/json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session::lease {
namespace {

// Limit for JSON and tag together. The listener reads into a buffer of the same size, so a longer
// datagram could not arrive whole.
constexpr std::size_t kMaxDatagramBytes = 4096;
constexpr std::chrono::milliseconds kWriteTimeout{200};

std::atomic<std::uint64_t> g_seq{0};
// Part of the generated message ids, so that two ids made at the same clock reading still differ.
std::atomic<std::uint64_t> g_message{0};

struct LogSubscribers {
  std::mutex mu;
  std::uint64_t last = 0;                                               // guarded by mu
  std::map<std::uint64_t, std::function<void(std::string_view)>> subs;  // guarded by mu
};

LogSubscribers& Logs() {
  // Allocated once and never freed, so a thread that logs while static objects are being destroyed
  // still finds a live mutex and map.
  static auto* logs = new LogSubscribers();
  return *logs;
}

struct Sender {
  std::mutex mu;
  std::shared_ptr<UdpSender> conn;  // guarded by mu
  Time backoff_until;               // guarded by mu
};

Sender& TheSender() {
  static auto* sender = new Sender();
  return *sender;
}

// Returns the shared socket and dials when there is none or the port has changed since. The lock
// is held through the dial, so concurrent senders do not dial side by side: those that waited find
// the new socket or the back-off.
Result<std::shared_ptr<UdpSender>> SenderConn(const RuntimeLeaseBusAddresses& addr) {
  Sender& s = TheSender();
  std::lock_guard lock(s.mu);
  if (s.conn && s.conn->address() == addr.broadcast) return s.conn;
  s.conn.reset();
  const Time now = Time::Now();
  if (now < s.backoff_until) {
    return Fail(Sprintf("runtime lease bus sender is backing off until %s",
                        FormatRFC3339(s.backoff_until)));
  }
  Result<std::shared_ptr<UdpSender>> conn = UdpSender::Dial("127.255.255.255", addr.port);
  if (!conn) {
    s.backoff_until = now + CurrentLeaseTimings().sender_backoff;
    return Fail(conn.error());
  }
  s.conn = *conn;
  return s.conn;
}

void DropSenderConn(const std::shared_ptr<UdpSender>& conn) {
  Sender& s = TheSender();
  std::lock_guard lock(s.mu);
  // Another thread may have replaced the failed socket by now; its new one must stay.
  if (s.conn == conn) s.conn.reset();
}

void LogSendFailure(const RuntimeLeaseNotification& n, const Error& err) {
  runtimeLeaseBusLogf(Sprintf(
      "[udp] send failed type=%s session=%q origin=%s origin_instance=%s message=%s error=%v",
      n.Type, n.SessionID, n.Origin, n.OriginInstanceID, n.MessageID, err));
}

}  // namespace

RuntimeLeaseBusAddresses runtimeLeaseBusAddresses() {
  const char* env = std::getenv("QUARN_RUNTIME_BUS_PORT");
  std::string port(TrimSpace(env ? env : ""));
  if (port.empty()) port = "49371";
  return {port, ":" + port, "127.255.255.255:" + port};
}

void publishRuntimeLeaseNotification(RuntimeLeaseNotification n) {
  // A rebuild concerns a whole database and needs no session id. Other types without one are
  // dropped without a log line.
  if (n.SessionID.empty() && n.Type != "database_rebuilt") return;
  n.Version = kRuntimeLeaseNotificationVersion;
  n.OriginInstanceID = runtimeOwnerID();
  // Counting starts at 1, which leaves 0 to mean "not set".
  if (n.Seq == 0) n.Seq = ++g_seq;
  if (TrimSpace(n.Origin).empty()) n.Origin = "runtime";
  if (n.MessageID.empty()) {
    n.MessageID = Sprintf("%s-%d-%d", n.OriginInstanceID, Time::Now().UnixNano(), ++g_message);
  }
  ordered_json doc = n;
  const std::string json = WriteJSON(doc);
  // With 65 bytes for the tag, the JSON may take 4096 - 65 = 4031 bytes.
  if (json.size() + kDatagramTagBytes > kMaxDatagramBytes) return;

  Result<std::string> key = LoadOrCreateBusKey(busKeyDatabase(n));
  if (!key) return LogSendFailure(n, key.error());
  const RuntimeLeaseBusAddresses addr = runtimeLeaseBusAddresses();
  Result<std::shared_ptr<UdpSender>> conn = SenderConn(addr);
  if (!conn) return LogSendFailure(n, conn.error());
  if (Status sent = (*conn)->Send(SealDatagram(*key, json), kWriteTimeout); !sent) {
    // Dropping the socket sets no back-off, so the next publish dials again at once; only a failed
    // dial starts the waiting time.
    DropSenderConn(*conn);
    return LogSendFailure(n, sent.error());
  }
  runtimeLeaseBusLogf(
      Sprintf("[udp] sent type=%s session=%q origin=%s origin_instance=%s message=%s epoch=%d",
              n.Type, n.SessionID, n.Origin, n.OriginInstanceID, n.MessageID, n.Epoch));
}

void NotifyRuntimeStateChanged(std::string_view session_dir, std::string_view session_id,
                               std::string_view origin) {
  RuntimeLeaseNotification n;
  n.Type = "state_changed";
  n.SessionID = std::string(session_id);
  n.Origin = std::string(origin);
  // With a blank folder the identity stays empty, and busKeyDatabase falls back to the default
  // folder's database for the key.
  if (!TrimSpace(session_dir).empty()) n.DatabaseIdentity = runtimeDatabaseIdentity(session_dir);
  publishRuntimeLeaseNotification(std::move(n));
}

std::function<void()> SubscribeRuntimeLeaseLogs(std::function<void(std::string_view)> callback) {
  if (!callback) return [] {};
  LogSubscribers& logs = Logs();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(logs.mu);
    id = ++logs.last;
    logs.subs.emplace(id, std::move(callback));
  }
  // Captures the id and not the callback. Ids are not reused, so a second call finds nothing to
  // erase.
  return [id] {
    LogSubscribers& l = Logs();
    std::lock_guard lock(l.mu);
    l.subs.erase(id);
  };
}

void runtimeLeaseBusLogf(const std::string& line) {
  std::vector<std::function<void(std::string_view)>> callbacks;
  {
    LogSubscribers& logs = Logs();
    std::lock_guard lock(logs.mu);
    // The copies are called after the lock is released, so a callback may subscribe or unsubscribe
    // without deadlocking on mu. A callback copied just before its removal can still run once
    // afterwards.
    for (const auto& [id, cb] : logs.subs) callbacks.push_back(cb);
  }
  for (const auto& cb : callbacks) cb(line);
}

namespace detail {
void ResetRuntimeLeaseBusSender() {
  Sender& s = TheSender();
  std::lock_guard lock(s.mu);
  s.conn.reset();
  s.backoff_until = Time();
}
}  // namespace detail

}  // namespace quarn::session::lease
