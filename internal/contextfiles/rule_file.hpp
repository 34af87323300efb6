// The project rule file `.quarn/rule.md`: read for the "## Project Rules" prompt section and
// created from a built-in template on request.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace quarn::contextfiles {

/// `project_dir` ("." when empty) joined with ".quarn/rule.md". Touches no file.
std::string RuleFilePath(std::string_view project_dir);

/// The rule file's content, or "" when it cannot be read for any reason (no rules).
std::string LoadRuleFile(std::string_view project_dir);

/// The built-in rule-file template.
std::string_view RuleFileTemplate();

struct EnsuredRuleFile {
  std::string path;
  std::string content;
  /// True when this call wrote the template.
  bool created = false;
};

/// Makes sure the rule file exists. Without `force` an existing file is returned as it is
/// (created false); a read error other than a missing file is returned. Otherwise the
/// template replaces the file as a whole (mode 0644, missing folders 0755; a symbolic link
/// at the path is replaced, never written through). On failure the path it meant to use is
/// RuleFilePath(project_dir). Safe from any thread; concurrent calls write the same text.
[[nodiscard]] Result<EnsuredRuleFile> EnsureRuleFile(std::string_view project_dir, bool force);

}  // namespace quarn::contextfiles
