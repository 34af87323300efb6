/*
 * Turns gitignore-style lines into globs and decides from them whether a path is ignored or
 * filtered out. A glob is translated to an RE2 expression and compiled even when a plain shape
 * will answer in its place, so a bad line fails while the set is built. GlobSet keeps its globs in
 * line order: Match reads them backwards, MatchPath puts the parent directories through Match
 * first, and MatchGlobFilter gives order no weight. The factories return pointers to const, so
 * matching changes nothing.
 */
#include "pkg/contentsearch/globset.hpp"

#include <re2/re2.h>

#include "internal/util/utf8.hpp"
#include "pkg/contentsearch/matcher.hpp"

namespace quarn::contentsearch {

namespace {

// The range test must come before the narrowing cast: U+012A would otherwise shrink to 0x2A, which
// is '*'.
bool IsRegexMeta(char32_t c) {
  return c < 0x80 && std::string_view("\\.+*?()|[]{}^$").find(static_cast<char>(c)) !=
                         std::string_view::npos;
}

bool IsGlobSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

}  // namespace

Result<std::string> GlobToRegex(std::string_view glob) {
  bool anchored = false;
  if (!glob.empty() && glob[0] == '/') {
    anchored = true;
    glob.remove_prefix(1);
  }
  std::string_view without_slash = glob;
  if (!without_slash.empty() && without_slash.back() == '/') without_slash.remove_suffix(1);
  std::string out;
  out.reserve(glob.size() * 2 + 8);
  if (anchored || without_slash.find('/') != std::string_view::npos) {
    out = "^";
  } else {
    out = "(?:^|/)";
  }
  bool in_class = false;
  size_t i = 0;
  while (i < glob.size()) {
    DecodedRune r = DecodeRune(glob.substr(i));
    char32_t c = r.rune;
    size_t width = r.size;
    if (c == '*' && i + 1 < glob.size() && glob[i + 1] == '*') {
      if (i + 2 < glob.size() && glob[i + 2] == '/') {
        out += "(?:.*/)?";
        i += 3;
      } else {
        out += ".*";
        i += 2;
      }
      continue;
    }
    if (c == '*') {
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      out += '[';
      in_class = true;
      if (i + 1 < glob.size() && glob[i + 1] == '!') {
        out += '^';
        ++i;
      }
    } else if (c == ']') {
      out += ']';
      in_class = false;
    } else if (c == '\\') {
      if (i + 1 < glob.size()) {
        DecodedRune next = DecodeRune(glob.substr(i + 1));
        // Only a metacharacter keeps its backslash: "\d" becomes a plain "d", not the expression's
        // digit class.
        if (IsRegexMeta(next.rune)) out += '\\';
        out.append(glob.substr(i + 1, next.size));
        width = 1 + next.size;
      } else {
        out += "\\\\";
      }
    } else if (c < 0x80 && std::string_view("$()+.^{}|").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      // Outside a class the escape makes braces and bars literal, so "{a,b}" stands for that very
      // text and not for alternatives.
      if (!in_class) out += '\\';
      out += static_cast<char>(c);
    } else {
      out.append(glob.substr(i, width));
    }
    i += width;
  }
  out += '$';
  return out;
}

// Defined here because the header only forward-declares RE2, and unique_ptr needs the complete
// type to delete it.
Glob::~Glob() = default;

Result<std::shared_ptr<const Glob>> Glob::NewGlob(std::string_view text) {
  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Glob> g(new Glob());
  if (!text.empty() && text[0] == '!') {
    g->negated_ = true;
    text.remove_prefix(1);
  }
  g->original_ = text;
  std::string expr = *GlobToRegex(text);
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(expr, options);
  if (!re->ok()) return Fail(RegexpErrorText(*re));
  g->regexp_ = std::move(re);

  // Plain shapes are matched without the engine; they answer exactly as the expression.
  std::string_view body = text;
  bool anchored = false;
  if (!body.empty() && body[0] == '/') {
    anchored = true;
    body.remove_prefix(1);
  }
  std::string_view trimmed = body;
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  anchored = anchored || trimmed.find('/') != std::string_view::npos;
  auto plain = [](std::string_view s) {
    for (char c : s) {
      if (IsGlobSpecial(c)) return false;
    }
    return true;
  };
  // A trailing slash stays in the literal: "build/" matches "x/build/" but not "x/build".
  if (plain(body)) {
    g->shape_ = Shape::kLiteral;
    g->anchored_ = anchored;
    g->literal_ = body;
  } else if (body.size() >= 1 && body[0] == '*' && (body.size() == 1 || body[1] != '*') &&
             plain(body.substr(1)) && body.substr(1).find('/') == std::string_view::npos) {
    g->shape_ = Shape::kStarSuffix;
    g->anchored_ = anchored;
    g->literal_ = body.substr(1);
  }
  return std::shared_ptr<const Glob>(std::move(g));
}

bool Glob::Match(std::string_view path) const {
  switch (shape_) {
    case Shape::kLiteral:
      if (anchored_) return path == literal_;
      // Unanchored, the literal must be the whole path or follow a slash: "foo" fits "a/foo",
      // where index 5 - 3 - 1 holds the slash, but not "xfoo".
      if (path.size() == literal_.size()) return path == literal_;
      return path.size() > literal_.size() && path.ends_with(literal_) &&
             path[path.size() - literal_.size() - 1] == '/';
    case Shape::kStarSuffix: {
      size_t slash = path.rfind('/');
      if (anchored_ && slash != std::string_view::npos) return false;
      std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
      return last.ends_with(literal_);
    }
    case Shape::kRegexp:
      break;
  }
  // A partial match is enough, as the expression carries its own anchors.
  return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *regexp_);
}

Result<std::shared_ptr<const GlobSet>> GlobSet::NewGlobSet(const std::vector<std::string>& lines) {
  auto set = std::make_shared<GlobSet>();
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    set->globs_.push_back(QUARN_TRY(Glob::NewGlob(line)));
  }
  return std::shared_ptr<const GlobSet>(std::move(set));
}

GlobSet::Verdict GlobSet::Match(std::string_view path) const {
  // Going backwards, the first hit is the last matching line: "*.log" then "!x.log" leaves x.log
  // matched but not ignored.
  for (auto it = globs_.rbegin(); it != globs_.rend(); ++it) {
    if ((*it)->Match(path)) return Verdict{true, !(*it)->IsNegated()};
  }
  return {};
}

// For "a/b/c" this tries "a/", "a", "a/b/", "a/b" and then the path itself. With "build/" followed
// by "!build/keep.txt", the parent "build/" already returns ignored, so the negation is never
// reached. A negated parent does not end the loop.
GlobSet::Verdict GlobSet::MatchPath(std::string_view path) const {
  // Every proper prefix of directories, as "prefix/" and as "prefix".
  std::string prefix;
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) break;  // the last element is not a prefix
    std::string_view element = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (element.empty()) continue;
    if (!prefix.empty()) prefix += '/';
    prefix.append(element);
    prefix += '/';
    Verdict v = Match(prefix);
    if (v.matched && v.ignored) return v;
    prefix.pop_back();
    v = Match(prefix);
    if (v.matched && v.ignored) return v;
  }
  return Match(path);
}

// A matching negated glob excludes the path wherever it stands in the list. Otherwise the path is
// kept if every glob is negated, or if at least one positive glob matches it.
bool GlobSet::MatchGlobFilter(std::string_view path) const {
  if (globs_.empty()) return false;
  bool all_negated = true;
  for (const auto& g : globs_) {
    if (g->IsNegated()) {
      if (g->Match(path)) return true;
    } else {
      all_negated = false;
    }
  }
  if (all_negated) return false;
  for (const auto& g : globs_) {
    if (!g->IsNegated() && g->Match(path)) return false;
  }
  return true;
}

}  // namespace quarn::contentsearch
