// The settings files on disk: where the global and project `settings.json` lie, how the
// effective settings are layered (defaults with the catalogue, the global file, the project
// file, then four environment variables), what happens to a file that does not parse, the
// default file created on first use, and the two ways of saving.
//
// Every save replaces its file atomically (temporary file in the same folder, mode 0600, then
// rename), so a reader sees the old or the new document and a failed save leaves the old one.
// Saves of one file take an exclusive lock file beside it ("settings.json.lock") around their
// read-modify-write, so two patches never lose each other's keys, in one process or several.
// Loaders print their warnings and progress lines on stderr through the process logger.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/config/settings.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"

namespace quarn::config {

/// One version of a file: replacing the file (a new inode), rewriting it in place (size or
/// modification time) and putting another file at its path all give a new version, except a
/// same-size rewrite within the file system's time granularity, which `settled` rules out.
struct FileVersion {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNs = 0;
  /// The modification time lay far enough in the past when the file was looked at that any
  /// later write must give the file a new version.
  bool settled = false;

  friend bool operator==(const FileVersion& a, const FileVersion& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.mtimeNs == b.mtimeNs;
  }
};

/// The version of the regular file at `path` (symbolic links followed), or nothing when there
/// is none. The loaders read and parse a settings file again only when its version changed or
/// was not settled, so every load sees every change.
std::optional<FileVersion> StatFileVersion(const std::string& path);

/// The process-wide verbose switch (off at start): while on, LoadSettingsWithMeta prints
/// "[config] ..." progress lines. Set it during start-up, before settings are loaded.
void SetVerbose(bool verbose);
bool Verbose();

/// `settings.json` in the configuration folder (QUARN_DIR, else ~/.quarn).
std::string GlobalSettingsPath();

/// `project_dir` (the current folder "." when empty) joined with ".quarn" and `parts`, cleaned:
/// ProjectPathFor(".", {"settings.json"}) is ".quarn/settings.json".
std::string ProjectPathFor(std::string_view project_dir,
                           std::initializer_list<std::string_view> parts = {});

/// True when `path` (trimmed) names a folder holding ".git", ".quarn", "go.mod",
/// "package.json", "pyproject.toml" or "Cargo.toml".
bool IsProjectDir(std::string_view path);

struct LoadedSettings {
  Settings settings;
  /// True when this call created the default global file.
  bool created = false;
  std::string globalPath;
};

/// The effective settings for the current folder. Creates the default global file (0600 in a
/// 0700 folder) when nothing is at its path. A file that does not parse is renamed beside
/// itself ("<abs path>.bak_YYYYMMDD-HHMMSS", then "_1", "_2" ...) and skipped with "Warning: "
/// lines; unreadable files, unknown keys and ignored keys are warned about too. Keys of the
/// project file that run a command (shellPath, shellCommandPrefix, statusLine.command,
/// worktree.startCommand) are ignored, because that file comes with the work tree.
/// Errors only when a corrupt file cannot be backed up: "parse global settings: %w (backup
/// failed: %v)" or the project variant; the global path is then GlobalSettingsPath().
Result<LoadedSettings> LoadSettingsWithMeta();

/// LoadSettingsWithMeta for a caller that has just looked at the global file: `global_path`
/// and its `global_version` (none when no regular file was there) stand for the load's own
/// look, so a settled version already read over the defaults is not looked at again.
Result<LoadedSettings> LoadSettingsAfterGlobalLook(
    std::string global_path, const std::optional<FileVersion>& global_version);

/// The effective settings for `work_dir` (the current folder when empty), without the default
/// file, backups or progress lines: a file that cannot be read or parsed is an error ("read
/// global settings %s: %w", "parse project settings %s: %w", ...).
Result<Settings> LoadSettingsFor(std::string_view work_dir);

/// One file alone, read over an empty record, for editors that save back only what the user
/// wrote. Missing gives the empty record. Errors: "read global settings %s: %w", "parse
/// global settings: %w" and the project variants.
Result<Settings> LoadGlobalSettingsSparse();
Result<Settings> LoadProjectSettingsSparse();

/// Whole saves: the complete record replaces the file (unknown keys are not kept).
/// Errors: "settings is nil", "create project config directory: %w", "lock settings: %w",
/// "replace settings: %w".
Status SaveGlobalSettings(const Settings* settings);
Status SaveProjectSettings(const Settings* settings);

/// A key-level change: top-level key to its new value, or nothing to remove the key.
using SettingsPatch = std::map<std::string, std::optional<ordered_json>, std::less<>>;

/// Applies `patch` to the file read as a JSON object: drops the legacy "maxOutputTokens",
/// replaces, adds or removes each patched key whole, keeps every other key (known or not) with
/// its content, and writes the top-level keys in ascending order. An empty patch touches
/// nothing. Errors: "read global settings %s: %w", "parse global settings: %w",
/// "lock settings: %w", "replace settings: %w" and the project variants.
Status SaveGlobalSettingsPatch(const SettingsPatch& patch);
Status SaveProjectSettingsPatch(const SettingsPatch& patch);

/// One change of a settings file read as a JSON object (an empty object when the file is
/// missing). Returning an error abandons the change: nothing is written.
using SettingsDocumentEdit = std::function<Status(ordered_json& document)>;

/// The read-modify-write under the file's lock that the patch saves are made of: reads the
/// file, lets `edit` change the document, and replaces the file with the result, top-level
/// keys in ascending order. Keys `edit` leaves alone keep their content, known or not.
/// Errors: those of SaveGlobalSettingsPatch, or the one `edit` returned.
Status UpdateGlobalSettingsDocument(const SettingsDocumentEdit& edit);
Status UpdateProjectSettingsDocument(const SettingsDocumentEdit& edit);

/// Writes one provider entry into the global file: `providers.<id>` becomes `entry` as the
/// settings writer spells it, except that the keys the stored entry held which the format
/// does not know stay, as do such keys of a stored model whose id reappears. With
/// `defaults` (provider id, model id), `defaultProvider` and `defaultModel` are set too (an
/// empty model id removes `defaultModel`). Every other key of the file keeps its content.
/// Errors: those of UpdateGlobalSettingsDocument, and "parse global settings: %w" when
/// `providers` is not an object.
Status SaveGlobalProviderEntry(std::string_view provider_id, const ProviderConfig& entry,
                               const std::optional<std::pair<std::string, std::string>>& defaults);

}  // namespace quarn::config
