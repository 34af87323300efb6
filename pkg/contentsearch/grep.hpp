// A whole content search as the grep tool runs it: the walk with ignore rules and an include
// filter, parallel searching, and the answer text with its notices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::contentsearch {

inline constexpr int64_t kGrepDefaultMaxResults = 100;
inline constexpr size_t kGrepMaxOutputBytes = 200000;
inline constexpr size_t kGrepMaxWorkers = 8;

struct GrepRequest {
  std::string root{};   // a directory or a file, already resolved
  std::string pattern{};  // a regular expression; a literal when it does not compile
  std::string include{};  // one glob over paths relative to the root; empty: every file
  int64_t max_results = kGrepDefaultMaxResults;  // 0: no limit
  /// Canonical workspace roots: a symbolic link met in the walk is searched only when its
  /// target lies inside one of them. Empty: links are not checked.
  std::vector<std::string> allowed_roots{};
};

/// Runs the search and returns the answer text. Errors: "grep search failed: %w" for a bad
/// include glob or a walk that fails (the call's context cancelled during it included).
Result<std::string> RunGrep(const Context& ctx, const GrepRequest& request);

}  // namespace quarn::contentsearch
