// Gitignore-style globs as regular expressions, and ordered lists of them in which the last
// matching line wins and a leading "!" negates.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/util/error.hpp"

namespace re2 {
class RE2;
}

namespace quarn::contentsearch {

/// The expression text for a glob (never fails).
Result<std::string> GlobToRegex(std::string_view glob);

class Glob {
 public:
  /// Fails with the expression's compile error (an unclosed "[", for example).
  static Result<std::shared_ptr<const Glob>> NewGlob(std::string_view text);
  ~Glob();

  /// Whether the glob matches the whole path text.
  bool Match(std::string_view path) const;

  const std::string& Original() const { return original_; }  // without a leading "!"
  bool IsNegated() const { return negated_; }
  const re2::RE2& Regexp() const { return *regexp_; }

 private:
  Glob() = default;
  // Shapes that need no expression engine; kRegexp for everything else.
  enum class Shape { kRegexp, kLiteral, kStarSuffix };
  std::string original_;
  bool negated_ = false;
  std::unique_ptr<re2::RE2> regexp_;
  Shape shape_ = Shape::kRegexp;
  bool anchored_ = false;
  std::string literal_;  // the literal, or the suffix after "*"
};

class GlobSet {
 public:
  /// Empty lines and lines starting with "#" are skipped; one bad line fails the set.
  static Result<std::shared_ptr<const GlobSet>> NewGlobSet(const std::vector<std::string>& lines);

  struct Verdict {
    bool matched = false;
    bool ignored = false;
  };
  /// The last glob that matches decides: matched, and ignored unless it is negated.
  Verdict Match(std::string_view path) const;
  /// Like Match, but an ignored parent directory hides everything below it.
  Verdict MatchPath(std::string_view path) const;
  /// For a user's include filter: true when the path is to be left out.
  bool MatchGlobFilter(std::string_view path) const;

  size_t size() const { return globs_.size(); }

 private:
  std::vector<std::shared_ptr<const Glob>> globs_;
};

}  // namespace quarn::contentsearch
