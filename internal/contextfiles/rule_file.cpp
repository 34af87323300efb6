/*
 * Locates, reads and creates a project's rule file, with RuleFilePath as the one source of the
 * path, so that loading and creating agree on the file.
 */
#include "internal/contextfiles/rule_file.hpp"

#include "internal/config/settings_files.hpp"
#include "internal/util/embed.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"

namespace quarn::contextfiles {

std::string RuleFilePath(std::string_view project_dir) {
  return config::ProjectPathFor(project_dir, {"rule.md"});
}

std::string LoadRuleFile(std::string_view project_dir) {
  auto content = ReadFile(RuleFilePath(project_dir));
  return content ? std::move(*content) : std::string();
}

std::string_view RuleFileTemplate() { return QUARN_EMBEDDED(rule_template); }

Result<EnsuredRuleFile> EnsureRuleFile(std::string_view project_dir, bool force) {
  EnsuredRuleFile out;
  out.path = RuleFilePath(project_dir);
  if (!force) {
    auto content = ReadFile(out.path);
    if (content) {
      out.content = std::move(*content);
      return out;
    }
    // Only a missing file leads on to the template. Any other read error ends the call here, so
    // that without `force` a rule file that exists but cannot be read is not overwritten.
    if (!IsError(content.error(), kNotExist)) return Fail(content.error());
  }
  QUARN_TRY(WriteFileAtomic(out.path, RuleFileTemplate(),
                            {.mode = 0644, .create_dirs = true, .dir_mode = 0755}));
  out.content = std::string(RuleFileTemplate());
  out.created = true;
  return out;
}

}  // namespace quarn::contextfiles
