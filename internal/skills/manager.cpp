/*
 * Loads skills from the built-in tree and from directories on disk, and turns them into prompt
 * text and reference contents. Load fills one map by skill name, and a later source replaces an
 * earlier skill of the same name, so the order of loading is the order of precedence. Queries
 * first check the disabled names and then look in the map. The map is guarded by mu_ and the
 * disabled names by disabled_mu_; the two locks are not held together. Reference texts are read on
 * first use and cached in the map entry, with mu_ held during the read.
 */
#include "internal/skills/manager.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "internal/config/settings_files.hpp"
#include "internal/skills/references.hpp"
#include "internal/skills/text.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::skills {
namespace {

namespace fs = std::filesystem;

// The path with every symbolic link resolved, or nothing when it does not resolve.
std::optional<std::string> RealPathOf(const std::string& path) {
  auto real = EvalSymlinks(path);
  if (!real) return std::nullopt;
  return std::move(*real);
}

// Reads `path` only when it is a regular file whose real path stays inside the real `root`:
// a skill folder from a repository must not pull files from elsewhere into the prompt
// through a symbolic link.
Result<std::string> ReadConfined(const std::string& root, const std::string& path) {
  // Both sides are resolved, since comparing a resolved file with an unresolved root would refuse
  // every file when the root itself lies behind a link.
  auto real_root = RealPathOf(root);
  auto real_path = RealPathOf(path);
  if (!real_root || !real_path) return Fail(ErrnoError("open", path, ENOENT));
  if (!IsWithin(*real_root, *real_path)) {
    return Fail(Error(kPermission, "open " + path + ": outside the skill directory"));
  }
  struct stat st {};
  if (::stat(real_path->c_str(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  // Checked before reading, because a directory has no content and opening a pipe could block.
  if (!S_ISREG(st.st_mode)) return Fail(Error("open " + path + ": not a regular file"));
  // Reads the resolved path, the one that was checked, not the one passed in.
  return ReadFile(*real_path);
}

// Expects a cleaned path: "a/../../b" shows that it leaves the tree only once it is cleaned to
// "../b". The root "." is refused as well, as it names no skill folder or file.
bool IsRefusedTreePath(const std::string& clean) {
  return clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/");
}

}  // namespace

// The order is precedence: when Manager gets the list as it stands, a skill in an earlier
// directory wins over one of the same name in a later directory.
std::vector<std::string> ProjectSkillDirs(std::string_view work_dir) {
  if (work_dir.empty()) return {};
  return {config::ProjectPathFor(work_dir, {"skills"}), JoinPath(work_dir, ".skills"),
          JoinPath(work_dir, ".agents", "skills"), JoinPath(work_dir, "skills")};
}

Manager::Manager(std::string global_dir, std::vector<std::string> project_dirs)
    : global_dir_(std::move(global_dir)) {
  std::vector<std::string> seen;
  for (std::string& dir : project_dirs) {
    if (dir.empty()) continue;
    std::string clean = CleanPath(dir);
    // Duplicates are found by cleaned path, but the directory is kept as it was spelled. The first
    // occurrence stays, which preserves its precedence.
    if (std::find(seen.begin(), seen.end(), clean) != seen.end()) continue;
    seen.push_back(std::move(clean));
    project_dirs_.push_back(std::move(dir));
  }
}

std::shared_ptr<Manager> NewManagerWithProjectDirs(std::string global_dir,
                                                   std::vector<std::string> project_dirs) {
  return std::make_shared<Manager>(std::move(global_dir), std::move(project_dirs));
}

void Manager::Store(Entry entry) {
  std::lock_guard lock(mu_);
  // The name is copied first because the entry that holds it is moved in the same call below.
  // Replacing an entry also discards the reference texts cached in the old one.
  std::string name = entry.skill.Name;
  skills_.insert_or_assign(std::move(name), std::move(entry));
}

Status Manager::LoadFromDir(const std::string& dir, std::string_view source) {
  std::error_code ec;
  // A directory that does not exist simply holds no skills. This is the normal case for most of
  // the optional locations.
  if (!fs::exists(dir, ec)) return Ok();
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // An error while opening or part way through the listing fails the whole directory before any of
  // its skills is stored.
  if (ec) {
    return Fail(Errorf("read skills directory %s: %w", dir, ErrnoError("open", dir, ec.value())));
  }
  // The directory iterator promises no order, so sorting makes loading repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  for (const fs::directory_entry& item : entries) {
    std::error_code type_ec;
    // is_directory follows links, so the second test is what leaves out linked skill folders.
    // ReadConfined could not catch them, because it would resolve the link as its root.
    if (!item.is_directory(type_ec) || item.is_symlink(type_ec)) continue;
    const std::string name = item.path().filename().string();
    const std::string skill_dir = JoinPath(dir, name);
    std::string file = JoinPath(skill_dir, "SKILL.md");
    auto content = ReadConfined(skill_dir, file);
    // Any failure leads to the lower-case name, not only a missing file. A folder where both fail
    // is skipped without a message.
    if (!content) {
      file = JoinPath(skill_dir, "skill.md");
      content = ReadConfined(skill_dir, file);
    }
    if (!content) continue;
    Entry entry;
    entry.skill.Name = name;
    entry.skill.Path = file;
    entry.skill.Dir = skill_dir;
    // The description and references are taken from the text before it is moved into the entry.
    entry.skill.Description = extractDescription(*content);
    entry.skill.References = parseReferences(*content, skill_dir, /*in_tree=*/false);
    entry.skill.Content = std::move(*content);
    entry.skill.Source = std::string(source);
    Store(std::move(entry));
  }
  return Ok();
}

Status Manager::LoadFS(std::shared_ptr<const FileSystem> fsys, std::string_view dir,
                       std::string_view source) {
  if (!fsys) return Fail("skills filesystem is nil");
  const std::string clean = CleanPath(dir);
  // Refusing "." means that skills must sit in a named directory of the tree, not at its root.
  if (IsRefusedTreePath(clean)) {
    return Fail(Errorf("invalid skills filesystem directory %q", dir));
  }
  auto listing = fsys->ReadDir(clean);
  if (!listing) {
    // As on disk, a missing directory counts as no skills; other errors are reported.
    if (IsError(listing.error(), kNotExist)) return Ok();
    return Fail(Errorf("read skills filesystem directory %s: %w", clean, listing.error()));
  }
  for (const DirEntry& item : *listing) {
    if (!item.is_dir) continue;
    const std::string skill_dir = JoinPath(clean, item.name);
    std::string file = JoinPath(skill_dir, "SKILL.md");
    auto content = fsys->ReadFile(file);
    if (!content) {
      file = JoinPath(skill_dir, "skill.md");
      content = fsys->ReadFile(file);
    }
    if (!content) continue;
    Entry entry;
    entry.skill.Name = item.name;
    entry.skill.Path = file;
    entry.skill.Dir = skill_dir;
    entry.skill.Description = extractDescription(*content);
    entry.skill.References = parseReferences(*content, skill_dir, /*in_tree=*/true);
    entry.skill.Content = std::move(*content);
    entry.skill.Source = std::string(source);
    // The entry shares ownership of the tree, since its references are read later. A set fsys is
    // also what sends those reads to the tree instead of the disk.
    entry.fsys = fsys;
    entry.fs_dir = skill_dir;
    Store(std::move(entry));
  }
  return Ok();
}

Status Manager::Load() {
  // Built-in skills come first so that the others can replace them. Their failure ends the load,
  // while a global or project directory that fails is only logged and the rest still load.
  if (auto st = LoadFS(BuiltinFS(), "builtin", "builtin"); !st) {
    return Fail(Errorf("load built-in skills: %w", st.error()));
  }
  if (!global_dir_.empty()) {
    if (auto st = LoadFromDir(global_dir_, "global"); !st) {
      log::Warning(Sprintf("could not load global skills: %v", st.error()));
    }
  }
  // Runs backwards because the last store wins: with directories A, B, C the order is C, B, A, and
  // a skill found in all three comes from A.
  for (auto it = project_dirs_.rbegin(); it != project_dirs_.rend(); ++it) {
    if (auto st = LoadFromDir(*it, "project"); !st) {
      log::Warning(Sprintf("could not load project skills from %s: %v", *it, st.error()));
    }
  }
  // If the settings cannot be read, the current disabled names stay; if they load without a skills
  // section, the set is emptied.
  if (auto settings = config::LoadGlobalSettingsSparse()) {
    SetDisabledSkills(settings->skills ? settings->skills->disabled : std::vector<std::string>{});
  }
  return Ok();
}

// Builds the new set before taking the lock, so readers wait only for the swap. Names are trimmed,
// blank ones dropped and duplicates merged: " a ", "" and "a" leave just "a".
void Manager::SetDisabledSkills(const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> next;
  for (const std::string& name : names) {
    std::string_view trimmed = TrimSpace(name);
    if (!trimmed.empty()) next.emplace(trimmed);
  }
  std::unique_lock lock(disabled_mu_);
  disabled_.swap(next);
}

std::vector<std::string> Manager::DisabledSkills() const {
  std::shared_lock lock(disabled_mu_);
  return {disabled_.begin(), disabled_.end()};
}

bool Manager::IsSkillDisabled(std::string_view name) const {
  std::shared_lock lock(disabled_mu_);
  return disabled_.contains(name);
}

std::optional<Skill> Manager::Get(std::string_view name) const {
  // The disabled check takes and releases its own lock before mu_ is taken. The skill is returned
  // as a copy, so it stays valid after a reload.
  if (IsSkillDisabled(name)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  return it->second.skill;
}

std::vector<Skill> Manager::Collect(bool include_disabled,
                                    std::optional<std::string_view> source) const {
  // One sorted snapshot serves the whole loop, so a change to the disabled names half way cannot
  // give a mixed list. The binary search relies on that sorting.
  const std::vector<std::string> disabled = DisabledSkills();
  std::lock_guard lock(mu_);
  std::vector<Skill> out;
  for (const auto& [name, entry] : skills_) {  // the map keeps the names in byte order
    if (!include_disabled && std::binary_search(disabled.begin(), disabled.end(), name)) continue;
    if (source && entry.skill.Source != *source) continue;
    out.push_back(entry.skill);
  }
  return out;
}

std::vector<Skill> Manager::List() const { return Collect(false, std::nullopt); }

std::vector<Skill> Manager::ListAll() const { return Collect(true, std::nullopt); }

std::vector<Skill> Manager::ListBySource(std::string_view source) const {
  return Collect(false, source);
}

std::vector<std::string> Manager::Names() const {
  std::vector<std::string> out;
  for (const Skill& skill : List()) out.push_back(skill.Name);
  return out;
}

// An unreadable file and an empty one both give an empty string. Callers treat that as not loaded,
// so the next request tries again. Runs with mu_ already held by the caller, so it must not take
// the lock itself.
std::string Manager::ReadReference(const Entry& entry, const SkillReference& ref) const {
  Result<std::string> content =
      entry.fsys ? entry.fsys->ReadFile(ref.FullPath) : ReadConfined(entry.skill.Dir, ref.FullPath);
  return content ? std::move(*content) : std::string();
}

std::string Manager::BuildSkillContext(std::string_view name) {
  if (IsSkillDisabled(name)) return "";
  std::lock_guard lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return "";
  Entry& entry = it->second;
  std::string out = Sprintf("\n## Active Skill: %s\n\n%s\n", entry.skill.Name, entry.skill.Content);
  for (SkillReference& ref : entry.skill.References) {
    if (!ref.AutoLoad) continue;
    // Read once and then served from the cache, so later edits to the file show only after the
    // skill is loaded again. A reference that gives no text is left out of the prompt.
    if (!ref.Loaded) {
      std::string content = ReadReference(entry, ref);
      if (content.empty()) continue;
      ref.Loaded = true;
      ref.Content = std::move(content);
    }
    out += Sprintf("\n### Reference: %s\n\n%s\n", ref.Label, ref.Content);
  }
  std::vector<std::string> on_demand;
  for (const SkillReference& ref : entry.skill.References) {
    // Only the path and label are listed, which keeps the prompt short; the path is what
    // LoadReference matches against.
    if (!ref.AutoLoad) on_demand.push_back(Sprintf("- `%s` (%s)", ref.Path, ref.Label));
  }
  if (!on_demand.empty()) {
    out +=
        "\n### On-Demand References\n\n"
        "The following references are available but not loaded. Use the `skill_ref` tool to "
        "load them when needed:\n\n";
    for (std::size_t i = 0; i < on_demand.size(); ++i) {
      if (i > 0) out += '\n';
      out += on_demand[i];
    }
    out += '\n';
  }
  return out;
}

std::string Manager::BuildAllSkillsContext() const {
  // Goes through List, so disabled skills are not offered. Only names, sources and descriptions
  // appear, not the skill texts.
  const std::vector<Skill> skills = List();
  if (skills.empty()) return "";
  std::string out =
      "\n## Available Skills\n\n"
      "Use `/skill:<name>` to load a skill. Available skills:\n\n";
  for (const Skill& skill : skills) {
    out += Sprintf("- **%s** (%s): %s\n", skill.Name, skill.Source, skill.Description);
  }
  out += '\n';
  return out;
}

std::vector<SkillReference> Manager::ListReferences(std::string_view name) const {
  if (IsSkillDisabled(name)) return {};
  std::lock_guard lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return {};
  // Returns a copy, including the text of references already loaded; it does not read any file.
  return it->second.skill.References;
}

std::optional<std::string> Manager::LoadReference(std::string_view name, std::string_view path) {
  if (IsSkillDisabled(name)) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = skills_.find(name);
  if (it == skills_.end()) return std::nullopt;
  Entry& entry = it->second;
  const std::string requested = CleanPath(path);
  for (SkillReference& ref : entry.skill.References) {
    // Compares cleaned forms too, so a skill that lists "./docs/a.md" is matched by a request for
    // "docs/a.md".
    if (ref.Path != requested && CleanPath(ref.Path) != requested) continue;
    if (ref.Loaded) return ref.Content;
    std::string content = ReadReference(entry, ref);
    // A listed reference that cannot be read ends the request here, without trying the unlisted
    // case below.
    if (content.empty()) return std::nullopt;
    ref.Loaded = true;
    ref.Content = content;
    return content;
  }

  // Not listed: any file inside the skill directory may still be fetched.
  SkillReference ref{.Path = requested, .Label = requested, .Loaded = true};
  Result<std::string> content = Fail("refused");
  if (entry.fsys) {
    // Paths in a tree are plain names, so checking the cleaned request is enough to keep it inside
    // the skill's folder.
    if (IsRefusedTreePath(requested)) return std::nullopt;
    ref.FullPath = JoinPath(entry.fs_dir, requested);
    content = entry.fsys->ReadFile(ref.FullPath);
  } else {
    const std::string dir = CleanPath(entry.skill.Dir);
    ref.FullPath = JoinPath(dir, path);
    // On disk the path is checked twice: here by its text, then by ReadConfined with links
    // resolved. For the directory "/s/x", a request for "../y/a.md" joins to "/s/y/a.md", which is
    // "../y/a.md" relative to the directory and is refused.
    auto rel = Rel(dir, ref.FullPath);
    if (!rel || *rel == ".." || rel->starts_with("../") || rel->starts_with("/")) {
      return std::nullopt;
    }
    content = ReadConfined(dir, ref.FullPath);
  }
  if (!content) return std::nullopt;
  ref.Content = *content;
  // Remembered as a loaded reference, so the next request for the same path is answered from the
  // loop above, and ListReferences shows it from now on.
  entry.skill.References.push_back(std::move(ref));
  return std::move(*content);
}

}  // namespace quarn::skills
