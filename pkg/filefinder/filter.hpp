// Size, modification-time and owner constraints of a file search.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::filefinder {

enum class SizeKind { kAtLeast = 0, kAtMost = 1, kExactly = 2 };

struct SizeFilter {
  SizeKind Kind = SizeKind::kExactly;
  uint64_t Limit = 0;
  bool IsWithin(uint64_t size) const;
};

/// "+1k" (at least 1000 bytes), "-1ki" (at most 1024), "10mb" (exactly); a unit is required.
Result<SizeFilter> ParseSize(std::string_view text);

enum class TimeKind { kBefore = 0, kAfter = 1 };

struct TimeFilter {
  TimeKind Kind = TimeKind::kBefore;
  Time Limit;
  bool AppliesTo(const Time& t) const;
};

/// The clock the duration forms count back from; tests may replace it.
extern std::function<Time()> clock_now;

/// Filters from a duration ("2weeks", "1h30min", "1d 12h"), "@<unix seconds>" or a date
/// (RFC 3339, "2024-01-02 15:04:05", "2024-01-02T15:04:05", "2024-01-02 15:04",
/// "2024-01-02"; all but the first in local time).
Result<TimeFilter> After(std::string_view text);
Result<TimeFilter> Before(std::string_view text);

struct OwnerFilter {
  enum class Check { kNone = 0, kEqual = 1, kNotEqual = 2 };
  Check UserCheck = Check::kNone;
  uint32_t Uid = 0;
  Check GroupCheck = Check::kNone;
  uint32_t Gid = 0;
  bool Matches(const struct stat& st) const;
};

struct ParsedOwner {
  OwnerFilter filter;
  bool constrains = false;  // the user or the group is checked
};

/// "user", "user:group", ":group", "!root", numeric ids; names from the user and group
/// databases.
Result<ParsedOwner> ParseOwner(std::string_view text);

}  // namespace quarn::filefinder
