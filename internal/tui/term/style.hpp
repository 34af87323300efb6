// Styled blocks of terminal text: colours of the 256-colour palette, bold, italic, reverse
// video, padding, width with word wrap, minimum height, rounded borders and margins, and the
// joins that lay blocks out beside or below each other.
//
// A Style is a small value; every setter returns a changed copy, so shared styles can be
// built once and used from any thread. Rendering reads the process-wide colour profile.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::tui::term {

/// How much of the styling reaches the output.
enum class Profile {
  kAscii,    // no escape sequences at all (output is not a terminal)
  kNoColor,  // bold, italic and reverse video, but no colours (NO_COLOR is set)
  kANSI256,  // everything
};

/// The profile for output on `fd`: kAscii when it is not a terminal, kNoColor when the
/// NO_COLOR variable is set to a non-empty value, else kANSI256.
Profile DetectColorProfile(int fd);
/// The process-wide profile; detected for standard output on first use unless set.
Profile ColorProfile();
/// Replaces the process-wide profile (the program sets it for its output; tests pin it).
void SetColorProfile(Profile profile);

/// Where a block sits in the room it is given: kLeft/kTop, kCenter, kRight/kBottom.
enum class Pos { kLeft = 0, kTop = 0, kCenter = 1, kRight = 2, kBottom = 2 };

/// The characters of a border.
struct Border {
  std::string top, bottom, left, right;
  std::string top_left, top_right, bottom_left, bottom_right;
};

/// "╭─╮", "│ │", "╰─╯".
Border RoundedBorder();

class Style {
 public:
  Style() = default;

  /// Colours are numbers of the 256-colour palette; -1 clears.
  [[nodiscard]] Style Foreground(int color) const;
  [[nodiscard]] Style Background(int color) const;
  [[nodiscard]] Style Bold(bool on = true) const;
  [[nodiscard]] Style Italic(bool on = true) const;
  [[nodiscard]] Style Faint(bool on = true) const;
  [[nodiscard]] Style Reverse(bool on = true) const;

  /// Padding in cells, inside the border; padding takes the background colour.
  [[nodiscard]] Style Padding(int all) const { return Padding(all, all, all, all); }
  [[nodiscard]] Style Padding(int vertical, int horizontal) const {
    return Padding(vertical, horizontal, vertical, horizontal);
  }
  [[nodiscard]] Style Padding(int top, int right, int bottom, int left) const;
  /// Margins in cells, outside the border, never styled.
  [[nodiscard]] Style Margin(int top, int right, int bottom, int left) const;
  [[nodiscard]] Style MarginRight(int cells) const;

  /// The block's width in cells, padding included and border and margins excluded; the text
  /// is word-wrapped to the width minus the padding, and shorter lines are filled out with
  /// blanks. 0 (the default): as wide as the widest line.
  [[nodiscard]] Style Width(int cells) const;
  /// The least number of lines of the block, padding included; more lines are kept.
  [[nodiscard]] Style Height(int lines) const;
  /// Where lines sit within the width, and the text within the height.
  [[nodiscard]] Style Align(Pos horizontal) const;
  [[nodiscard]] Style AlignVertical(Pos vertical) const;

  /// The border's shape. With a shape and no edge switched explicitly, all four edges show;
  /// once any edge is switched, only the edges switched on show. An edge switched on
  /// without a shape draws nothing.
  [[nodiscard]] Style BorderStyle(Border border) const;
  [[nodiscard]] Style BorderTop(bool on) const;
  [[nodiscard]] Style BorderRight(bool on) const;
  [[nodiscard]] Style BorderBottom(bool on) const;
  [[nodiscard]] Style BorderLeft(bool on) const;
  [[nodiscard]] Style BorderForeground(int color) const;

  /// Cells taken left plus right by padding, border and margins.
  int HorizontalFrameSize() const;
  /// Lines taken above plus below by padding, border and margins.
  int VerticalFrameSize() const;
  int GetWidth() const { return width_; }
  int GetHeight() const { return height_; }

  /// `text` as a styled block. Tabs become four blanks and "\r\n" a line feed. Escape
  /// sequences inside the text are kept; a reset inside it restores this style after it.
  std::string Render(std::string_view text) const;
  /// Each line of `text` rendered on its own, so no line is filled out to the widest one: for
  /// text that flows into the transcript, where the terminal wraps a filled line past its
  /// width onto a blank row.
  std::string RenderLines(std::string_view text) const;

 private:
  struct Edges {
    bool top = false, right = false, bottom = false, left = false;
  };
  struct Sides {
    int top = 0, right = 0, bottom = 0, left = 0;
  };
  // The four sides, a negative count as 0.
  static Sides NonNegative(int top, int right, int bottom, int left);
  Edges EffectiveEdges() const;
  std::string TextSGR() const;
  std::string SpaceSGR() const;
  // A copy of this style with `field` set to `value`: what every setter returns.
  template <class T>
  Style With(T Style::*field, T value) const {
    Style s = *this;
    s.*field = std::move(value);
    return s;
  }
  // A copy with border edge `edge` (flag `bit` of edge_set_) switched on or off.
  Style WithEdge(int bit, bool Edges::*edge, bool on) const;

  int fg_ = -1;
  int bg_ = -1;
  bool bold_ = false;
  bool italic_ = false;
  bool faint_ = false;
  bool reverse_ = false;
  Sides pad_;
  Sides margin_;
  int width_ = 0;
  int height_ = 0;
  Pos align_ = Pos::kLeft;
  Pos align_vertical_ = Pos::kTop;
  bool has_border_ = false;
  Border border_;
  int edge_set_ = 0;  // bits of edges switched explicitly: 1 top, 2 right, 4 bottom, 8 left
  Edges edges_;
  int border_fg_ = -1;
};

/// The display width of the widest line of `block`, escape sequences ignored.
int Width(std::string_view block);
/// The number of lines of `block` (a text without line feeds is one line).
int Height(std::string_view block);

/// Blocks stacked top to bottom; narrower lines are filled out with blanks to the widest
/// line, placed by `pos` (kLeft, kCenter or kRight).
std::string JoinVertical(Pos pos, const std::vector<std::string>& blocks);
/// Blocks side by side; shorter blocks are filled out with blank lines, placed by `pos`
/// (kTop, kCenter or kBottom), and each block keeps its own width.
std::string JoinHorizontal(Pos pos, const std::vector<std::string>& blocks);

/// `line` with every SGR reset inside it followed by `sgr`, wrapped in `sgr` and a reset;
/// an empty line or empty `sgr` comes back unchanged. For styling text that already carries
/// styles of its own.
std::string ApplySGR(std::string_view line, std::string_view sgr);

}  // namespace quarn::tui::term
