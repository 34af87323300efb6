// Gitignore-style rule files of the file finder: for a path relative to the file's
// directory, whether the last matching rule ignores it, keeps it, or nothing matches.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace re2 {
class RE2;
}

namespace quarn::filefinder {

enum class Answer { kNoMatch = 0, kIgnore = 1, kKeep = 2 };

class Gitignore {
 public:
  /// Reads a rule file (lines up to 4 MiB). The error is that of opening or reading it.
  static Result<std::shared_ptr<const Gitignore>> NewFromFile(std::string_view path,
                                                              std::string_view base);
  /// Rules from the whole text of a rule file (lines up to 4 MiB); `name` names it in the
  /// error of an over-long line.
  static Result<std::shared_ptr<const Gitignore>> NewFromText(std::string_view text,
                                                              std::string_view base,
                                                              std::string_view name);
  /// Rules from lines; lines that form no pattern are dropped. Never fails.
  static std::shared_ptr<const Gitignore> NewFromLines(std::string_view base,
                                                       const std::vector<std::string>& lines);
  ~Gitignore();

  /// The last matching rule's answer for `path` (one leading "/" is ignored).
  Answer Matches(std::string_view path, bool is_dir) const;

  const std::string& base() const { return base_; }
  size_t size() const { return patterns_.size(); }

 private:
  struct Pattern;
  Gitignore() = default;
  void AddLine(std::string_view line);
  std::string base_;
  std::vector<std::unique_ptr<Pattern>> patterns_;
};

}  // namespace quarn::filefinder
