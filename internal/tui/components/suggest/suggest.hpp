// The suggestion popup: a boxed list of the items whose label or value starts with the
// query, with a selection cursor and a window of at most eight rows.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/tui/term/style.hpp"

namespace quarn::tui::components::suggest {

struct Item {
  std::string Label;        // shown first, matched
  std::string Description;  // shown after the label, never matched
  std::string Value;        // matched, not shown; what the caller uses when it is chosen
};

/// The popup widget. A value: every operation returns the changed copy, which the caller
/// keeps. The matches, visibility and cursor always agree with the items and the query.
/// Used on the update thread only.
class Model {
 public:
  /// A hidden popup with no items, `width` cells wide border included.
  static Model New(int width);

  [[nodiscard]] Model SetItems(std::vector<Item> items) const;
  /// Replaces the query and recomputes the matches (prefix, ignoring case).
  [[nodiscard]] Model Update(std::string_view query) const;
  [[nodiscard]] Model SetWidth(int width) const;
  bool Visible() const { return visible_; }
  /// The match under the cursor and true; an empty item and false when there is none.
  /// Does not look at Visible: after an empty query every item matches.
  std::pair<Item, bool> Selected() const;
  /// Previous and next match, wrapping around.
  [[nodiscard]] Model CursorUp() const;
  [[nodiscard]] Model CursorDown() const;
  /// The boxed rows, or "" when hidden.
  std::string View() const;

  const std::vector<Item>& Filtered() const { return filtered_; }
  int Cursor() const { return cursor_; }

 private:
  Model() = default;
  void filter();
  std::string renderItem(const Item& item, bool selected, int inner) const;

  std::vector<Item> items_;
  std::vector<Item> filtered_;
  int cursor_ = 0;
  int maxVisible_ = 8;
  bool visible_ = false;
  std::string query_;
  int width_ = 0;
  term::Style style_;
  term::Style selectedStyle_;
};

}  // namespace quarn::tui::components::suggest
