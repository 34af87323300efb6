// The expert catalogue as the session hub sees it: bundles of agent personas and teams, listed
// and loaded for a project directory. The composition root supplies the catalogue factory.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/skills/fs.hpp"
#include "internal/util/error.hpp"

namespace quarn::agentruntime::session {

struct ExpertAgentMeta {
  std::string Mode;
  std::vector<std::string> Tools;
  int64_t MaxIterations = 0;
  std::string WorkDir;
  bool Worktree = false;
};

struct ExpertAgentDef {
  std::string ID;
  std::string DisplayName;
  std::string Emoji;
  std::string Role;
  std::string Description;
  std::string Prompt;
  ExpertAgentMeta Meta;
};

struct ExpertTeamInfo {
  std::string LeadAgent;
  std::vector<std::string> MemberAgents;
};

struct ExpertManifest {
  std::string ExpertType;  // "agent", "team", ...
  std::string AgentName;
  std::optional<ExpertTeamInfo> TeamInfo;
};

struct ExpertBundle {
  std::string Name;
  ExpertManifest Manifest;
  std::map<std::string, ExpertAgentDef> Defs;
  bool Invalid = false;
  std::string InvalidReason;
  /// Empty when the bundle has no skills.
  std::string SkillsDir;
  /// The embedded file system of a built-in bundle; null for one on disk.
  std::shared_ptr<const skills::FileSystem> SkillsFS;
};

struct ExpertDisplayName {
  std::string zh;
  std::string en;
};

struct ExpertSummary {
  std::string name;
  std::string expertType;
  ExpertDisplayName displayName;
  std::string source;
  bool invalid = false;
  std::string invalidReason;
};

/// Lists and loads the expert bundles seen from one project directory. Safe from any thread.
class ExpertCenter {
 public:
  virtual ~ExpertCenter() = default;
  /// Sorted by name in byte order.
  virtual std::vector<ExpertSummary> List() const = 0;
  /// The named bundle; "expert %q not found" when no layer has it.
  virtual Result<std::shared_ptr<const ExpertBundle>> Get(const std::string& name) const = 0;
};

using ExpertCenterFactory =
    std::function<std::shared_ptr<ExpertCenter>(const std::string& project_dir)>;

}  // namespace quarn::agentruntime::session
