// The waits of the runtime leases and the bus, in one place so that tests can shorten them.
#pragma once

#include <chrono>
#include <cstdint>

namespace quarn::session::lease {

/// The production figures are the defaults; only tests change them.
struct LeaseTimings {
  /// Seconds a row stays live after an acquisition or renewal (database clock).
  std::int64_t ttl_seconds = 15;
  /// The heartbeat's tick.
  std::chrono::milliseconds heartbeat_interval{3000};
  /// How long one renewal keeps retrying.
  std::chrono::milliseconds renew_window{16000};
  /// The pause between renewal attempts.
  std::chrono::milliseconds renew_retry_pause{200};
  /// The bus sender's back-off after a failed dial.
  std::chrono::milliseconds sender_backoff{5000};
};

/// The figures in force: the defaults, or those QUARN_TEST_LEASE_TTL scales for a test's child
/// process (timings.cpp). Safe from any thread.
LeaseTimings CurrentLeaseTimings();

/// For tests: replaces the figures while alive. Threads already waiting keep the figures
/// they read.
class ScopedLeaseTimingsForTest {
 public:
  explicit ScopedLeaseTimingsForTest(LeaseTimings timings);
  ~ScopedLeaseTimingsForTest();
  ScopedLeaseTimingsForTest(const ScopedLeaseTimingsForTest&) = delete;
  ScopedLeaseTimingsForTest& operator=(const ScopedLeaseTimingsForTest&) = delete;

 private:
  LeaseTimings saved_;
};

}  // namespace quarn::session::lease
