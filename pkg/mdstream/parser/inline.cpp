// The inline parser. Nested constructs run a fresh parser over their content; every step
// advances by at least one byte, and a malformed construct yields its opening characters.
// Searches for a closing marker that fail are remembered, so that a text full of openers
// costs linear time rather than one scan to the end per opener.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>

#include "internal/util/utf8.hpp"
#include "pkg/mdstream/parser/node.hpp"

namespace quarn::mdstream::parser {
namespace {

bool isEmail(std::string_view s) {
  size_t at = s.find('@');
  return at != std::string_view::npos && at != 0 && at != s.size() - 1;
}

constexpr size_t kNone = std::string_view::npos;

// Text edges count as white space, as line ends do.
bool isInlineSpace(char c) {
  return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isInlinePunct(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x80 && std::ispunct(u) != 0;
}
// A delimiter run between `before` and `after` (a run may open when left-flanking, close
// when right-flanking).
bool leftFlanking(char before, char after) {
  return !isInlineSpace(after) &&
         (!isInlinePunct(after) || isInlineSpace(before) || isInlinePunct(before));
}
bool rightFlanking(char before, char after) {
  return !isInlineSpace(before) &&
         (!isInlinePunct(before) || isInlineSpace(after) || isInlinePunct(after));
}
// "_" inside a word is text (snake_case_name); "*" opens and closes anywhere.
bool underscoreOpens(char before, char after) {
  return leftFlanking(before, after) && (!rightFlanking(before, after) || isInlinePunct(before));
}
bool underscoreCloses(char before, char after) {
  return rightFlanking(before, after) && (!leftFlanking(before, after) || isInlinePunct(after));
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
  /// `depth` counts the emphasis, link and strikethrough nodes around `text`.
  inlineParser(std::string_view text, int depth) : text_(text), depth_(depth) {}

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
  char Before(size_t i) const { return i > 0 ? text_[i - 1] : '\0'; }
  // Past the deepest allowed node, markers are text.
  bool CanNest() const { return depth_ < kMaxNestingDepth; }

  // The first `c` at or after `from`. Callers ask from growing positions, so one answer
  // serves every position up to it.
  struct Found {
    size_t from = kNone;
    size_t at = kNone;
  };
  size_t NextOf(char c, size_t from, Found& cache) const {
    if (cache.from != kNone && from >= cache.from && (cache.at == kNone || from <= cache.at)) {
      return cache.at;
    }
    cache.from = from;
    cache.at = text_.find(c, from);
    return cache.at;
  }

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

  void ParseInto(std::string_view content, Node& node) const {
    inlineParser(content, depth_ + 1).parse(node);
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
    auto failed = tick_fail_.find(n);
    if (failed != tick_fail_.end() && scan >= failed->second) return Literal(target, n);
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
    // No run of this length follows: the whole run is text.
    tick_fail_[n] = open + n;
    pos_ = open;
    Literal(target, n);
  }

  void parseEmphasis(Node& target, char c) {
    size_t start = pos_;
    size_t n = RunLength(pos_, c);
    if (n > 2) {
      Literal(target, 1);
      return;
    }
    const bool underscore = c == '_';
    if (!CanNest() || (underscore && !underscoreOpens(Before(start), At(start + n)))) {
      return Literal(target, n);
    }
    size_t& failed = emphasis_fail_[(underscore ? 2 : 0) + (n - 1)];
    pos_ += n;
    size_t scan = pos_;
    if (failed != kNone && scan >= failed) {
      pos_ = start;
      return Literal(target, n);
    }
    while (true) {
      size_t j = text_.find(c, scan);
      if (j == std::string_view::npos) {
        failed = std::min(failed, pos_);
        pos_ = start;
        Literal(target, n);
        return;
      }
      size_t k = RunLength(j, c);
      if (k >= n && (!underscore || underscoreCloses(Before(j), At(j + k)))) {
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
    if (!CanNest() || pos_ + 2 >= strike_fail_) return Literal(target, 2);
    size_t close = text_.find("~~", pos_ + 2);
    if (close == std::string_view::npos) {
      strike_fail_ = pos_ + 2;
      return Literal(target, 2);
    }
    Node* node = target.Append(std::make_unique<Node>(NodeStrikethrough));
    ParseInto(text_.substr(pos_ + 2, close - pos_ - 2), *node);
    pos_ = close + 2;
  }

  /// The index of the "]" that closes the "[" at `from - 1`, or npos. Every pair is
  /// matched in one pass the first time a bracket is asked about.
  size_t ClosingBracket(size_t from) {
    if (!brackets_matched_) MatchBrackets();
    auto it = closing_.find(from - 1);
    return it == closing_.end() ? kNone : it->second;
  }

  void MatchBrackets() {
    brackets_matched_ = true;
    std::vector<size_t> open;
    for (size_t i = 0; i < text_.size(); ++i) {
      if (text_[i] == '[') {
        open.push_back(i);
      } else if (text_[i] == ']' && !open.empty()) {
        closing_.emplace(open.back(), i);
        open.pop_back();
      }
    }
  }

  struct Destination {
    std::string_view label;
    std::string url;
    std::string title;
    size_t end;  // one past the ")"
  };

  /// The bracketed label starting at `label_start` and the "(…)" after it, or nothing.
  std::optional<Destination> ParseDestination(size_t label_start) {
    size_t close = ClosingBracket(label_start);
    if (close == std::string_view::npos || At(close + 1) != '(') return std::nullopt;
    size_t paren = NextOf(')', close + 2, paren_);
    if (paren == std::string_view::npos) return std::nullopt;
    std::string_view dest = text_.substr(close + 2, paren - close - 2);
    Destination out{
        text_.substr(label_start, close - label_start), std::string(dest), {}, paren + 1};
    size_t pair = dest.rfind(" \"");
    // A pair whose quote is the final one has no title: the destination stays whole.
    if (dest.ends_with('"') && pair != std::string_view::npos && pair + 1 < dest.size() - 1) {
      out.url = std::string(dest.substr(0, pair));
      out.title = std::string(dest.substr(pair + 2, dest.size() - pair - 3));
    }
    return out;
  }

  void parseLinkOrImage(Node& target) {
    if (!CanNest()) return Literal(target, 1);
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
    size_t close = NextOf('>', pos_ + 1, angle_close_);
    if (close == std::string_view::npos) return false;
    // An autolink holds no "<"; this also keeps each candidate's text apart from the next.
    if (NextOf('<', pos_ + 1, angle_open_) < close) return false;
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
  int depth_;
  size_t pos_ = 0;
  // Positions from which a closer is known to be missing: emphasis by marker and run
  // length, code spans by run length, strikethrough.
  std::array<size_t, 4> emphasis_fail_{kNone, kNone, kNone, kNone};
  std::unordered_map<size_t, size_t> tick_fail_;
  size_t strike_fail_ = kNone;
  bool brackets_matched_ = false;
  std::unordered_map<size_t, size_t> closing_;
  Found paren_, angle_close_, angle_open_;
};

}  // namespace

void ParseInline(std::string_view text, Node& target) { inlineParser(text, 0).parse(target); }

}  // namespace quarn::mdstream::parser
