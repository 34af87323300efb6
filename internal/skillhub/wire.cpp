/*
 * Turns JSON that differs in shape between senders into plain structs, and those into the
 * summaries and pages that callers get. The ReadJSONValue overloads look at the type of a value
 * and change their output only once the conversion has succeeded. The ReadOver overloads instead
 * fill a struct field by field through ReadField, so a failure part way leaves the earlier fields
 * written. A parsed WireItem then goes through SummaryOf, and the resulting list through
 * SinglePage. Nothing here keeps state between calls.
 */
#include "internal/skillhub/wire.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::skillhub {

Status ReadJSONValue(const ordered_json& value, WireTags& out) {
  if (value.is_null()) {
    out.values.clear();
    return Ok();
  }
  // Collected in a local list, so a bad element half way through an array leaves the caller's tags
  // as they were.
  std::vector<std::string> tags;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!element.is_string()) {
        return Fail(Errorf("tags: expected a string, got %s", JSONTypeName(element)));
      }
      tags.push_back(element.get<std::string>());
    }
  } else if (value.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, element] : value.items()) keys.push_back(key);
    // Sorting makes the result independent of the order in which the object lists its keys, which
    // ordered_json preserves. For example {"os":"linux","beta":""} gives "beta", "os=linux".
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
      const auto& element = value.at(key);
      if (element.is_string() && !element.get<std::string>().empty()) {
        tags.push_back(key + "=" + element.get<std::string>());
      } else {
        // An empty string, a number, a bool or a nested value adds nothing to the tag, and unlike
        // in the array form it is not an error.
        tags.push_back(key);
      }
    }
  } else {
    return Fail(Errorf("tags: expected an array or object, got %s", JSONTypeName(value)));
  }
  out.values = std::move(tags);
  return Ok();
}

Status ReadJSONValue(const ordered_json& value, WireVersion& out) {
  if (value.is_null()) {
    out.text.clear();
    return Ok();
  }
  if (value.is_string()) {
    out.text = value.get<std::string>();
    return Ok();
  }
  if (value.is_object()) {
    std::string text;
    QUARN_TRY(ReadField(value, "version", text));
    out.text = std::move(text);
    return Ok();
  }
  return Fail(Errorf("version: expected a string or object, got %s", JSONTypeName(value)));
}

Time LocalTimeFromMillis(std::int64_t millis) {
  // Zero and negative counts mean no time is set, so they give the zero Time rather than a date in
  // or before 1970.
  if (millis < 1) return Time();
  return Time::FromUnixMilli(millis).Local();
}

Status ReadJSONValue(const ordered_json& value, WireTimestamp& out) {
  if (value.is_null()) {
    out.time = Time();
    return Ok();
  }
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    auto parsed = ParseRFC3339(text);
    if (!parsed) return Fail(Errorf("parse timestamp %q: %w", text, parsed.error()));
    out.time = *parsed;
    return Ok();
  }
  std::string text(TrimSpace(WriteJSON(value)));
  // Raw JSON is let through next to plain numbers, since its text may still be a number; the
  // strtod call below decides. Bools, arrays and objects stop here.
  if (!value.is_number() && !IsRawJSON(value)) {
    return Fail(Errorf("parse timestamp %q: %w", text, Error("invalid syntax")));
  }
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  double number = std::strtod(text.c_str(), &end);
  // The whole text must be one finite number: nothing parsed, trailing characters, a value out of
  // range, and the "inf" and "nan" that strtod accepts are all refused.
  if (end == text.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(number)) {
    return Fail(Errorf("parse timestamp %q: %w", text, Error("invalid syntax")));
  }
  // The size alone tells the unit: 1700000000 is read as seconds and 1700000000000 as
  // milliseconds, both the same moment in 2023. Exactly 1e12 still counts as seconds. The cast
  // drops any fraction.
  if (number > 1e12) {
    out.time = Time::FromUnixMilli(static_cast<std::int64_t>(number)).Local();
  } else {
    out.time = Time::FromUnix(static_cast<std::int64_t>(number)).Local();
  }
  return Ok();
}

Status ReadOver(const ordered_json& object, WireStats& out) {
  QUARN_TRY(ReadField(object, "downloads", out.downloads));
  QUARN_TRY(ReadField(object, "installs", out.installs));
  QUARN_TRY(ReadField(object, "stars", out.stars));
  return Ok();
}

Status ReadOver(const ordered_json& object, WireItem& out) {
  QUARN_TRY(ReadField(object, "slug", out.slug));
  QUARN_TRY(ReadField(object, "name", out.name));
  QUARN_TRY(ReadField(object, "displayName", out.displayName));
  QUARN_TRY(ReadField(object, "description", out.description));
  QUARN_TRY(ReadField(object, "summary", out.summary));
  QUARN_TRY(ReadField(object, "version", out.version));
  QUARN_TRY(ReadField(object, "category", out.category));
  QUARN_TRY(ReadField(object, "homepage", out.homepage));
  QUARN_TRY(ReadField(object, "iconUrl", out.iconUrl));
  QUARN_TRY(ReadField(object, "sourceUrl", out.sourceUrl));
  QUARN_TRY(ReadField(object, "downloads", out.downloads));
  QUARN_TRY(ReadField(object, "installs", out.installs));
  QUARN_TRY(ReadField(object, "stars", out.stars));
  QUARN_TRY(ReadField(object, "score", out.score));
  QUARN_TRY(ReadField(object, "verified", out.verified));
  QUARN_TRY(ReadField(object, "tags", out.tags));
  QUARN_TRY(ReadField(object, "stats", out.stats));
  return Ok();
}

const std::string& FirstNonEmpty(const std::string& a, const std::string& b) {
  return a.empty() ? b : a;
}

SkillSummary SummaryOf(const WireItem& item, std::string_view market) {
  SkillSummary s;
  s.Market = std::string(market);
  s.ID = item.slug;
  s.Slug = item.slug;
  // Only Name falls back to the display name; DisplayName below stays empty when the item has
  // none.
  s.Name = FirstNonEmpty(item.name, item.displayName);
  s.DisplayName = item.displayName;
  s.Version = item.version;
  s.Category = item.category;
  s.Tags = item.tags.values;
  s.IconURL = item.iconUrl;
  s.Homepage = item.homepage;
  s.SourceURL = item.sourceUrl;
  // A zero count cannot be told from an absent one, so zero falls through to the stats: downloads
  // 0 with stats.downloads 15 gives 15, while downloads 3 stays 3 whatever the stats say.
  s.Downloads = item.downloads != 0 ? item.downloads : item.stats.downloads;
  s.Installs = item.installs != 0 ? item.installs : item.stats.installs;
  s.Stars = item.stars != 0 ? item.stars : item.stats.stars;
  s.Score = item.score;
  s.Verified = item.verified;
  return s;
}

// Zero and negative limits count as not asked for: 0 gives 20, 1 stays 1 and 250 becomes 100.
int PageSizeFor(int limit) { return limit < 1 ? 20 : std::min(limit, 100); }

SearchPage SinglePage(std::vector<SkillSummary> items, int page_size) {
  SearchPage page;
  page.Items = std::move(items);
  // Counted from page.Items because the parameter has been moved from by now. The page size passed
  // in is only reported; it does not cut the list.
  page.Total = static_cast<std::int64_t>(page.Items.size());
  page.Page = 1;
  page.PageSize = page_size;
  return page;
}

Status ReadOver(const ordered_json& object, WireOwner& out) {
  QUARN_TRY(ReadField(object, "handle", out.handle));
  QUARN_TRY(ReadField(object, "displayName", out.displayName));
  return Ok();
}

Status ReadJSONValue(const ordered_json& value, WireAny& out) {
  if (value.is_null()) {
    // Clearing the optional also drops a value left from an earlier read, so a set value is never
    // a JSON null.
    out.value.reset();
  } else {
    out.value = value;
  }
  return Ok();
}

Status ReadOver(const ordered_json& object, SkillFile& out) {
  QUARN_TRY(ReadField(object, "path", out.Path));
  QUARN_TRY(ReadField(object, "sha256", out.SHA256));
  QUARN_TRY(ReadField(object, "size", out.Size));
  return Ok();
}

Status ReadOver(const ordered_json& object, Category& out) {
  QUARN_TRY(ReadField(object, "key", out.Key));
  QUARN_TRY(ReadField(object, "name", out.Name));
  QUARN_TRY(ReadField(object, "nameEn", out.NameEn));
  QUARN_TRY(ReadField(object, "children", out.Children));
  return Ok();
}

}  // namespace quarn::skillhub
