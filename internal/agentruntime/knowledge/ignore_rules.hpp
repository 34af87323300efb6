// Which paths of a knowledge base are left out: the base's own globs, then the patterns of
// the root's ".gitignore" and ".quarnignore". The globs are deliberately simpler than git's:
// a leading "/" does not anchor and a trailing "/" does not mean directories only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentruntime/knowledge/store.hpp"

namespace quarn::agentruntime::knowledge {

struct knowledgeIgnorePattern {
  std::string pattern;
  bool negated = false;
  std::string source;  // "gitignore" or "quarnignore"
};

struct knowledgeIgnoreRules {
  std::vector<std::string> globs;
  std::vector<knowledgeIgnorePattern> patterns;
};

struct knowledgeIgnoreDecision {
  bool ignored = false;
  std::string reason;  // "ignore_glob:<glob>" or "<source>:<pattern>"
};

/// The base's globs and the patterns of the two ignore files at `root` (missing or
/// unreadable files give none).
knowledgeIgnoreRules newKnowledgeIgnoreRules(const std::string& root,
                                             const store::KnowledgeBase& base);
std::vector<knowledgeIgnorePattern> readKnowledgeIgnoreFile(const std::string& root,
                                                            std::string_view file_name,
                                                            std::string_view source);

/// Base globs first (the first match decides for good), then every ignore-file pattern in
/// order, the last match winning. Directories and files are judged alike.
knowledgeIgnoreDecision ignored(const knowledgeIgnoreRules& rules, std::string_view relative_path);

/// A pattern with "/" matches the path from its first segment ("**" spans any number of
/// segments); one without matches any single segment. Malformed patterns match nothing.
bool knowledgeMatchGlob(std::string_view pattern, std::string_view relative_path);
bool knowledgeMatchGlobSegments(std::span<const std::string_view> pattern,
                                std::span<const std::string_view> path);
/// Shell wildcards within one segment: "*", "?", "[...]" with ranges and "^".
bool knowledgeMatchGlobSegment(std::string_view pattern, std::string_view name);

}  // namespace quarn::agentruntime::knowledge
