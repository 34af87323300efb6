// Hides what a still-arriving answer has only begun at its very end: an emphasis marker
// or a table header, so that the partial text does not flash raw Markdown.
#include <re2/re2.h>

#include "pkg/mdstream/parser/node.hpp"
#include "pkg/mdstream/parser/text.hpp"

namespace quarn::mdstream::parser {
namespace {

// Replaces the trailing text node by the text before the marker and a `kind` node holding
// the rest; true when the marker was found.
bool RewriteTail(Node& leaf, const RE2& marker, size_t marker_len, NodeType kind) {
  re2::StringPiece match;
  re2::StringPiece input(leaf.Text);
  if (!marker.Match(input, 0, input.size(), RE2::UNANCHORED, &match, 1)) return false;
  size_t at = static_cast<size_t>(match.data() - input.data());
  Node* parent = leaf.Parent;
  int index = leaf.IndexInParent();
  std::vector<std::unique_ptr<Node>> replacement;
  if (at > 0) replacement.push_back(NewText(leaf.Text.substr(0, at)));
  auto wrapper = std::make_unique<Node>(kind);
  wrapper->Append(NewText(leaf.Text.substr(at + marker_len)));
  replacement.push_back(std::move(wrapper));
  for (auto& node : replacement) node->Parent = parent;
  auto& siblings = parent->Children;
  siblings.erase(siblings.begin() + index);  // destroys `leaf`
  siblings.insert(siblings.begin() + index, std::make_move_iterator(replacement.begin()),
                  std::make_move_iterator(replacement.end()));
  return true;
}

void rewriteSpeculativeEmphasis(Node& document) {
  static const RE2 strong(R"((?:\*\*|__)\S*$)");
  static const RE2 emphasis(R"((?:\*|_)\S*$)");
  Node* leaf = document.RightmostDescendant();
  if (leaf->Type != NodeText || leaf->Text.empty() || leaf->Parent == nullptr) return;
  if (RewriteTail(*leaf, strong, 2, NodeStrong)) return;
  RewriteTail(*leaf, emphasis, 1, NodeEmphasis);
}

void rewriteSpeculativeTable(Node& document) {
  Node* node = document.RightmostDescendant();
  while (node != nullptr && node->Type != NodeParagraph) node = node->Parent;
  if (node != nullptr && isPartialTable(node->TextContent())) node->Children.clear();
}

}  // namespace

bool isPartialTable(std::string_view s) {
  std::vector<std::string_view> lines = SplitLines(TrimSpace(s));
  if (lines.size() == 1) {
    std::string_view line = TrimSpace(lines[0]);
    return line.size() >= 2 && line.starts_with('|');
  }
  if (lines.size() == 2) {
    std::string_view second = TrimSpace(lines[1]);
    return TrimSpace(lines[0]).starts_with('|') && !second.empty() &&
           (second[0] == '-' || second[0] == ':' || second[0] == '|');
  }
  return false;
}

void rewriteSpeculative(Node& document) {
  rewriteSpeculativeEmphasis(document);
  rewriteSpeculativeTable(document);
}

}  // namespace quarn::mdstream::parser
