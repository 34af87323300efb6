// JSON forms that both markets send in slightly different shapes: tag lists, versions and
// timestamps that come as several JSON types, and the fields of a skill item both name
// alike; a value of any other type fails the whole body. Also the answers both clients build
// from them.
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

/// The fields of a skill item that both markets send under the same names.
struct WireItem {
  std::string slug, name, displayName, description, summary, version, category;
  std::string homepage, iconUrl, sourceUrl;
  std::int64_t downloads = 0, installs = 0, stars = 0;
  double score = 0;
  bool verified = false;
  WireTags tags;
  WireStats stats;
};
Status ReadOver(const ordered_json& object, WireItem& out);

/// `a`, or `b` when `a` is empty.
const std::string& FirstNonEmpty(const std::string& a, const std::string& b);

/// The summary of `item` on `market` as both markets fill it: id and slug from the slug,
/// the name (else the display name), the display name, version, category, tags, icon,
/// homepage and source, the counts (each from the item, else from its stats), score and
/// verification. The clients then lay their own fields over it.
SkillSummary SummaryOf(const WireItem& item, std::string_view market);

/// The page size of a query: 20 when none is asked for, at most 100.
int PageSizeFor(int limit);
/// One page that holds every item of an answer: the first, with the count as its total.
SearchPage SinglePage(std::vector<SkillSummary> items, int page_size);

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
