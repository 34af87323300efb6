// The lease-bus datagram: one JSON object per event (version 3).
#pragma once

#include <cstdint>
#include <string>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::session::lease {

inline constexpr int kRuntimeLeaseNotificationVersion = 3;

/// One announcement. Keys are written in field order; those marked "omitted" are left out
/// when empty or zero.
struct RuntimeLeaseNotification {
  int Version = 0;
  std::string MessageID;
  std::string Type;              // "acquired", "released", "lost", "state_changed",
                                 // "ownership_snapshot", "database_rebuilt"
  std::string SessionID;         // omitted
  std::string DatabaseIdentity;  // omitted
  std::string Path;              // omitted; "database_rebuilt" only
  std::string Origin;            // omitted
  std::string OriginInstanceID;
  std::string OwnerInstanceID;  // omitted
  std::int64_t OwnerPID = 0;    // omitted
  std::string RunID;            // omitted
  std::int64_t Epoch = 0;       // omitted
  std::int64_t ExpiresAt = 0;   // omitted; Unix seconds
  std::uint64_t Seq = 0;        // omitted
  std::string RunStatus;        // omitted
  std::string Phase;            // omitted

  friend bool operator==(const RuntimeLeaseNotification&,
                         const RuntimeLeaseNotification&) = default;
};

void to_json(ordered_json& j, const RuntimeLeaseNotification& n);
/// Reads the known keys (any letter case) over `n`; unknown keys are ignored.
Status ReadOver(const ordered_json& j, RuntimeLeaseNotification& n);

}  // namespace quarn::session::lease
