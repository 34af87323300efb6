/*
 * Turns a Markdown node tree into terminal text by walking it depth first and appending to one
 * buffer, buf_. renderNode bounds the depth and renderNodeBody picks the code for each node type.
 * Headings and paragraphs first collect their inline children through RenderAside, because
 * wrapping needs the finished text with its styles, and only then append the wrapped result.
 * Quotes and table cells go through a nested Renderer with its own buffer and style stack, which
 * is handed the current depth. Width measuring, wrapping and column fitting come from width.hpp.
 */
#include "pkg/mdstream/renderer/renderer.hpp"

#include <algorithm>

#include "internal/util/strings.hpp"
#include "pkg/mdstream/renderer/width.hpp"

namespace quarn::mdstream::renderer {

using parser::Node;

namespace {

// A count of zero or less gives an empty string; renderListItem relies on this when it passes
// depth - 1.
std::string Repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The views point into `text`, which must outlive them. There is at least one line: "" gives one
// empty line and "a\n" gives "a" and "", so an empty code block still prints one styled blank
// line.
std::vector<std::string_view> SplitAtNewlines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) return lines;
    text.remove_prefix(nl + 1);
  }
}

std::string_view TrimTrailingNewlines(std::string_view text) {
  while (text.ends_with('\n')) text.remove_suffix(1);
  return text;
}

// Deeper than any tree the parser builds; a hand-made tree past it cannot exhaust the stack.
constexpr int kMaxRenderDepth = 3 * parser::kMaxNestingDepth;

// The text of a subtree, walked with a stack of its own.
std::string FlatText(const Node& root) {
  std::string out;
  std::vector<const Node*> pending{&root};
  while (!pending.empty()) {
    const Node* node = pending.back();
    pending.pop_back();
    out += node->Text;
    out += node->Code;
    // The stack pops its last entry first, so children are pushed in reverse to come out in
    // document order.
    for (auto it = node->Children.rbegin(); it != node->Children.rend(); ++it) {
      pending.push_back(it->get());
    }
  }
  return out;
}

}  // namespace

const Theme& DefaultTheme() {
  static const Theme theme;
  return theme;
}

// The renderer keeps a pointer to the theme, not a copy, so a theme passed here must outlive it.
// The built-in one is static and lasts for the whole program.
Renderer New(const Theme* theme, int width) {
  return Renderer(theme != nullptr ? *theme : DefaultTheme(), width <= 0 ? 80 : width);
}

std::string Render(std::string_view text, int width, const Theme* theme) {
  auto document = parser::Parse(text, /*speculative=*/false, /*latex=*/true);
  return New(theme, width).Render(*document);
}

// Renders only the children of the node it is given. That is why renderBlockquote and renderTable
// can pass a quote or a cell as the "document" without being dispatched to it again. depth_ is
// left alone, since a nested renderer receives it before this call.
std::string Renderer::Render(const Node& document) {
  buf_.clear();
  renderChildren(document);
  return buf_;
}

void Renderer::renderChildren(const Node& node) {
  for (const auto& child : node.Children) renderNode(*child);
}

// Parks buf_ in a local, lets the children write into an empty buffer, then puts the old content
// back. Calls can nest because each one holds its own saved copy. The style stack is not swapped,
// so styles open outside are still restored by popStyle in here.
std::string Renderer::RenderAside(const Node& node) {
  std::string saved = std::move(buf_);
  buf_.clear();
  renderChildren(node);
  std::string out = std::move(buf_);
  buf_ = std::move(saved);
  return out;
}

// Stores the address of the style, so the string has to live until the matching popStyle; callers
// pass fields of the theme.
void Renderer::pushStyle(const std::string& style) {
  style_stack_.push_back(&style);
  buf_ += style;
}

// A reset switches off every attribute, not just the innermost, so the styles still open are
// written again. In "**a *b* c**" the end of b writes a reset and then bold once more, which keeps
// c bold.
void Renderer::popStyle() {
  if (!style_stack_.empty()) style_stack_.pop_back();
  buf_ += kReset;
  for (const std::string* style : style_stack_) buf_ += *style;
}

void Renderer::renderNode(const Node& node) {
  if (depth_ >= kMaxRenderDepth) {
    buf_ += FlatText(node);
    return;
  }
  // Counting here rather than in renderNodeBody covers all of its early returns, so siblings start
  // from the same depth.
  ++depth_;
  renderNodeBody(node);
  --depth_;
}

void Renderer::renderNodeBody(const Node& node) {
  const Theme& t = *theme_;
  switch (node.Type) {
    case parser::NodeHeading:
      return renderHeading(node);
    case parser::NodeParagraph:
      return renderParagraph(node);
    case parser::NodeFencedCodeBlock:
      return renderCodeBox(node.Language, node.Code);
    case parser::NodeIndentedCodeBlock:
      return renderCodeBox("", node.Code);
    case parser::NodeBlockquote:
      return renderBlockquote(node);
    case parser::NodeThematicBreak:
      return renderThematicBreak();
    case parser::NodeUnorderedList:
      return renderList(node);
    case parser::NodeListItem:
      return renderListItem(node);
    case parser::NodeTable:
      return renderTable(node);
    // renderTable reads rows and cells itself; reached by any other way they print nothing.
    case parser::NodeTableRow:
    case parser::NodeTableCell:
      return;
    case parser::NodeText:
      buf_ += node.Text;
      return;
    case parser::NodeEmphasis:
    case parser::NodeStrong:
    case parser::NodeStrikethrough:
      pushStyle(node.Type == parser::NodeEmphasis ? t.Italic
                : node.Type == parser::NodeStrong ? t.Bold
                                                  : t.Strike);
      renderChildren(node);
      return popStyle();
    case parser::NodeCodeSpan:
      pushStyle(t.Code);
      buf_ += node.Text;
      return popStyle();
    case parser::NodeLink:
      pushStyle(t.Link);
      renderChildren(node);
      popStyle();
      buf_ += " " + t.LinkURL + "(" + node.URL + ")";
      buf_ += kReset;
      return;
    case parser::NodeImage:
      buf_ += t.Code + "🖼 ";
      if (!node.Children.empty()) buf_ += node.Children.front()->TextContent();
      buf_ += kReset;
      if (!node.URL.empty()) {
        buf_ += " " + t.LinkURL + "(" + node.URL + ")";
        buf_ += kReset;
      }
      return;
    case parser::NodeAutolink:
      buf_ += t.Link + node.URL;
      buf_ += kReset;
      return;
    case parser::NodeSoftBreak:
    case parser::NodeHardBreak:
    case parser::NodeLineBreak:
      buf_ += '\n';
      return;
    default:  // document, ordered list and unknown kinds
      return renderChildren(node);
  }
}

void Renderer::renderHeading(const Node& node) {
  const Theme& t = *theme_;
  const std::string* styles[] = {&t.Heading1, &t.Heading2, &t.Heading3,
                                 &t.Heading4, &t.Heading5, &t.Heading6};
  // Levels 1 to 6 map to indexes 0 to 5, and any other level takes the general heading style. The
  // count of '#' follows Level itself, with a negative one treated as 0.
  const std::string& style = node.Level >= 1 && node.Level <= 6 ? *styles[node.Level - 1] : t.Heading;
  std::string text = style + std::string(static_cast<size_t>(std::max(node.Level, 0)), '#') + " " +
                     RenderAside(node) + std::string(kReset);
  // Style and hashes are part of the wrapped text, so the hashes count towards the width and
  // wrapANSI can repeat the style on a continuation line.
  buf_ += wrapANSI(text, width_, "", t.LineSpacing);
  buf_ += "\n\n";
}

void Renderer::renderParagraph(const Node& node) {
  buf_ += wrapANSI(RenderAside(node), width_, "", theme_->LineSpacing);
  buf_ += "\n\n";
}

// The box is at least 20 columns wide even in a narrower renderer. Code is cut at the column limit
// instead of at spaces, so its own spacing stays intact.
void Renderer::renderCodeBox(std::string_view language, std::string_view code) {
  const Theme& t = *theme_;
  const int w = std::max(width_, 20);
  std::string rule = t.TableBorder + Repeat("─", w) + std::string(kReset) + "\n";
  buf_ += rule;
  if (!language.empty()) {
    for (const auto& piece : hardWrapANSI(language, w)) buf_ += t.CodeLang + piece + "\33[0m\n";
  }
  for (std::string_view line : SplitAtNewlines(code)) {
    for (const auto& piece : hardWrapANSI(line, w)) buf_ += t.CodeText + piece + "\33[0m\n";
  }
  buf_ += rule;
  buf_ += "\n";
}

void Renderer::renderBlockquote(const Node& node) {
  const Theme& t = *theme_;
  // QuoteLevel 0 gives one bar of two columns, which leaves 78 of 80 columns to the quoted text.
  std::string prefix = Repeat("│ ", node.QuoteLevel + 1);
  Renderer inner = New(theme_, width_ - visualWidth(prefix));
  // Without this, each nested quote would count from zero and the depth bound would never take
  // effect.
  inner.depth_ = depth_;
  std::string output = inner.Render(node);
  // Trimming keeps the blank line after the last inner block from getting a bar; blank lines
  // between blocks do get one.
  for (std::string_view line : SplitAtNewlines(TrimTrailingNewlines(output))) {
    buf_ += t.BlockQuoteBar + prefix + t.BlockQuote;
    buf_ += line;
    buf_ += "\33[0m\n";
  }
  buf_ += "\n";
}

void Renderer::renderThematicBreak() {
  buf_ += theme_->Horizontal + Repeat("─", std::max(width_ - 2, 1));
  buf_ += "\33[0m\n\n";
}

// Adds a blank line after an unordered list. Ordered lists take the default case of renderNodeBody
// and end without it.
void Renderer::renderList(const Node& node) {
  renderChildren(node);
  buf_ += "\n";
}

void Renderer::renderListItem(const Node& node) {
  const Theme& t = *theme_;
  // Counts the lists around the item: one list gives no indent, two give two spaces.
  int depth = 0;
  for (const Node* p = node.Parent; p != nullptr; p = p->Parent) {
    if (p->Type == parser::NodeOrderedList || p->Type == parser::NodeUnorderedList) ++depth;
  }
  std::string indent = Repeat("  ", depth - 1);
  bool ordered = node.Parent != nullptr && node.Parent->Type == parser::NodeOrderedList;
  std::string marker = "• ";
  if (ordered) {
    // With StartNum 3 the second item has index 1 and is numbered 4; a negative index counts as 0.
    int index = node.IndexInParent();
    marker = std::to_string(node.Parent->StartNum + std::max(index, 0)) + ". ";
  }
  buf_ += indent;
  if (node.IsTaskItem) {
    buf_ += node.Checked ? t.TaskChecked + "☑ " : t.TaskUnchecked + "☐ ";
  } else {
    buf_ += (ordered ? t.ListNumber : t.ListBullet) + marker;
  }
  buf_ += kReset;
  const int marker_width = visualWidth(marker);
  std::string continuation = indent + std::string(static_cast<size_t>(marker_width), ' ');
  for (const auto& child : node.Children) {
    if (child->Type != parser::NodeParagraph) {
      renderNode(*child);
      continue;
    }
    // Indent and marker take their columns from the text. For "10. " in width 13 that leaves 9,
    // which wrapANSI raises to its minimum of 10.
    std::string wrapped = wrapANSI(RenderAside(*child), width_ - visualWidth(indent) - marker_width,
                                   "", t.LineSpacing);
    bool first = true;
    for (std::string_view line : SplitAtNewlines(wrapped)) {
      if (!first) buf_ += "\n" + continuation;
      buf_ += line;
      first = false;
    }
  }
  buf_ += "\n";
}

// Each column gets two extra dashes for the space on either side of its text, so width 3 draws
// five.
void Renderer::writeBorder(const std::vector<int>& widths, std::string_view left,
                           std::string_view mid, std::string_view right) {
  buf_ += theme_->TableBorder;
  buf_ += left;
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) buf_ += mid;
    buf_ += Repeat("─", widths[i] + 2);
  }
  buf_ += right;
  buf_ += "\33[0m\n";
}

// Renders all cells first, because column widths depend on the widest one, then fits the widths
// and draws line by line.
void Renderer::renderTable(const Node& node) {
  const Theme& t = *theme_;
  struct row {
    std::vector<std::string> cells;
    bool isHeader;
  };
  std::vector<row> rows;
  for (const auto& child : node.Children) {
    if (child->Type != parser::NodeTableRow) continue;
    row r{{}, child->IsTableHeader};
    for (const auto& cell : child->Children) {
      Renderer fresh = New(theme_, width_);
      fresh.depth_ = depth_;
      std::string text = fresh.Render(*cell);
      r.cells.emplace_back(TrimSpace(TrimTrailingNewlines(text)));
    }
    rows.push_back(std::move(r));
  }
  // Returns before any border is written, so a table without rows leaves no output.
  if (rows.empty()) return;
  // The longest row sets the column count; shorter rows are filled with empty cells below.
  size_t columns = 0;
  for (const auto& r : rows) columns = std::max(columns, r.cells.size());
  std::vector<int> natural(columns, 3);
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.cells.size(); ++c) natural[c] = std::max(natural[c], visualWidth(r.cells[c]));
  }
  std::vector<int> widths = fitTableColumnWidths(natural, width_);
  writeBorder(widths, "┌", "┬", "┐");
  bool separated = false;
  for (const auto& r : rows) {
    std::vector<std::vector<std::string>> wrapped(columns);
    size_t height = 1;
    for (size_t c = 0; c < columns; ++c) {
      wrapped[c] = wrapTableCell(c < r.cells.size() ? r.cells[c] : "", widths[c]);
      height = std::max(height, wrapped[c].size());
    }
    for (size_t l = 0; l < height; ++l) {
      buf_ += t.TableBorder + "│";
      for (size_t c = 0; c < columns; ++c) {
        std::string_view text = l < wrapped[c].size() ? std::string_view(wrapped[c][l]) : "";
        // For "a" in a column of 3 this is three spaces, which with the leading one makes the five
        // columns of the border. At least one space remains when the text is wider than its
        // column.
        std::string padding(static_cast<size_t>(std::max(widths[c] - visualWidth(text) + 1, 1)), ' ');
        if (r.isHeader) buf_ += t.TableHeaderText;
        buf_ += " ";
        buf_ += text;
        buf_ += padding;
        buf_ += kReset;
        buf_ += t.TableBorder + "│";
      }
      buf_ += "\33[0m\n";
    }
    // The line under the header is drawn once, after the first header row.
    if (r.isHeader && !separated) {
      writeBorder(widths, "├", "┼", "┤");
      separated = true;
    }
  }
  writeBorder(widths, "└", "┴", "┘");
  buf_ += "\n";
}

}  // namespace quarn::mdstream::renderer
