#include "internal/session/lease/timings.hpp"

#include <mutex>

namespace quarn::session::lease {
namespace {

std::mutex& TimingsMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

LeaseTimings& Stored() {
  static auto* timings = new LeaseTimings();  // guarded by TimingsMutex()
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
