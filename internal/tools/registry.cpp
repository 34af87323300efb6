/*
 * Holds a set of tools by name and decides which file paths they may touch. The tools live in a
 * map for lookup and their names in a separate vector for order; the two change together under one
 * lock, and the listing methods depend on their agreement. Built-in tools come from a factory
 * table and pass through Register like any other. ResolvePath checks a path against the workspace
 * roots twice, first as written and then with symbolic links resolved by CanonicalizePath.
 */
#include "internal/tools/registry.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "internal/config/env.hpp"
#include "internal/tools/jobs.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/symlinks.hpp"

namespace quarn::tools {

namespace {

// Read during construction and then kept in a const member, so later edits of the environment file
// do not reach an existing registry.
EnvMap LoadEnvFileVars() { return config::LoadEnv().Vars; }

// The first path along the chain of links that starts at `link` which does not exist.
std::string MissingLinkTarget(std::string link) {
  // The hop limit ends a cycle of links; the link reached by then is returned even though it
  // exists.
  for (int hops = 0; hops < 40; ++hops) {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // readlink also fails on something that is not a link, and the chain ends there.
    if (n < 0) return link;
    // readlink does not terminate the buffer, so the length must come from its return value.
    const std::string target(buf, static_cast<size_t>(n));
    // A relative target counts from the link's own directory: /work/a/l pointing to ../gone gives
    // /work/gone.
    std::string next = IsAbs(target) ? CleanPath(target) : CleanPath(JoinPath(Dir(link), target));
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return next;
    link = std::move(next);
  }
  return link;
}

}  // namespace

Registry::Registry(std::string work_dir, std::shared_ptr<sandbox::Sandbox> sandbox)
    : sandbox_(std::move(sandbox)),
      work_dir_(std::move(work_dir)),
      job_manager_(std::make_shared<JobManager>()),
      file_locks_(DefaultFileLocks()),
      env_vars_(LoadEnvFileVars()) {}

Registry::Registry(const RegistryConfig& config)
    : sandbox_(config.Sandbox),
      work_dir_(config.WorkDir),
      job_manager_(std::make_shared<JobManager>()),
      skills_mgr_(config.SkillsManager),
      file_locks_(config.FileLocks ? config.FileLocks : DefaultFileLocks()),
      env_vars_(config.EnvVars ? *config.EnvVars : LoadEnvFileVars()),
      image_hint_(config.ImageHint) {}

Registry::~Registry() = default;

std::shared_ptr<Registry> NewRegistry(std::string work_dir,
                                      std::shared_ptr<sandbox::Sandbox> sandbox) {
  return std::make_shared<Registry>(std::move(work_dir), std::move(sandbox));
}

std::shared_ptr<Registry> NewRegistryWithConfig(const RegistryConfig& config) {
  // Built-in tools hold a reference to their registry, so it must exist at its final address
  // before they are registered.
  auto registry = std::make_shared<Registry>(config);
  if (!config.Tools.empty()) {
    registry->RegisterFiltered(config.Tools);
  } else {
    registry->RegisterDefaultsWithPlanTool(config.EnablePlanTool.value_or(true));
  }
  return registry;
}

void Registry::Register(std::shared_ptr<Tool> tool) {
  std::unique_lock lock(mu_);
  std::string name = tool->Name();
  // Must run before the assignment below, which inserts the name. It keeps order_ free of
  // duplicates when a tool is replaced.
  if (!tools_.contains(name)) order_.push_back(name);
  tools_[name] = std::move(tool);
}

std::shared_ptr<Tool> Registry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it == tools_.end() ? nullptr : it->second;
}

void Registry::Remove(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return;
  tools_.erase(it);
  // The name must leave both containers under the same lock, since All and Definitions dereference
  // the lookup of each ordered name without checking it.
  std::erase(order_, name);
}

std::vector<std::shared_ptr<Tool>> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Tool>> out;
  out.reserve(order_.size());
  // The returned pointers share ownership, so a tool removed afterwards stays alive for the
  // caller.
  for (const auto& name : order_) out.push_back(tools_.find(name)->second);
  return out;
}

std::vector<provider::ToolDefinition> Registry::Definitions() const {
  std::shared_lock lock(mu_);
  std::vector<provider::ToolDefinition> out;
  out.reserve(order_.size());
  for (const auto& name : order_) out.push_back(ToolDefinition(*tools_.find(name)->second));
  return out;
}

std::vector<provider::ToolDefinition> Registry::ModeTools(std::string_view mode) const {
  // "question" is not in kDefaultToolOrder, so it appears here only when it was registered
  // separately.
  static constexpr std::string_view kPlanTools[] = {"read", "ls", "find", "grep", "plan",
                                                    "question"};
  std::vector<provider::ToolDefinition> out;
  // Works on the snapshot from All and takes no lock of its own, so tool methods are called here
  // with mu_ free.
  for (const auto& tool : All()) {
    const std::string name = tool->Name();
    if (mode == "plan") {
      if (std::find(std::begin(kPlanTools), std::end(kPlanTools), name) == std::end(kPlanTools)) {
        continue;
      }
    } else if (mode == "os") {
      if (name != "bash") continue;
      out.push_back(ToolDefinition(*tool));
      break;
    } else if (mode != "agent" && name == "question") {
      continue;
    }
    out.push_back(ToolDefinition(*tool));
  }
  return out;
}

void Registry::RegisterDefaults() { RegisterDefaultsWithPlanTool(true); }

void Registry::RegisterDefaultsWithPlanTool(bool with_plan) {
  // One table serves the whole pass: its bash, jobs and kill tools share one bash tool, which a
  // new table for each name would split up.
  auto factories = BuiltinToolFactories();
  for (std::string_view name : kDefaultToolOrder) {
    if (name == "plan" && !with_plan) continue;
    auto it = factories.find(name);
    if (it == factories.end()) continue;
    // Register takes the exclusive lock itself, and the mutex is not recursive, so this loop must
    // not hold it.
    Register(it->second());
  }
}

void Registry::RegisterFiltered(const std::vector<std::string>& names) {
  auto factories = BuiltinToolFactories();
  for (const auto& name : names) {
    auto it = factories.find(name);
    if (it == factories.end()) continue;
    // A name given twice builds a second tool that replaces the first but keeps its position.
    Register(it->second());
  }
}

std::map<std::string, std::string> Registry::ToolSnippets(
    const std::vector<std::string>& names) const {
  std::shared_lock lock(mu_);
  // The map sorts by name, so the order of `names` is lost here, unlike in ToolGuidelines.
  std::map<std::string, std::string> out;
  for (const auto& name : names) {
    auto it = tools_.find(name);
    if (it == tools_.end()) continue;
    if (std::string snippet = it->second->PromptSnippet(); !snippet.empty()) {
      out[name] = std::move(snippet);
    }
  }
  return out;
}

std::vector<std::string> Registry::ToolGuidelines(const std::vector<std::string>& names) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& name : names) {
    auto it = tools_.find(name);
    if (it == tools_.end()) continue;
    for (auto& sentence : it->second->PromptGuidelines()) {
      // Tools may share a sentence; only its first occurrence is kept, compared by exact text.
      if (std::find(out.begin(), out.end(), sentence) == out.end()) out.push_back(sentence);
    }
  }
  return out;
}

// Needs no lock, as the member is const after construction; the same holds for the job manager,
// file locks and work directory.
EnvMap Registry::EnvVars() const { return env_vars_; }

std::shared_ptr<JobManager> Registry::GetJobManager() const { return job_manager_; }

std::shared_ptr<FileLockManager> Registry::FileLocks() const { return file_locks_; }

Result<ReleaseFunc> Registry::AcquireFileLock(const Context& ctx, const std::string& path,
                                              std::string_view owner) const {
  auto locks = FileLocks();
  if (!locks) return ReleaseFunc([] {});
  // mu_ is not held here, so waiting for a file lock would not block other users of the registry.
  return locks->Acquire(ctx, path, owner);
}

void Registry::SetSandbox(std::shared_ptr<sandbox::Sandbox> sandbox) {
  std::unique_lock lock(mu_);
  sandbox_ = std::move(sandbox);
}

std::shared_ptr<sandbox::Sandbox> Registry::GetSandbox() const {
  std::shared_lock lock(mu_);
  return sandbox_;
}

std::string Registry::GetWorkDir() const { return work_dir_; }

void Registry::SetAdditionalDirectories(std::vector<std::string> dirs) {
  std::unique_lock lock(mu_);
  additional_dirs_ = std::move(dirs);
}

std::vector<std::string> Registry::GetAdditionalDirectories() const {
  std::shared_lock lock(mu_);
  return additional_dirs_;
}

// ---------------------------------------------------------------------------------------
// Path confinement

namespace {

// Judges by the relative path: from /work, /work-other is "../work-other" and lies outside.
// Testing for "../" rather than ".." keeps a file such as /work/..notes inside. If no relative
// path can be formed, the answer is no.
bool Inside(std::string_view root, std::string_view path) {
  auto rel = Rel(root, path);
  return rel && *rel != ".." && !rel->starts_with("../");
}

}  // namespace

bool PathWithinRoots(std::string_view path, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return Inside(CleanPath(root), path); });
}

Result<std::string> CanonicalizePath(std::string_view path) {
  if (path.empty()) return Fail("empty path");
  const std::string clean = CleanPath(path);
  auto resolved = EvalSymlinks(clean);
  if (resolved) return *resolved;
  // Only a missing path goes on to the search below; other failures, such as a regular file used
  // as a directory, are reported as they are.
  if (!IsError(resolved.error(), kNotExist)) return Fail(resolved.error());
  std::string current = clean;
  std::vector<std::string> missing;  // nearest to the existing ancestor last
  for (;;) {
    struct stat st {};
    // lstat makes a dangling link count as existing, so the walk stops at it. With stat its name
    // would join the missing parts, and the result would hide where the link leads.
    if (::lstat(current.c_str(), &st) == 0) break;
    std::string parent = Dir(current);
    // The root directory is its own parent, which ends the walk.
    if (parent == current) return Fail(Errorf("no existing parent for %s", clean));
    missing.push_back(Base(current));
    current = std::move(parent);
  }
  auto existing = EvalSymlinks(current);
  if (!existing && IsError(existing.error(), kNotExist)) {
    // `current` is there but cannot be followed: a link whose target is gone.
    return Fail(Error(kNotExist, Sprintf("broken symbolic link %s: %s does not exist", current,
                                         MissingLinkTarget(current))));
  }
  if (!existing) return Fail(existing.error());
  std::string out = std::move(*existing);
  // The names were gathered from the end of the path upwards, so they go back in reverse: for
  // /work/new/a.txt with only /work present, "a.txt" and "new" were stored, and "new" is joined
  // first.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = JoinPath(out, *it);
  return out;
}

Result<std::string> Registry::ResolvePath(std::string_view path) const {
  std::string work_dir;
  std::vector<std::string> additional;
  {
    // Copies the roots so that the lock is released before the file system is touched.
    std::shared_lock lock(mu_);
    work_dir = work_dir_;
    additional = additional_dirs_;
  }
  std::string p(path);
  // Only the plain forms are expanded; a name such as "~other" is treated as a relative path.
  if (p == "~" || p.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
      return Fail(Errorf("resolve home directory: %w", Error("$HOME is not defined")));
    }
    p = p == "~" ? std::string(home) : JoinPath(home, std::string_view(p).substr(2));
  }
  if (!IsAbs(p)) p = JoinPath(work_dir, p);
  const std::string clean = CleanPath(p);

  std::vector<std::string> roots;
  roots.push_back(CleanPath(work_dir));
  roots.insert(roots.end(), additional.begin(), additional.end());
  // Refuses plain escapes before any disk access: with /work as the only root, "../x" becomes /x
  // and stops here.
  if (!PathWithinRoots(clean, roots)) {
    return Fail(Errorf("path %s escapes session workspace roots", clean));
  }
  auto canonical = CanonicalizePath(clean);
  if (!canonical) return Fail(Errorf("resolve symlinks for %s: %w", clean, canonical.error()));
  // Roots are canonicalized too, because a root may itself be a link: if /work points to /data/w,
  // the file /work/a resolves to /data/w/a and would match only the resolved root. A root that
  // cannot be resolved is skipped.
  for (const auto& root : roots) {
    auto canonical_root = CanonicalizePath(root);
    if (canonical_root && Inside(*canonical_root, *canonical)) return *canonical;
  }
  // Reached when the path looks inside as written but a symbolic link takes it out of every
  // resolved root.
  return Fail(Errorf("path %s escapes session workspace roots", clean));
}

}  // namespace quarn::tools
