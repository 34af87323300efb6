/*
 * Turns message ids into display text and chooses the display language. Lookups share one
 * process-wide catalogue filled from the compiled-in tables; a Translator adds a language code and
 * the fallbacks, so an unknown id comes back as its own text. For the language, ParseConfigured
 * normalises the setting first, and Resolve then settles "auto" from a zone's offset at a given
 * instant.
 */
#include "internal/tui/i18n/i18n.hpp"

#include <time.h>

#include <cctype>
#include <cstdlib>
#include <unordered_map>

#include "internal/tui/i18n/tables.hpp"

namespace quarn::tui::i18n {
namespace {

using Texts = std::unordered_map<std::string_view, std::string_view>;

// Keys and texts are views of the tables' characters, not copies, so those must stay valid as long
// as the catalogue.
struct Catalogue {
  Texts en;
  Texts zh;
};

const Catalogue& TheCatalogue() {
  // A function-local static is initialised once even when threads race to it, so lookups need no
  // lock.
  static const Catalogue catalogue = [] {
    Catalogue c;
    const std::pair<const detail::Entry*, std::size_t> tables[] = {
        {detail::kGeneralMessages, detail::kGeneralMessagesCount},
        {detail::kProviderSettingsLabels, detail::kProviderSettingsLabelsCount},
        {detail::kSupervisorPanelLabels, detail::kSupervisorPanelLabelsCount},
        {detail::kSettingsDialogLabels, detail::kSettingsDialogLabelsCount},
        {detail::kExtraMessages, detail::kExtraMessagesCount},
    };
    for (const auto& [entries, count] : tables) {
      for (std::size_t i = 0; i < count; ++i) {
        // emplace keeps the first entry of an id, so on a duplicate the earlier table wins.
        c.en.emplace(entries[i].id, entries[i].en);
        c.zh.emplace(entries[i].id, entries[i].zh);
      }
    }
    return c;
  }();
  return catalogue;
}

// A missing id and an empty text both give an empty view, so TextArgs handles them alike.
std::string_view Find(const Texts& texts, std::string_view id) {
  const auto it = texts.find(id);
  return it == texts.end() ? std::string_view() : it->second;
}

}  // namespace

std::string Translator::TextArgs(std::string_view id, std::span<const FormatArg> args) const {
  const Catalogue& c = TheCatalogue();
  std::string_view text;
  if (language_ == kEnglish) {
    text = Find(c.en, id);
  } else if (language_ == kChinese) {
    text = Find(c.zh, id);
  }
  if (text.empty()) text = Find(c.en, id);
  if (text.empty()) text = id;
  if (args.empty()) return std::string(text);
  return FormatArgs(text, args);
}

Translator::Func Translator::AsFunc() const {
  // Captures a copy, so the callback may outlive this translator.
  return [t = *this](std::string_view id, std::span<const FormatArg> args) {
    return t.TextArgs(id, args);
  };
}

std::pair<std::string, bool> ParseConfigured(std::string_view text) {
  std::string s;
  std::size_t start = 0, end = text.size();
  while (start < end && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  for (char ch : text.substr(start, end - start)) {
    s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  if (s.empty() || s == "auto") return {"auto", true};
  if (s == kEnglish || s == kChinese) return {s, true};
  return {"auto", false};
}

Zone Zone::Local() {
  return Zone([](const Time& t) {
    const time_t secs = static_cast<time_t>(t.Unix());
    tm local{};
    // A failed conversion counts as offset 0, the same as UTC.
    if (localtime_r(&secs, &local) == nullptr) return 0;
    return static_cast<int>(local.tm_gmtoff);
  });
}

Zone Zone::Fixed(int seconds) {
  return Zone([seconds](const Time&) { return seconds; });
}

std::string Resolve(std::string_view configured, const Time& t, const Zone* zone) {
  if (configured == kEnglish || configured == kChinese) return std::string(configured);
  if (zone == nullptr) return std::string(kEnglish);
  return zone->OffsetAt(t) == 8 * 3600 ? std::string(kChinese) : std::string(kEnglish);
}

std::string UTCOffset(const Time& t, const Zone* zone) {
  if (zone == nullptr) return "unknown";
  const int offset = zone->OffsetAt(t);
  // The sign is printed apart from the digits: -12600 gives 3 and 30, hence "UTC-03:30", and -1800
  // keeps its minus although its hours are 0.
  const int abs = std::abs(offset);
  return Sprintf("UTC%s%02d:%02d", offset < 0 ? "-" : "+", abs / 3600, (abs % 3600) / 60);
}

}  // namespace quarn::tui::i18n
