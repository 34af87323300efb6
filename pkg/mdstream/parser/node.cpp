/*
 * Links nodes into an owning tree and reads that tree back as plain text. Each parent holds its
 * children through unique pointers, and the back reference set on adoption lets a node look up its
 * own index later. Text is built bottom up: a container gathers what its children return, then
 * adds the line ends, quote marks, numbers or tabs of its own kind.
 */
#include "pkg/mdstream/parser/node.hpp"

namespace quarn::mdstream::parser {

Node* Node::Append(std::unique_ptr<Node> child) {
  // The back reference must be set first, because `child` is null after the move. The returned
  // pointer stays valid when `Children` reallocates, since only the owning pointers move.
  child->Parent = this;
  Children.push_back(std::move(child));
  return Children.back().get();
}

std::unique_ptr<Node> NewText(std::string text, NodeType type) {
  auto node = std::make_unique<Node>(type);
  node->Text = std::move(text);
  return node;
}

namespace {

std::string ChildrenText(const Node& node) {
  std::string out;
  for (const auto& child : node.Children) out += child->TextContent();
  return out;
}

}  // namespace

std::string Node::TextContent() const {
  switch (Type) {
    case NodeHeading:
    case NodeParagraph:
      return ChildrenText(*this) + "\n";
    case NodeFencedCodeBlock:
    case NodeIndentedCodeBlock:
      return Code + "\n";
    case NodeBlockquote: {
      std::string out;
      for (const auto& child : Children) {
        std::string content = child->TextContent();
        std::string_view rest = content;
        while (true) {
          size_t nl = rest.find('\n');
          std::string_view piece = rest.substr(0, nl);
          if (!piece.empty()) {
            out += "> ";
            out += piece;
            out += '\n';
          }
          // Must come before the next step: `npos + 1` wraps to 0, so nothing would be removed and
          // the loop would never end.
          if (nl == std::string_view::npos) break;
          rest.remove_prefix(nl + 1);
        }
      }
      return out;
    }
    case NodeThematicBreak:
      return "---\n";
    case NodeOrderedList: {
      std::string out;
      for (size_t j = 0; j < Children.size(); ++j) {
        // Numbers count up from `StartNum`, so items written as 3. and 7. come out as 3. and 4.
        out += std::to_string(StartNum + static_cast<int>(j)) + ". " + Children[j]->TextContent();
      }
      return out;
    }
    case NodeUnorderedList: {
      std::string out;
      for (const auto& child : Children) out += "• " + child->TextContent();
      return out;
    }
    case NodeTable: {
      std::string out;
      for (size_t r = 0; r < Children.size(); ++r) {
        if (r > 0) out += '\n';
        const Node& row = *Children[r];
        for (size_t c = 0; c < row.Children.size(); ++c) {
          if (c > 0) out += '\t';
          out += row.Children[c]->TextContent();
        }
      }
      return out + "\n";
    }
    case NodeText:
    case NodeCodeSpan:
      return Text;
    case NodeSoftBreak:
      return " ";
    case NodeHardBreak:
    case NodeLineBreak:
      return "\n";
    default:
      return ChildrenText(*this);
  }
}

Node* Node::FindChild(NodeType type) const {
  for (const auto& child : Children) {
    if (child->Type == type) return child.get();
  }
  return nullptr;
}

int Node::IndexInParent() const {
  if (Parent == nullptr) return -1;
  // Siblings are compared by address, so equal content cannot confuse two nodes; the cost grows
  // with their number.
  for (size_t i = 0; i < Parent->Children.size(); ++i) {
    if (Parent->Children[i].get() == this) return static_cast<int>(i);
  }
  return -1;
}

Node* Node::RightmostDescendant() {
  Node* node = this;
  while (!node->Children.empty()) node = node->Children.back().get();
  return node;
}

}  // namespace quarn::mdstream::parser
