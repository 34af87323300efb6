/*
 * Decides whether a path is ignored by a list of gitignore-style lines. Each line is parsed once
 * into a pattern holding an RE2 expression and, for simple forms, a shape that is answered by
 * string comparison instead. A file is read into text, the text is split into lines, and each line
 * is added in order, an order that must be kept because a query walks the patterns backwards. The
 * list grows only while it is being built; callers then get it as const.
 */
#include "pkg/filefinder/gitignore.hpp"

#include <re2/re2.h>

#include "internal/util/files.hpp"
#include "internal/util/utf8.hpp"
#include "pkg/filefinder/glob.hpp"

namespace quarn::filefinder {

namespace {

// A line of exactly this many bytes is still accepted.
constexpr size_t kMaxLine = 4 * 1024 * 1024;

bool IsSpecial(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

bool Plain(std::string_view s) {
  for (char c : s) {
    if (IsSpecial(c)) return false;
  }
  return true;
}

// The character class starting at body[i] == '[', written into `out`; the index after it, or
// npos when it does not close (then the "[" is literal).
size_t ClassAt(std::string_view body, size_t i, std::string& out) {
  // Built aside, so that a class which never closes leaves `out` untouched and the caller can
  // write an escaped "[" instead.
  std::string cls = "[";
  size_t k = i + 1;
  if (k < body.size() && (body[k] == '!' || body[k] == '^')) {
    cls += '^';
    ++k;
  }
  // A "]" in first place is a member, not the end: "[]a]" becomes "[\]a]".
  if (k < body.size() && body[k] == ']') {
    cls += "\\]";
    ++k;
  }
  while (k < body.size()) {
    char c = body[k];
    if (c == ']') {
      out += cls + "]";
      return k + 1;
    }
    // Escaped so that RE2 takes them as plain members, not as the start of a "[:name:]" class or
    // as a negation.
    if (c == '[' || c == '^') {
      cls += '\\';
      cls += c;
      ++k;
      continue;
    }
    if (c == '\\') {
      if (k + 1 >= body.size()) break;
      char next = body[k + 1];
      size_t w = DecodeRune(body.substr(k + 1)).size;
      // A letter or digit loses its backslash, since RE2 would read "\d" in a class as all digits:
      // "[\d]" becomes "[d]". Punctuation keeps one, so "\]" and "\-" stay members.
      bool word = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                  (next >= '0' && next <= '9') || static_cast<unsigned char>(next) >= 0x80;
      if (!word) cls += '\\';
      cls.append(body.substr(k + 1, w));
      k += 1 + w;
      continue;
    }
    size_t w = DecodeRune(body.substr(k)).size;
    cls.append(body.substr(k, w == 0 ? 1 : w));
    k += w == 0 ? 1 : w;
  }
  return std::string_view::npos;
}

std::string TranslateBody(std::string_view body) {
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '*') {
      size_t run = i;
      while (run < body.size() && body[run] == '*') ++run;
      if (run - i >= 2) {
        bool at_start = i == 0 || body[i - 1] == '/';
        if (at_start && run < body.size() && body[run] == '/') {
          out += "(?:.*/)?";
          i = run + 1;
          continue;
        }
        if (at_start && run == body.size()) {
          out += ".*";
          i = run;
          continue;
        }
      }
      // A single star, or a run of stars that does not fill a whole component, stays within one
      // component: "a**b" acts like "a*b".
      out += "[^/]*";
      i = run;
      continue;
    }
    if (c == '?') {
      out += "[^/]";
      ++i;
      continue;
    }
    if (c == '[') {
      size_t next = ClassAt(body, i, out);
      if (next == std::string_view::npos) {
        out += "\\[";
        ++i;
      } else {
        i = next;
      }
      continue;
    }
    if (c == '\\') {
      if (i + 1 < body.size()) {
        size_t w = DecodeRune(body.substr(i + 1)).size;
        AppendEscaped(out, body.substr(i + 1, w == 0 ? 1 : w));
        i += 1 + (w == 0 ? 1 : w);
      } else {
        out += "\\\\";
        ++i;
      }
      continue;
    }
    size_t w = DecodeRune(body.substr(i)).size;
    if (w == 0) w = 1;
    AppendEscaped(out, body.substr(i, w));
    i += w;
  }
  return out;
}

}  // namespace

struct Gitignore::Pattern {
  std::unique_ptr<RE2> re;
  bool negated = false;
  bool dir_only = false;
  std::string line;
  // Plain shapes answered without the expression engine, exactly as the expression would.
  enum class Shape { kRegexp, kComponent, kAnchoredPrefix, kComponentSuffix, kFirstSuffix };
  Shape shape = Shape::kRegexp;
  std::string literal;

  bool Match(std::string_view path) const {
    switch (shape) {
      case Shape::kAnchoredPrefix:
        // The literal must end at a component boundary: "/build" matches "build" and "build/x" but
        // not "builder". The size test comes first and keeps the index in range.
        return path.starts_with(literal) &&
               (path.size() == literal.size() || path[literal.size()] == '/');
      case Shape::kComponent:
      case Shape::kComponentSuffix: {
        size_t start = 0;
        // Testing every component, not just the last, also covers what lies below a match: "foo"
        // matches "a/foo/b", as the expression does through its optional tail.
        while (start <= path.size()) {
          size_t slash = path.find('/', start);
          size_t end = slash == std::string_view::npos ? path.size() : slash;
          std::string_view comp = path.substr(start, end - start);
          if (shape == Shape::kComponent ? comp == literal : comp.ends_with(literal)) return true;
          if (slash == std::string_view::npos) break;
          start = slash + 1;
        }
        return false;
      }
      case Shape::kFirstSuffix: {
        size_t slash = path.find('/');
        return path.substr(0, slash).ends_with(literal);
      }
      case Shape::kRegexp:
        break;
    }
    // The engine cannot step over bytes that are not UTF-8; each stands for one U+FFFD.
    if (!IsValidUTF8(path)) return RE2::PartialMatch(ToValidUTF8(path), *re);
    return RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), *re);
  }
};

Gitignore::~Gitignore() = default;

void Gitignore::AddLine(std::string_view raw) {
  std::string_view line = raw;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line[0] == '#') return;
  // Trailing spaces go, unless escaped by an odd number of backslashes.
  while (!line.empty() && line.back() == ' ') {
    size_t slashes = 0;
    for (size_t k = line.size() - 1; k > 0 && line[k - 1] == '\\'; --k) ++slashes;
    if (slashes % 2 == 1) break;
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  auto p = std::make_unique<Pattern>();
  p->line = raw;
  if (line[0] == '!') {
    p->negated = true;
    line.remove_prefix(1);
  } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
    // Dropping the backslash here, after the test for negation, leaves the "!" or "#" as an
    // ordinary first character.
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    // The trailing slash must go before the search for slashes below, or "build/" would count as
    // anchored and match only at the top.
    p->dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  bool anchored = false;
  if (line[0] == '/') {
    anchored = true;
    line.remove_prefix(1);
  } else {
    anchored = line.find('/') != std::string_view::npos;
  }
  std::string expr = "(?s)^";
  if (!anchored) expr += "(?:.*/)?";
  expr += TranslateBody(line);
  expr += "(?:/.*)?$";
  RE2::Options options;
  options.set_log_errors(false);
  p->re = std::make_unique<RE2>(expr, options);
  // A line whose expression does not compile, such as "[z-a]", is dropped without an error and the
  // other lines still apply.
  if (!p->re->ok()) return;
  if (!line.empty() && Plain(line)) {
    // A shape must give the same answer as the expression it bypasses, so a change to the
    // translation above has to be carried into Match too.
    p->shape = anchored ? Pattern::Shape::kAnchoredPrefix : Pattern::Shape::kComponent;
    p->literal = line;
  } else if (line.size() >= 2 && line[0] == '*' && line[1] != '*' && Plain(line.substr(1)) &&
             line.find('/') == std::string_view::npos) {
    p->shape = anchored ? Pattern::Shape::kFirstSuffix : Pattern::Shape::kComponentSuffix;
    p->literal = line.substr(1);
  }
  patterns_.push_back(std::move(p));
}

std::shared_ptr<const Gitignore> Gitignore::NewFromLines(std::string_view base,
                                                         const std::vector<std::string>& lines) {
  std::shared_ptr<Gitignore> g(new Gitignore());
  g->base_ = base;
  for (const auto& line : lines) g->AddLine(line);
  return g;
}

Result<std::shared_ptr<const Gitignore>> Gitignore::NewFromText(std::string_view text,
                                                                std::string_view base,
                                                                std::string_view name) {
  std::shared_ptr<Gitignore> g(new Gitignore());
  g->base_ = base;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(0, nl);
    // One overlong line fails the whole text, and the patterns gathered so far are discarded.
    if (line.size() > kMaxLine) return Fail("read " + std::string(name) + ": token too long");
    g->AddLine(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return std::shared_ptr<const Gitignore>(std::move(g));
}

Result<std::shared_ptr<const Gitignore>> Gitignore::NewFromFile(std::string_view path,
                                                                std::string_view base) {
  auto text = ReadFile(std::string(path));
  if (!text) return Fail(text.error());
  return NewFromText(*text, base, path);
}

Answer Gitignore::Matches(std::string_view path, bool is_dir) const {
  // Anchored patterns were stored without their leading slash, so the path must lose its own.
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // Going backwards makes the last matching line win: after "*.log" and "!keep.log", the path
  // "keep.log" gives kKeep.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = **it;
    // The file "build/x" is not caught by the line "build/"; the directory "build" has to be
    // tested itself.
    if (p.dir_only && !is_dir) continue;
    if (p.Match(path)) return p.negated ? Answer::kKeep : Answer::kIgnore;
  }
  return Answer::kNoMatch;
}

}  // namespace quarn::filefinder
