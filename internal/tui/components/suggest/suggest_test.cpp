/*
 * Checks the popup through its public calls: which items match, where the cursor goes and what the
 * box looks like. Layout tests strip the styling and split the view into rows, where the first and
 * last are the border; one test matches the color sequences themselves. Each operation returns a
 * copy and leaves the model it was called on alone, so one prepared model can serve several cases.
 */
#include "internal/tui/components/suggest/suggest.hpp"

#include <gtest/gtest.h>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::components::suggest {
namespace {

// Values start with "v" and labels with the prefix, so a query such as "/" matches through the
// label alone.
std::vector<Item> Numbered(int n, const std::string& prefix = "/cmd") {
  std::vector<Item> items;
  for (int i = 0; i < n; ++i) {
    items.push_back(
        {prefix + std::to_string(i), "desc " + std::to_string(i), "v" + std::to_string(i)});
  }
  return items;
}

std::vector<std::string> Rows(const Model& m) {
  std::vector<std::string> rows;
  const std::string plain = term::Strip(m.View());
  std::size_t start = 0;
  // Strictly less, so the empty view of a hidden popup gives no rows at all.
  while (start < plain.size()) {
    std::size_t nl = plain.find('\n', start);
    if (nl == std::string::npos) nl = plain.size();
    rows.push_back(plain.substr(start, nl - start));
    start = nl + 1;
  }
  return rows;
}

// The labels of the shown matches, in order (the hint row excluded).
std::vector<std::string> ShownLabels(const Model& m) {
  std::vector<std::string> labels;
  const auto rows = Rows(m);
  // Skips the top and bottom border. When a hint row is present it comes through as the last
  // entry, so the caller has to drop it.
  for (std::size_t i = 1; i + 1 < rows.size(); ++i) {
    // The border character takes several bytes in UTF-8, so its byte length is cut off rather than
    // one character. The label then runs to the first space.
    std::string text = rows[i].substr(std::string("│").size());
    const std::size_t sp = text.find(' ');
    labels.push_back(text.substr(0, sp));
  }
  return labels;
}

TEST(SuggestTest, MatchingByPrefixIgnoringCase) {
  const std::vector<Item> items = {
      {"/help", "Show this help", "/help"},
      {"/model", "Switch or show model", "/model"},
      {"Über", "a label in capitals", "ueber"},
      {"/sessions", "List sessions", "sess-value"},
  };
  Model m = Model::New(40).SetItems(items);
  struct Case {
    const char* query;
    std::vector<std::string> labels;
  } cases[] = {
      {"/HE", {"/help"}},
      {"/", {"/help", "/model", "/sessions"}},
      {"über", {"Über"}},
      {"UE", {"Über"}},          // through the value
      {"sess-", {"/sessions"}},  // the value need not be shown
      {"help", {}},              // inside a label, not at its start
      {"Show", {}},              // descriptions are never matched
  };
  for (const auto& c : cases) {
    // Each query starts from m, not from the previous result, so the cases don't depend on their
    // order.
    const Model q = m.Update(c.query);
    std::vector<std::string> labels;
    for (const auto& it : q.Filtered()) labels.push_back(it.Label);
    EXPECT_EQ(labels, c.labels) << c.query;
    EXPECT_EQ(q.Visible(), !c.labels.empty()) << c.query;
  }
}

TEST(SuggestTest, EmptyQueryHidesButStillSelects) {
  Model m = Model::New(40).SetItems(Numbered(3)).Update("");
  EXPECT_FALSE(m.Visible());
  EXPECT_EQ(m.View(), "");
  // With an empty query all items count as matches though the popup is hidden, so the first one is
  // still selected.
  auto [item, ok] = m.Selected();
  EXPECT_TRUE(ok);
  EXPECT_EQ(item.Label, "/cmd0");
  // Nothing is selected when there are no items, nor when the query matches none of them.
  EXPECT_FALSE(Model::New(40).Selected().second);
  EXPECT_FALSE(m.Update("/zz").Selected().second);
}

TEST(SuggestTest, TheCursorSurvivesQueryChanges) {
  std::vector<Item> items = Numbered(10, "/a");  // /a0 … /a9
  items.push_back({"/b", "", ""});
  Model m = Model::New(40).SetItems(items).Update("/a");
  for (int i = 0; i < 5; ++i) m = m.CursorDown();
  EXPECT_EQ(m.Cursor(), 5);
  // Narrowing to three matches lowers the cursor to the last; widening keeps it.
  std::vector<Item> three(items.begin(), items.begin() + 3);
  // SetItems keeps the query "/a", which all three remaining items match, so the cursor goes from
  // 5 to 2.
  m = m.SetItems(three);
  EXPECT_EQ(m.Cursor(), 2);
  m = m.SetItems(items).Update("/a");
  EXPECT_EQ(m.Cursor(), 2);
  // Without matches there is nothing to point at, and the cursor returns to 0.
  EXPECT_EQ(m.Update("/none").Cursor(), 0);
}

TEST(SuggestTest, CursorWraps) {
  Model m = Model::New(40).SetItems(Numbered(3)).Update("/");
  EXPECT_EQ(m.CursorUp().Cursor(), 2);
  EXPECT_EQ(m.CursorUp().CursorDown().Cursor(), 0);
  EXPECT_EQ(m.CursorDown().CursorDown().CursorDown().Cursor(), 0);
  // An empty list has no position to wrap to, so the cursor must stay at 0.
  Model none = Model::New(40).Update("/");
  EXPECT_EQ(none.CursorDown().Cursor(), 0);
}

TEST(SuggestTest, TheWindowFollowsTheCursor) {
  Model m = Model::New(40).SetItems(Numbered(20)).Update("/");
  struct Case {
    // Eight rows are shown. Cursor 10 has four matches above it, and at 19 the window stops at the
    // end of the list instead of running past it.
    int cursor, first, last;
  } cases[] = {{0, 0, 7}, {10, 6, 13}, {19, 12, 19}};
  for (const auto& c : cases) {
    Model at = m;
    for (int i = 0; i < c.cursor; ++i) at = at.CursorDown();
    std::vector<std::string> want;
    for (int i = c.first; i <= c.last; ++i) want.push_back("/cmd" + std::to_string(i));
    const auto rows = Rows(at);
    ASSERT_EQ(rows.size(), 8u + 3u) << c.cursor;  // two border rows and the hint
    // Width 40 leaves 38 cells between the borders, and the hint takes 9 of them.
    EXPECT_EQ(rows[rows.size() - 2], "│  ↑↓ more" + std::string(38 - 9, ' ') + "│");
    // Drop the hint from the label list.
    auto labels = ShownLabels(at);
    // The hint row starts with a space, so it shows up as an empty label at the end.
    labels.pop_back();
    EXPECT_EQ(labels, want) << c.cursor;
  }
  // Exactly eight matches: no hint row.
  EXPECT_EQ(Rows(Model::New(40).SetItems(Numbered(8)).Update("/")).size(), 10u);
}

TEST(SuggestTest, RowsArePaddedOrCutInsideTheBox) {
  Model m = Model::New(80)
                .SetItems({{std::string(100, 'x'), "", ""}, {"/short", "a description", ""}})
                .Update("/");
  auto rows = Rows(m.Update("x"));
  // Only the long item matches "x", which gives one row between the two borders.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(
      rows[0], "╭" + [] {
        std::string s;
        for (int i = 0; i < 78; ++i) s += "─";
        return s;
      }() + "╮");
  // 78 cells are free inside the box: 75 letters and three dots fill them exactly.
  EXPECT_EQ(rows[1], "│" + std::string(75, 'x') + "...│");
  rows = Rows(m);
  // Label, space and description take 20 cells, and the rest is padded so that the right border
  // lines up.
  EXPECT_EQ(rows[1], "│/short a description" + std::string(78 - 20, ' ') + "│");
  for (const auto& r : rows) EXPECT_EQ(term::StringWidth(r), 80);

  // The selected row is bold in colour 86, the others in colour 240.
  term::Profile saved = term::ColorProfile();
  // The exact sequences below need a fixed color profile. The earlier checks strip styling, so
  // they don't depend on it.
  term::SetColorProfile(term::Profile::kANSI256);
  const std::string view = Model::New(20).SetItems(Numbered(2)).Update("/").View();
  // The cursor starts at 0, so the first row has the selected style. The sequence opens right
  // before the label because label and description are styled as one text.
  EXPECT_NE(view.find("\x1b[1;38;5;86m/cmd0"), std::string::npos);
  EXPECT_NE(view.find("\x1b[38;5;240m/cmd1"), std::string::npos);
  // Narrower than the hint, with more than eight matches: still renders.
  EXPECT_FALSE(Model::New(6).SetItems(Numbered(12)).Update("/").View().empty());
  // Width 5 leaves three cells, too few for dots, so the label is simply cut to "/cm".
  EXPECT_EQ(Rows(Model::New(5).SetItems(Numbered(1)).Update("/"))[1], "│/cm│");
  term::SetColorProfile(saved);
}

}  // namespace
}  // namespace quarn::tui::components::suggest
