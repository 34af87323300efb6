// The expert layers: built-in bundles of the program, the global layer under the configuration
// folder and the project layer under the project's .quarn folder. The centre lists and loads
// across them, a later layer hiding a bundle of the same name; the manager writes the two
// writable layers through a staged copy that is validated before it replaces anything.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/expert/bundle.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::expert {

inline constexpr std::string_view kScopeBuiltin = "builtin";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeProject = "project";

/// One row of an expert list.
struct Summary {
  std::string name;
  std::string expertType;
  LocalizedText displayName;
  std::string source;  // "builtin", "global" or "project"
  bool invalid = false;
  std::string invalidReason;
};
ordered_json ToJSON(const Summary& summary);

/// What the session runtime needs of a catalogue of experts. Safe from any thread.
class Catalogue {
 public:
  virtual ~Catalogue() = default;
  /// Sorted by name in byte order; never fails.
  virtual std::vector<Summary> List() const = 0;
  /// The named bundle, possibly invalid; "expert %q not found" when no layer has it.
  virtual Result<std::shared_ptr<const Bundle>> Get(const std::string& name) const = 0;
};

/// The three layers seen from one project folder. Holds no cache: every call reads the disk.
class Center final : public Catalogue {
 public:
  /// `project_dir` may be empty (no project layer). `builtin` null means the program's tree.
  explicit Center(std::string project_dir,
                  std::shared_ptr<const skills::FileSystem> builtin = nullptr);
  std::vector<Summary> List() const override;
  Result<std::shared_ptr<const Bundle>> Get(const std::string& name) const override;
  /// <project>/.quarn/experts; empty without a project folder.
  std::string ProjectExpertsDir() const;
  /// experts in the configuration folder.
  static std::string GlobalExpertsDir();

  std::string ProjectDir;

 private:
  std::shared_ptr<const skills::FileSystem> builtin_;
};

/// A bundle as the manager reads and writes it: the manifest and each agent's full source.
struct ManagedBundle {
  std::string Scope;
  expert::Manifest Manifest;
  std::map<std::string, std::string> Agents;
};
ordered_json ToJSON(const ManagedBundle& bundle);
Status ReadOver(const ordered_json& object, ManagedBundle& out);

/// Lists, reads and writes the bundles of the global and project layers.
class Manager {
 public:
  std::string ProjectDir;
  /// Replaces the global layer's folder when not blank.
  std::string GlobalDir;
  /// The rename that moves a staged copy into place; tests replace it to inject a failure.
  std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>
      PublishRename;

  Result<std::vector<Summary>> ListScope(std::string_view scope) const;
  Result<ManagedBundle> Get(std::string_view scope, std::string_view name) const;
  Result<ManagedBundle> Create(std::string_view scope, const ManagedBundle& draft) const;
  /// Replaces the bundle; the skills/ folder of the current bundle is carried over.
  Result<ManagedBundle> Update(std::string_view scope, const ManagedBundle& draft) const;
  Status Delete(std::string_view scope, std::string_view name) const;

 private:
  Result<std::string> scopeDir(std::string_view scope) const;
  Status publish(const std::string& dir, const std::string& name, bool replace,
                 const ManagedBundle& draft) const;
};

/// The trimmed name, or "expert name 不能为空" / "invalid expert name %q".
Result<std::string> ValidateBundleName(std::string_view name);

}  // namespace quarn::expert
