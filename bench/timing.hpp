// The timing helpers of the benchmarks that measure round trips themselves.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace quarn::bench {

/// Milliseconds since `start`.
inline double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

/// The middle value of `v` (the upper one of an even count); 0 for none. On a busy machine a
/// median is what a single descheduled round trip does not swamp.
inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace quarn::bench
