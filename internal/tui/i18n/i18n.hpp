// The terminal UI's message catalogue in English and Chinese, and the choice of the display
// language from the `tuilang` setting and the local time zone.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/sprintf.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::tui::i18n {

/// Display languages.
inline constexpr std::string_view kEnglish = "en";
inline constexpr std::string_view kChinese = "zh";

/// Looks texts up in one language. A small value, copied freely; safe from any thread (the
/// catalogue is built once, on first use, and only read afterwards).
class Translator {
 public:
  explicit Translator(std::string language = std::string(kEnglish))
      : language_(std::move(language)) {}

  const std::string& Language() const { return language_; }

  /// The text of `id` in this language, else in English, else the id itself. With
  /// arguments the text is a printf-style template filled with them (see Sprintf);
  /// without, it is returned as it stands, placeholders included.
  template <class... Args>
  std::string Text(std::string_view id, const Args&... args) const {
    if constexpr (sizeof...(Args) == 0) {
      return TextArgs(id, {});
    } else {
      const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
      return TextArgs(id, list);
    }
  }
  std::string TextArgs(std::string_view id, std::span<const FormatArg> args) const;

  /// Text as a function value, for components that translate through a callback.
  using Func = std::function<std::string(std::string_view id, std::span<const FormatArg> args)>;
  Func AsFunc() const;

 private:
  std::string language_;
};

/// The normalised `tuilang` setting: "auto", "en" or "zh", and whether the text was valid.
/// Blank and "auto" give ("auto", true); anything else unknown gives ("auto", false).
std::pair<std::string, bool> ParseConfigured(std::string_view text);

/// A time zone as far as the language choice needs one: its offset from UTC at an instant.
class Zone {
 public:
  /// The process's local zone (the TZ variable or the system's), offsets from localtime_r.
  static Zone Local();
  /// A zone always `seconds` east of UTC.
  static Zone Fixed(int seconds);
  int OffsetAt(const Time& t) const { return offset_(t); }

 private:
  explicit Zone(std::function<int(const Time&)> offset) : offset_(std::move(offset)) {}
  std::function<int(const Time&)> offset_;
};

/// The display language: "en" and "zh" as configured; "auto" is "zh" exactly when `zone`
/// is at +08:00 at time `t`, else "en" (also without a zone).
std::string Resolve(std::string_view configured, const Time& t, const Zone* zone);

/// "UTC+08:00", "UTC-03:30", "UTC+00:00"; "unknown" without a zone.
std::string UTCOffset(const Time& t, const Zone* zone);

}  // namespace quarn::tui::i18n
