/*
 * Finds and replaces matches in single lines, with one matcher built on RE2 and another for fixed
 * text. BuildMatcher picks between them, using the fixed one unless expression syntax or word
 * boundaries are needed. Match, FindSpans and Replace work on one line, while FindCandidate looks
 * through a larger text for a place worth checking. It returns npos when it finds none and kNoScan
 * when it can't tell, and callers must keep the two apart. The search methods are const and write
 * to no members.
 */
#include "pkg/contentsearch/matcher.hpp"

#include <re2/re2.h>
#include <utf8proc.h>

#include <cstring>

#include "internal/util/utf8.hpp"
#include "pkg/contentsearch/bytes.hpp"
#include "pkg/contentsearch/regex_text.hpp"

namespace quarn::contentsearch {

// The default for matchers without a quick search: the caller has to go through the text line by
// line.
size_t Matcher::FindCandidate(std::string_view) const { return kNoScan; }

namespace {

re2::StringPiece Piece(std::string_view text) { return re2::StringPiece(text.data(), text.size()); }

RE2::Options RegexOptions() {
  RE2::Options options;
  // A bad pattern is reported through ok() and the returned error, so RE2 needn't log it as well.
  options.set_log_errors(false);
  // 64 << 20 is 67,108,864 bytes, a bound on the memory of each compiled expression.
  options.set_max_mem(64 << 20);
  return options;
}

}  // namespace

// ---- RegexMatcher -------------------------------------------------------------------------

RegexMatcher::~RegexMatcher() = default;

Result<std::unique_ptr<RegexMatcher>> RegexMatcher::Compile(std::string_view pattern) {
  auto re = std::make_unique<RE2>(Piece(pattern), RegexOptions());
  if (!re->ok()) return Fail(RegexpErrorText(*re));
  std::unique_ptr<RegexMatcher> m(new RegexMatcher());
  m->re_ = std::move(re);
  // A plain literal needs no prefilter, so it returns early. The compiled expression is kept all
  // the same, because Replace works with it. An empty pattern is excluded because FindSpans
  // advances by the needle's length, which would be zero.
  if (IsPlainLiteral(pattern) && !pattern.empty()) {
    m->literal_ = std::make_unique<LiteralFinder>(pattern);
    return m;
  }
  std::string required = RequiredLiteral(pattern);
  // At most one of the two prefilters is built: a required literal shorter than three bytes is
  // passed over in favour of a set of alternatives, if that fits the finder's limit.
  if (required.size() >= 3) {
    m->required_ = std::make_unique<LiteralFinder>(required);
  } else if (auto alts = AlternativeLiterals(pattern);
             !alts.empty() && alts.size() <= MultiLiteralFinder::kMaxLiterals) {
    m->alternatives_ = std::make_unique<MultiLiteralFinder>(alts);
  }
  if (ScanSafe(pattern)) {
    RE2::Options options = RegexOptions();
    // Keeps a hit from running across a line feed, as the text scanned may hold many lines. The
    // "(?m)" added below makes '^' and '$' match at each line of it.
    options.set_never_nl(true);
    std::string scan_pattern = "(?m)";
    scan_pattern.append(pattern);
    auto scan = std::make_unique<RE2>(scan_pattern, options);
    // A failure here isn't an error of the pattern: `scan_` stays null and FindCandidate answers
    // kNoScan.
    if (scan->ok()) {
      m->scan_ = std::move(scan);
      // In "(?m)" mode '$' matches before '\n' but not before '\r', so such a pattern can't be
      // scanned over text with carriage returns. The test is purely textual, so an escaped '$'
      // counts too.
      m->scan_needs_no_cr_ = pattern.find('$') != std::string_view::npos;
    }
  }
  return m;
}

bool RegexMatcher::Match(std::string_view line) const {
  if (literal_) return literal_->Find(line) != std::string_view::npos;
  // Asking for no groups spares RE2 the work of locating the match.
  return re_->Match(Piece(line), 0, line.size(), RE2::UNANCHORED, nullptr, 0);
}

namespace {

// Successive non-overlapping matches as a find-all yields them: after an empty match the
// search moves on by one character, and an empty match right behind a previous match is not
// reported. `groups` receives 1 + the number of capturing groups per match.
template <class OnMatch>
void ForEachMatch(const RE2& re, std::string_view line, int ngroups, OnMatch on_match) {
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups));
  const re2::StringPiece text = Piece(line);
  size_t pos = 0;
  long prev_end = -1;
  // Traced for "a*" on "baaac": an empty match at 0, then 1 to 4, then an empty one at 4 that is
  // refused because the previous match ended there, then an empty one at 5. The bound is inclusive
  // so that the end of the line can still match.
  while (pos <= line.size()) {
    if (!re.Match(text, pos, line.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    size_t start = static_cast<size_t>(groups[0].data() - line.data());
    size_t end = start + groups[0].size();
    bool accept = true;
    if (end == pos) {
      // An empty match: not right behind the previous match, and step one character on.
      if (static_cast<long>(start) == prev_end) accept = false;
      // Moves by a whole character, so no empty match falls inside a multi-byte one. At the end of
      // the line, `pos` becomes one past the size and the loop stops.
      size_t width = pos < line.size() ? DecodeRune(line.substr(pos)).size : 0;
      pos = width > 0 ? pos + width : line.size() + 1;
    } else {
      pos = end;
    }
    prev_end = static_cast<long>(end);
    if (accept) on_match(start, end, groups);
  }
}

}  // namespace

std::vector<Span> RegexMatcher::FindSpans(std::string_view line) const {
  std::vector<Span> spans;
  if (literal_) {
    // Successive occurrences of a plain literal are exactly its find-all matches.
    const size_t m = literal_->needle().size();
    for (size_t at = literal_->Find(line); at != std::string_view::npos;
         at = literal_->Find(line, at + m)) {
      spans.push_back({at, at + m});
    }
    return spans;
  }
  ForEachMatch(*re_, line, 1, [&](size_t start, size_t end, const auto&) {
    spans.push_back({start, end});
  });
  return spans;
}

Replaced RegexMatcher::Replace(std::string_view line, std::string_view replacement) const {
  Replaced out;
  const int ngroups = 1 + re_->NumberOfCapturingGroups();
  size_t copied = 0;
  long delta = 0;
  ForEachMatch(*re_, line, ngroups, [&](size_t start, size_t end, const auto& groups) {
    out.line.append(line.substr(copied, start - copied));
    std::string expansion;
    ExpandTemplate(*re_, replacement, line, groups, expansion);
    // Spans refer to the new line, so `delta` carries the growth so far. Replacing "X" by "yyy" in
    // "aXbX" gives {1, 4} and a delta of 2; the second match starts at 3 and is reported as {5,
    // 8}.
    size_t at = static_cast<size_t>(static_cast<long>(start) + delta);
    out.spans.push_back({at, at + expansion.size()});
    out.line.append(expansion);
    delta += static_cast<long>(expansion.size()) - static_cast<long>(end - start);
    copied = end;
  });
  // Without a match nothing was copied into `out`, so the line is returned as it came.
  if (out.spans.empty()) return Replaced{std::string(line), {}};
  out.line.append(line.substr(copied));
  return out;
}

// The returned offset is a place to look, not always the start of a match: a required literal may
// sit in the middle of one. The cheap finders are asked first, and the scan expression serves only
// when there is none.
size_t RegexMatcher::FindCandidate(std::string_view text) const {
  if (literal_) return literal_->Find(text);
  if (required_) return required_->Find(text);
  if (alternatives_) return alternatives_->Find(text);
  if (!scan_) return kNoScan;
  if (scan_needs_no_cr_ && std::memchr(text.data(), '\r', text.size()) != nullptr) return kNoScan;
  re2::StringPiece hit;
  if (!scan_->Match(Piece(text), 0, text.size(), RE2::UNANCHORED, &hit, 1)) {
    return std::string_view::npos;
  }
  return static_cast<size_t>(hit.data() - text.data());
}

// ---- FixedMatcher -------------------------------------------------------------------------

namespace {

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool HasHighByte(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Lower-cases with the simple Unicode mapping; invalid bytes become U+FFFD. When `offsets`
// is given it receives, for every byte of the result plus one past the end, the offset of
// the input byte that produced it.
std::string UnicodeLower(std::string_view text, std::vector<size_t>* offsets) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    DecodedRune r = DecodeRune(text.substr(i));
    char32_t lower = r.rune;
    // The size tells an invalid byte, decoded as kRuneError with size 1, from a genuine U+FFFD,
    // which takes three bytes.
    if (!(r.rune == kRuneError && r.size == 1)) {
      lower = static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.rune)));
    }
    size_t before = out.size();
    AppendRune(out, lower);
    // Each output byte gets the offset of its input character. The Kelvin sign takes three bytes
    // but lowers to the single byte "k", which gives the offsets 0 and, with the end added below,
    // 3.
    if (offsets) offsets->insert(offsets->end(), out.size() - before, i);
    i += r.size;
  }
  if (offsets) offsets->push_back(text.size());
  return out;
}

}  // namespace

FixedMatcher::FixedMatcher(std::string_view pattern, bool case_insensitive)
    : pattern_(pattern), case_insensitive_(case_insensitive) {
  if (case_insensitive_) {
    is_pat_ascii_ = !HasHighByte(pattern_);
    if (!pattern_.empty()) {
      lower_first_ = AsciiLower(pattern_[0]);
      upper_first_ = AsciiUpper(pattern_[0]);
    }
    lower_pattern_ = UnicodeLower(pattern_, nullptr);
  } else {
    finder_ = std::make_unique<LiteralFinder>(pattern_);
  }
}

FixedMatcher::~FixedMatcher() = default;

std::unique_ptr<FixedMatcher> NewFixedMatcher(std::string_view pattern, bool case_insensitive) {
  return std::make_unique<FixedMatcher>(pattern, case_insensitive);
}

// Calls on_span(start, end) for each match; on_span returns false to stop.
template <class OnSpan>
void FixedMatcher::Scan(std::string_view line, OnSpan on_span) const {
  // An empty pattern matches once, at the start of the line, so Replace puts the replacement there
  // a single time.
  if (pattern_.empty()) {
    on_span(size_t{0}, size_t{0});
    return;
  }
  const size_t m = pattern_.size();
  if (!case_insensitive_) {
    size_t pos = 0;
    while (true) {
      size_t hit = finder_->Find(line, pos);
      if (hit == std::string_view::npos) return;
      if (!on_span(hit, hit + m)) return;
      pos = hit + m;
    }
  }
  // Both sides must be ASCII: the pattern "k" also matches the Kelvin sign in a line, and that
  // sign as a pattern also matches "k". Within ASCII, lowering keeps the length, so positions need
  // no mapping.
  if (is_pat_ascii_ && !HasHighByte(line)) {
    size_t pos = 0;
    while (pos < line.size()) {
      long rel = IndexByte2(line.substr(pos), lower_first_, upper_first_);
      if (rel < 0) return;
      size_t cand = pos + static_cast<size_t>(rel);
      // Later candidates would have even less room, so the search can end here.
      if (line.size() - cand < m) return;
      bool equal = true;
      for (size_t k = 0; k < m; ++k) {
        if (AsciiLower(line[cand + k]) != lower_pattern_[k]) {
          equal = false;
          break;
        }
      }
      if (equal) {
        if (!on_span(cand, cand + m)) return;
        pos = cand + m;
      } else {
        pos = cand + 1;
      }
    }
    return;
  }
  // Slow road: search a lower-cased copy and map its offsets back onto the line.
  std::vector<size_t> offsets;
  std::string lowered = UnicodeLower(line, &offsets);
  size_t pos = 0;
  const size_t lm = lower_pattern_.size();
  while (true) {
    // Both strings are valid UTF-8 after lowering, so a hit begins and ends between characters.
    // The pattern isn't empty here, hence `pos` moves on with each hit.
    size_t hit = lowered.find(lower_pattern_, pos);
    if (hit == std::string::npos) return;
    size_t end = hit + lm;
    // `offsets[end]` exists even for a hit at the very end, thanks to the extra entry. For the
    // Kelvin sign the hit 0 to 1 maps back to 0 to 3 on the line.
    if (!on_span(offsets[hit], offsets[end])) return;
    pos = end;
  }
}

bool FixedMatcher::Match(std::string_view line) const {
  bool found = false;
  Scan(line, [&](size_t, size_t) {
    found = true;
    // Returning false stops Scan at the first match, which is all this needs.
    return false;
  });
  return found;
}

std::vector<Span> FixedMatcher::FindSpans(std::string_view line) const {
  std::vector<Span> spans;
  Scan(line, [&](size_t start, size_t end) {
    spans.push_back({start, end});
    return true;
  });
  return spans;
}

Replaced FixedMatcher::Replace(std::string_view line, std::string_view replacement) const {
  std::vector<Span> spans = FindSpans(line);
  if (spans.empty()) return Replaced{std::string(line), {}};
  Replaced out;
  size_t copied = 0;
  for (const Span& s : spans) {
    out.line.append(line.substr(copied, s.start - copied));
    // The size is taken after the text before the match is copied, so it already is a position in
    // the new line. Replacing "." by "--" in "a.b." gives {1, 3} and {4, 6}. Unlike the regex
    // matcher, this one inserts the replacement as it is, without expanding a template.
    out.spans.push_back({out.line.size(), out.line.size() + replacement.size()});
    out.line.append(replacement);
    copied = s.end;
  }
  out.line.append(line.substr(copied));
  return out;
}

size_t FixedMatcher::FindCandidate(std::string_view text) const {
  // There is no finder when case is ignored, and an empty pattern matches every line, so looking
  // for a candidate would be pointless.
  if (case_insensitive_ || pattern_.empty()) return kNoScan;
  return finder_->Find(text);
}

// ---- building -----------------------------------------------------------------------------

long IndexByte2(std::string_view text, char a, char b) {
  // The two bytes are equal when the first character has no case, such as a digit, and a single
  // memchr then does the job.
  if (a == b) {
    const void* hit = std::memchr(text.data(), a, text.size());
    return hit ? static_cast<const char*>(hit) - text.data() : -1;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == a || text[i] == b) return static_cast<long>(i);
  }
  return -1;
}

Result<std::unique_ptr<Matcher>> BuildMatcher(std::string_view pattern, bool literal,
                                              bool ignore_case, bool whole_word) {
  // Literal text with word boundaries has to take the regex road, since FixedMatcher knows nothing
  // of words. The text is quoted first, so that the added "\b" keeps its meaning, and "(?i)" goes
  // in front last: "cat" becomes "(?i)\bcat\b".
  if (literal && !whole_word) return NewFixedMatcher(pattern, ignore_case);
  std::string text = literal ? QuoteMeta(pattern) : std::string(pattern);
  if (whole_word) text = "\\b" + text + "\\b";
  if (ignore_case) text = "(?i)" + text;
  auto m = QUARN_TRY(RegexMatcher::Compile(text));
  return std::unique_ptr<Matcher>(std::move(m));
}

}  // namespace quarn::contentsearch
