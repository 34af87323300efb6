// TeX math becomes code a terminal can show: display math a "blockmath" fenced block,
// inline math a code span. Code blocks and code spans are left alone, and a dollar sign
// counts as math only where it cannot be a price.
#include <re2/re2.h>

#include <functional>

#include "pkg/mdstream/parser/node.hpp"
#include "pkg/mdstream/parser/text.hpp"

namespace quarn::mdstream::parser {
namespace {

using Groups = const re2::StringPiece*;

/// Every non-overlapping match of `re`, leftmost first, replaced by `replace(groups)`.
std::string ReplaceAll(std::string_view text, const RE2& re,
                       const std::function<std::string(Groups)>& replace) {
  constexpr int kMaxGroups = 2;
  re2::StringPiece groups[kMaxGroups];
  int n = std::min(kMaxGroups, re.NumberOfCapturingGroups() + 1);
  re2::StringPiece input(text.data(), text.size());
  std::string out;
  size_t pos = 0;
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, groups, n)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text.substr(pos, start - pos));
    out += replace(groups);
    if (end == start) {
      if (end < text.size()) out += text[end];
      pos = end + 1;
    } else {
      pos = end;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string View(const re2::StringPiece& piece) { return std::string(piece.data(), piece.size()); }

std::string DisplayBlock(Groups groups) {
  std::string math = filterLatexSyntax(View(groups[1]));
  return "```blockmath\n" + std::string(TrimSpace(math)) + "\n```";
}

bool IsMathEdge(char c) { return c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f'; }

// "$…$" on one line; the content neither begins nor ends with white space and no digit
// follows the closing sign, so "costs $5 and $10" stays prose.
std::string InlineDollars(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t open = s.find('$', i);
    if (open == std::string_view::npos) break;
    size_t close = s.find('$', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view content = s.substr(open + 1, close - open - 1);
    bool after_digit = close + 1 < s.size() && s[close + 1] >= '0' && s[close + 1] <= '9';
    if (content.empty() || content.find('\n') != std::string_view::npos ||
        !IsMathEdge(content.front()) || !IsMathEdge(content.back()) || after_digit) {
      out.append(s.substr(i, close - i));
      i = close;
      continue;
    }
    out.append(s.substr(i, open - i));
    out += "`$" + filterLatexSyntax(content) + "$`";
    i = close + 1;
  }
  out.append(s.substr(i));
  return out;
}

// Code spans are swapped for private-use tokens while the expressions run.
constexpr std::string_view kTokenOpen = "\uE000";
constexpr std::string_view kTokenClose = "\uE001";

std::string ProtectCodeSpans(std::string_view s, std::vector<std::string_view>& spans) {
  if (s.find(kTokenOpen) != std::string_view::npos) return std::string(s);
  std::string out;
  size_t i = 0, copied = 0;
  while ((i = s.find('`', i)) != std::string_view::npos) {
    size_t n = RunOf(s.substr(i), '`');
    size_t scan = i + n, close = std::string_view::npos;
    while ((scan = s.find('`', scan)) != std::string_view::npos) {
      size_t k = RunOf(s.substr(scan), '`');
      if (k == n) {
        close = scan;
        break;
      }
      scan += k;
    }
    if (close == std::string_view::npos) {
      i += n;
      continue;
    }
    out.append(s.substr(copied, i - copied));
    out += kTokenOpen;
    out += std::to_string(spans.size());
    out += kTokenClose;
    spans.push_back(s.substr(i, close + n - i));
    i = copied = close + n;
  }
  out.append(s.substr(copied));
  return out;
}

std::string RestoreCodeSpans(std::string_view s, const std::vector<std::string_view>& spans) {
  if (spans.empty()) return std::string(s);
  std::string out;
  size_t i = 0;
  while (true) {
    size_t open = s.find(kTokenOpen, i);
    size_t close = open == std::string_view::npos ? open : s.find(kTokenClose, open);
    if (close == std::string_view::npos) break;
    out.append(s.substr(i, open - i));
    size_t index = std::stoul(
        std::string(s.substr(open + kTokenOpen.size(), close - open - kTokenOpen.size())));
    out.append(spans[index]);
    i = close + kTokenClose.size();
  }
  out.append(s.substr(i));
  return out;
}

// The delimiters are ASCII: the expressions read bytes, so that invalid UTF-8 in or beside
// the math cannot end it where the streaming renderer, which reads bytes, does not.
RE2::Options ByteOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

std::string RewriteProse(std::string_view prose) {
  // Blanks only around the delimiters: "\s" would swallow the line feeds about the block and
  // glue its closing fence to the next line, turning the rest of the answer into code.
  static const RE2 display_dollars(R"((?m)^[ \t]*\$\$([\s\S]*?)\$\$[ \t\r]*$)", ByteOptions());
  static const RE2 display_brackets(R"((?m)^[ \t]*\\\[([\s\S]*?)\\\][ \t\r]*$)",
                                    ByteOptions());
  static const RE2 inline_parens(R"(\\\([\s\S]*?\\\))", ByteOptions());
  if (prose.find_first_of("$\\") == std::string_view::npos) return std::string(prose);
  std::vector<std::string_view> spans;
  std::string text = ProtectCodeSpans(prose, spans);
  text = ReplaceAll(text, display_dollars, DisplayBlock);
  text = ReplaceAll(text, display_brackets, DisplayBlock);
  text = ReplaceAll(text, inline_parens,
                    [](Groups g) { return "`" + filterLatexSyntax(View(g[0])) + "`"; });
  text = InlineDollars(text);
  return RestoreCodeSpans(text, spans);
}

}  // namespace

std::string filterLatexSyntax(std::string_view math) {
  static const RE2 boxed(R"(\\boxed\s*\{)");
  static const RE2 big(R"(\\(?:big|Big|bigg|Bigg)[lr]?)");
  static const std::pair<std::string_view, std::string_view> kLiteral[] = {
      {"\\dfrac", "\\frac"},
      {"\\tfrac", "\\frac"},
      {"'", "\\prime"},
      {"\\overrightarrow", "\\vec"},
      {"\\implies", "\\Rightarrow"},
      {"\\rightleftharpoons", "\\Leftrightarrow"},
      {"\\dots", "\\ldots"},
  };
  std::string text(math);
  RE2::GlobalReplace(&text, boxed, "{");
  for (auto [from, to] : kLiteral) {
    std::string out;
    size_t i = 0, hit;
    while ((hit = text.find(from, i)) != std::string::npos) {
      out.append(text, i, hit - i);
      out += to;
      i = hit + from.size();
    }
    out.append(text, i);
    text = std::move(out);
  }
  RE2::GlobalReplace(&text, big, "");
  return text;
}

std::string preprocessLaTeX(std::string_view text) {
  // Lines are classed as code (fenced or indented blocks, as the block parser will read
  // them) or prose; only runs of prose are rewritten.
  std::vector<std::string_view> lines = SplitLines(text);
  std::vector<bool> code(lines.size(), false);
  char fence = 0;
  size_t fence_len = 0;
  bool in_list = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string_view t = TrimLeadingSpaces(line);
    if (fence != 0) {
      if (IsFenceClose(line, fence, fence_len)) fence = 0;
      code[i] = true;
      continue;
    }
    if (isUnorderedListStart(line) || isOrderedListStart(line)) {
      in_list = true;
    } else if (t.empty()) {
      in_list = in_list && i + 1 < lines.size() &&
                (isUnorderedListStart(lines[i + 1]) || isOrderedListStart(lines[i + 1]));
    }
    if (in_list) continue;  // inside a list every line is item text, never code
    if (isFenceStart(t)) {
      fence = t[0];
      fence_len = RunOf(t, fence);
      code[i] = true;
    } else if (BeginsIndented(line) && !IsTrimmedEmpty(line) && !isThematicBreak(t) &&
               !t.starts_with('>') && !t.starts_with('|')) {
      code[i] = true;
    }
  }
  std::string out;
  for (size_t first = 0; first < lines.size();) {
    size_t last = first;
    while (last + 1 < lines.size() && code[last + 1] == code[first]) ++last;
    // The lines are views into `text`, so a run of them is one contiguous piece of it.
    size_t begin = static_cast<size_t>(lines[first].data() - text.data());
    size_t end = static_cast<size_t>(lines[last].data() - text.data()) + lines[last].size();
    std::string_view piece = text.substr(begin, end - begin);
    if (code[first]) {
      out += piece;
    } else {
      out += RewriteProse(piece);
    }
    if (last + 1 < lines.size()) out += '\n';
    first = last + 1;
  }
  return out;
}

}  // namespace quarn::mdstream::parser
