// JSON forms that both markets send in slightly different shapes: tag lists, versions and
// timestamps that come as several JSON types. A value of any other type fails the whole body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/skillhub/market.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::skillhub {

/// Tags as null, an array of strings, or an object whose sorted keys give "key=value" for
/// non-empty string values and the bare key otherwise.
struct WireTags {
  std::vector<std::string> values;
};
Status ReadJSONValue(const ordered_json& value, WireTags& out);

/// A version as null, a string, or an object holding "version".
struct WireVersion {
  std::string text;
};
Status ReadJSONValue(const ordered_json& value, WireVersion& out);

/// A time as null, RFC 3339 text, or a number of seconds (milliseconds above 10^12).
struct WireTimestamp {
  Time time;
};
Status ReadJSONValue(const ordered_json& value, WireTimestamp& out);

struct WireStats {
  std::int64_t downloads = 0;
  std::int64_t installs = 0;
  std::int64_t stars = 0;
};
Status ReadOver(const ordered_json& object, WireStats& out);

struct WireOwner {
  std::string handle;
  std::string displayName;
};
Status ReadOver(const ordered_json& object, WireOwner& out);

/// A JSON value kept as it came (null stays unset).
struct WireAny {
  std::optional<ordered_json> value;
};
Status ReadJSONValue(const ordered_json& value, WireAny& out);

Status ReadOver(const ordered_json& object, SkillFile& out);
Status ReadOver(const ordered_json& object, Category& out);

/// Milliseconds since the epoch at the local offset; the zero time below 1.
Time LocalTimeFromMillis(std::int64_t millis);

}  // namespace quarn::skillhub
