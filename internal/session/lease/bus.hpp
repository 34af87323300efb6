// The runtime lease bus: best-effort UDP announcements of lease, run-state and database
// rebuild changes between the processes that share a sessions folder. Datagrams go to the
// loopback broadcast address 127.255.255.255 on port 49371 (QUARN_RUNTIME_BUS_PORT); every
// listening process binds the port on all interfaces and drops datagrams that do not come
// from a loopback address or whose tag does not verify (see bus_key.hpp). The database
// stays the only authority on who owns a session.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/session/lease/notification.hpp"
#include "internal/session/lease/udp.hpp"

namespace quarn::session::lease {

struct RuntimeLeaseBusAddresses {
  std::string port;       // QUARN_RUNTIME_BUS_PORT trimmed, else "49371"
  std::string listen;     // ":" + port
  std::string broadcast;  // "127.255.255.255:" + port
};
/// Read afresh from the environment at every call.
RuntimeLeaseBusAddresses runtimeLeaseBusAddresses();

/// Sends `n` on the caller's thread, filling version, origin instance, seq, origin and
/// message id; never reports failure (failures become bus log lines). Safe from any thread.
void publishRuntimeLeaseNotification(RuntimeLeaseNotification n);

/// Publishes "state_changed" for the session with `origin`; the database identity is set only
/// for a non-blank folder.
void NotifyRuntimeStateChanged(std::string_view session_dir, std::string_view session_id,
                               std::string_view origin);

/// `callback` gets every bus log line ("[udp] ...") on the thread that logs it, until the
/// returned function (idempotent) is called. Subscribing starts no listener.
std::function<void()> SubscribeRuntimeLeaseLogs(std::function<void(std::string_view)> callback);
/// Hands `line` to the log subscribers; without subscribers it goes nowhere.
void runtimeLeaseBusLogf(const std::string& line);

using RuntimeLeaseCallback = std::function<void(const RuntimeLeaseNotification&)>;

/// Adds a subscriber of every accepted notification of other processes (after the ownership
/// cache has seen it) and starts the listener when it is not running. Callbacks run one after
/// another on the listener thread: hand long work to another thread. The returned function
/// removes the subscriber (idempotent); the last removal closes the listener.
std::function<void()> SubscribeRuntimeLeaseNotifications(RuntimeLeaseCallback callback);

/// The checks a received notification must pass (version, ids, lengths, type).
bool validRuntimeLeaseNotification(const RuntimeLeaseNotification& n);

/// QUARN_RUNTIME_SNAPSHOT_INTERVAL as a positive duration, else 10 s.
std::chrono::nanoseconds runtimeOwnershipSnapshotIntervalValue();

/// Closes the listener, drops every subscriber and joins the bus threads. For the end of the
/// process (and tests); a later subscription starts afresh.
void StopRuntimeLeaseBus();

namespace detail {
/// Why a datagram was dropped, or "" when it was delivered. The listener's whole handling of
/// one datagram, for tests that cannot produce a source address.
std::string HandleRuntimeLeaseDatagram(const ReceivedDatagram& datagram);
/// True while a listener socket is bound.
bool RuntimeLeaseBusListening();
/// Forgets the sender socket and its back-off.
void ResetRuntimeLeaseBusSender();
}  // namespace detail

}  // namespace quarn::session::lease
