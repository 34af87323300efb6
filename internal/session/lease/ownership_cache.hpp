// What this process has learnt from the lease bus (and from database reads) about which
// process holds the lease of which session. It knows when its knowledge may be out of date
// and says so: callers treat "stale" as "read the database".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/session/lease/leases.hpp"
#include "internal/session/lease/notification.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session::lease {

/// One cached view of a session's lease.
struct RuntimeOwnershipEntry {
  std::string DatabaseIdentity;
  std::string SessionID;
  std::string OwnerInstanceID;
  std::int64_t OwnerPID = 0;
  std::int64_t Epoch = 0;
  std::string Purpose;
  std::string RunID;
  std::string State;  // always "active"
  std::string RunStatus;
  std::string Phase;
  Time ExpiresAt;  // unset when the announcement carried none
  std::uint64_t Seq = 0;
  std::string OriginInstanceID;
  Time AppliedAt;
  bool FromDatabase = false;
};

struct RuntimeOwnershipLookup {
  RuntimeOwnershipEntry entry;
  bool found = false;
  bool fresh = false;  // applied at most 30 s ago
  bool stale = false;  // do not trust the cache for this session
};

/// Applies one accepted notification (the bus listener calls it for each). Safe from any
/// thread, as are the others.
void ingestRuntimeOwnership(const RuntimeLeaseNotification& n);
RuntimeOwnershipLookup LookupRuntimeOwnership(std::string_view database_identity,
                                              std::string_view session_id);
/// Replaces the cached view with what the database said (a valid active snapshot), or
/// forgets the session.
void PrimeRuntimeOwnership(std::string_view database_identity, std::string_view session_id,
                           const std::optional<RuntimeLeaseSnapshot>& snapshot,
                           std::string_view run_id, std::string_view run_status);

namespace detail {
/// For tests: the cache's clock (empty restores the wall clock) and an empty cache.
void SetOwnershipClockForTest(std::function<Time()> now);
void ResetOwnershipCacheForTest();
std::size_t OwnershipCacheSize();
}  // namespace detail

}  // namespace quarn::session::lease
