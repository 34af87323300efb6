// The inline parser. Nested constructs run a fresh parser over their content; every step
// advances by at least one byte, and a malformed construct yields its opening characters.
#include <algorithm>
#include <optional>

#include "internal/util/utf8.hpp"
#include "pkg/mdstream/parser/node.hpp"

namespace quarn::mdstream::parser {
namespace {

bool isEmail(std::string_view s) {
  size_t at = s.find('@');
  return at != std::string_view::npos && at != 0 && at != s.size() - 1;
}

void removeTrailingSpaces(Node& node) {
  if (node.Children.empty() || node.Children.back()->Type != NodeText) return;
  std::string& text = node.Children.back()->Text;
  size_t end = text.find_last_not_of(' ');
  text.erase(end == std::string::npos ? 0 : end + 1);
  if (text.empty()) node.Children.pop_back();
}

class inlineParser {
 public:
  explicit inlineParser(std::string_view text) : text_(text) {}

  void parse(Node& target) {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      switch (c) {
        case '\n':
          if (pos_ >= 2 && text_[pos_ - 1] == ' ' && text_[pos_ - 2] == ' ') {
            removeTrailingSpaces(target);
            target.Append(std::make_unique<Node>(NodeHardBreak));
          } else {
            target.Append(std::make_unique<Node>(NodeSoftBreak));
          }
          ++pos_;
          break;
        case '!':
          if (At(pos_ + 1) == '[') {
            parseImage(target);
          } else {
            Literal(target, 1);
          }
          break;
        case '*':
        case '_':
          parseEmphasis(target, c);
          break;
        case '<':
          if (!tryParseAutolink(target)) Literal(target, 1);
          break;
        case '[':
          parseLinkOrImage(target);
          break;
        case '\\':
          parseEscape(target);
          break;
        case '`':
          parseCodeSpan(target);
          break;
        case '~':
          if (At(pos_ + 1) == '~') {
            parseStrikethrough(target);
          } else {
            Literal(target, 1);
          }
          break;
        default: {
          size_t end = text_.find_first_of("\n!*<[\\_`~", pos_);
          if (end == std::string_view::npos) end = text_.size();
          Literal(target, end - pos_);
        }
      }
    }
  }

 private:
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // Appends the next `n` bytes as text and moves past them.
  void Literal(Node& target, size_t n) {
    target.Append(NewText(std::string(text_.substr(pos_, n))));
    pos_ += n;
  }

  size_t RunLength(size_t at, char c) const {
    size_t end = at;
    while (end < text_.size() && text_[end] == c) ++end;
    return end - at;
  }

  static void ParseInto(std::string_view content, Node& node) {
    inlineParser(content).parse(node);
  }

  void parseEscape(Node& target) {
    if (pos_ + 1 >= text_.size()) return Literal(target, 1);
    if (text_[pos_ + 1] == '\n') {
      target.Append(std::make_unique<Node>(NodeHardBreak));
      pos_ += 2;
      return;
    }
    ++pos_;
    Literal(target, std::max<size_t>(1, DecodeRune(text_.substr(pos_)).size));
  }

  void parseCodeSpan(Node& target) {
    size_t open = pos_;
    size_t n = RunLength(pos_, '`');
    size_t scan = pos_ + n;
    while (scan < text_.size()) {
      size_t tick = text_.find('`', scan);
      if (tick == std::string_view::npos) break;
      size_t k = RunLength(tick, '`');
      if (k == n) {
        std::string_view content = text_.substr(open + n, tick - open - n);
        if (content.size() > 2 && content.front() == ' ' && content.back() == ' ') {
          content = content.substr(1, content.size() - 2);
        }
        target.Append(NewText(std::string(content), NodeCodeSpan));
        pos_ = tick + k;
        return;
      }
      scan = tick + k;
    }
    pos_ = open;
    Literal(target, 1);
  }

  void parseEmphasis(Node& target, char c) {
    size_t start = pos_;
    size_t n = RunLength(pos_, c);
    if (n > 2) {
      Literal(target, 1);
      return;
    }
    pos_ += n;
    size_t scan = pos_;
    while (true) {
      size_t j = text_.find(c, scan);
      if (j == std::string_view::npos) {
        pos_ = start;
        Literal(target, n);
        return;
      }
      size_t k = RunLength(j, c);
      if (k >= n) {
        if (j > pos_) {
          Node* node = target.Append(std::make_unique<Node>(n == 2 ? NodeStrong : NodeEmphasis));
          ParseInto(text_.substr(pos_, j - pos_), *node);
        }
        pos_ = j + k;
        return;
      }
      scan = j + k;
    }
  }

  void parseStrikethrough(Node& target) {
    size_t close = text_.find("~~", pos_ + 2);
    if (close == std::string_view::npos) return Literal(target, 2);
    Node* node = target.Append(std::make_unique<Node>(NodeStrikethrough));
    ParseInto(text_.substr(pos_ + 2, close - pos_ - 2), *node);
    pos_ = close + 2;
  }

  /// The index of the "]" that closes a bracket opened before `from` (depth starts at one).
  size_t ClosingBracket(size_t from) const {
    int depth = 1;
    for (size_t i = from; i < text_.size(); ++i) {
      if (text_[i] == '[') {
        ++depth;
      } else if (text_[i] == ']' && --depth == 0) {
        return i;
      }
    }
    return std::string_view::npos;
  }

  struct Destination {
    std::string_view label;
    std::string url;
    std::string title;
    size_t end;  // one past the ")"
  };

  /// The bracketed label starting at `label_start` and the "(…)" after it, or nothing.
  std::optional<Destination> ParseDestination(size_t label_start) const {
    size_t close = ClosingBracket(label_start);
    if (close == std::string_view::npos || At(close + 1) != '(') return std::nullopt;
    size_t paren = text_.find(')', close + 2);
    if (paren == std::string_view::npos) return std::nullopt;
    std::string_view dest = text_.substr(close + 2, paren - close - 2);
    Destination out{text_.substr(label_start, close - label_start), std::string(dest), {},
                    paren + 1};
    size_t pair = dest.rfind(" \"");
    // A pair whose quote is the final one has no title: the destination stays whole.
    if (dest.ends_with('"') && pair != std::string_view::npos && pair + 1 < dest.size() - 1) {
      out.url = std::string(dest.substr(0, pair));
      out.title = std::string(dest.substr(pair + 2, dest.size() - pair - 3));
    }
    return out;
  }

  void parseLinkOrImage(Node& target) {
    auto dest = ParseDestination(pos_ + 1);
    if (!dest) return Literal(target, 1);
    Node* link = target.Append(std::make_unique<Node>(NodeLink));
    link->URL = std::move(dest->url);
    link->Title = std::move(dest->title);
    ParseInto(dest->label, *link);
    pos_ = dest->end;
  }

  void parseImage(Node& target) {
    auto dest = ParseDestination(pos_ + 2);
    if (!dest) return Literal(target, 1);
    Node* image = target.Append(std::make_unique<Node>(NodeImage));
    image->URL = std::move(dest->url);
    image->Title = std::move(dest->title);
    image->Append(NewText(std::string(dest->label)));
    pos_ = dest->end;
  }

  bool tryParseAutolink(Node& target) {
    size_t close = text_.find('>', pos_ + 1);
    if (close == std::string_view::npos) return false;
    std::string_view inner = text_.substr(pos_ + 1, close - pos_ - 1);
    if (!inner.starts_with("http://") && !inner.starts_with("https://") &&
        !inner.starts_with("ftp://") && !isEmail(inner)) {
      return false;
    }
    auto node = NewText(std::string(inner), NodeAutolink);
    node->URL = node->Text;
    target.Append(std::move(node));
    pos_ = close + 1;
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

void ParseInline(std::string_view text, Node& target) { inlineParser(text).parse(target); }

}  // namespace quarn::mdstream::parser
