#include "internal/agentruntime/knowledge/ignore_rules.hpp"

#include <optional>

#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/utf8.hpp"

namespace quarn::agentruntime::knowledge {

namespace {

std::vector<std::string_view> SplitGlobSegments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string_view StripDotSlash(std::string_view text) {
  if (text.starts_with("./")) text.remove_prefix(2);
  return text;
}

// One character class starting after "[": whether it matches `rune`, and where it ends;
// none when malformed.
struct GlobClass {
  bool matched = false;
  std::size_t end = 0;  // index just past "]"
};

std::optional<GlobClass> MatchGlobClass(std::string_view pattern, std::size_t i, char32_t rune) {
  bool negated = false;
  if (i < pattern.size() && pattern[i] == '^') {
    negated = true;
    ++i;
  }
  bool matched = false;
  std::size_t count = 0;
  while (true) {
    if (i >= pattern.size()) return std::nullopt;
    if (pattern[i] == ']' && count > 0) {
      return GlobClass{matched != negated, i + 1};
    }
    const DecodedRune lo = DecodeRune(pattern.substr(i));
    if (lo.size == 0) return std::nullopt;
    i += lo.size;
    char32_t hi = lo.rune;
    if (i < pattern.size() && pattern[i] == '-' && i + 1 < pattern.size() &&
        pattern[i + 1] != ']') {
      const DecodedRune h = DecodeRune(pattern.substr(i + 1));
      if (h.size == 0) return std::nullopt;
      hi = h.rune;
      i += 1 + h.size;
      if (hi < lo.rune) return std::nullopt;
    }
    if (rune >= lo.rune && rune <= hi) matched = true;
    ++count;
  }
}

// Checks the whole pattern once, so that a malformed one matches nothing whatever the name.
bool GlobSegmentWellFormed(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '[') {
      if (!MatchGlobClass(pattern, i + 1, 0)) return false;
      i = MatchGlobClass(pattern, i + 1, 0)->end;
      continue;
    }
    ++i;
  }
  return true;
}

// The size of the rune at `n` (1 for a byte that starts none).
std::size_t RuneSizeAt(std::string_view name, std::size_t n) {
  const DecodedRune d = DecodeRune(name.substr(n));
  return d.size == 0 ? 1 : d.size;
}

// Whether the single-rune element of `pattern` at `p` ("?", a class or a literal byte)
// matches at `n`; `p_next` and `n_next` are set past both.
bool MatchOneRune(std::string_view pattern, std::size_t p, std::string_view name, std::size_t n,
                  std::size_t& p_next, std::size_t& n_next) {
  if (n >= name.size()) return false;
  const char c = pattern[p];
  if (c == '?' || c == '[') {
    const DecodedRune d = DecodeRune(name.substr(n));
    if (c == '[') {
      const std::optional<GlobClass> cls = MatchGlobClass(pattern, p + 1, d.rune);
      if (!cls || !cls->matched) return false;
      p_next = cls->end;
    } else {
      p_next = p + 1;
    }
    n_next = n + (d.size == 0 ? 1 : d.size);
    return true;
  }
  if (c != name[n]) return false;
  p_next = p + 1;
  n_next = n + 1;
  return true;
}

// Stars match any run of runes. Only the last star met is ever retried, one rune further
// each time: any match an earlier star could give, the last one gives too, so the cost is
// bounded by the pattern's length times the name's, never exponential.
bool MatchGlobFrom(std::string_view pattern, std::size_t p, std::string_view name, std::size_t n) {
  std::size_t star_p = std::string_view::npos;  // just past the last star's run
  std::size_t star_n = 0;                       // where that star's match ends now
  while (n < name.size() || p < pattern.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      if (p == pattern.size()) return true;
      star_p = p;
      star_n = n;
      continue;
    }
    std::size_t p_next = 0, n_next = 0;
    if (p < pattern.size() && MatchOneRune(pattern, p, name, n, p_next, n_next)) {
      p = p_next;
      n = n_next;
      continue;
    }
    if (star_p == std::string_view::npos || star_n >= name.size()) return false;
    star_n += RuneSizeAt(name, star_n);
    p = star_p;
    n = star_n;
  }
  return true;
}

}  // namespace

bool knowledgeMatchGlobSegment(std::string_view pattern, std::string_view name) {
  if (!GlobSegmentWellFormed(pattern)) return false;
  return MatchGlobFrom(pattern, 0, name, 0);
}

bool knowledgeMatchGlobSegments(std::span<const std::string_view> pattern,
                                std::span<const std::string_view> path) {
  // "**" spans any run of segments, as a star does runes: only the last one is retried.
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < path.size() || p < pattern.size()) {
    if (p < pattern.size() && pattern[p] == "**") {
      while (p < pattern.size() && pattern[p] == "**") ++p;
      if (p == pattern.size()) return true;
      star_p = p;
      star_n = n;
      continue;
    }
    if (p < pattern.size() && n < path.size() && knowledgeMatchGlobSegment(pattern[p], path[n])) {
      ++p;
      ++n;
      continue;
    }
    if (star_p == std::string_view::npos || star_n >= path.size()) return false;
    p = star_p;
    n = ++star_n;
  }
  return true;
}

bool knowledgeMatchGlob(std::string_view pattern, std::string_view relative_path) {
  std::string normalized(pattern);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  std::string_view p = TrimSpace(normalized);
  p = StripDotSlash(p);
  if (p.starts_with('/')) p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  if (p.empty()) return false;
  const std::string_view path = StripDotSlash(relative_path);
  if (path.empty()) return false;
  const std::vector<std::string_view> path_segments = SplitGlobSegments(path);
  if (p.find('/') != std::string_view::npos) {
    const std::vector<std::string_view> pattern_segments = SplitGlobSegments(p);
    return knowledgeMatchGlobSegments(pattern_segments, path_segments);
  }
  if (!GlobSegmentWellFormed(p)) return false;
  for (std::string_view segment : path_segments) {
    if (MatchGlobFrom(p, 0, segment, 0)) return true;
  }
  return false;
}

std::vector<knowledgeIgnorePattern> readKnowledgeIgnoreFile(const std::string& root,
                                                            std::string_view file_name,
                                                            std::string_view source) {
  std::vector<knowledgeIgnorePattern> out;
  Result<std::string> data = ReadFile(JoinPath(root, file_name));
  if (!data) return out;
  std::string_view text = *data;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // CR LF pairs become LF; a CR left at the end is trimmed as white space.
    line = TrimSpace(line);
    if (line.empty() || line.starts_with('#')) {
      if (end == text.size()) break;
      continue;
    }
    bool negated = false;
    if (line.starts_with('!')) {
      negated = true;
      line = TrimSpace(line.substr(1));
    }
    if (!line.empty()) out.push_back({std::string(line), negated, std::string(source)});
    if (end == text.size()) break;
  }
  return out;
}

knowledgeIgnoreRules newKnowledgeIgnoreRules(const std::string& root,
                                             const store::KnowledgeBase& base) {
  knowledgeIgnoreRules rules;
  rules.globs = base.Spec.IgnoreGlobs;
  rules.patterns = readKnowledgeIgnoreFile(root, ".gitignore", "gitignore");
  std::vector<knowledgeIgnorePattern> quarn =
      readKnowledgeIgnoreFile(root, ".quarnignore", "quarnignore");
  rules.patterns.insert(rules.patterns.end(), std::make_move_iterator(quarn.begin()),
                        std::make_move_iterator(quarn.end()));
  return rules;
}

knowledgeIgnoreDecision ignored(const knowledgeIgnoreRules& rules, std::string_view relative_path) {
  const std::string_view path = StripDotSlash(relative_path);
  if (path.empty()) return {};
  for (const std::string& glob : rules.globs) {
    if (knowledgeMatchGlob(glob, path)) return {true, "ignore_glob:" + glob};
  }
  knowledgeIgnoreDecision decision;
  for (const knowledgeIgnorePattern& p : rules.patterns) {
    if (!knowledgeMatchGlob(p.pattern, path)) continue;
    if (p.negated) {
      decision = {};
    } else {
      decision = {true, p.source + ":" + p.pattern};
    }
  }
  return decision;
}

}  // namespace quarn::agentruntime::knowledge
