/*
 * Checks that AppendJSON writes the same bytes as WriteJSON does for the document built by
 * to_json. FullSummary and Summaries supply records with full, default and borderline values, and
 * the first test runs them through both writers, alone and inside pages and details. Agreement
 * alone would miss a mistake the two share, so the second test compares one page with literal
 * text.
 */
#include "internal/skillhub/market.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn::skillhub {
namespace {

// Text that the writer must escape: quotes, backslashes, control and HTML characters, the
// line separators, a three-byte character and a byte that is not UTF-8.
const std::string kAwkward = "a\"b\\c\n\t\x01<&>\xe2\x80\xa8\xe2\x80\xa9\xe4\xb8\xad\xff end";

// Sets every member to something other than its default, so a member that one writer drops shows
// up as a difference. A member added to SkillSummary needs a value here as well.
SkillSummary FullSummary() {
  SkillSummary s;
  s.Market = std::string(kSkillHubMarket);
  s.ID = "id-" + kAwkward;
  s.Slug = "slug";
  s.Name = kAwkward;
  s.DisplayName = "Display";
  s.Description = "desc " + kAwkward;
  s.Version = "1.2.3";
  s.Author = "me";
  s.Category = "cat";
  s.Tags = {"x", kAwkward, ""};
  s.IconURL = "https://icons.example/a.png?x=1&y=2";
  s.Homepage = "h";
  s.SourceURL = "s";
  s.Source = "github";
  s.PublisherName = "pub";
  s.CertifiedName = "cert";
  s.PublisherVerified = true;
  s.Downloads = -7;
  // This is 2^53 + 1, which a double cannot hold: a writer going through double would end in 992
  // instead of 993.
  s.Installs = 9007199254740993;
  s.Stars = 1;
  s.Score = 0.1;
  s.Verified = true;
  s.Suspicious = true;
  // The nanoseconds need all nine fraction digits, so a writer that cuts the fraction short is
  // noticed.
  s.UpdatedAt = Time::FromUnix(1767225600) + std::chrono::nanoseconds(123456789);
  s.Installed = InstalledState{.Installed = true,
                               .Scope = "project",
                               .Dir = "/w/" + kAwkward,
                               .Market = "m",
                               .ID = "i",
                               .Name = "n",
                               .Local = true,
                               .Version = "v",
                               .Active = true,
                               .UpdateAvailable = true};
  return s;
}

std::vector<SkillSummary> Summaries() {
  std::vector<SkillSummary> out;
  out.emplace_back();  // every member at its default
  out.push_back(FullSummary());
  SkillSummary partial = FullSummary();
  partial.Tags.clear();
  // Negative zero compares equal to 0 but keeps its sign, so a writer's zero test and its number
  // printing can disagree about it.
  partial.Score = -0.0;
  // Present but all default, which differs from an absent state: the test still compares it on its
  // own.
  partial.Installed = InstalledState{};
  partial.Downloads = 0;
  partial.PublisherVerified = false;
  out.push_back(partial);
  // Very small and very large magnitudes, where number text tends to switch to an exponent, then a
  // negative, a whole number and an endless fraction.
  for (double score : {1e-7, 1e21, -2.5, 3.0, 1.0 / 3.0}) {
    SkillSummary s;
    s.Score = score;
    out.push_back(s);
  }
  return out;
}

TEST(MarketText, RecordsReadAsTheirDocumentsWrite) {
  for (const SkillSummary& s : Summaries()) {
    std::string text;
    AppendJSON(text, s);
    EXPECT_EQ(text, WriteJSON(ordered_json(s)));
    if (s.Installed) {
      std::string installed;
      AppendJSON(installed, *s.Installed);
      EXPECT_EQ(installed, WriteJSON(ordered_json(*s.Installed)));
    }
  }

  // The first page stays at its defaults to cover the empty case.
  std::vector<SearchPage> pages(3);
  pages[1].Items = Summaries();
  pages[1].Total = 42;
  pages[1].Page = 2;
  pages[1].PageSize = 50;
  pages[1].NextCursor = "next " + kAwkward;
  pages[2].Items = {SkillSummary{}};
  pages[2].Total = -1;
  for (const SearchPage& page : pages) {
    std::string text = "prefix:";  // appends, never replaces
    AppendJSON(text, page);
    EXPECT_EQ(text, "prefix:" + WriteJSON(ordered_json(page)));
  }

  std::vector<SkillDetail> details(2);
  // The cast assigns only the inherited summary part; the members SkillDetail adds are filled
  // below.
  static_cast<SkillSummary&>(details[1]) = FullSummary();
  details[1].Files = {{.Path = "SKILL.md", .SHA256 = "ab", .Size = 12}, {.Path = kAwkward}};
  details[1].DownloadSources = {{.URL = "u", .Kind = "api"},
                                {.URL = "c", .Kind = "cdn", .Fallback = true}};
  details[1].Readme = "# Read me\n" + kAwkward;
  // "z" stands before "a" on purpose: ordered_json keeps insertion order, and the appended text
  // must too.
  details[1].SecurityReports =
      *ParseJSON(R"({"z":[1,2.50,{"k":null}],"a":"<x>"})", {.keep_number_text = true});
  // An empty array is still a value in the optional, unlike the first detail, where Evaluation is
  // absent.
  details[1].Evaluation = ordered_json::array();
  for (const SkillDetail& d : details) {
    std::string text;
    AppendJSON(text, d);
    EXPECT_EQ(text, WriteJSON(ordered_json(d)));
  }
}

// The wire form of a page: member order, members left out when empty, and escapes.
TEST(MarketText, PageWireForm) {
  SearchPage page;
  SkillSummary s;
  s.Market = "m";
  s.ID = "a<b";
  s.Tags = {"t"};
  s.Stars = 3;
  s.Score = 0.5;
  s.Installed = InstalledState{.Installed = true, .Scope = "global", .Dir = "/g"};
  page.Items = {s};
  page.PageSize = 20;
  std::string text;
  AppendJSON(text, page);
  // Empty strings such as the slug are written, while zero downloads, total and page, false flags
  // and the empty cursor are left out.
  EXPECT_EQ(text,
            R"({"items":[{"market":"m","id":"a\u003cb","slug":"","name":"","displayName":"",)"
            R"("description":"","version":"","author":"","category":"","tags":["t"],"stars":3,)"
            R"("score":0.5,"updatedAt":"0001-01-01T00:00:00Z","installed":{"installed":true,)"
            R"("scope":"global","dir":"/g"}}],"pageSize":20})");
}

}  // namespace
}  // namespace quarn::skillhub
