#include "internal/session/lease/timings.hpp"

#include <algorithm>
#include <mutex>

#include "internal/util/duration.hpp"

namespace quarn::session::lease {
namespace {

// End-to-end tests that kill a process shorten the lease its successor waits out through
// QUARN_TEST_LEASE_TTL (whole seconds, at least 2); the heartbeat and the renewal window
// keep their proportions to it.
LeaseTimings InitialTimings() {
  LeaseTimings timings;
  const auto ttl = PositiveDurationFromEnv("QUARN_TEST_LEASE_TTL");
  if (!ttl) return timings;
  const auto seconds =
      std::max<std::int64_t>(2, std::chrono::duration_cast<std::chrono::seconds>(*ttl).count());
  timings.ttl_seconds = seconds;
  timings.heartbeat_interval = std::chrono::milliseconds(seconds * 200);
  timings.renew_window = std::chrono::milliseconds(seconds * 1000 + 1000);
  return timings;
}

std::mutex& TimingsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

LeaseTimings& Stored() {
  static auto* timings = new LeaseTimings(InitialTimings());  // guarded by TimingsMutex()
  return *timings;
}

}  // namespace

LeaseTimings CurrentLeaseTimings() {
  std::lock_guard lock(TimingsMutex());
  return Stored();
}

ScopedLeaseTimingsForTest::ScopedLeaseTimingsForTest(LeaseTimings timings) {
  std::lock_guard lock(TimingsMutex());
  saved_ = Stored();
  Stored() = timings;
}

ScopedLeaseTimingsForTest::~ScopedLeaseTimingsForTest() {
  std::lock_guard lock(TimingsMutex());
  Stored() = saved_;
}

}  // namespace quarn::session::lease
