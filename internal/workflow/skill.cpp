/*
 * Writes the skill page and its reference pages, which are embedded in the program, into a project
 * folder. EnsureProjectSkill first looks for a skill file under either spelling, creates one if
 * there is none, and has ensureReferenceFiles fill in the missing pages. Files are written through
 * createExclusive, so content that is already there stays as it is.
 */
#include "internal/workflow/skill.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/util/embed.hpp"
#include "internal/util/files.hpp"

namespace quarn::workflow {

namespace fs = std::filesystem;

std::string_view SkillText() { return QUARN_EMBEDDED(workflow_skill); }

// The map is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid. Its keys double as file paths below the skill folder.
const std::map<std::string, std::string_view>& ReferenceTexts() {
  static const std::map<std::string, std::string_view> texts = {
      {"references/00-core-rules.md", QUARN_EMBEDDED(workflow_ref_00)},
      {"references/01-research.md", QUARN_EMBEDDED(workflow_ref_01)},
      {"references/02-serial-parallel.md", QUARN_EMBEDDED(workflow_ref_02)},
      {"references/03-decision-routing.md", QUARN_EMBEDDED(workflow_ref_03)},
      {"references/04-continuous-loops.md", QUARN_EMBEDDED(workflow_ref_04)},
      {"references/05-horizontal-collaboration.md", QUARN_EMBEDDED(workflow_ref_05)},
      {"references/06-master-slave-team.md", QUARN_EMBEDDED(workflow_ref_06)},
      {"references/07-evaluator-optimizer.md", QUARN_EMBEDDED(workflow_ref_07)},
      {"references/08-governance-checkpoints.md", QUARN_EMBEDDED(workflow_ref_08)},
  };
  return texts;
}

namespace {

enum class lookup { kMissing, kExists };

Result<lookup> lookUp(const fs::path& path) {
  struct stat st;
  // lstat does not follow links, so even a link to nowhere counts as existing and is left alone.
  if (::lstat(path.c_str(), &st) == 0) return lookup::kExists;
  // Only ENOENT means missing; a refused permission, for example, is an error, since it says
  // nothing about whether the file exists.
  if (errno == ENOENT) return lookup::kMissing;
  return Fail(ErrnoError("stat", path.string(), errno));
}

// Creates `path` with `text` unless something is there already; false when it was.
Result<bool> createExclusive(const fs::path& path, std::string_view text) {
  // O_EXCL makes the check and the creation one step, so a file that appeared after lookUp is
  // reported as false and not truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Fail(ErrnoError("open", path.string(), errno));
  }
  // The umask must not take the reading bits the file is meant to have.
  (void)::fchmod(fd, 0644);
  size_t written = 0;
  while (written < text.size()) {
    // write may take only part of the text: after 4096 of 10000 bytes, the next round offers the
    // remaining 5904.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int errnum = errno;
      ::close(fd);
      return Fail(ErrnoError("write", path.string(), errnum));
    }
    written += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Fail(ErrnoError("close", path.string(), errno));
  return true;
}

}  // namespace

Status ensureReferenceFiles(const std::string& skill_dir) {
  for (const auto& [relative, text] : ReferenceTexts()) {
    const fs::path target = fs::path(skill_dir) / relative;
    if (QUARN_TRY(lookUp(target)) == lookup::kExists) continue;
    // The pages sit in a subfolder of the skill folder, which may not exist yet.
    QUARN_TRY(EnsureDir(target.parent_path(), 0755));
    (void)QUARN_TRY(createExclusive(target, text));
  }
  return Ok();
}

Result<EnsuredSkill> EnsureProjectSkill(const std::string& project_root) {
  if (project_root.empty()) return Fail("project root is required");
  const fs::path dir = fs::path(project_root) / ".skills" / "workflow-javascript";
  // An existing skill file keeps its content and its spelling, but the reference pages are still
  // completed.
  for (const char* name : {"SKILL.md", "skill.md"}) {
    const fs::path candidate = dir / name;
    if (QUARN_TRY(lookUp(candidate)) == lookup::kMissing) continue;
    QUARN_TRY(ensureReferenceFiles(dir.string()));
    return EnsuredSkill{candidate.string(), false};
  }
  QUARN_TRY(EnsureDir(dir, 0755));
  const fs::path skill = dir / "SKILL.md";
  // False means that the file appeared after the lookups above; it is kept, and Created stays
  // false.
  if (!QUARN_TRY(createExclusive(skill, SkillText()))) return EnsuredSkill{skill.string(), false};
  QUARN_TRY(ensureReferenceFiles(dir.string()));
  return EnsuredSkill{skill.string(), true};
}

}  // namespace quarn::workflow
