/*
 * Filters a list of items by a case-insensitive prefix and draws the matches as a bordered popup.
 * Changing the items or the query copies the model and runs the filter again, which rebuilds the
 * matches, sets visibility and brings the cursor back into range. Cursor moves and drawing then
 * work on those matches alone.
 */
#include "internal/tui/components/suggest/suggest.hpp"

#include <utf8proc.h>

#include <algorithm>

#include "internal/tui/term/ansi.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::tui::components::suggest {
namespace {

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const DecodedRune r = DecodeRune(text.substr(i));
    // A real U+FFFD in the text is three bytes long, so size 1 marks an invalid byte. Keeping that
    // byte stops different invalid bytes from matching each other.
    if (r.rune == kRuneError && r.size == 1) {
      out.push_back(text[i]);  // keep a stray byte as it is
    } else {
      AppendRune(out,
                 static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune))));
    }
    i += r.size == 0 ? 1 : r.size;
  }
  return out;
}

std::string FirstRunes(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) {
    const DecodedRune r = DecodeRune(text.substr(i));
    i += r.size == 0 ? 1 : r.size;
  }
  return std::string(text.substr(0, i));
}

std::string PadTo(std::string text, int width) {
  const int w = term::StringWidth(text);
  if (w < width) text.append(static_cast<std::size_t>(width - w), ' ');
  return text;
}

}  // namespace

Model Model::New(int width) {
  Model m;
  m.width_ = width;
  m.style_ = term::Style().Foreground(240);
  m.selectedStyle_ = term::Style().Foreground(86).Bold();
  return m;
}

// Has to run after each change to the items or the query, since Selected and View rely on its
// results.
void Model::filter() {
  const std::string q = Lower(query_);
  filtered_.clear();
  if (q.empty()) {
    filtered_ = items_;
    visible_ = false;
  } else {
    for (const Item& item : items_) {
      if (Lower(item.Label).starts_with(q) || Lower(item.Value).starts_with(q)) {
        filtered_.push_back(item);
      }
    }
    visible_ = !filtered_.empty();
  }
  if (filtered_.empty()) {
    cursor_ = 0;
  } else {
    // The cursor keeps its position, not its item: at 5 with three matches left it drops to 2, and
    // it stays at 2 when the list grows again.
    cursor_ = std::clamp(cursor_, 0, static_cast<int>(filtered_.size()) - 1);
  }
}

Model Model::SetItems(std::vector<Item> items) const {
  Model m = *this;
  m.items_ = std::move(items);
  m.filter();
  return m;
}

Model Model::Update(std::string_view query) const {
  Model m = *this;
  m.query_ = std::string(query);
  m.filter();
  return m;
}

Model Model::SetWidth(int width) const {
  Model m = *this;
  m.width_ = width;
  return m;
}

std::pair<Item, bool> Model::Selected() const {
  if (cursor_ < 0 || cursor_ >= static_cast<int>(filtered_.size())) return {Item{}, false};
  return {filtered_[static_cast<std::size_t>(cursor_)], true};
}

Model Model::CursorUp() const {
  Model m = *this;
  if (m.filtered_.empty()) return m;
  if (--m.cursor_ < 0) m.cursor_ = static_cast<int>(m.filtered_.size()) - 1;
  return m;
}

Model Model::CursorDown() const {
  Model m = *this;
  if (m.filtered_.empty()) return m;
  if (++m.cursor_ >= static_cast<int>(m.filtered_.size())) m.cursor_ = 0;
  return m;
}

std::string Model::renderItem(const Item& item, bool selected, int inner) const {
  std::string text = item.Label;
  if (!item.Description.empty()) text += " " + item.Description;
  if (term::StringWidth(text) <= inner) {
    text = PadTo(std::move(text), inner);
  } else if (inner > 3) {
    // With 78 cells inside, a label of 100 letters becomes 75 letters and three dots.
    if (RuneCount(text) > static_cast<std::size_t>(inner)) {
      text = FirstRunes(text, static_cast<std::size_t>(inner - 3)) + "...";
    }
  } else {
    // With three cells or fewer the dots would take all the room, so the text is just cut.
    text = FirstRunes(text, static_cast<std::size_t>(inner));
  }
  return (selected ? selectedStyle_ : style_).Render(text);
}

std::string Model::View() const {
  if (!visible_ || filtered_.empty()) return "";
  // The border takes one cell on each side; at least one cell is left for the rows even at width
  // 0.
  const int inner = std::max(1, width_ - 2);
  const int n = static_cast<int>(filtered_.size());
  const int h = maxVisible_;
  int first = 0;
  int last = n - 1;
  if (h < n) {
    // Puts the cursor near the middle of the window. With 20 matches and 8 rows, cursor 10 shows 6
    // to 13; cursor 19 would give 15 to 22, so the window is moved back to 12 to 19.
    first = std::max(0, cursor_ - h / 2);
    last = first + h - 1;
    if (last > n - 1) {
      last = n - 1;
      first = n - h;
    }
  }
  std::string body;
  for (int i = first; i <= last; ++i) {
    if (i > first) body += '\n';
    body += renderItem(filtered_[static_cast<std::size_t>(i)], i == cursor_, inner);
  }
  if (h < n) {
    // The hint cannot be padded in a popup narrower than itself: then it is cut.
    body += '\n';
    body += style_.Render(term::Cut(PadTo("  ↑↓ more", inner), inner));
  }
  return term::Style().BorderStyle(term::RoundedBorder()).Width(inner).Render(body);
}

}  // namespace quarn::tui::components::suggest
