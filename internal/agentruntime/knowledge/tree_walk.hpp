// A depth-first walk of a directory tree in byte-wise order of entry names that never
// follows a symbolic link. Sequential on purpose: the scan and the graph build must meet
// the files in one stable order.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::agentruntime::knowledge {

enum class KnowledgeWalkType { kDirectory, kRegular, kSymlink, kOther };

struct KnowledgeWalkEntry {
  std::string_view relativePath;  // "/"-separated from the root; "." for the root itself
  std::string_view name;          // the last element; the root's base name for the root
  std::string_view path;          // the root joined with relativePath
  int dirFD = -1;                 // the open parent directory (-1 for the root)
  KnowledgeWalkType type = KnowledgeWalkType::kOther;
  bool root = false;
};

enum class KnowledgeWalkAction { kContinue, kSkipDir };

using KnowledgeWalkVisitor = std::function<Result<KnowledgeWalkAction>(const KnowledgeWalkEntry&)>;

/// Visits `root` (a resolved directory) and everything below it, parents before children.
/// A visitor error, or a directory that cannot be opened or listed ("open <path>: ..."),
/// ends the walk with that error.
[[nodiscard]] Status walkKnowledgeTree(const std::string& root,
                                       const KnowledgeWalkVisitor& visitor);

}  // namespace quarn::agentruntime::knowledge
