// Line matchers: whether a line matches, where its matches are, and the line with its
// matches replaced. A regular-expression matcher over RE2 and a literal matcher with its own
// case-insensitive scan; both are read-only once built and may be shared by any number of
// threads.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace re2 {
class RE2;
}

namespace quarn::contentsearch {

class LiteralFinder;
class MultiLiteralFinder;

/// A match as byte offsets into the line, `end` exclusive.
struct Span {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Span&) const = default;
};

/// A line with its matches replaced, and where each inserted replacement lies in it.
struct Replaced {
  std::string line;
  std::vector<Span> spans;
};

class Matcher {
 public:
  virtual ~Matcher() = default;

  /// Every match, left to right, not overlapping; empty when there is none.
  virtual std::vector<Span> FindSpans(std::string_view line) const = 0;
  /// Whether the line holds at least one match.
  virtual bool Match(std::string_view line) const = 0;
  /// The line with every match replaced; with no match, the line itself and no spans.
  virtual Replaced Replace(std::string_view line, std::string_view replacement) const = 0;

  /// The scan cannot serve this text; the caller tests it line by line instead.
  static constexpr size_t kNoScan = std::string_view::npos - 1;
  /// A fast pass over many lines at once. `text` holds whole lines, each ended by "\n"
  /// except perhaps the last. Returns the offset of a byte in (or at the end of) the first
  /// line that may match, npos when no line of `text` matches, or kNoScan. It may name a
  /// line that turns out not to match (the caller tests it with Match) but never skips one
  /// that does.
  virtual size_t FindCandidate(std::string_view text) const;
};

/// Matches with a compiled regular expression (RE2 syntax, Perl-style flags, leftmost-first,
/// "^" and "$" at the ends of the line).
class RegexMatcher final : public Matcher {
 public:
  /// Compiles `pattern`; the error text begins "error parsing regexp: ".
  static Result<std::unique_ptr<RegexMatcher>> Compile(std::string_view pattern);
  ~RegexMatcher() override;

  std::vector<Span> FindSpans(std::string_view line) const override;
  bool Match(std::string_view line) const override;
  Replaced Replace(std::string_view line, std::string_view replacement) const override;
  size_t FindCandidate(std::string_view text) const override;

 private:
  RegexMatcher() = default;
  std::unique_ptr<re2::RE2> re_;
  // The same expression for whole-buffer scans: multi-line anchors, never across "\n".
  // Absent when the pattern uses something that a buffer scan would read differently.
  std::unique_ptr<re2::RE2> scan_;
  bool scan_needs_no_cr_ = false;  // "$" in the pattern: a trailing "\r" would hide a match
  std::unique_ptr<LiteralFinder> literal_;  // the whole pattern is a plain literal
  std::unique_ptr<LiteralFinder> required_;  // a literal every match contains
  std::unique_ptr<MultiLiteralFinder> alternatives_;  // one of these is in every match
};

/// Matches a literal substring, optionally without regard to case.
class FixedMatcher final : public Matcher {
 public:
  FixedMatcher(std::string_view pattern, bool case_insensitive);
  ~FixedMatcher() override;

  std::vector<Span> FindSpans(std::string_view line) const override;
  bool Match(std::string_view line) const override;
  Replaced Replace(std::string_view line, std::string_view replacement) const override;
  size_t FindCandidate(std::string_view text) const override;

 private:
  template <class OnSpan>
  void Scan(std::string_view line, OnSpan on_span) const;

  std::string pattern_;
  bool case_insensitive_;
  bool is_pat_ascii_ = false;
  char lower_first_ = 0;
  char upper_first_ = 0;
  std::string lower_pattern_;
  std::unique_ptr<LiteralFinder> finder_;  // case-sensitive scans
};

/// A literal matcher of `pattern`; never fails.
std::unique_ptr<FixedMatcher> NewFixedMatcher(std::string_view pattern, bool case_insensitive);

/// Builds the matcher for a user's pattern: literal and not whole-word gives a FixedMatcher,
/// everything else a RegexMatcher (a literal escaped, "\b" around a whole word, "(?i)" for
/// ignore-case). The expression's compile error is returned as it stands.
Result<std::unique_ptr<Matcher>> BuildMatcher(std::string_view pattern, bool literal,
                                              bool ignore_case, bool whole_word);

/// The first position of byte `a` or byte `b` in `text`, or -1.
long IndexByte2(std::string_view text, char a, char b);

/// `text` with a backslash before every regular-expression metacharacter.
std::string QuoteMeta(std::string_view text);

/// The compile error of RE2 in the wording users of this tool know
/// ("error parsing regexp: missing closing ): `foo(`").
std::string RegexpErrorText(const re2::RE2& re);

}  // namespace quarn::contentsearch
