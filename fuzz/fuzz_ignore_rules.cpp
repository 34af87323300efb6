// Knowledge-base ignore rules: patterns and paths from the input, matched against a plain
// statement of what they mean; the name is the input's tail repeated, so that a short input
// can make the long runs on which a backtracking matcher takes exponential time (libFuzzer's
// time-out reports those).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/knowledge/ignore_rules.hpp"

namespace {

// Memoised over (pattern position, name position): polynomial whatever the stars.
bool Plain(std::string_view p, std::string_view n) {
  std::vector<signed char> memo((p.size() + 1) * (n.size() + 1), -1);
  auto match = [&](auto&& self, std::size_t i, std::size_t j) -> bool {
    signed char& m = memo[i * (n.size() + 1) + j];
    if (m >= 0) return m;
    bool r;
    if (i == p.size()) {
      r = j == n.size();
    } else if (p[i] == '*') {
      r = self(self, i + 1, j) || (j < n.size() && self(self, i, j + 1));
    } else {
      r = j < n.size() && (p[i] == '?' || p[i] == n[j]) && self(self, i + 1, j + 1);
    }
    return m = r;
  };
  return match(match, 0, 0);
}

// Plain ASCII patterns of stars, "?" and letters only: the subset Plain states.
bool Simple(std::string_view p) {
  for (char c : p) {
    if (!(c == '*' || c == '?' || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::size_t repeat = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = rest.find('\n');
  const std::string_view pattern = rest.substr(0, cut);
  const std::string_view unit = cut == std::string_view::npos ? "a" : rest.substr(cut + 1);
  std::string name;
  for (std::size_t i = 0; i < repeat && name.size() < 4096; ++i) name += unit;

  using namespace quarn::agentruntime::knowledge;
  const bool segment = knowledgeMatchGlobSegment(pattern, name);
  const bool ascii_name = std::all_of(name.begin(), name.end(),
                                      [](char c) { return c > 0 && c != '/'; });
  if (pattern.size() <= 64 && Simple(pattern) && ascii_name && segment != Plain(pattern, name)) {
    std::abort();
  }
  (void)knowledgeMatchGlob(pattern, name);
  // Segments: the pattern's and the name's pieces between slashes, "**" among them.
  std::vector<std::string_view> pattern_segments, path_segments;
  for (std::size_t start = 0;;) {
    std::size_t slash = pattern.find('/', start);
    pattern_segments.push_back(pattern.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string_view path = name;
  for (std::size_t start = 0;;) {
    std::size_t slash = path.find('/', start);
    path_segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  (void)knowledgeMatchGlobSegments(pattern_segments, path_segments);
  knowledgeIgnoreRules rules;
  rules.patterns.push_back({std::string(pattern), false, "gitignore"});
  (void)ignored(rules, name);
  return 0;
}
