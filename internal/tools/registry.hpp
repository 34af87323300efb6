// The tools of one session or agent, in registration order, with the resources they share.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/imageproc/policy.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/tools/file_locks.hpp"
#include "internal/tools/tool.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"

namespace quarn::tools {

class JobManager;

using EnvMap = std::map<std::string, std::string, std::less<>>;

/// The built-in tools in their default order; names without a factory are skipped.
inline constexpr std::string_view kDefaultToolOrder[] = {
    "read", "ls", "grep", "find", "plan", "write", "edit", "insert", "bash", "jobs", "kill",
    "skill_ref"};

/// Construction options of NewRegistryWithConfig.
struct RegistryConfig {
  std::string WorkDir{};
  std::shared_ptr<sandbox::Sandbox> Sandbox{};  // may be null
  /// When non-empty, exactly these built-in tools, in this order (the plan flag is not
  /// consulted); otherwise the defaults.
  std::vector<std::string> Tools{};
  /// Whether the default set includes "plan"; absent means yes.
  std::optional<bool> EnablePlanTool{};
  /// Null: the process-wide manager.
  std::shared_ptr<FileLockManager> FileLocks{};
  /// The provider and model whose limits images are prepared for.
  imageproc::Hint ImageHint{};
  /// Absent: the variables of the environment file.
  std::optional<EnvMap> EnvVars{};
};

/// The tools of one owner (a session runtime, an agent, a side-question agent) by name in
/// first-registration order, with the workspace roots that confine file paths, the active
/// sandbox, the background-job manager, the file locks and extra environment variables for
/// shell commands. Built-in tools keep a reference to their registry, so the owner keeps
/// the registry alive while any of its tools runs. Every member is safe from any thread;
/// one readers-writer lock guards all state and is never held during file-system work.
class Registry {
 public:
  /// An empty registry (no tools) with a new job manager, the process-wide file locks, and
  /// the variables of the environment file. Callers register tools themselves.
  Registry(std::string work_dir, std::shared_ptr<sandbox::Sandbox> sandbox);
  /// The resources of `config`; registers no tools (NewRegistryWithConfig does).
  explicit Registry(const RegistryConfig& config);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  /// Adds `tool` under its name; a second tool of an existing name replaces the first and
  /// keeps the name's first position.
  void Register(std::shared_ptr<Tool> tool);
  /// The tool of `name`, or null.
  std::shared_ptr<Tool> Get(std::string_view name) const;
  /// Removes `name`; an absent name is a no-op. The others keep their order.
  void Remove(std::string_view name);
  /// Every tool in registration order.
  std::vector<std::shared_ptr<Tool>> All() const;
  /// The definitions of every tool, in registration order.
  std::vector<provider::ToolDefinition> Definitions() const;
  /// The definitions offered in an execution mode (names compared exactly): "plan" gives
  /// read, ls, find, grep, plan and question; "os" only the first registered bash; "agent"
  /// every tool; any other mode ("yolo", empty, unknown) every tool except question. Always
  /// in registration order.
  std::vector<provider::ToolDefinition> ModeTools(std::string_view mode) const;

  /// The defaults with the plan tool.
  void RegisterDefaults();
  /// The built-in tools in the default order, without "plan" when `with_plan` is false.
  void RegisterDefaultsWithPlanTool(bool with_plan);
  /// The named built-in tools in the given order; unknown names are ignored.
  void RegisterFiltered(const std::vector<std::string>& names);

  /// name -> snippet for each given name that is registered with a non-empty snippet.
  std::map<std::string, std::string> ToolSnippets(const std::vector<std::string>& names) const;
  /// The guidelines of the given registered tools, in the order of the names and within a
  /// tool in its own order, each exact sentence once (at its first place).
  std::vector<std::string> ToolGuidelines(const std::vector<std::string>& names) const;

  /// A copy of the extra environment for shell commands.
  EnvMap EnvVars() const;
  std::shared_ptr<JobManager> GetJobManager() const;
  std::shared_ptr<FileLockManager> FileLocks() const;
  /// Takes the lock of `path` for `owner` from the registry's manager (a release that does
  /// nothing when the registry has none). See FileLockManager::Acquire.
  [[nodiscard]] Result<ReleaseFunc> AcquireFileLock(const Context& ctx, const std::string& path,
                                                    std::string_view owner) const;

  /// Replaces the image hint: the session's provider and model, which select the limits
  /// images are prepared under.
  void SetImageHint(std::string provider_id, std::string provider_name, std::string vendor,
                    std::string api, std::string base_url, std::string model_id);
  /// The image policy of `mode` (see imageproc::PolicyForHint) for the current hint.
  imageproc::Policy ImagePolicy(std::string_view mode) const;

  void SetSandbox(std::shared_ptr<sandbox::Sandbox> sandbox);
  /// The active sandbox, or null.
  std::shared_ptr<sandbox::Sandbox> GetSandbox() const;
  /// Fixed at construction.
  std::string GetWorkDir() const;
  /// Further workspace roots besides the work directory (stored as a copy).
  void SetAdditionalDirectories(std::vector<std::string> dirs);
  std::vector<std::string> GetAdditionalDirectories() const;

  /// `path` ("~" and "~/..." expanded, relative paths joined to the work directory) as one
  /// absolute path with its symbolic links resolved, confined to the work directory and the
  /// additional directories. Errors: "path <p> escapes session workspace roots", "resolve
  /// symlinks for <p>: ...", "resolve home directory: ...". File tools wrap them as
  /// "invalid path: ...".
  [[nodiscard]] Result<std::string> ResolvePath(std::string_view path) const;

  using ToolFactory = std::function<std::shared_ptr<Tool>()>;
  /// The built-in factories bound to this registry, by name. The bash, jobs and kill tools of
  /// one table share one bash tool, so jobs and kill see the jobs that this bash started.
  std::map<std::string, ToolFactory, std::less<>> BuiltinToolFactories();

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Tool>, std::less<>> tools_;  // guarded by mu_
  std::vector<std::string> order_;                                    // guarded by mu_
  std::shared_ptr<sandbox::Sandbox> sandbox_;                         // guarded by mu_
  const std::string work_dir_;
  const std::shared_ptr<JobManager> job_manager_;
  const std::shared_ptr<FileLockManager> file_locks_;
  const EnvMap env_vars_;
  std::vector<std::string> additional_dirs_;  // guarded by mu_
  imageproc::Hint image_hint_;                // guarded by mu_
};

/// An empty registry; see the Registry constructor.
std::shared_ptr<Registry> NewRegistry(std::string work_dir,
                                      std::shared_ptr<sandbox::Sandbox> sandbox);
/// A registry with the resources of `config` and its built-in tools registered.
std::shared_ptr<Registry> NewRegistryWithConfig(const RegistryConfig& config);

/// True when `path` lies inside at least one of `roots` (each cleaned), judged lexically: the
/// root itself is inside, a sibling such as /work-other of /work is not.
bool PathWithinRoots(std::string_view path, const std::vector<std::string>& roots);

/// `path` cleaned with the symbolic links of its existing part resolved and the missing rest
/// appended, so files about to be created can be checked. Errors: "empty path", "no existing
/// parent for <path>", and the system's own (a dangling link, a regular file in the middle).
[[nodiscard]] Result<std::string> CanonicalizePath(std::string_view path);


}  // namespace quarn::tools
