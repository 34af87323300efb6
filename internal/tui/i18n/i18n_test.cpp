/*
 * Checks the message tables as data, then the lookups and the language choice built on them. The
 * table test walks the entries directly, since the catalogue would hide a duplicate id or a
 * missing translation behind its fallbacks. The translator tests compare exact texts from the real
 * tables, so rewording one of those messages means changing the expectation too. The language
 * tests use fixed offsets where they can; the last one changes the process's TZ variable and puts
 * it back at the end.
 */
#include "internal/tui/i18n/i18n.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "internal/tui/i18n/tables.hpp"

namespace quarn::tui::i18n {
namespace {

// `want` is the expected number of entries, written by hand, so an entry lost or added by accident
// shows up; a deliberate change must update it and the total below.
struct Table {
  const char* name;
  const detail::Entry* entries;
  std::size_t count;
  std::size_t want;
};

const Table kTables[] = {
    {"general", detail::kGeneralMessages, detail::kGeneralMessagesCount, 451},
    {"provider and settings labels", detail::kProviderSettingsLabels,
     detail::kProviderSettingsLabelsCount, 164},
    {"supervisor panel", detail::kSupervisorPanelLabels, detail::kSupervisorPanelLabelsCount, 58},
    {"settings dialog", detail::kSettingsDialogLabels, detail::kSettingsDialogLabelsCount, 100},
};

// The printf verbs of a template, in order ("%s", "%.4f", "%%" …).
std::vector<std::string> Verbs(std::string_view text) {
  std::vector<std::string> verbs;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    // Steps over flags, width and precision to the verb letter: in "$%.4f" it passes '.' and '4'
    // and stops at 'f', giving "%.4f". A '%' with nothing after it yields no verb.
    std::size_t j = i + 1;
    while (j < text.size() &&
           std::string_view("-+ #0123456789.").find(text[j]) != std::string_view::npos)
      ++j;
    if (j < text.size()) verbs.emplace_back(text.substr(i, j - i + 1));
    // Resumes after the verb's last character, so the second '%' of "%%" does not start another
    // verb.
    i = j;
  }
  return verbs;
}

// Accepts two or more non-empty segments of lower-case letters, digits and underscores: "a.b"
// passes, while "a", ".a", "a..b" and "a." fail.
bool IsDottedId(std::string_view id) {
  bool segment = false;
  int dots = 0;
  for (char c : id) {
    if (c == '.') {
      if (!segment) return false;
      segment = false;
      ++dots;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      segment = true;
    } else {
      return false;
    }
  }
  return segment && dots > 0;
}

TEST(CatalogueTest, EveryIdHasBothTextsWithTheSamePlaceholders) {
  // Shared by all the tables, extras included, so an id repeated across two tables is caught as
  // well as one repeated within a table.
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const Table& t : kTables) {
    EXPECT_EQ(t.count, t.want) << t.name;
    total += t.count;
    for (std::size_t i = 0; i < t.count; ++i) {
      const detail::Entry& e = t.entries[i];
      EXPECT_TRUE(seen.insert(e.id).second) << "id in two places: " << e.id;
      EXPECT_TRUE(IsDottedId(e.id)) << e.id;
      EXPECT_NE(std::string_view(e.en), "") << e.id;
      EXPECT_NE(std::string_view(e.zh), "") << e.id;
      // A translation that drops or reorders a placeholder would print the wrong value.
      EXPECT_EQ(Verbs(e.en), Verbs(e.zh)) << e.id;
    }
  }
  // 451 + 164 + 58 + 100.
  EXPECT_EQ(total, 773u);
  // The extra messages are only checked for unique ids, because some of them have an empty Chinese
  // text on purpose.
  for (std::size_t i = 0; i < detail::kExtraMessagesCount; ++i) {
    EXPECT_TRUE(seen.insert(detail::kExtraMessages[i].id).second) << detail::kExtraMessages[i].id;
  }
}

TEST(TranslatorTest, LookupAndFallbacks) {
  const Translator en("en"), zh("zh"), fr("fr");
  EXPECT_EQ(en.Language(), "en");
  EXPECT_EQ(en.Text("input.placeholder"), "Type a message...");
  EXPECT_EQ(zh.Text("input.placeholder"), "输入消息...");
  EXPECT_EQ(fr.Text("input.placeholder"), "Type a message...");  // unknown language
  // No argument: the template as it stands; with arguments: filled in.
  EXPECT_EQ(en.Text("esm.panel.repeated_blocker_audit"), "Repeated blocker audit: %d/3");
  EXPECT_EQ(en.Text("esm.panel.repeated_blocker_audit", 2), "Repeated blocker audit: 2/3");
  EXPECT_EQ(zh.Text("esm.panel.repeated_blocker_audit", 2), "重复阻塞审计：2/3");
  EXPECT_EQ(en.Text("agent.usage_tokens", 1200, 34, 0.01234, ""), "Tokens: 1200↓/34↑ $0.0123");
  EXPECT_EQ(en.Text("commands.model.not_found", "gpt-x", "a, b"),
            "Model \"gpt-x\" not found — available: a, b");
  EXPECT_EQ(zh.Text("commands.tuilang.status", "auto", "zh", "UTC+08:00", "global"),
            "TUI 语言：配置=auto  生效=zh  UTC+08:00  来源=global");
  // An id that no table has is its own text, and its own template.
  EXPECT_EQ(en.Text("no.such.id"), "no.such.id");
  EXPECT_EQ(zh.Text("no.such.id %d", 3), "no.such.id 3");
  // An entry without a Chinese text shows in English.
  EXPECT_EQ(zh.Text("rule.not_overwritten"),
            "Not overwritten. Use /rule force to replace it with the default template.");
  // The inner lookup supplies a translated fragment as the first argument of the outer template.
  EXPECT_EQ(zh.Text("alloweditpath.saved", zh.Text("alloweditpath.added"), "src/**"),
            "✅ 已添加到自动编辑白名单：src/**");

  const Translator::Func text = zh.AsFunc();
  const std::array<FormatArg, 1> args{FormatArg(5)};
  EXPECT_EQ(text("sessions.age.minutes", args), "5 分钟前");
}

TEST(LanguageTest, ParseConfigured) {
  struct Case {
    const char* text;
    const char* language;
    bool valid;
  } cases[] = {{"", "auto", true},     {"  ", "auto", true},  {"auto", "auto", true},
               {"AUTO", "auto", true}, {" ZH ", "zh", true},  {"en", "en", true},
               {"En\t", "en", true},   {"fr", "auto", false}, {"zh-CN", "auto", false}};
  for (const auto& c : cases) {
    const auto [language, valid] = ParseConfigured(c.text);
    EXPECT_EQ(language, c.language) << c.text;
    EXPECT_EQ(valid, c.valid) << c.text;
  }
}

TEST(LanguageTest, ResolveAndOffsets) {
  // Any instant would do here, as a fixed zone ignores the time it is given.
  const Time now = Time::FromUnix(1700000000);
  const Zone shanghai = Zone::Fixed(8 * 3600), tokyo = Zone::Fixed(9 * 3600),
             india = Zone::Fixed(5 * 3600 + 1800), newfoundland = Zone::Fixed(-(3 * 3600 + 1800)),
             utc = Zone::Fixed(0);
  EXPECT_EQ(Resolve("auto", now, &shanghai), "zh");
  EXPECT_EQ(Resolve("auto", now, &tokyo), "en");
  EXPECT_EQ(Resolve("auto", now, &india), "en");
  EXPECT_EQ(Resolve("auto", now, nullptr), "en");
  EXPECT_EQ(Resolve("en", now, &shanghai), "en");
  EXPECT_EQ(Resolve("zh", now, &utc), "zh");

  EXPECT_EQ(UTCOffset(now, &newfoundland), "UTC-03:30");
  EXPECT_EQ(UTCOffset(now, &utc), "UTC+00:00");
  EXPECT_EQ(UTCOffset(now, &shanghai), "UTC+08:00");
  EXPECT_EQ(UTCOffset(now, &india), "UTC+05:30");
  EXPECT_EQ(UTCOffset(now, nullptr), "unknown");
}

TEST(LanguageTest, TheLocalZoneCountsAtTheGivenMoment) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, which may invalidate the pointer getenv returned; afterwards
  // `old` is only tested for null.
  const std::string saved = old ? old : "";
  // Created before TZ changes: the zone stores no offset but asks localtime_r on each call, so
  // this one object follows every change below.
  const Zone local = Zone::Local();
  // POSIX counts TZ offsets westwards, so "CST-8" lies eight hours east of UTC.
  setenv("TZ", "CST-8", 1);
  // localtime_r need not reread TZ by itself, so tzset follows each change of the variable.
  tzset();
  EXPECT_EQ(Resolve("auto", Time::Now(), &local), "zh");
  // A zone with daylight saving time has two offsets in one year.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  EXPECT_EQ(UTCOffset(Time::FromUnix(1704067200), &local), "UTC-05:00");  // 2024-01-01
  // Falls between the second Sunday of March and the first Sunday of November, the rule's daylight
  // saving period, so the offset is one hour further east than in January.
  EXPECT_EQ(UTCOffset(Time::FromUnix(1719792000), &local), "UTC-04:00");  // 2024-07-01
  EXPECT_EQ(Resolve("auto", Time::FromUnix(1719792000), &local), "en");
  // A TZ that was unset is removed again rather than set to an empty string, which is a different
  // setting.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace quarn::tui::i18n
