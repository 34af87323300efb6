// Token counts as providers report them: brought into a sane range before anything adds
// them up.
#pragma once

#include <cstdint>

namespace quarn::provider {

struct Usage;

/// The largest token count a usage record holds. Far above any real turn, and small enough
/// that sums of counts (totals, a session's turns) stay far from overflowing 64 bits.
inline constexpr int64_t kMaxTokenCount = int64_t{1} << 40;

/// `count` brought into 0..kMaxTokenCount: what a stream sends is not trusted to be sane.
int64_t ClampTokenCount(int64_t count);
/// `a + b` for counts, saturating at kMaxTokenCount instead of overflowing.
int64_t AddTokenCounts(int64_t a, int64_t b);
/// Brings every count of `usage` into 0..kMaxTokenCount. Every adapter calls it on what its
/// stream reported, and reading a stored record does too, so sums of counts cannot overflow.
void ClampUsageCounts(Usage& usage);

}  // namespace quarn::provider
