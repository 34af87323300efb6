/*
 * Breaks styled terminal text into rows that fit a number of display cells, and answers questions
 * about such text: whether it is blank, where its blank edges end, whether it resembles Markdown.
 * Both wraps share one loop that expands tabs, lets lines that fit pass and hands wider ones to
 * the wrap it was given. Blankness is judged with escape sequences skipped, so a line holding just
 * a colour reset counts as empty. No state is kept between calls.
 */
#include "internal/tui/renderutil/wrap.hpp"

#include <vector>

#include "internal/tui/term/ansi.hpp"

namespace quarn::tui::renderutil {

namespace {

// Calls `fn` with each line of `text`.
template <class Fn>
void forEachLine(std::string_view text, Fn&& fn) {
  // A text ending in a line feed yields one more, empty line, and an empty text yields a single
  // empty line: "a\n" calls `fn` with "a" and then "".
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    fn(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return;
    start = nl + 1;
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isANSIBlankLine(std::string_view line) { return IsANSIBlank(line); }

std::string normalizeTabs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') {
      // The column does not matter: a tab is three blanks wherever it stands, so "a\tb" measures
      // five cells.
      out += "   ";
    } else {
      out += c;
    }
  }
  return out;
}

// The common loop of both wraps: blank input lines stay as empty lines, blank pieces that
// the wrapping makes are dropped, and no kept line ends in visible blanks.
template <class WrapLine>
std::string wrapWith(std::string_view text, int width, WrapLine&& wrap_line) {
  if (width <= 0 || text.empty()) return std::string(text);
  // Without a tab this stays empty and no copy is made. A text with a tab never normalizes to
  // nothing, so emptiness can serve as the test on the next line.
  const std::string normalized =
      text.find('\t') == std::string_view::npos ? std::string() : normalizeTabs(text);
  const std::string_view source = normalized.empty() ? text : std::string_view(normalized);
  std::string out;
  out.reserve(source.size() + source.size() / 16);
  bool first = true;
  // The flag, not an empty `out`, tells the first line apart: a blank first line adds nothing to
  // `out`, yet the next line still needs its line feed.
  auto keep = [&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out.append(line);
  };
  forEachLine(source, [&](std::string_view raw) {
    if (isANSIBlankLine(raw)) {
      keep("");
      return;
    }
    // Trimming comes before measuring, so trailing blanks alone never push a line into the wrap.
    const std::string line = trimRightVisibleASCIIWhitespace(raw);
    if (term::FitsWidth(line, width)) {
      keep(line);
      return;
    }
    const std::string wrapped = wrap_line(line);
    forEachLine(wrapped, [&](std::string_view piece) {
      if (isANSIBlankLine(piece)) return;
      keep(trimRightVisibleASCIIWhitespace(piece));
    });
  });
  return out;
}

}  // namespace

std::string trimRightVisibleASCIIWhitespace(std::string_view line) {
  auto blank_end = [](std::string_view plain) {
    std::size_t end = plain.size();
    while (end > 0 && (plain[end - 1] == ' ' || plain[end - 1] == '\t')) --end;
    return end;
  };
  // Without escape sequences, bytes and visible text agree and a plain scan is enough.
  if (line.find('\x1b') == std::string_view::npos) {
    return std::string(line.substr(0, blank_end(line)));
  }
  const std::string plain = term::Strip(line);
  const std::size_t end = blank_end(plain);
  if (end == plain.size()) return std::string(line);
  // Cut at the visible end: the escape sequences after it (a closing reset) stay.
  return term::Cut(line, term::StringWidth(std::string_view(plain).substr(0, end)));
}

std::string WrapANSI(std::string_view text, int width) {
  return wrapWith(text, width, [width](const std::string& line) {
    std::string wrapped = term::WordWrap(line, width, "/");
    // Only a word longer than the width is still too wide: most rows skip the hard wrap.
    bool fits = true;
    // Wrapping "abcdefghijkl" at 5 finds no place to break, so the row fails this test and the
    // hard wrap makes "abcde", "fghij" and "kl".
    forEachLine(wrapped, [&](std::string_view row) { fits = fits && term::FitsWidth(row, width); });
    return fits ? wrapped : term::HardWrap(wrapped, width, true);
  });
}

std::string WrapPlainText(std::string_view text, int width) {
  return wrapWith(text, width,
                  [width](const std::string& line) { return term::HardWrap(line, width, false); });
}

bool IsANSIBlank(std::string_view text) {
  // A length of 0 means that no sequence starts here, so the character itself is judged. Empty
  // text counts as blank.
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = term::EscapeLength(text.substr(i)); n > 0) {
      i += n;
      continue;
    }
    if (!isSpace(text[i])) return false;
    ++i;
  }
  return true;
}

std::string TrimANSIBlankLines(std::string_view text) {
  const std::string_view kept = TrimANSIBlankLinesView(text);
  return std::string(kept);
}

std::string_view TrimANSIBlankLinesView(std::string_view text) {
  // Leading blank lines, then trailing ones, found without copying.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t nl = text.find('\n', begin);
    if (nl == std::string_view::npos) nl = text.size();
    if (!isANSIBlankLine(text.substr(begin, nl - begin))) break;
    begin = nl + 1;
  }
  // When the last line has no line feed, `begin` ends one past the size, hence >= and not ==.
  if (begin >= text.size()) return {};
  std::size_t end = text.size();
  while (end > begin) {
    // The search begins at `end - 1`, the last character still kept, and a line feed found before
    // `begin` belongs to the dropped part. For " \n a \n\n" `begin` is 2, `end` goes from 7 to 6
    // to 5, and " a " remains.
    const std::size_t nl = text.rfind('\n', end - 1);
    const std::size_t line_start = nl == std::string_view::npos || nl < begin ? begin : nl + 1;
    if (!isANSIBlankLine(text.substr(line_start, end - line_start))) break;
    if (line_start == begin) return {};
    end = line_start - 1;
  }
  return text.substr(begin, end - begin);
}

bool LooksLikeMarkdown(std::string_view text) {
  if (text.find("```") != std::string_view::npos || text.find("~~~") != std::string_view::npos ||
      text.find('`') != std::string_view::npos) {
    return true;
  }
  bool found = false;
  forEachLine(text, [&](std::string_view raw) {
    // forEachLine cannot stop early, so the lines after a hit are skipped here.
    if (found) return;
    // Indented markers match after this trim, while "- " with no text shrinks to "-" and does not.
    std::size_t b = 0, e = raw.size();
    while (b < e && isSpace(raw[b])) ++b;
    while (e > b && isSpace(raw[e - 1])) --e;
    const std::string_view line = raw.substr(b, e - b);
    if (line.empty()) return;
    std::size_t hashes = 0;
    while (hashes < line.size() && line[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && hashes < line.size() &&
        (line[hashes] == ' ' || line[hashes] == '\t')) {
      found = true;
      return;
    }
    for (std::string_view lead : {"> ", "- ", "* ", "+ "}) {
      if (line.starts_with(lead)) {
        found = true;
        return;
      }
    }
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // The length test comes first because the character after the dot is read next.
    if (digits > 0 && digits + 1 < line.size() && line[digits] == '.' &&
        (line[digits + 1] == ' ' || line[digits + 1] == '\t')) {
      found = true;
      return;
    }
    if (line.starts_with('|') && line.find('|', 1) != std::string_view::npos) {
      found = true;
      return;
    }
    if (line.find("**") != std::string_view::npos || line.find("__") != std::string_view::npos) {
      found = true;
    }
  });
  return found;
}

int MarkdownStyleWrapWidth(int width) { return width < 80 ? 80 : width > 160 ? 160 : width; }

}  // namespace quarn::tui::renderutil
