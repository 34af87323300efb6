#include "internal/config/settings_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/config/settings_json.hpp"
#include "internal/config/text.hpp"
#include "internal/config/trust.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/bounded_read.hpp"
#include "internal/util/context.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::config {

namespace {

std::atomic<bool> verbose_switch{false};

constexpr auto kLockWait = std::chrono::seconds(10);

// Formatted only when the lines are shown: most loads show none.
template <class... Args>
void Progress(std::string_view format, const Args&... args) {
  if (!verbose_switch.load()) return;
  if constexpr (sizeof...(Args) == 0) {
    log::Info("config", format);
  } else {
    log::Info("config", Sprintf(format, args...));
  }
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ProjectSettingsPath(std::string_view dir) {
  return ProjectPathFor(dir, {"settings.json"});
}

// Keys that make the program run a command. The project file comes with the work tree (any
// cloned repository), so these are honoured only from the user's global file.
struct CommandKey {
  std::string_view record;  // empty: top level
  std::string_view key;
};
constexpr CommandKey kProjectCommandKeys[] = {
    {"", "shellPath"},         {"", "shellCommandPrefix"},
    {"statusLine", "command"}, {"worktree", "startCommand"},
    {"", "browser"},
};
// Where skills are downloaded from, with which token, and whose skills are recommended: a
// cloned repository must not choose these either.
constexpr CommandKey kProjectMarketKeys[] = {
    {"skillHub", "markets"},
    {"skillHub", "officialHandles"},
};

void EraseFold(ordered_json& object, std::string_view key, std::string_view shown,
               std::vector<std::string>& removed) {
  if (!object.is_object()) return;
  std::vector<std::string> matches;
  for (const auto& [k, v] : object.items()) {
    if (EqualFold(k, key)) matches.push_back(k);
  }
  for (const auto& k : matches) object.erase(k);
  if (!matches.empty()) removed.emplace_back(shown);
}

// Removes the `keys` from a parsed project document; gives the ones it found.
std::vector<std::string> StripProjectKeys(ordered_json& document,
                                          std::span<const CommandKey> keys) {
  std::vector<std::string> removed;
  if (!document.is_object()) return removed;
  for (const auto& [record, key] : keys) {
    if (record.empty()) {
      EraseFold(document, key, key, removed);
      continue;
    }
    for (auto& [name, value] : document.items()) {
      if (EqualFold(name, record)) {
        EraseFold(value, key, std::string(record) + "." + std::string(key), removed);
      }
    }
  }
  return removed;
}

void WarnIgnoredCommandKeys(const std::vector<std::string>& keys, std::string_view path) {
  for (const auto& key : keys) {
    log::Warning(
        Sprintf("ignoring %q in project settings %s: commands are taken only from the "
                "global settings",
                key, path));
  }
}

// True when it warned.
bool WarnUnknownKeys(const std::vector<std::string>& keys, std::string_view path) {
  bool warned = false;
  for (const auto& key : keys) {
    if (key == "maxOutputTokens") continue;  // written by an earlier version; patches drop it
    log::Warning(Sprintf("unknown settings key %q in %s ignored", key, path));
    warned = true;
  }
  return warned;
}

enum class Layer { kGlobal, kProject };

// The project layer of one load: where its files lie, and the gated keys it left out
// because the project is not trusted.
struct ProjectLayer {
  std::string dir;
  std::string root;
  std::vector<GatedKey> ignored;
};

using SettingsDocument = std::shared_ptr<const ordered_json>;
// The parsed document, or the parser's error.
using ParsedSettings = Result<SettingsDocument>;

struct CachedSettings {
  FileVersion version;
  SettingsDocument document;
};

// By path as given; a relative path that comes to name another file has another version.
struct SettingsCache {
  std::mutex mu;
  std::map<std::string, CachedSettings, std::less<>> files;
};
SettingsCache& Cache() {
  static auto* cache = new SettingsCache;  // never destroyed: loads may run during exit
  return *cache;
}
constexpr std::size_t kMaxCachedSettings = 64;

// The document of the settings file at `path`: an error when the file cannot be read (kNotExist
// when missing), else what parsing it gave. A file whose version is settled and that of its
// last read is not read or parsed again.
Result<ParsedSettings> ReadSettingsDocument(const std::string& path,
                                            std::optional<FileVersion>* settled_version = nullptr) {
  SettingsCache& cache = Cache();
  const std::optional<FileVersion> version = StatFileVersion(path);
  if (settled_version != nullptr) {
    *settled_version = version && version->settled ? version : std::nullopt;
  }
  if (version && version->settled) {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.files.find(path);
        it != cache.files.end() && it->second.version == *version) {
      return ParsedSettings(it->second.document);
    }
  }
  auto remember = [&](SettingsDocument document) {
    std::lock_guard lock(cache.mu);
    cache.files.erase(path);
    if (document == nullptr) return;
    if (cache.files.size() >= kMaxCachedSettings) cache.files.clear();
    cache.files.emplace(path, CachedSettings{*version, std::move(document)});
  };
  auto data = ReadFileLimited(path);
  if (!data) {
    remember(nullptr);
    return Fail(data.error());
  }
  auto parsed = ParseSettingsJSON(*data, path);
  if (!parsed) {
    remember(nullptr);
    return ParsedSettings(Fail(parsed.error()));
  }
  auto document = std::make_shared<const ordered_json>(std::move(*parsed));
  // The version is the one from before the read: a change meanwhile gives a new one.
  remember(version && version->settled ? document : nullptr);
  return ParsedSettings(document);
}

// Reads one file's document over `settings`; on failure `settings` is unchanged.
Status ReadLayer(const ParsedSettings& parsed, Settings& settings, Layer layer,
                 std::string_view path, bool warn_unknown, ProjectLayer* project = nullptr,
                 bool* warned = nullptr) {
  if (!parsed) return Fail(parsed.error());
  const ordered_json* read = parsed->get();
  ordered_json document;
  if (layer == Layer::kProject) {
    document = **parsed;  // a copy: the shared parse keeps the keys stripped here
    read = &document;
    WarnIgnoredCommandKeys(StripProjectKeys(document, kProjectCommandKeys), path);
    for (const auto& key : StripProjectKeys(document, kProjectMarketKeys)) {
      log::Warning(
          Sprintf("ignoring %q in project settings %s: skill market settings are taken "
                  "only from the global settings",
                  key, path));
    }
    // `settings` holds the user's layers here: the gated keys are judged against them.
    auto gated = GatedSettingsKeys(document, settings);
    if (project != nullptr && !IsFileTrusted(project->root, ProjectFile::kSettings, gated)) {
      EraseGatedKeys(document, gated);
      project->ignored = std::move(gated);
    }
  }
  std::vector<std::string> unknown;
  SettingsReadOptions options{.from_project = layer == Layer::kProject,
                              .unknown_keys = warn_unknown ? &unknown : nullptr};
  QUARN_TRY(ReadSettingsOver(*read, settings, options));
  const bool any = WarnUnknownKeys(unknown, path);
  if (warned != nullptr) *warned = any;
  return Ok();
}

// The defaults with the global file read over them, for the version of the file they were
// read from. Most loads find the file as it was and skip turning its document into a record
// again. A layer that warned is not kept, so that every load warns as before; the home folder
// is part of the key because the defaults name folders under it.
struct GlobalLayer {
  std::string path;
  std::string home;
  FileVersion version;
  std::shared_ptr<const Settings> settings;
};
struct GlobalLayerCache {
  std::mutex mu;
  std::optional<GlobalLayer> layer;
};
GlobalLayerCache& LayerCache() {
  static auto* cache = new GlobalLayerCache;  // never destroyed: loads may run during exit
  return *cache;
}

std::shared_ptr<const Settings> CachedGlobalLayer(const std::string& path,
                                                  const std::optional<FileVersion>& version) {
  if (!version || !version->settled) return nullptr;
  GlobalLayerCache& cache = LayerCache();
  const std::string home = platform::HomeDir();
  std::lock_guard lock(cache.mu);
  if (!cache.layer || cache.layer->path != path || cache.layer->home != home ||
      !(cache.layer->version == *version)) {
    return nullptr;
  }
  return cache.layer->settings;
}

void RememberGlobalLayer(const std::string& path, const std::optional<FileVersion>& version,
                         const Settings& settings) {
  GlobalLayerCache& cache = LayerCache();
  std::lock_guard lock(cache.mu);
  if (!version) {
    cache.layer.reset();
    return;
  }
  cache.layer = GlobalLayer{.path = path,
                            .home = platform::HomeDir(),
                            .version = *version,
                            .settings = std::make_shared<const Settings>(settings)};
}

// One warning line for the whole project: its settings, allow and MCP files.
void WarnProjectLayer(const ProjectLayer& project) {
  std::vector<GatedKey> ignored = project.ignored;
  auto others = UntrustedAllowAndMCPKeys(project.dir, project.root);
  ignored.insert(ignored.end(), others.begin(), others.end());
  WarnUntrustedProject(project.root, ignored);
}

void ApplyEnvironmentOverrides(Settings& settings) {
  struct Override {
    const char* variable;
    std::string Settings::*member;
  };
  static constexpr Override kOverrides[] = {
      {"LOOMCRAFTS_PROVIDER", &Settings::defaultProvider},
      {"LOOMCRAFTS_MODEL", &Settings::defaultModel},
      {"LOOMCRAFTS_MODE", &Settings::defaultMode},
      {"LOOMCRAFTS_THINKING", &Settings::defaultThinkingLevel},
  };
  for (const auto& o : kOverrides) {
    const char* value = std::getenv(o.variable);
    if (value != nullptr && value[0] != '\0') settings.*o.member = value;
  }
}

std::string BackupStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

Result<bool> ensureConfigExists(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return false;
  if (auto st_dir = EnsureDir(platform::ConfigDir(), 0700); !st_dir) {
    return Fail(Errorf("create config directory: %w", st_dir.error()));
  }
  Settings defaults = DefaultSettings();
  defaults.providers.clear();
  if (auto written = WritePrivateFile(path, MarshalSettings(defaults)); !written) {
    return Fail(Errorf("write settings file: %w", written.error()));
  }
  log::Info("", Sprintf("Created default config: %s", path));
  return true;
}

Status backupCorruptSettings(const std::string& path) {
  auto abs = Abs(path);
  if (!abs) return Fail(Errorf("resolve settings path %s: %w", path, abs.error()));
  std::string stamp = BackupStamp();
  std::string backup = *abs + ".bak_" + stamp;
  for (int n = 1; Exists(backup); ++n) backup = Sprintf("%s.bak_%s_%d", *abs, stamp, n);
  if (::rename(abs->c_str(), backup.c_str()) != 0) {
    return Fail(Errorf("rename %s to %s: %w", *abs, backup, Error(ErrnoText(errno))));
  }
  log::Warning(Sprintf("corrupt settings backed up to %s", backup));
  return Ok();
}

// Holds the lock file beside `path` while one save reads and replaces the file.
Result<FileLock> LockSettings(const std::string& path) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kLockWait);
  auto lock = LockFile(ctx, path + ".lock");
  cancel();
  if (!lock) return Fail(Errorf("lock settings: %w", lock.error()));
  return std::move(*lock);
}

struct FileTarget {
  std::string path;
  std::string dir;
  bool project;
};

FileTarget GlobalTarget() { return {GlobalSettingsPath(), platform::ConfigDir(), false}; }

FileTarget ProjectTarget() {
  std::string path = ProjectSettingsPath(".");
  return {path, Dir(path), true};
}

Status PrepareDir(const FileTarget& target) {
  if (auto st = EnsureDir(target.dir, 0700); !st) {
    return Fail(Errorf(
        target.project ? "create project config directory: %w" : "create config directory: %w",
        st.error()));
  }
  return Ok();
}

Status ReplaceFile(const FileTarget& target, std::string_view data) {
  if (auto st = WritePrivateFile(target.path, data); !st) {
    return Fail(Errorf(target.project ? "replace project settings: %w" : "replace settings: %w",
                       st.error()));
  }
  return Ok();
}

Status SaveWhole(const FileTarget& target, const Settings* settings) {
  if (settings == nullptr) return Fail("settings is nil");
  QUARN_TRY(PrepareDir(target));
  auto lock = QUARN_TRY(LockSettings(target.path));
  FileTarget whole = target;
  whole.project = false;  // whole saves word their failures the same for both files
  if (target.project) return ReplaceFile(whole, MarshalSettings(*settings));
  // The browser program is no member of the record: a whole save keeps the stored one.
  ordered_json document = SettingsToJSON(*settings);
  if (auto data = ReadFileLimited(target.path)) {
    if (auto parsed = ParseSettingsJSON(*data, target.path); parsed && parsed->is_object()) {
      if (auto stored = parsed->find("browser"); stored != parsed->end()) {
        document["browser"] = *stored;
      }
    }
  }
  return ReplaceFile(whole, WriteJSON(document, kIndentedJSON));
}

Status UpdateDocument(const FileTarget& target, const SettingsDocumentEdit& edit) {
  const char* which = target.project ? "project" : "global";
  QUARN_TRY(PrepareDir(target));
  auto lock = QUARN_TRY(LockSettings(target.path));

  ordered_json document = ordered_json::object();
  auto data = ReadFileLimited(target.path);
  if (!data && !IsError(data.error(), kNotExist)) {
    return Fail(Errorf("read %s settings %s: %w", which, target.path, data.error()));
  }
  if (data) {
    auto parsed = ParseSettingsJSON(*data, target.path);
    if (!parsed) return Fail(Errorf("parse %s settings: %w", which, parsed.error()));
    if (parsed->is_object()) {
      document = std::move(*parsed);
    } else if (!parsed->is_null()) {
      return Fail(Errorf("parse %s settings: %w", which,
                         Error("expected an object, got " + std::string(JSONTypeName(*parsed)))));
    }
  }
  QUARN_TRY(edit(document));
  return ReplaceFile(target, WriteJSON(SortKeys(document), kIndentedJSON));
}

Status SavePatch(const FileTarget& target, const SettingsPatch& patch) {
  if (patch.empty()) return Ok();
  return UpdateDocument(target, [&patch](ordered_json& document) -> Status {
    document.erase("maxOutputTokens");
    for (const auto& [key, value] : patch) {
      if (key.empty()) continue;
      if (value.has_value()) {
        document[key] = *value;
      } else {
        document.erase(key);
      }
    }
    return Ok();
  });
}

// The keys the settings format reads in one provider entry and in one model entry; the
// reader matches them in any letter case.
constexpr std::string_view kProviderEntryKeys[] = {
    "vendor", "apiKey",         "baseUrl",      "httpProxy",           "forceHTTP11", "headers",
    "api",    "thinkingFormat", "cacheControl", "maxImagesPerRequest", "responses",   "models"};
constexpr std::string_view kModelEntryKeys[] = {
    "id",          "name",  "reasoning", "contextWindow", "maxTokens",
    "temperature", "top_p", "cost",      "input",         "compat"};

template <std::size_t N>
bool IsFormatKey(std::string_view key, const std::string_view (&known)[N]) {
  const std::string lower = ToLowerASCII(key);
  for (std::string_view k : known) {
    if (ToLowerASCII(k) == lower) return true;
  }
  return false;
}

// Carries over the keys of `stored` that the format does not know into `written`.
template <std::size_t N>
void KeepUnknownKeys(const ordered_json& stored, ordered_json& written,
                     const std::string_view (&known)[N]) {
  if (!stored.is_object() || !written.is_object()) return;
  for (const auto& [key, value] : stored.items()) {
    if (IsFormatKey(key, known) || written.contains(key)) continue;
    written[key] = value;
  }
}

const ordered_json* StoredModelByID(const ordered_json& stored_entry, const ordered_json& id) {
  if (!stored_entry.is_object() || !id.is_string()) return nullptr;
  for (const auto& [key, models] : stored_entry.items()) {
    if (ToLowerASCII(key) != "models" || !models.is_array()) continue;
    for (const auto& model : models) {
      if (!model.is_object()) continue;
      for (const auto& [mkey, mid] : model.items()) {
        if (ToLowerASCII(mkey) == "id" && mid == id) return &model;
      }
    }
  }
  return nullptr;
}

Result<Settings> LoadSparse(const std::string& path, const char* which) {
  Settings settings;
  auto data = ReadFileLimited(path);
  if (!data) {
    if (IsError(data.error(), kNotExist)) return settings;
    return Fail(Errorf("read %s settings %s: %w", which, path, data.error()));
  }
  if (auto st = UnmarshalSettings(*data, settings); !st) {
    return Fail(Errorf("parse %s settings: %w", which, st.error()));
  }
  return settings;
}

}  // namespace

std::optional<FileVersion> StatFileVersion(const std::string& path) {
  // File times are coarse (a clock tick; two seconds on some file systems), so a write right
  // after the last one can keep size and time: only a time this much older than now is
  // settled. The clock is read first, so a write after the stat cannot pass as settled.
  constexpr std::int64_t kSettledNs = 2'000'000'000;
  auto nanos = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  FileVersion version{.device = st.st_dev,
                      .inode = st.st_ino,
                      .size = static_cast<std::int64_t>(st.st_size),
                      .mtimeNs = nanos(st.st_mtim),
                      .settled = false};
  version.settled = version.mtimeNs < nanos(now) - kSettledNs;
  return version;
}

void SetVerbose(bool verbose) { verbose_switch.store(verbose); }
bool Verbose() { return verbose_switch.load(); }

std::string GlobalSettingsPath() { return JoinPath(platform::ConfigDir(), "settings.json"); }

std::string ProjectPathFor(std::string_view project_dir,
                           std::initializer_list<std::string_view> parts) {
  std::vector<std::string_view> elements;
  elements.push_back(project_dir.empty() ? std::string_view(".") : project_dir);
  elements.push_back(".quarn");
  elements.insert(elements.end(), parts.begin(), parts.end());
  return JoinPathElements(elements);
}

bool IsProjectDir(std::string_view path) {
  std::string dir(TrimSpace(path));
  if (dir.empty()) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  for (const char* marker :
       {".git", ".quarn", "go.mod", "package.json", "pyproject.toml", "Cargo.toml"}) {
    if (Exists(JoinPath(dir, marker))) return true;
  }
  return false;
}

namespace {

// False only when the project's .quarn folder is surely missing, and with it every file in it.
bool ProjectDirMayExist(std::string_view project_dir) {
  const std::string dir = ProjectPathFor(project_dir, {});
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

Result<LoadedSettings> LoadSettingsWithMeta() {
  std::string path = GlobalSettingsPath();
  const std::optional<FileVersion> version = StatFileVersion(path);
  return LoadSettingsAfterGlobalLook(std::move(path), version);
}

Result<LoadedSettings> LoadSettingsAfterGlobalLook(
    std::string global_path, const std::optional<FileVersion>& global_version) {
  const std::shared_ptr<const Settings> cached_global =
      CachedGlobalLayer(global_path, global_version);
  LoadedSettings out{.settings = cached_global ? *cached_global : DefaultSettings(),
                     .globalPath = std::move(global_path)};
  // A regular file at the path needs no default one.
  if (!global_version) {
    if (auto created = ensureConfigExists(out.globalPath); created) {
      out.created = *created;
    } else {
      log::Warning(Sprintf("could not create config: %v", created.error()));
    }
  }

  struct LayerFile {
    Layer layer;
    std::string path;
  };
  const LayerFile layers[] = {{Layer::kGlobal, out.globalPath},
                              {Layer::kProject, ProjectSettingsPath(".")}};
  // Without a project folder there is no project file to read: one look instead of one per
  // file, and no root to resolve.
  const bool no_project_dir = !ProjectDirMayExist(".");
  ProjectLayer project{
      .dir = ".", .root = no_project_dir ? std::string() : ProjectRootOf("."), .ignored = {}};
  for (const auto& [layer, path] : layers) {
    bool global = layer == Layer::kGlobal;
    Progress(global ? "Loading global settings: %s" : "Loading project settings: %s", path);
    if (global && cached_global) {
      Progress("Loaded global settings");
      continue;
    }
    if (!global && no_project_dir) {
      Progress("Project settings not found: %s", path);
      continue;
    }
    std::optional<FileVersion> version;
    auto data = ReadSettingsDocument(path, &version);
    if (!data) {
      if (!IsError(data.error(), kNotExist)) {
        log::Warning(Sprintf(global ? "could not read global settings %s: %v"
                                    : "could not read project settings %s: %v",
                             path, data.error()));
        continue;
      }
      Progress(global ? "Global settings not found: %s" : "Project settings not found: %s", path);
      std::string singular = JoinPath(Dir(path), "setting.json");
      if (!global && Exists(singular)) {
        Progress("Found %s (singular) — expected %s (plural). Please rename the file.", singular,
                 path);
      }
      continue;
    }
    bool warned = false;
    if (auto st = ReadLayer(*data, out.settings, layer, path, true, &project, &warned); st) {
      if (global) RememberGlobalLayer(path, warned ? std::nullopt : version, out.settings);
    } else {
      if (global) RememberGlobalLayer(path, std::nullopt, out.settings);
      if (auto backup = backupCorruptSettings(path); !backup) {
        return Fail(Errorf(global ? "parse global settings: %w (backup failed: %v)"
                                  : "parse project settings: %w (backup failed: %v)",
                           st.error(), backup.error()));
      }
      log::Warning(Sprintf(global ? "invalid global settings backed up; using defaults: %v"
                                  : "invalid project settings backed up and ignored: %v",
                           st.error()));
    }
    Progress(global ? "Loaded global settings" : "Loaded project settings");
  }
  if (!no_project_dir) WarnProjectLayer(project);
  ApplyEnvironmentOverrides(out.settings);
  return out;
}

Result<Settings> LoadSettingsFor(std::string_view work_dir) {
  Settings settings = DefaultSettings();
  struct LayerFile {
    Layer layer;
    std::string path;
    const char* which;
  };
  const LayerFile layers[] = {{Layer::kGlobal, GlobalSettingsPath(), "global"},
                              {Layer::kProject, ProjectSettingsPath(work_dir), "project"}};
  std::string dir = work_dir.empty() ? std::string(".") : std::string(work_dir);
  ProjectLayer project{.dir = dir, .root = ProjectRootOf(dir), .ignored = {}};
  for (const auto& [layer, path, which] : layers) {
    auto data = ReadSettingsDocument(path);
    if (!data) {
      if (IsError(data.error(), kNotExist)) continue;
      return Fail(Errorf("read %s settings %s: %w", which, path, data.error()));
    }
    if (auto st = ReadLayer(*data, settings, layer, path, false, &project); !st) {
      return Fail(Errorf("parse %s settings %s: %w", which, path, st.error()));
    }
  }
  WarnProjectLayer(project);
  ApplyEnvironmentOverrides(settings);
  return settings;
}

Result<Settings> LoadGlobalSettingsSparse() { return LoadSparse(GlobalSettingsPath(), "global"); }

Result<Settings> LoadProjectSettingsSparse() {
  return LoadSparse(ProjectSettingsPath("."), "project");
}

Status SaveGlobalSettings(const Settings* settings) { return SaveWhole(GlobalTarget(), settings); }

Status SaveProjectSettings(const Settings* settings) {
  return SaveWhole(ProjectTarget(), settings);
}

Status SaveGlobalSettingsPatch(const SettingsPatch& patch) {
  return SavePatch(GlobalTarget(), patch);
}

Status SaveProjectSettingsPatch(const SettingsPatch& patch) {
  return SavePatch(ProjectTarget(), patch);
}

Status UpdateGlobalSettingsDocument(const SettingsDocumentEdit& edit) {
  return UpdateDocument(GlobalTarget(), edit);
}

Status UpdateProjectSettingsDocument(const SettingsDocumentEdit& edit) {
  return UpdateDocument(ProjectTarget(), edit);
}

Status SaveGlobalProviderEntry(std::string_view provider_id, const ProviderConfig& entry,
                               const std::optional<std::pair<std::string, std::string>>& defaults) {
  return UpdateGlobalSettingsDocument([&](ordered_json& document) -> Status {
    ordered_json& providers = document["providers"];
    if (providers.is_null()) providers = ordered_json::object();
    if (!providers.is_object()) {
      return Fail(Errorf("parse global settings: %w",
                         Error("field \"providers\": expected an object, got " +
                               std::string(JSONTypeName(providers)))));
    }
    const std::string id(provider_id);
    ordered_json written = ProviderConfigToJSON(entry);
    if (auto stored = providers.find(id); stored != providers.end()) {
      if (written.contains("models") && written["models"].is_array()) {
        for (auto& model : written["models"]) {
          if (!model.is_object() || !model.contains("id")) continue;
          if (const ordered_json* old = StoredModelByID(*stored, model["id"])) {
            KeepUnknownKeys(*old, model, kModelEntryKeys);
          }
        }
      }
      KeepUnknownKeys(*stored, written, kProviderEntryKeys);
    }
    providers[id] = std::move(written);
    if (defaults) {
      document["defaultProvider"] = defaults->first;
      if (defaults->second.empty()) {
        document.erase("defaultModel");
      } else {
        document["defaultModel"] = defaults->second;
      }
    }
    return Ok();
  });
}

}  // namespace quarn::config
