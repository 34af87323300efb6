// Durations in their short text form: "1h30m0s", "1.5s", "300ms", "0s".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn {

/// The text of `d`, the one form for logs, errors and people alike: hours, minutes and
/// seconds with a fraction for a second or more ("1h30m0s", "10m0s", "1.5s", "-3s"); below a
/// second the largest of ms, µs and ns that keeps an integer part ("999ms", "1.5µs", "500ns");
/// "0s" for zero. Trailing zeros of a fraction are dropped.
std::string FormatDuration(std::chrono::nanoseconds d);

/// Reads the same syntax: an optional sign, then one or more decimal numbers, each with a
/// unit of "ns", "us", "µs", "μs", "ms", "s", "m" or "h" ("300ms", "1m5s", "1.5h", "-3s");
/// "0" alone is allowed. Errors: `invalid duration "x"`, `missing unit in duration "5"`,
/// `unknown unit "d" in duration "2d"`, and overflow past about 292 years.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

/// The positive duration the environment variable `name` gives (surrounding blanks allowed);
/// none when it is unset, empty, unreadable, zero or negative. For timings tests shorten.
std::optional<std::chrono::nanoseconds> PositiveDurationFromEnv(const char* name);

}  // namespace quarn
