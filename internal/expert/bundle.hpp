// Expert bundles: a manifest, one persona file per agent and optional skills, read from a
// directory or from the program's embedded tree and validated. A bundle that breaks a rule is
// returned marked invalid with its reason; only read failures are errors.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skills/fs.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::expert {

struct LocalizedText {
  std::string zh;
  std::string en;
};

struct TeamInfo {
  std::string LeadAgent;
  /// Written as null when empty.
  std::vector<std::string> MemberAgents;
};

struct MemberMeta {
  std::string ID;
  LocalizedText Name;
  LocalizedText Profession{};
  std::string Avatar{};
  /// Display only: roles come from TeamInfo and AgentName.
  std::string Role{};
};

/// The content of expert.json; unknown keys are ignored when reading.
struct Manifest {
  int64_t SchemaVersion = 0;
  std::string Name;
  std::string ExpertType;  // "agent" or "team"
  std::string AgentName;
  LocalizedText DisplayName;
  std::string CategoryID;
  std::vector<LocalizedText> QuickPrompts;
  LocalizedText DefaultInitPrompt;
  std::optional<expert::TeamInfo> TeamInfo;
  std::vector<MemberMeta> Members;
};

inline constexpr int64_t kManifestSchemaVersion = 1;

/// The header of a persona file.
struct Frontmatter {
  std::string Name;
  std::string Description;
  std::string Role;
  std::string Emoji;
  std::string Color;
  std::string Vibe;
  std::string Mode;
  std::vector<std::string> Tools;
  int64_t MaxIterations = 0;
  std::string WorkDir;
  bool Worktree = false;
};

/// One loaded agent of a bundle.
struct AgentDef {
  std::string ID;
  std::string DisplayName;
  std::string Emoji;
  std::string Role;  // "lead", "member" or the frontmatter's role
  std::string Description;
  std::string Prompt;
  Frontmatter Meta;
};

struct Bundle {
  std::string Name;
  expert::Manifest Manifest;
  std::map<std::string, AgentDef> Defs;
  bool Invalid = false;
  std::string InvalidReason;
  /// Empty when the bundle has no skills.
  std::string SkillsDir;
  /// The embedded tree of a built-in bundle with skills; null for one on disk.
  std::shared_ptr<const skills::FileSystem> SkillsFS;
};

/// The written form: keys in a fixed order, defaultInitPrompt and each member's profession
/// always present.
ordered_json ToJSON(const Manifest& manifest);
Status ReadOver(const ordered_json& object, LocalizedText& out);
Status ReadOver(const ordered_json& object, TeamInfo& out);
Status ReadOver(const ordered_json& object, MemberMeta& out);
Status ReadOver(const ordered_json& object, Manifest& out);

/// Decodes expert.json; the error is the decoder's.
Result<Manifest> DecodeManifest(std::string_view bytes);
/// The reason the manifest breaks a manifest rule (schema version, blank name, a name other than
/// `expected` unless that is empty); empty when it keeps them.
std::string ManifestProblem(const Manifest& manifest, std::string_view expected);

/// Loads the bundle in `dir`; its expected name is the directory's last element.
Result<Bundle> LoadBundle(std::string_view dir);
/// Loads the bundle at `dir` inside `fsys` ("" or "/" for the tree's root, which skips the
/// name check).
Result<Bundle> LoadBundleFS(std::shared_ptr<const skills::FileSystem> fsys, std::string_view dir);

struct ParsedPersona {
  Frontmatter Meta;
  std::string Body;
};
/// Splits a persona file into its frontmatter and body; `default_name` fills a missing name.
Result<ParsedPersona> ParseFrontmatter(std::string_view text, std::string_view default_name);

/// The built-in bundles, one top-level folder each. Shared; lives as long as the program.
std::shared_ptr<const skills::FileSystem> BuiltinFS();

}  // namespace quarn::expert
