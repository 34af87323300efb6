#include "pkg/mdstream/tvk/stream.hpp"

#include "pkg/mdstream/parser/node.hpp"
#include "pkg/mdstream/parser/text.hpp"

namespace quarn::mdstream::tvk {
namespace {

// A line that, after a blank line, begins a block of its own whatever came before: prose or
// a heading at the margin. List markers, quotes, tables, indented lines and digits are left
// out because they may continue or join what is above.
bool BeginsFreshBlock(std::string_view line) {
  if (line.empty()) return false;
  auto c = static_cast<unsigned char>(line[0]);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80) return true;
  return c == '#';
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::unique_ptr<Stream> NewStream(int width, const renderer::Theme* theme) {
  return std::unique_ptr<Stream>(
      new Stream(width <= 0 ? 80 : width, theme != nullptr ? *theme : renderer::DefaultTheme()));
}

void Stream::reset() {
  settled_ = 0;
  settled_output_ = 0;
  output_.clear();
  scanned_ = 0;
  open_ = OpenSpans{};
  whole_ = false;
}

void Stream::Update(std::string_view text) {
  if (text.size() >= builder_.size() && text.compare(0, builder_.size(), builder_) == 0) {
    builder_.append(text.substr(builder_.size()));
    return;
  }
  auto keeps = [&](size_t n) {
    return text.size() >= n && text.compare(0, n, builder_, 0, n) == 0;
  };
  if (!keeps(settled_)) {
    reset();
  } else if (!keeps(scanned_)) {
    // Only the unsettled tail changed: read it again from the settled point.
    scanned_ = settled_;
    open_ = OpenSpans{};
  }
  builder_.assign(text);
}

// Tracks what can reach past a blank line. For the block parser: fenced code. For the math
// rewriting, which works on runs of prose lines between code lines (classed as it classes
// them): display math in "$$" or "\[" lines, "\(" math, and code spans, which shield
// math from it.
void Stream::scanLine(std::string_view line) {
  OpenSpans& o = open_;
  std::string_view lead = parser::TrimLeadingSpaces(line);
  // Math delimiters may have blanks of either kind about them.
  std::string_view trimmed =
      TrimRight(line.substr(std::min(line.find_first_not_of(" \t"), line.size())));
  // Blank as lists and quotes read it: spaces only, so a tab or a carriage return continues.
  const bool blank = lead.empty();
  const bool list_start = parser::isUnorderedListStart(line) || parser::isOrderedListStart(line);

  bool code = false;
  if (o.math_fence != 0) {
    code = true;
    if (parser::IsFenceClose(line, o.math_fence, o.math_fence_len)) o.math_fence = 0;
  } else {
    if (list_start) {
      o.in_list = true;
    } else if (o.previous_blank) {
      o.in_list = false;
    }
    if (!o.in_list && parser::isFenceStart(lead)) {
      code = true;
      o.math_fence = lead[0];
      o.math_fence_len = parser::RunOf(lead, lead[0]);
    } else if (!o.in_list && parser::BeginsIndented(line) && !blank &&
               !parser::isThematicBreak(lead) && !lead.starts_with('>') && !lead.starts_with('|')) {
      code = true;
    }
  }
  if (code) {
    o.backticks = 0;
    o.display_dollars = o.display_brackets = o.inline_parens = o.tangled = false;
  } else if (!blank || o.backticks != 0) {
    if (o.backticks == 0) {
      // Display math opened inside display math of the other kind is rewritten into fences
      // within fences; what the parser then makes of the rest of the run is not followed.
      if ((o.display_dollars && trimmed.starts_with("\\[")) ||
          (o.display_brackets && trimmed.starts_with("$$"))) {
        o.tangled = true;
      }
      if (o.display_dollars) {
        o.display_dollars = !trimmed.ends_with("$$");
      } else if (trimmed.starts_with("$$")) {
        o.display_dollars = !(trimmed.size() >= 4 && trimmed.ends_with("$$"));
      }
      if (o.display_brackets) {
        o.display_brackets = !trimmed.ends_with("\\]");
      } else if (trimmed.starts_with("\\[")) {
        o.display_brackets = !(trimmed.size() >= 4 && trimmed.ends_with("\\]"));
      }
    }
    for (size_t i = 0; i < line.size();) {
      if (line[i] == '`') {
        size_t n = parser::RunOf(line.substr(i), '`');
        if (o.backticks == 0) {
          o.backticks = n;
        } else if (o.backticks == n) {
          o.backticks = 0;
        }
        i += n;
        continue;
      }
      if (o.backticks == 0 && line[i] == '\\' && i + 1 < line.size() &&
          (line[i + 1] == '(' || line[i + 1] == ')')) {
        o.inline_parens = line[i + 1] == '(';
        i += 2;
        continue;
      }
      ++i;
    }
  }

  if (o.fence != 0) {
    if (parser::IsFenceClose(line, o.fence, o.fence_len)) o.fence = 0;
  } else if (parser::isFenceStart(line)) {
    o.fence = lead[0];
    o.fence_len = parser::RunOf(lead, lead[0]);
  }
  o.previous_blank = blank;
}

// Moves the settled point to the last line start that nothing later can change.
void Stream::settle() {
  if (whole_) return;
  // The math rewriting shields code spans with a private-use character; a text that holds
  // one is rewritten differently as a whole, so it is rendered as a whole from then on.
  if (std::string_view(builder_).substr(scanned_).find("\uE000") != std::string_view::npos) {
    reset();
    whole_ = true;
    return;
  }
  if (scanned_ < settled_) scanned_ = settled_;
  size_t settle_at = settled_;
  while (scanned_ < builder_.size()) {
    std::string_view rest = std::string_view(builder_).substr(scanned_);
    if (scanned_ > settled_ && open_.previous_blank && open_.Closed() && BeginsFreshBlock(rest)) {
      settle_at = scanned_;
    }
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // an unfinished line is read when it ends
    scanLine(rest.substr(0, nl));
    scanned_ += nl + 1;
  }
  if (settle_at == settled_) return;
  std::string_view piece = std::string_view(builder_).substr(settled_, settle_at - settled_);
  auto document = parser::Parse(piece, /*speculative=*/false, /*latex=*/true);
  output_.resize(settled_output_);
  output_ += renderer_.Render(*document);
  settled_output_ = output_.size();
  settled_ = settle_at;
}

const std::string& Stream::Output() {
  settle();
  // The settled rendering stays in place; only the tail after it is rendered again.
  output_.resize(settled_output_);
  if (settled_ < builder_.size()) {
    auto document = parser::Parse(std::string_view(builder_).substr(settled_),
                                  /*speculative=*/true, /*latex=*/true);
    output_ += renderer_.Render(*document);
  }
  return output_;
}

}  // namespace quarn::mdstream::tvk
