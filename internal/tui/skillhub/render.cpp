// The browser's list and full detail screens. Everything a market sent passes the sanitizer
// before it is laid out, so no escape sequence from a market reaches the terminal.
#include <algorithm>
#include <cstdint>

#include "internal/tui/renderutil/sanitize.hpp"
#include "internal/tui/renderutil/wrap.hpp"
#include "internal/tui/skillhub/browser.hpp"
#include "internal/tui/term/ansi.hpp"
#include "internal/tui/term/style.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::tui::skillhub {

namespace hub = quarn::skillhub;

namespace {

// Market text for a single line: inert, and without breaks that would add rows.
std::string hubLine(std::string_view text) {
  // Sanitizing comes first; then each break or tab becomes one space, so "a\nb" is laid out as "a
  // b".
  std::string out = renderutil::Sanitize(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\t', ' ');
  return out;
}

// A negative width counts as 0, so callers may subtract a prefix or indent without checking the
// result.
std::string hubCut(std::string_view text, int width) {
  return term::Truncate(text, std::max(width, 0), "...");
}

std::string joinHubTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& tag : tags) out += (out.empty() ? "" : ", ") + hubLine(tag);
  return out;
}

// Joins the lines and draws the border around them. For a width of 80 the block is 82 wide: the
// text plus one padding column on each side.
std::string hubBox(const std::vector<std::string>& lines, int width, int height) {
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  // The lines are already cut to the width: the block's width leaves room for the padding.
  return term::Style()
      .BorderStyle(term::RoundedBorder())
      .BorderForeground(63)
      .Padding(0, 1)
      .Width(width + 2)
      .Height(height + 2)
      .Render(body);
}

// An empty key means no filter. Otherwise the English name is preferred, then the other name, then
// the key itself, which also covers a category list that has not arrived or does not hold the key.
std::string categoryLabel(const skillHubState& s) {
  if (s.skillHubCategory.empty()) return "All";
  for (const auto& c : s.skillHubCategories) {
    if (c.Key != s.skillHubCategory) continue;
    if (!c.NameEn.empty()) return hubLine(c.NameEn);
    if (!c.Name.empty()) return hubLine(c.Name);
  }
  return hubLine(s.skillHubCategory);
}

// Builds the short detail shown under the list, one row per element, so renderSkillHub can take
// the size of the result as the number of rows to reserve. Optional parts add no row when their
// data is missing.
std::vector<std::string> compactDetailLines(const SkillDetail& d, int w) {
  std::vector<std::string> lines;
  lines.emplace_back(static_cast<std::size_t>(w), '-');
  lines.push_back(hubCut("Detail: " + hubLine(d.Name), w));
  lines.push_back(hubCut("Version: " + hubLine(d.Version) + "  Author: " + hubLine(d.Author) +
                             "  Downloads: " + formatSkillHubCount(d.Downloads),
                         w));
  lines.push_back(hubCut(hubLine(d.Description), w));
  // Source and category share a row, and the two-space gap is added only when the source is there
  // too.
  if (!d.Source.empty() || !d.Category.empty()) {
    std::string line;
    if (!d.Source.empty()) line = "Source: " + hubLine(d.Source);
    if (!d.Category.empty())
      line += std::string(line.empty() ? "" : "  ") + "Category: " + hubLine(d.Category);
    lines.push_back(hubCut(line, w));
  }
  // The "Tags: " label takes 6 columns, so the joined tags get the remaining w - 6.
  if (!d.Tags.empty()) lines.push_back("Tags: " + hubCut(joinHubTags(d.Tags), w - 6));
  if (d.PublisherVerified) {
    lines.push_back(hubCut(
        "Certified publisher: " + hubLine(d.PublisherName) + "  " + hubLine(d.CertifiedName), w));
  }
  for (auto& line : skillHubSecuritySummary(d.SecurityReports)) lines.push_back(hubCut(line, w));
  // The evaluation is free-form JSON from the market, so its shape is tested before use: only a
  // non-empty "dimensions" object adds a row, with the number of its members.
  if (d.Evaluation && d.Evaluation->is_object()) {
    auto dims = d.Evaluation->find("dimensions");
    if (dims != d.Evaluation->end() && dims->is_object() && !dims->empty()) {
      lines.push_back(
          Sprintf("Evaluation: available (%d dimensions)", static_cast<int64_t>(dims->size())));
    }
  }
  // Only the kind of the first source is shown and the rest are counted: three sources end in "(+2
  // fallback)".
  if (!d.DownloadSources.empty()) {
    std::string line = "Download: " + hubLine(d.DownloadSources.front().Kind);
    if (d.DownloadSources.size() >= 2) {
      line += Sprintf(" (+%d fallback)", static_cast<int64_t>(d.DownloadSources.size() - 1));
    }
    lines.push_back(hubCut(line, w));
  }
  // Lists at most three paths. With five files the rows are three paths and "... and 2 more
  // files"; with three or fewer there is no such last row.
  const std::size_t shown = std::min<std::size_t>(3, d.Files.size());
  for (std::size_t i = 0; i < shown; ++i) {
    lines.push_back("  " + hubCut(hubLine(d.Files[i].Path), w - 2));
  }
  if (d.Files.size() > shown) {
    lines.push_back(Sprintf("... and %d more files", static_cast<int64_t>(d.Files.size() - shown)));
  }
  return lines;
}

}  // namespace

// Lays out the header, the visible part of the list and the short detail, in that order, within h
// rows. The state is not const because the expanded view corrects the scroll position while
// drawing.
std::string renderSkillHub(const Host& host, skillHubState& s) {
  // The 4 columns are the border and the padding on both sides, so a terminal of 100 columns
  // leaves 96 for text. The lower bounds here and on the next line keep the sizes positive on a
  // tiny terminal, which the size casts and the final cut below rely on.
  const int w = std::max(30, host.terminalWidth() - 4);
  const int h = std::max(5, host.terminalHeight() - host.footerLineBreaks() - 6);
  if (s.skillHubDetailExpanded) return renderExpandedSkillHubDetail(s, w, h);

  const bool claw = s.skillHubMarket == hub::kClawHubMarket;
  const std::string hub_name(hub::kSkillHubConstants.name);
  const std::string claw_name(hub::kClawHubConstants.name);
  std::vector<std::string> lines;
  lines.emplace_back("SkillHub");
  lines.push_back(claw ? hub_name + "  [ " + claw_name + " ]"
                       : "[ " + hub_name + " ]  " + claw_name);
  std::string tabs = s.skillHubView == kSearch     ? "Browse  [ Search ]  Official"
                     : s.skillHubView == kOfficial ? "Browse  Search  [ Official ]"
                                                   : "[ Browse ]  Search  Official";
  if (claw) {
    // For ClawHub the unselected Official entry is taken out of the tab row; 10 is the length of
    // the two spaces and the word.
    for (std::size_t at; (at = tabs.find("  Official")) != std::string::npos;) tabs.erase(at, 10);
  }
  lines.push_back(tabs);
  lines.push_back("Search: " + hubLine(s.skillHubQuery) + (s.skillHubSearchFocused ? "_" : ""));
  if (!claw && s.skillHubView == kBrowse) {
    lines.push_back(hubCut("Category: " + categoryLabel(s) +
                               " (c)   Sort: " + skillHubSortLabel(s.skillHubSort) + " desc (s)",
                           w));
  } else {
    // An empty row takes the place of the category row, so the list does not jump up or down when
    // the view or market changes.
    lines.emplace_back();
  }
  std::string help = Sprintf(
      "Scope: %s   /:search  Tab:market  []:view  Enter:detail  d:details  i:install  u:update  "
      "a:install+activate",
      s.skillHubScope);
  if (skillHubPagingApplies(s)) {
    help += "   Left/Right:page" + Sprintf("   Page %d", static_cast<int64_t>(s.skillHubPage));
  }
  lines.push_back(hubCut(help, w));
  lines.emplace_back(static_cast<std::size_t>(w), '-');
  // This row is present even when there is no message, and progress hides the message while a load
  // or install is running.
  lines.push_back(s.skillHubLoading || s.skillHubInstalling
                      ? "Loading..."
                      : hubCut(hubLine(s.skillHubMessage), w));
  // Held back while loading, when an empty list does not yet mean that nothing was found.
  if (s.skillHubResults.empty() && !s.skillHubLoading) lines.emplace_back("No results.");
  // Counted before any entry is added, since the list gets only the rows that the header and the
  // detail leave free.
  const int header_count = static_cast<int>(lines.size());

  std::vector<std::string> detail;
  if (s.skillHubDetail) detail = compactDetailLines(*s.skillHubDetail, w);

  // With h at 33, a header of 8 rows and a detail of 10, the list gets 15. At least one row is
  // kept so that the selected entry is still laid out when the detail is tall; the surplus is cut
  // at the end.
  const int rows = std::max(1, h - header_count - static_cast<int>(detail.size()));
  const int count = static_cast<int>(s.skillHubResults.size());
  // The window starts at the top until the selection passes its last row, then keeps the selection
  // on that row: with 15 rows and index 20 selected, entries 6 to 20 are shown.
  const int first = s.skillHubSelected < rows ? 0 : s.skillHubSelected - rows + 1;
  const bool official = s.skillHubView == kOfficial;
  for (int i = first; i < count && i < first + rows; ++i) {
    const SkillSummary& e = s.skillHubResults[static_cast<std::size_t>(i)];
    std::string badges;
    const auto words = skillHubBadges(official, e);
    if (!words.empty()) {
      // Each badge gets its own brackets, as in " [certified][installed]".
      badges = " [";
      for (std::size_t b = 0; b < words.size(); ++b) badges += (b ? "][" : "") + words[b];
      badges += "]";
    }
    lines.push_back(hubCut(
        Sprintf("%s %s%s  DL %s  %s  %s", i == s.skillHubSelected ? ">" : " ", hubLine(e.Name),
                badges, formatSkillHubCount(e.Downloads), hubLine(e.Version), hubLine(e.Author)),
        w));
  }
  lines.insert(lines.end(), detail.begin(), detail.end());
  // Too many rows are cut from the bottom, so the detail is shortened first, and the last row kept
  // becomes "..." to show that something is missing. As h is at least 5, there is a last row to
  // replace.
  if (static_cast<int>(lines.size()) > h) {
    lines.resize(static_cast<std::size_t>(h));
    lines.back() = "...";
  }
  return hubBox(lines, w, h);
}

// Shows a window of the full detail text below a title and a rule. Those two take 2 of the h rows,
// which is where the h - 2 in the scroll arithmetic comes from.
std::string renderExpandedSkillHubDetail(skillHubState& s, int w, int h) {
  const std::vector<std::string> lines = skillHubExpandedDetailLines(s, std::max(1, w - 2));
  const int n = static_cast<int>(lines.size());
  s.skillHubDetailScroll = std::clamp(s.skillHubDetailScroll, 0, std::max(n - h + 2, 0));
  const int scroll = s.skillHubDetailScroll;
  const int end = std::min(scroll + h - 2, n);
  std::vector<std::string> out;
  out.push_back(hubCut(Sprintf("Skill Detail  lines %d-%d/%d  Up/Down/PgUp/PgDn:scroll  d/Esc:back",
                               static_cast<int64_t>(std::min(scroll + 1, n)),
                               static_cast<int64_t>(end), static_cast<int64_t>(n)),
                       w));
  out.emplace_back(static_cast<std::size_t>(w), '-');
  for (int i = scroll; i < end; ++i) out.push_back(lines[static_cast<std::size_t>(i)]);
  return hubBox(out, w, h);
}

// Rebuilds and wraps the whole text on every call, so the line count follows the current width.
// Without a detail the result is one notice line, never an empty list.
std::vector<std::string> skillHubExpandedDetailLines(const skillHubState& s, int wrap_width) {
  if (!s.skillHubDetail) return {"No detail loaded."};
  const SkillDetail& d = *s.skillHubDetail;
  // Fields that belong on one row go through hubLine. The description, and the JSON further down,
  // use Sanitize alone because their own line breaks are part of the layout.
  std::vector<std::string> parts = {
      hubLine(d.Name),
      "Market: " + hubLine(d.Market),
      "ID: " + hubLine(d.ID),
      "Version: " + hubLine(d.Version),
      "Author: " + hubLine(d.Author),
      "Downloads: " + formatSkillHubCount(d.Downloads),
      "Source: " + hubLine(d.Source),
      "Category: " + hubLine(d.Category),
      "Tags: " + joinHubTags(d.Tags),
      "",
      "Description:",
      renderutil::Sanitize(d.Description),
      "",
      Sprintf("Files (%d):", static_cast<int64_t>(d.Files.size())),
  };
  for (const auto& f : d.Files) {
    parts.push_back(Sprintf("  %s  %d bytes  %s", hubLine(f.Path), f.Size, hubLine(f.SHA256)));
  }
  parts.emplace_back();
  parts.emplace_back("Download sources:");
  if (d.DownloadSources.empty()) parts.emplace_back("(not available)");
  for (const auto& src : d.DownloadSources) {
    parts.push_back(Sprintf("  [%s%s] %s", hubLine(src.Kind), src.Fallback ? " fallback" : "",
                            hubLine(src.URL)));
  }
  parts.emplace_back();
  parts.emplace_back("Security reports:");
  parts.push_back(renderutil::Sanitize(formatSkillHubJSON(d.SecurityReports)));
  parts.emplace_back();
  parts.emplace_back("Evaluation:");
  parts.push_back(renderutil::Sanitize(formatSkillHubJSON(d.Evaluation)));
  // Some parts hold several lines, so everything is joined first and then wrapped as one text; the
  // number of parts says nothing about the number of rows.
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
  const std::string wrapped = renderutil::WrapANSI(joined, wrap_width);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = wrapped.find('\n', start);
    // Without a further break the rest of the text is taken, even if it is empty, so "a\n" gives
    // "a" and an empty line, and the result has at least one element.
    lines.push_back(wrapped.substr(start, nl == std::string::npos ? nl : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::string formatSkillHubJSON(const std::optional<ordered_json>& value) {
  if (!value) return "(not available)";
  return WriteJSON(*value, {.indent = 2});
}

// The order of the checks is the order on screen. "official" depends on the view rather than on
// the entry, "enterprise" is left out when "certified" already appears, and "update" can only
// follow "installed".
std::vector<std::string> skillHubBadges(bool official_view, const SkillSummary& e) {
  std::vector<std::string> words;
  if (official_view && e.Market == hub::kSkillHubMarket) words.emplace_back("official");
  if (e.PublisherVerified) words.emplace_back("certified");
  if (e.Verified) words.emplace_back("verified");
  if (e.Source == "enterprise" && !e.PublisherVerified) words.emplace_back("enterprise");
  if (e.Suspicious) words.emplace_back("risk");
  if (e.Installed && e.Installed->Installed) {
    words.emplace_back("installed");
    if (e.Installed->UpdateAvailable) words.emplace_back("update");
  }
  return words;
}

std::string formatSkillHubCount(std::int64_t n) {
  // The magnitude as unsigned, so that the smallest value has one too.
  const std::uint64_t magnitude =
      n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  const std::string digits = std::to_string(magnitude);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before a digit when the digits left, itself included, are a multiple of three:
    // 1234567 has 7 digits, so commas fall at i = 1 and i = 4, giving "1,234,567". The test on i
    // prevents a leading comma for 123456.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Gives one row per report, and none when the value is missing, empty or not an object.
std::vector<std::string> skillHubSecuritySummary(const std::optional<ordered_json>& value) {
  std::vector<std::string> lines;
  if (!value || !value->is_object() || value->empty()) return lines;
  std::vector<std::string> names;
  for (auto it = value->begin(); it != value->end(); ++it) names.push_back(it.key());
  // The JSON type keeps members in the order they arrived; sorting by name makes the rows
  // independent of that order.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // Indexing the constant object requires the key to exist, which holds because the names were
    // taken from this same object.
    const ordered_json& member = (*value)[name];
    // This word stays when the report is no object or has no usable status, so its presence is
    // still shown.
    std::string status = "available";
    if (member.is_object()) {
      auto st = member.find("status");
      // The type is tested before the text is read, since reading a number or null as a string
      // would throw.
      if (st != member.end() && st->is_string() && !st->get<std::string>().empty()) {
        status = hubLine(st->get<std::string>());
      }
      auto text = member.find("statusText");
      if (text != member.end() && text->is_string() && !text->get<std::string>().empty()) {
        // Appended to whatever status was found: "pass" with the text "No issues" reads "pass (No
        // issues)", and a report with only the text reads "available (No issues)".
        status += " (" + hubLine(text->get<std::string>()) + ")";
      }
    }
    lines.push_back("Security " + hubLine(name) + ": " + status);
  }
  return lines;
}

}  // namespace quarn::tui::skillhub
