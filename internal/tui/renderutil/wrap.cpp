#include "internal/tui/renderutil/wrap.hpp"

#include <vector>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::renderutil {

std::string WrapANSI(std::string_view text, int width) {
  if (width <= 0) return std::string(text);
  return term::HardWrap(term::WordWrap(text, width, "/-"), width, true);
}

std::string WrapPlainText(std::string_view text, int width) { return WrapANSI(text, width); }

std::string TrimANSIBlankLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  auto blank = [](std::string_view line) {
    for (char c : term::Strip(line)) {
      if (c != ' ' && c != '\t' && c != '\r') return false;
    }
    return true;
  };
  std::size_t first = 0, last = lines.size();
  while (first < last && blank(lines[first])) ++first;
  while (last > first && blank(lines[last - 1])) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

}  // namespace quarn::tui::renderutil
