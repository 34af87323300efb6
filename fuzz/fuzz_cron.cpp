// Cron schedules: any text parses to a next instant later than now, or to an error.
#include <cstdint>
#include <string_view>

#include "internal/cron/schedule.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const quarn::Time now = *quarn::ParseRFC3339("2026-03-29T00:30:00+01:00");
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto outcome = quarn::cron::ParseSchedule(text, now);
  if (outcome && !outcome->OneShot && !(now < outcome->Next)) __builtin_trap();
  return 0;
}
