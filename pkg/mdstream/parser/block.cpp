// The block parser: one forward pass over the lines, at most one line of look-ahead except
// in indented code.
#include <optional>

#include "internal/util/strings.hpp"
#include "pkg/mdstream/parser/node.hpp"
#include "pkg/mdstream/parser/text.hpp"

namespace quarn::mdstream::parser {
namespace {

// Needs at least one dash and one bar, so "|--|" passes while "---" fails and stays a thematic
// break.
bool isTableSeparator(std::string_view s) {
  s = TrimSpace(s);
  if (s.size() < 3) return false;
  bool dash = false, bar = false;
  for (char c : s) {
    if (c == '-') {
      dash = true;
    } else if (c == '|') {
      bar = true;
    } else if (c != ' ' && c != ':') {
      return false;
    }
  }
  return dash && bar;
}

// Drops one outer bar on each side, then splits at the rest: "| a || b |" gives "a", "" and "b".
// The result has at least one cell, even for a lone "|". The cells are views into the line.
std::vector<std::string_view> parseTableRow(std::string_view line) {
  line = TrimSpace(line);
  if (line.starts_with('|')) line.remove_prefix(1);
  if (line.ends_with('|')) line.remove_suffix(1);
  std::vector<std::string_view> cells;
  while (true) {
    size_t bar = line.find('|');
    cells.push_back(TrimSpace(line.substr(0, bar)));
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
  return cells;
}

/// A heading marker at the start of `line`: level and text, or nothing.
std::optional<std::pair<int, std::string_view>> tryParseHeading(std::string_view line) {
  size_t n = 0;
  while (n < line.size() && line[n] == '#') ++n;
  if (n == 0 || n > 6) return std::nullopt;
  // A space or the end of the line must follow the marker: "#tag" is text, while "##" alone is an
  // empty heading.
  if (n < line.size() && line[n] != ' ') return std::nullopt;
  std::string_view rest = TrimLeadingSpaces(line.substr(n));
  rest = TrimSpace(rest);
  while (!rest.empty() && (rest.back() == '#' || rest.back() == ' ')) rest.remove_suffix(1);
  return std::pair{static_cast<int>(n), rest};
}

// pos_ is the next unread line. Each block method starts with pos_ on its first line and leaves it
// just past the last line it took. The lines are views, so the text behind them must outlive the
// parser; the nodes keep their own strings.
class BlockParser {
 public:
  /// `depth` counts the quotes around these lines.
  BlockParser(std::vector<std::string_view> lines, int depth)
      : lines_(std::move(lines)), depth_(depth) {}

  // Ends only because parseBlock moves pos_ forward, so a new block kind must consume at least one
  // line.
  void ParseInto(Node& parent) {
    while (pos_ < lines_.size()) parseBlock(parent);
  }

 private:
  bool HasNext() const { return pos_ + 1 < lines_.size(); }
  // In the innermost allowed quote a ">" is plain text.
  bool StartsQuote(std::string_view trimmed) const {
    return depth_ < kMaxNestingDepth && trimmed.starts_with('>');
  }

  // The first test that fits wins, so their order is part of the grammar. Thematic breaks come
  // before lists because "- - -" also begins like a list item, and a paragraph is what remains.
  void parseBlock(Node& parent) {
    std::string_view line = lines_[pos_];
    std::string_view t = TrimLeadingSpaces(line);
    // Lines of white space other than spaces (a tab, the "\r" of "\r\n") count as blank too.
    if (t.empty() || IsTrimmedEmpty(t)) {
      ++pos_;
      return;
    }
    if (isThematicBreak(t)) {
      parent.Append(std::make_unique<Node>(NodeThematicBreak));
      ++pos_;
      return;
    }
    // A marker indented by one to three spaces is still a heading; the paragraph rule would
    // refuse the line.
    auto heading = tryParseHeading(line);
    // The size difference is the number of leading spaces removed. With four or more, the line is
    // left to the later tests.
    if (!heading && line.size() - t.size() < 4) heading = tryParseHeading(t);
    if (heading) {
      Node* node = parent.Append(std::make_unique<Node>(NodeHeading));
      node->Level = heading->first;
      ParseInline(heading->second, *node);
      ++pos_;
      return;
    }
    if (isFenceStart(t)) return parseFencedCodeBlock(parent, t[0]);
    if (StartsQuote(t)) return parseBlockquote(parent);
    if (isUnorderedListStart(t)) return parseList(parent, false);
    if (isOrderedListStart(t)) return parseList(parent, true);
    // The bar alone is not enough: without a separator line below it, the line falls through to
    // the later tests.
    if (t.starts_with('|') && HasNext() && isTableSeparator(lines_[pos_ + 1])) {
      return parseTable(parent);
    }
    if (BeginsIndented(line)) return parseIndentedCodeBlock(parent);
    parseParagraph(parent);
  }

  // The fence character and the length of the opening run are kept for the test of the closing
  // line. Without a closer, all remaining lines become code, which is also how a block still being
  // streamed appears.
  void parseFencedCodeBlock(Node& parent, char fence) {
    std::string_view open = TrimLeadingSpaces(lines_[pos_]);
    size_t n = RunOf(open, fence);
    std::string_view info = TrimSpace(open.substr(n));
    auto node = std::make_unique<Node>(NodeFencedCodeBlock);
    // Only the first word of the info string is the language: "cpp title=x" gives "cpp".
    node->Language = std::string(info.substr(0, info.find_first_of(" \t")));
    ++pos_;
    std::string code;
    bool first = true;
    for (; pos_ < lines_.size(); ++pos_) {
      std::string_view line = lines_[pos_];
      if (IsFenceClose(line, fence, n)) {
        ++pos_;
        break;
      }
      // A flag is used rather than code.empty(), which would lose a leading blank line: the lines
      // "" and "a" must give "\na".
      if (!first) code += '\n';
      code += line;
      first = false;
    }
    node->Code = std::move(code);
    parent.Append(std::move(node));
  }

  void parseIndentedCodeBlock(Node& parent) {
    std::vector<std::string_view> code;
    while (pos_ < lines_.size()) {
      std::string_view line = lines_[pos_];
      if (!IsTrimmedEmpty(line)) {
        // One level of indentation is removed, so a line with six spaces keeps two of them.
        if (line.starts_with("    ")) {
          code.push_back(line.substr(4));
        } else if (line.starts_with('\t')) {
          code.push_back(line.substr(1));
        } else {
          break;
        }
        ++pos_;
        continue;
      }
      // Blank lines belong to the code only when another indented line follows. Otherwise they
      // stay unread and parseBlock skips them, so the code has no trailing blank lines.
      size_t next = pos_ + 1;
      while (next < lines_.size() && IsTrimmedEmpty(lines_[next])) ++next;
      if (next >= lines_.size() || !BeginsIndented(lines_[next])) break;
      code.push_back({});
      ++pos_;
    }
    if (code.empty()) return;
    auto node = std::make_unique<Node>(NodeIndentedCodeBlock);
    node->Code = Join(code);
    parent.Append(std::move(node));
  }

  // Strips one marker and one optional space per line, then parses the result with a new parser
  // one level deeper. "> > a" becomes "> a", which that parser takes as a quote of its own while
  // the depth limit allows it.
  void parseBlockquote(Node& parent) {
    std::vector<std::string_view> content;
    while (pos_ < lines_.size()) {
      std::string_view t = TrimLeadingSpaces(lines_[pos_]);
      if (t.empty()) {
        // One blank line is bridged if the next line is quoted, and it separates blocks inside the
        // quote. Two in a row end the quote.
        if (!HasNext() || !TrimLeadingSpaces(lines_[pos_ + 1]).starts_with('>')) break;
        content.push_back({});
      } else {
        // A line without a marker ends the quote, even directly after quoted paragraph text.
        if (!t.starts_with('>')) break;
        t.remove_prefix(1);
        if (t.starts_with(' ')) t.remove_prefix(1);
        content.push_back(t);
      }
      ++pos_;
    }
    Node* quote = parent.Append(std::make_unique<Node>(NodeBlockquote));
    BlockParser(std::move(content), depth_ + 1).ParseInto(*quote);
  }

  // Both list kinds: items, blank lines between items, and continuation lines; no nesting.
  void parseList(Node& parent, bool ordered) {
    auto starts = [ordered](std::string_view s) {
      return ordered ? isOrderedListStart(s) : isUnorderedListStart(s);
    };
    auto list = std::make_unique<Node>(ordered ? NodeOrderedList : NodeUnorderedList);
    list->Ordered = ordered;
    Node* last_item = nullptr;
    while (pos_ < lines_.size()) {
      std::string_view line = lines_[pos_];
      std::string_view t = TrimLeadingSpaces(line);
      if (t.empty()) {
        // A single blank line is allowed between items of the same kind; anything else after it
        // ends the list.
        if (!HasNext() || !starts(lines_[pos_ + 1])) break;
        ++pos_;
        continue;
      }
      if (starts(line)) {
        std::string_view content;
        if (ordered) {
          auto start = parseOrderedListStart(line);
          // Only the first item sets the number: a list written 3, 7, 8 starts at 3, and the later
          // values are not used.
          if (last_item == nullptr) list->StartNum = start->value;
          content = start->content;
        } else {
          content = t.substr(1);
          if (content.starts_with(' ')) content.remove_prefix(1);
        }
        auto item = std::make_unique<Node>(NodeListItem);
        // The space after the bracket is required and removed with it: "[x] done" gives a checked
        // item with the text "done".
        if (content.starts_with("[ ] ")) {
          item->IsTaskItem = true;
          content.remove_prefix(4);
        } else if (content.starts_with("[x] ") || content.starts_with("[X] ")) {
          item->IsTaskItem = true;
          item->Checked = true;
          content.remove_prefix(4);
        }
        Node* paragraph = item->Append(std::make_unique<Node>(NodeParagraph));
        ParseInline(content, *paragraph);
        // Must follow ParseInline, as it looks at the first child that call produced.
        item->StartsWithBold =
            !paragraph->Children.empty() && paragraph->Children.front()->Type == NodeStrong;
        last_item = list->Append(std::move(item));
      } else {
        // Other non-blank lines join the current item as plain text beside its paragraph. They
        // skip ParseInline, so emphasis markers in them stay as typed.
        last_item->Append(NewText("\n" + std::string(t)));
      }
      ++pos_;
    }
    parent.Append(std::move(list));
  }

  void parseTable(Node& parent) {
    auto header = parseTableRow(lines_[pos_]);
    ++pos_;
    if (pos_ < lines_.size() && isTableSeparator(lines_[pos_])) ++pos_;
    auto table = std::make_unique<Node>(NodeTable);
    auto add_row = [&](const std::vector<std::string_view>& cells, bool is_header) {
      Node* row = table->Append(std::make_unique<Node>(NodeTableRow));
      row->IsTableHeader = is_header;
      // The header fixes the number of columns. Under a header of two cells, "|1|" gets an empty
      // second cell and "|1|2|3|" loses its third.
      for (size_t i = 0; i < header.size(); ++i) {
        Node* cell = row->Append(std::make_unique<Node>(NodeTableCell));
        cell->IsTableHeader = is_header;
        if (i < cells.size()) ParseInline(cells[i], *cell);
      }
    };
    add_row(header, true);
    // Body rows need a bar somewhere but not at the start, so "a | b" still counts. A blank line
    // or a line without a bar ends the table.
    while (pos_ < lines_.size() && !IsTrimmedEmpty(lines_[pos_]) &&
           lines_[pos_].find('|') != std::string_view::npos) {
      add_row(parseTableRow(lines_[pos_]), false);
      ++pos_;
    }
    parent.Append(std::move(table));
  }

  // Repeats the dispatcher's block tests, so that a block can follow a paragraph without a blank
  // line. A new block kind in parseBlock needs a test here too, or paragraphs will swallow its
  // first line.
  bool EndsParagraph(size_t at) const {
    std::string_view line = lines_[at];
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty() || isThematicBreak(line)) return true;
    size_t hashes = 0;
    while (hashes < trimmed.size() && trimmed[hashes] == '#') ++hashes;
    // Text must follow the marker, so a bare "##" stays inside a running paragraph although
    // parseBlock would make it a heading elsewhere.
    if (hashes >= 1 && hashes <= 6 && hashes < trimmed.size() && trimmed[hashes] == ' ') {
      return true;
    }
    if (isFenceStart(trimmed) || StartsQuote(trimmed)) return true;
    if (isUnorderedListStart(line) || isOrderedListStart(line) || BeginsIndented(line)) {
      return true;
    }
    return trimmed.starts_with('|') && at + 1 < lines_.size() && isTableSeparator(lines_[at + 1]);
  }

  void parseParagraph(Node& parent) {
    // The dispatcher chose a paragraph for this line, so it is taken even where the stop
    // tests (which trim Unicode spaces) would refuse it: every step must consume a line.
    std::vector<std::string_view> collected{lines_[pos_++]};
    while (pos_ < lines_.size() && !EndsParagraph(pos_)) collected.push_back(lines_[pos_++]);
    Node* paragraph = parent.Append(std::make_unique<Node>(NodeParagraph));
    // The lines are joined before inline parsing so that emphasis and links can span them.
    ParseInline(Join(collected), *paragraph);
  }

  std::vector<std::string_view> lines_;
  int depth_;
  size_t pos_ = 0;
};

// Each node's ID is its index path. The parser bounds the tree's depth, so IDs stay short;
// the walk keeps its own stack all the same.
void computeIDsRec(Node& root) {
  std::vector<Node*> pending{&root};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    for (size_t i = 0; i < node->Children.size(); ++i) {
      Node& child = *node->Children[i];
      // The parent's ID is final before its children are visited: under root "0" the second child
      // is "0-1" and its first child "0-1-0".
      child.ID = node->ID + "-" + std::to_string(i);
      pending.push_back(&child);
    }
  }
}

}  // namespace

std::unique_ptr<Node> Parse(std::string_view text, bool speculative, bool latex) {
  // Declared outside the condition because the parser's line views point into it until the tree is
  // built.
  std::string rewritten;
  if (latex) {
    rewritten = preprocessLaTeX(text);
    text = rewritten;
  }
  auto document = std::make_unique<Node>(NodeDocument);
  BlockParser(SplitLines(text), 0).ParseInto(*document);
  // The root needs its ID before computeIDsRec runs, since all other IDs are built from it.
  document->ID = "0";
  computeIDsRec(*document);
  if (speculative) rewriteSpeculative(*document);
  return document;
}

}  // namespace quarn::mdstream::parser
