// Renders a Markdown node tree as text with ANSI SGR sequences for a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/mdstream/parser/node.hpp"

namespace quarn::mdstream::renderer {

/// One SGR string per element, written before it; a reset follows the element.
struct Theme {
  std::string Heading = "\33[1m\33[96m";
  std::string Heading1 = "\33[1m\33[96m";
  std::string Heading2 = "\33[1m\33[94m";
  std::string Heading3 = "\33[1m\33[95m";
  std::string Heading4 = "\33[1m\33[92m";
  std::string Heading5 = "\33[1m\33[33m";
  std::string Heading6 = "\33[1m\33[91m";
  std::string BlockQuote = "\33[3m\33[90m";
  std::string BlockQuoteBar = "\33[90m";
  std::string CodeText = "\33[97m";
  std::string CodeBg;
  std::string CodeLang = "\33[90m\33[2m";
  std::string TableBorder = "\33[90m";
  std::string TableHeader = "\33[1m\33[97m";
  std::string TableHeaderText = "\33[1m\33[97m";
  std::string TableCell;
  std::string Horizontal = "\33[90m";
  std::string ListBullet = "\33[93m";
  std::string ListNumber = "\33[93m";
  std::string Bold = "\33[1m";
  std::string Italic = "\33[3m";
  std::string Code = "\33[91m";
  std::string CodeBgInline;
  std::string Link = "\33[94m\33[4m";
  std::string LinkURL = "\33[90m\33[2m";
  std::string Strike = "\33[9m";
  std::string TaskChecked = "\33[32m";
  std::string TaskUnchecked = "\33[90m";
  int LetterSpacing = 0;
  int LineSpacing = 1;
};

/// The built-in theme.
const Theme& DefaultTheme();

/// One renderer serves one call at a time; renderers may share a theme read-only.
class Renderer {
 public:
  /// Renders the document's children and returns the output.
  std::string Render(const parser::Node& document);

 private:
  friend Renderer New(const Theme* theme, int width);
  Renderer(const Theme& theme, int width) : theme_(&theme), width_(width) {}

  void renderNode(const parser::Node& node);
  void renderNodeBody(const parser::Node& node);
  void renderChildren(const parser::Node& node);
  /// The children's output in a buffer of its own.
  std::string RenderAside(const parser::Node& node);
  void pushStyle(const std::string& style);
  void popStyle();
  void renderHeading(const parser::Node& node);
  void renderParagraph(const parser::Node& node);
  void renderCodeBox(std::string_view language, std::string_view code);
  void renderBlockquote(const parser::Node& node);
  void renderThematicBreak();
  void renderList(const parser::Node& node);
  void renderListItem(const parser::Node& node);
  void renderTable(const parser::Node& node);
  void writeBorder(const std::vector<int>& widths, std::string_view left, std::string_view mid,
                   std::string_view right);

  const Theme* theme_;
  int width_;
  // Nodes open around the one being rendered, counted across the nested renderers of
  // quotes and cells; past a bound the rest of a subtree is written as plain text.
  int depth_ = 0;
  std::string buf_;
  std::vector<const std::string*> style_stack_;
};

/// A renderer for `theme` (null: the built-in theme) and `width` (0 or less: 80).
Renderer New(const Theme* theme, int width);

/// Renders complete Markdown text (no speculative hiding; TeX math becomes code).
std::string Render(std::string_view text, int width, const Theme* theme = nullptr);

}  // namespace quarn::mdstream::renderer
