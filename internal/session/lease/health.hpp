// Counters of the lease heartbeat per sessions folder and of leases lost to fencing,
// published as the process counter "quarn_runtime_lease".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::session::lease {

/// The published record of one sessions folder.
struct LeaseHeartbeatHealth {
  std::string DatabaseIdentity;  // the last element of the folder's path
  Time LastAttemptAt;            // UTC; the zero time until set
  Time LastSuccessAt;
  std::int64_t ConsecutiveFailures = 0;
  std::uint64_t Attempts = 0;
  std::uint64_t Failures = 0;
  std::uint64_t FenceLosses = 0;
  std::int64_t MaxRenewDurationNs = 0;
};
void to_json(ordered_json& j, const LeaseHeartbeatHealth& h);

/// Counts one renewal attempt of the folder `dir_key` (a leaseDirKey) and its duration.
/// Safe from any thread, as are the others.
void recordHeartbeatSuccess(std::string_view dir_key, std::chrono::nanoseconds took);
void recordHeartbeatFailure(std::string_view dir_key, std::chrono::nanoseconds took);
/// Counts one lease of the folder found fenced out by another owner.
void recordLeaseFenceLoss(std::string_view dir_key);

/// One record per folder, by DatabaseIdentity.
std::vector<LeaseHeartbeatHealth> LeaseHeartbeatHealthStats();
/// {"leaseLostCount": n, "heartbeat": [records]}, computed afresh at every call.
ordered_json leaseHealthSnapshot();
/// Publishes leaseHealthSnapshot as "quarn_runtime_lease" on the debug endpoint's counters;
/// the start-up calls it once.
void PublishLeaseHealth();

namespace detail {
/// For tests: forgets every record and the lost count.
void ResetLeaseHealthForTest();
}  // namespace detail

}  // namespace quarn::session::lease
