/*
 * Turns text into styled blocks of terminal cells and joins finished blocks into larger ones.
 * Render works from the inside out: it normalizes and wraps the text, aligns and pads it, fills it
 * to the height, then adds the border and last the margins, so each stage relies on the widths of
 * the one before. Layout counts display cells from StringWidth, not bytes, since escape sequences
 * and multi-byte characters would upset byte counts. The colour profile sits in one process-wide
 * atomic that is read during rendering, so blocks rendered before and after a change to it can
 * differ.
 */
#include "internal/tui/term/style.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::term {
namespace {

// Lies outside the Profile values 0 to 2, so it can mark a profile not yet detected.
constexpr int kUnset = -1;
std::atomic<int> g_profile{kUnset};

// The views point into `text`, which must stay alive and unchanged while they are used. There is
// always at least one line: "" gives one empty line, and "a\n" gives "a" and "".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// A tab becomes four blanks whatever its column, so the widths measured later hold wherever the
// line is placed. A '\r' is dropped only directly before '\n'; a lone one is kept.
std::string Normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\t') {
      out.append(4, ' ');
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      continue;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A count of zero or less gives an empty string without escape codes, so a row with no padding
// carries no stray sequences.
std::string Blanks(int n, std::string_view sgr) {
  if (n <= 0) return {};
  std::string spaces(static_cast<std::size_t>(n), ' ');
  if (sgr.empty()) return spaces;
  return std::string(sgr) + spaces + "\x1b[0m";
}

// Splits `gap` cells into the part before and after a block placed at `pos`.
std::pair<int, int> SplitGap(int gap, Pos pos) {
  if (gap <= 0) return {0, 0};
  switch (pos) {
    case Pos::kLeft:
      return {0, gap};
    case Pos::kCenter:
      // An odd cell goes after the block: a gap of 5 splits into 2 and 3.
      return {gap / 2, gap - gap / 2};
    case Pos::kRight:
      return {gap, 0};
  }
  return {0, gap};
}

std::string Repeat(std::string_view piece, int cells) {
  std::string out;
  // Counting at least one cell per piece keeps the loop advancing when the piece is empty or has
  // no width.
  const int w = std::max(1, StringWidth(piece));
  for (int used = 0; used + w <= cells; used += w) out.append(piece);
  return out;
}

std::string Colored(std::string_view text, int color) {
  if (text.empty() || color < 0 || ColorProfile() != Profile::kANSI256) return std::string(text);
  return "\x1b[38;5;" + std::to_string(color) + "m" + std::string(text) + "\x1b[0m";
}

}  // namespace

Profile DetectColorProfile(int fd) {
  // The terminal test comes first, so redirected output gets kAscii even when NO_COLOR is set.
  if (isatty(fd) == 0) return Profile::kAscii;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return Profile::kNoColor;
  return Profile::kANSI256;
}

Profile ColorProfile() {
  int p = g_profile.load(std::memory_order_relaxed);
  if (p == kUnset) {
    p = static_cast<int>(DetectColorProfile(STDOUT_FILENO));
    int expected = kUnset;
    // If another thread stored a profile in the meantime, the exchange fails and puts that value
    // in `expected`. Returning it makes all callers agree, and a profile set explicitly is not
    // overwritten by detection.
    if (!g_profile.compare_exchange_strong(expected, p)) p = expected;
  }
  return static_cast<Profile>(p);
}

void SetColorProfile(Profile profile) { g_profile.store(static_cast<int>(profile)); }

// The order follows the fields of Border: top, bottom, left, right, then the top corners and the
// bottom corners.
Border RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }

Style::Sides Style::NonNegative(int top, int right, int bottom, int left) {
  return {std::max(0, top), std::max(0, right), std::max(0, bottom), std::max(0, left)};
}

Style Style::Foreground(int color) const { return With(&Style::fg_, color); }
Style Style::Background(int color) const { return With(&Style::bg_, color); }
Style Style::Bold(bool on) const { return With(&Style::bold_, on); }
Style Style::Italic(bool on) const { return With(&Style::italic_, on); }
Style Style::Faint(bool on) const { return With(&Style::faint_, on); }
Style Style::Reverse(bool on) const { return With(&Style::reverse_, on); }
Style Style::Padding(int top, int right, int bottom, int left) const {
  return With(&Style::pad_, NonNegative(top, right, bottom, left));
}
Style Style::Margin(int top, int right, int bottom, int left) const {
  return With(&Style::margin_, NonNegative(top, right, bottom, left));
}
Style Style::MarginRight(int cells) const {
  // Starts from the current margins so that the other three sides survive.
  Sides margin = margin_;
  margin.right = std::max(0, cells);
  return With(&Style::margin_, margin);
}
Style Style::Width(int cells) const { return With(&Style::width_, std::max(0, cells)); }
Style Style::Height(int lines) const { return With(&Style::height_, std::max(0, lines)); }
Style Style::Align(Pos horizontal) const { return With(&Style::align_, horizontal); }
Style Style::AlignVertical(Pos vertical) const { return With(&Style::align_vertical_, vertical); }
Style Style::BorderStyle(Border border) const {
  Style s = With(&Style::border_, std::move(border));
  s.has_border_ = true;
  return s;
}
Style Style::WithEdge(int bit, bool Edges::*edge, bool on) const {
  Style s = *this;
  // The bit is recorded even when `on` is false. A shape with only BorderTop(false) therefore has
  // edge_set_ 1 and no edge on, and shows no border.
  s.edge_set_ |= bit;
  s.edges_.*edge = on;
  return s;
}
Style Style::BorderTop(bool on) const { return WithEdge(1, &Edges::top, on); }
Style Style::BorderRight(bool on) const { return WithEdge(2, &Edges::right, on); }
Style Style::BorderBottom(bool on) const { return WithEdge(4, &Edges::bottom, on); }
Style Style::BorderLeft(bool on) const { return WithEdge(8, &Edges::left, on); }
Style Style::BorderForeground(int color) const { return With(&Style::border_fg_, color); }

Style::Edges Style::EffectiveEdges() const {
  if (!has_border_) return {};
  // No edge was switched explicitly, so edges_ still holds its all-false defaults and must not be
  // used.
  if (edge_set_ == 0) return {true, true, true, true};
  return edges_;
}

int Style::HorizontalFrameSize() const {
  const Edges e = EffectiveEdges();
  return pad_.left + pad_.right + margin_.left + margin_.right +
         (e.left ? StringWidth(border_.left) : 0) + (e.right ? StringWidth(border_.right) : 0);
}

int Style::VerticalFrameSize() const {
  const Edges e = EffectiveEdges();
  // A horizontal edge is always one line, while the side edges are measured because their strings
  // may be wider than one cell.
  return pad_.top + pad_.bottom + margin_.top + margin_.bottom + (e.top ? 1 : 0) +
         (e.bottom ? 1 : 0);
}

// Gathers all attributes into one sequence: bold with foreground 12 gives "\x1b[1;38;5;12m". Under
// kNoColor only the attributes remain, and with nothing to set the result is empty, which ApplySGR
// takes as leave unchanged.
std::string Style::TextSGR() const {
  const Profile profile = ColorProfile();
  if (profile == Profile::kAscii) return {};
  std::string params;
  auto add = [&](std::string_view p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (italic_) add("3");
  if (reverse_) add("7");
  if (profile == Profile::kANSI256) {
    if (fg_ >= 0) add("38;5;" + std::to_string(fg_));
    if (bg_ >= 0) add("48;5;" + std::to_string(bg_));
  }
  if (params.empty()) return {};
  return "\x1b[" + params + "m";
}

// Filler blanks get only the background, so reverse video and the other text attributes do not
// reach the padding.
std::string Style::SpaceSGR() const {
  if (ColorProfile() != Profile::kANSI256 || bg_ < 0) return {};
  return "\x1b[48;5;" + std::to_string(bg_) + "m";
}

std::string ApplySGR(std::string_view line, std::string_view sgr) {
  if (line.empty() || sgr.empty()) return std::string(line);
  std::string out(sgr);
  out.reserve(line.size() + sgr.size() * 2 + 4);
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t esc = line.find('\x1b', i);
    if (esc == std::string_view::npos) {
      out.append(line.substr(i));
      break;
    }
    out.append(line.substr(i, esc - i));
    // The loop moves on by this length, so it has to be at least 1 for a string that begins with
    // an escape character.
    const std::size_t len = EscapeLength(line.substr(esc));
    const std::string_view seq = line.substr(esc, len);
    out.append(seq);
    // A reset inside the text also ends the outer style, so `sgr` is put back: "a\x1b[0mb" becomes
    // sgr, "a", reset, sgr, "b", reset.
    if (seq == "\x1b[0m" || seq == "\x1b[m") out.append(sgr);
    i = esc + len;
  }
  out.append("\x1b[0m");
  return out;
}

// Since every line goes through Render separately, vertical padding, height, border and margins
// apply to each line, not once around the whole text.
std::string Style::RenderLines(std::string_view input) const {
  // Must happen before splitting: cut at the '\n' first, a line would end in a lone '\r', which
  // Render keeps.
  const std::string normalized = Normalize(input);
  const std::string_view text = normalized;
  std::string out;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    if (start > 0) out += '\n';
    out += Render(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

std::string Style::Render(std::string_view input) const {
  std::string text = Normalize(input);
  // 0 means no wrapping. Padding that uses up the width still leaves one cell: width 4 with 3
  // cells on each side gives 1, and the block grows to 7.
  const int content_width = width_ > 0 ? std::max(1, width_ - pad_.left - pad_.right) : 0;

  // Each line is measured once. A line that fits wraps to itself, so only text with a wider
  // line is wrapped and measured again.
  std::vector<std::string_view> raw = SplitLines(text);
  std::vector<int> widths;
  widths.reserve(raw.size());
  bool fits = true;
  for (auto line : raw) {
    widths.push_back(StringWidth(line));
    fits = fits && (content_width == 0 || widths.back() <= content_width);
  }
  if (!fits) {
    text = WordWrap(text, content_width);
    // Assigning `text` invalidated the old views, so the lines have to be split again before they
    // are used.
    raw = SplitLines(text);
    widths.clear();
    for (auto line : raw) widths.push_back(StringWidth(line));
  }
  int widest = 0;
  for (int w : widths) widest = std::max(widest, w);
  // A set width is a minimum here, so a line still wider than it after wrapping widens the block.
  // Width 20 with 2 cells of padding on each side and a widest line of 10 gives inner 16 and
  // block_width 20.
  const int inner = std::max(widest, content_width);
  const int block_width = inner + pad_.left + pad_.right;

  const std::string text_sgr = TextSGR();
  const std::string space_sgr = SpaceSGR();
  std::vector<std::string> lines;
  lines.reserve(raw.size() + pad_.top + pad_.bottom);
  const std::string blank_row = Blanks(block_width, space_sgr);
  for (int i = 0; i < pad_.top; ++i) lines.push_back(blank_row);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const std::string_view line = raw[i];
    const auto [before, after] = SplitGap(inner - widths[i], align_);
    std::string row = Blanks(pad_.left + before, space_sgr);
    row += ApplySGR(line, text_sgr);
    row += Blanks(after + pad_.right, space_sgr);
    lines.push_back(std::move(row));
  }
  for (int i = 0; i < pad_.bottom; ++i) lines.push_back(blank_row);

  // Padding rows are already counted, and the border is not yet added, so the height covers
  // padding but not the border. Extra rows go outside the padding.
  if (height_ > static_cast<int>(lines.size())) {
    const auto [above, below] = SplitGap(height_ - static_cast<int>(lines.size()), align_vertical_);
    lines.insert(lines.begin(), static_cast<std::size_t>(above), blank_row);
    lines.insert(lines.end(), static_cast<std::size_t>(below), blank_row);
  }

  const Edges e = EffectiveEdges();
  if (e.top || e.right || e.bottom || e.left) {
    const std::string left = e.left ? Colored(border_.left, border_fg_) : "";
    const std::string right = e.right ? Colored(border_.right, border_fg_) : "";
    // The sides go on before the top and bottom rows are inserted, because those rows bring their
    // own corners.
    for (auto& line : lines) line = left + line + right;
    // A corner is drawn only where its side edge shows, which keeps the horizontal edges in line
    // with the content rows.
    auto edge = [&](std::string_view l, std::string_view mid, std::string_view r) {
      std::string s;
      if (e.left) s += l;
      s += Repeat(mid, block_width);
      if (e.right) s += r;
      return Colored(s, border_fg_);
    };
    if (e.top) lines.insert(lines.begin(), edge(border_.top_left, border_.top, border_.top_right));
    if (e.bottom) lines.push_back(edge(border_.bottom_left, border_.bottom, border_.bottom_right));
  }

  const bool margins = margin_.top || margin_.right || margin_.bottom || margin_.left;
  if (margins) {
    const int full = block_width + (e.left ? StringWidth(border_.left) : 0) +
                     (e.right ? StringWidth(border_.right) : 0);
    for (auto& line : lines) {
      // Plain blanks, added after all styling, so the background does not spread into the margins.
      line = std::string(static_cast<std::size_t>(margin_.left), ' ') + line +
             std::string(static_cast<std::size_t>(margin_.right), ' ');
    }
    const std::string empty(static_cast<std::size_t>(full + margin_.left + margin_.right), ' ');
    lines.insert(lines.begin(), static_cast<std::size_t>(margin_.top), empty);
    lines.insert(lines.end(), static_cast<std::size_t>(margin_.bottom), empty);
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

int Width(std::string_view block) {
  int widest = 0;
  for (auto line : SplitLines(block)) widest = std::max(widest, StringWidth(line));
  return widest;
}

int Height(std::string_view block) {
  // Counts as SplitLines does: an empty block has one line, and a trailing line feed adds another.
  return 1 + static_cast<int>(std::count(block.begin(), block.end(), '\n'));
}

std::string JoinVertical(Pos pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  // Each line is measured once: a frame's lines are long and many are not ASCII.
  std::vector<std::string_view> lines;
  std::vector<int> widths;
  std::size_t bytes = 0;
  int widest = 0;
  for (const auto& b : blocks) {
    // Counts the text and line feeds but not the filler blanks, so the reservation is only a
    // starting size.
    bytes += b.size() + 1;
    for (auto line : SplitLines(b)) {
      lines.push_back(line);
      widths.push_back(StringWidth(line));
      widest = std::max(widest, widths.back());
    }
  }
  std::string out;
  out.reserve(bytes);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    // `widest` covers all blocks, so each line is placed on its own within the joined width: 7
    // cells in 10, centred, get 1 blank before and 2 after.
    const auto [before, after] = SplitGap(widest - widths[i], pos);
    out.append(static_cast<std::size_t>(before), ' ');
    out.append(lines[i]);
    out.append(static_cast<std::size_t>(after), ' ');
  }
  return out;
}

std::string JoinHorizontal(Pos pos, const std::vector<std::string>& blocks) {
  if (blocks.empty()) return {};
  std::vector<std::vector<std::string_view>> split;
  std::vector<int> widths;
  std::size_t tallest = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    widths.push_back(Width(b));
    tallest = std::max(tallest, split.back().size());
  }
  std::vector<std::string> rows(tallest);
  for (std::size_t k = 0; k < split.size(); ++k) {
    const auto& lines = split[k];
    // Only the offset above is needed, as rows past the block's last line come out blank through
    // the index check.
    const auto [above, below] = SplitGap(static_cast<int>(tallest - lines.size()), pos);
    (void)below;
    for (std::size_t r = 0; r < tallest; ++r) {
      const int idx = static_cast<int>(r) - above;
      std::string_view line;
      if (idx >= 0 && idx < static_cast<int>(lines.size()))
        line = lines[static_cast<std::size_t>(idx)];
      rows[r].append(line);
      // Fills every row to the block's own widest line, blank rows included, so that the next
      // block starts in the same column throughout.
      rows[r].append(static_cast<std::size_t>(widths[k] - StringWidth(line)), ' ');
    }
  }
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r > 0) out += '\n';
    out += rows[r];
  }
  return out;
}

}  // namespace quarn::tui::term
