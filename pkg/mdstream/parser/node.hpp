// The node tree of a Markdown text and the entry point that builds it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::mdstream::parser {

/// How deep quotes, and separately emphasis, links and strikethrough, may nest. Markers past
/// it stay text of the innermost allowed node, so hostile input costs neither stack nor
/// quadratic memory.
inline constexpr int kMaxNestingDepth = 32;

/// Block kinds are below 100, inline kinds 100 and above.
enum NodeType : int {
  NodeDocument = 0,
  NodeHeading = 1,
  NodeParagraph = 2,
  NodeFencedCodeBlock = 3,
  NodeIndentedCodeBlock = 4,
  NodeBlockquote = 5,
  NodeThematicBreak = 6,
  NodeOrderedList = 7,
  NodeUnorderedList = 8,
  NodeListItem = 9,
  NodeTable = 10,
  NodeTableRow = 11,
  NodeTableCell = 12,
  NodeText = 100,
  NodeEmphasis = 101,
  NodeStrong = 102,
  NodeCodeSpan = 103,
  NodeLink = 104,
  NodeImage = 105,
  NodeStrikethrough = 106,
  NodeSoftBreak = 107,
  NodeHardBreak = 108,
  NodeAutolink = 109,
  NodeLineBreak = 110,  // never built by the parser; treated like a hard break
};

/// One node. The document owns the whole tree; `Parent` is a non-owning back reference.
struct Node {
  explicit Node(NodeType type) : Type(type) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  NodeType Type;
  std::vector<std::unique_ptr<Node>> Children;
  Node* Parent = nullptr;
  std::string ID;
  int Level = 0;
  std::string Language;
  std::string Code;
  bool Ordered = false;
  int StartNum = 0;
  std::string Text;
  std::string URL;
  std::string Title;
  bool IsTableHeader = false;
  bool Checked = false;
  bool IsTaskItem = false;
  bool StartsWithBold = false;
  int QuoteLevel = 0;

  /// Adopts `child` as the last child and returns it.
  Node* Append(std::unique_ptr<Node> child);

  /// Pre-order visit; when `visit` returns false the node's children are skipped.
  template <typename F>
  void Walk(F&& visit) {
    if (!visit(this)) return;
    for (auto& child : Children) child->Walk(visit);
  }

  /// The plain text of the subtree.
  std::string TextContent() const;
  bool IsBlock() const { return Type < 100; }
  bool IsInline() const { return Type >= 100; }
  /// The first direct child of `type`, or null.
  Node* FindChild(NodeType type) const;
  /// Index among the parent's children; -1 without a parent.
  int IndexInParent() const;
  /// Follows the last child while there is one.
  Node* RightmostDescendant();
};

/// A new leaf of `type` holding `text`.
std::unique_ptr<Node> NewText(std::string text, NodeType type = NodeText);

/// Parses `text` into a fresh document. With `speculative`, an unfinished emphasis marker or
/// table at the very end is hidden; with `latex`, TeX math becomes code first. Never fails.
std::unique_ptr<Node> Parse(std::string_view text, bool speculative, bool latex);

/// Rewrites TeX math outside code into code blocks and code spans.
std::string preprocessLaTeX(std::string_view text);
/// Rewrites one math fragment into forms a terminal can show.
std::string filterLatexSyntax(std::string_view math);
/// Hides an unfinished emphasis marker or table at the end of the tree.
void rewriteSpeculative(Node& document);
bool isPartialTable(std::string_view s);

/// Appends the inline nodes of `text` to `target`.
void ParseInline(std::string_view text, Node& target);

}  // namespace quarn::mdstream::parser
