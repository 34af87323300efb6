// Installing one market skill from its zip archive into a skills directory, and the metadata
// file that marks a skill directory as installed from a market.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skillhub/market.hpp"
#include "internal/util/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/timefmt.hpp"

namespace quarn::skillhub {

/// Every complaint about an archive wraps this: "skill archive is invalid: ...".
inline const ErrorKind ErrInvalidSkillArchive{"skill archive is invalid"};
/// A skill directory of that name exists but no market installed it.
inline const ErrorKind ErrUnmanagedSkillDirectory{
    "skill directory already exists and is not managed by SkillHub"};
/// A metadata file that names no market or no id.
inline const ErrorKind ErrInvalidMetadata{"invalid argument"};

/// Added to InstallResult::Warnings when the market flags the skill. Front ends then leave
/// activating it to the user.
inline constexpr std::string_view kSuspiciousSkillWarning =
    "the market flags this skill as suspicious: review its files before activating it";

inline constexpr std::string_view kMetadataFileName = ".quarn-skillhub.json";
inline constexpr std::string_view kBackupDirName = ".backup";
inline constexpr std::string_view kStagingPrefix = ".skillhub-download-";

inline constexpr std::int64_t kMaxDownloadBytes = 52428800;   // 50 MiB
inline constexpr std::int64_t kMaxEntryBytes = 26214400;      // 25 MiB
inline constexpr std::int64_t kMaxUnpackedBytes = 104857600;  // 100 MiB
inline constexpr std::int64_t kMaxArchiveEntries = 500;

struct InstallRequest {
  std::string Market;  // empty: the client's market
  std::string ID;
  std::string Version;  // empty: the detail's version
  std::string Scope;    // "project" or "global"
  std::string TargetDir;
  bool Overwrite = false;
};

struct InstallResult {
  std::string Name;
  std::string Market;
  std::string Version;
  std::string Scope;
  std::string Dir;
  bool Installed = false;
  bool AlreadyInstalled = false;
  std::vector<std::string> Warnings;
};
void to_json(ordered_json& j, const InstallResult& v);

/// The content of ".quarn-skillhub.json".
struct InstallMetadata {
  std::string Market;
  std::string ID;
  std::string Slug;
  std::string Version;
  Time InstalledAt;
  std::string SourceURL;
};
void to_json(ordered_json& j, const InstallMetadata& v);

/// Installs `request.ID` into `request.TargetDir`: detail, decision on an existing directory,
/// capped download, checked two-pass extraction, metadata, then one swap into place that
/// keeps the previous directory under ".backup". All work happens in a staging directory
/// inside the target, removed on every path; on failure the skill directory is as before.
/// Runs on the caller's thread. `client` may be null (an error).
Result<InstallResult> Install(const Context& ctx, const MarketClient* client,
                              const InstallRequest& request);

/// The metadata of a skill directory. A missing file is of kind kNotExist; one without a
/// market or id of kind ErrInvalidMetadata; other read and parse failures as they come.
Result<InstallMetadata> readMetadata(std::string_view skill_dir);

/// True when `dir` holds an entry named "SKILL.md" or "skill.md".
bool hasSkillFile(std::string_view dir);

/// Whether an archive entry name may be extracted: not empty, no backslash, not absolute,
/// no drive letter, and not leaving the destination once cleaned.
bool archivePathSafe(std::string_view name);

}  // namespace quarn::skillhub
