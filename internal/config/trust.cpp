/*
 * Finds the keys in a project's own files that would reach further than the user's configuration
 * allows, and holds them back until the user trusts them. The key finders compare a project
 * document with the user's layer and yield GatedKey records. GatedValuesHash turns one file's
 * records into a hash, and the trust record stores it by project root and file name. A file is
 * trusted while its current hash equals the stored one, so editing a gated value ends the trust.
 * InspectProjectTrust gathers a report that TrustReport or DeclineProjectTrust turns into stored
 * answers.
 */
#include "internal/config/trust.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "internal/config/allow.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/config/text.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/bounded_read.hpp"
#include "internal/util/context.hpp"
#include "internal/util/crypto.hpp"
#include "internal/util/files.hpp"
#include "internal/util/log.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::config {

namespace {

// Settings keys match without regard to letter case; the spelling found is kept.
const ordered_json* TrustFindFold(const ordered_json& object, std::string_view key,
                                  std::string* spelled) {
  // The result points into `object` and must not outlive it. `spelled` is written only on a match,
  // so callers may reuse one string for several lookups.
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.items()) {
    if (EqualFold(k, key)) {
      if (spelled != nullptr) *spelled = k;
      return &v;
    }
  }
  return nullptr;
}

// A value of another type reads as empty text, which lets the checks compare without testing the
// type first.
std::string TrustText(const ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  return {};
}

// An item that is not a string becomes an empty text instead of being dropped, so it still counts
// as an entry in the list checks.
std::vector<std::string> TrustTextList(const ordered_json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) out.push_back(TrustText(item));
  return out;
}

bool TrustContains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The loops over a whole report go through this list, so a new kind of file must be added here or
// its keys are neither inspected nor recorded.
constexpr ProjectFile kProjectFiles[] = {ProjectFile::kSettings, ProjectFile::kAllow,
                                         ProjectFile::kMCP, ProjectFile::kServe};

// The keys of `file` among `keys`.
std::vector<GatedKey> OfFile(const std::vector<GatedKey>& keys, ProjectFile file) {
  std::vector<GatedKey> out;
  for (const auto& key : keys) {
    if (key.file == file) out.push_back(key);
  }
  return out;
}

// ordered_json writes keys in the order they were inserted, so rebuilding each object in sorted
// order makes {"b":1,"a":2} and {"a":2,"b":1} hash alike. Arrays keep their order, since there it
// can carry meaning.
ordered_json SortedDeep(const ordered_json& value) {
  if (value.is_array()) {
    ordered_json out = ordered_json::array();
    for (const auto& item : value) out.push_back(SortedDeep(item));
    return out;
  }
  if (!value.is_object()) return value;
  ordered_json out = ordered_json::object();
  std::vector<std::string> keys;
  for (const auto& [k, v] : value.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) out[k] = SortedDeep(value.at(k));
  return out;
}

// Walks a project's settings document and collects the keys that loosen what `below`, the user's
// own layer, holds. `below` is a reference and must outlive the walk.
struct SettingsGateWalk {
  const Settings& below;
  std::vector<GatedKey> out;

  // Keeps the path twice: joined for display and hashing, as in "sandbox.level", and in parts for
  // EraseGatedKeys. A provider id may itself contain a dot, so the joined form could not be split
  // back reliably.
  void Add(std::vector<std::string> where, const ordered_json& value) {
    std::string key;
    for (const auto& part : where) key += (key.empty() ? "" : ".") + part;
    out.push_back({.file = ProjectFile::kSettings,
                   .key = std::move(key),
                   .value = value,
                   .where = std::move(where)});
  }

  void Providers(const ordered_json& document) {
    std::string providers_key;
    const ordered_json* providers = TrustFindFold(document, "providers", &providers_key);
    if (providers == nullptr || !providers->is_object()) return;
    for (const auto& [id, entry] : providers->items()) {
      if (!entry.is_object()) continue;
      // The comparison is with what the user's layer resolves to for this id, so a project that
      // repeats the address or key already in force needs no trust.
      ProviderConfig effective = ResolveProviderConfig(id, &below);
      struct TextKey {
        std::string_view name;
        // Refers into `effective`, which lives for the whole pass of the loop.
        const std::string& held;
      };
      const TextKey text_keys[] = {{"baseUrl", effective.baseUrl},
                                   {"apiKey", effective.apiKey},
                                   {"httpProxy", effective.httpProxy}};
      for (const auto& [name, held] : text_keys) {
        std::string spelled;
        const ordered_json* value = TrustFindFold(entry, name, &spelled);
        if (value == nullptr || value->is_null()) continue;
        // A value that is not a string can't equal the held text, so it falls through and is
        // gated.
        if (value->is_string() && value->get<std::string>() == held) continue;
        Add({providers_key, id, spelled}, *value);
      }
      std::string spelled;
      const ordered_json* headers = TrustFindFold(entry, "headers", &spelled);
      // Headers are not compared with the user's. Null and an empty object add nothing; whatever
      // else is given is gated.
      if (headers != nullptr && !headers->is_null() &&
          !(headers->is_object() && headers->empty())) {
        Add({providers_key, id, spelled}, *headers);
      }
    }
  }

  void ImageGeneration(const ordered_json& document) {
    std::string record_key;
    const ordered_json* record = TrustFindFold(document, "imageGeneration", &record_key);
    if (record == nullptr || !record->is_object()) return;
    std::string spelled;
    if (const ordered_json* url = TrustFindFold(*record, "baseUrl", &spelled);
        url != nullptr && !url->is_null() && TrustText(*url) != below.imageGeneration.baseUrl) {
      Add({record_key, spelled}, *url);
    }
    // A plain token is the project's own text, but one starting with "${" names a variable to be
    // filled in from the user's environment, so that form is gated.
    if (const ordered_json* token = TrustFindFold(*record, "token", &spelled);
        token != nullptr && TrustText(*token).starts_with("${")) {
      Add({record_key, spelled}, *token);
    }
  }

  void Mode(const ordered_json& document) {
    std::string spelled;
    const ordered_json* mode = TrustFindFold(document, "defaultMode", &spelled);
    if (mode == nullptr || !mode->is_string()) return;
    // Gated only when the reach grows: with "agent" (1) below, "yolo" (2) is gated while "plan"
    // (0) is not. Asking for the same or less needs no trust.
    if (ModeReach(mode->get<std::string>()) > ModeReach(below.defaultMode)) Add({spelled}, *mode);
  }

  void Sandbox(const ordered_json& document) {
    std::string record_key;
    const ordered_json* record = TrustFindFold(document, "sandbox", &record_key);
    if (record == nullptr || !record->is_object()) return;
    const SandboxSettings& held = below.sandbox;
    // Looks one key up in the record and gates it when `loosens` says so. A missing or null key is
    // passed over, so the predicates below always get a real value.
    auto check = [&](std::string_view name, auto loosens) {
      std::string spelled;
      const ordered_json* value = TrustFindFold(*record, name, &spelled);
      if (value != nullptr && !value->is_null() && loosens(*value)) {
        Add({record_key, spelled}, *value);
      }
    };
    // The program that runs every command: never chosen by the work tree.
    check("bwrapPath", [&](const ordered_json& v) { return TrustText(v) != held.bwrapPath; });
    if (!held.enabled) return;  // without the user's sandbox there is nothing to loosen
    // Builds a predicate that is true when the project lists an entry the user's list lacks. With
    // {"/a", "/b"} held, {"/a"} passes and {"/a", "/c"} is gated. The predicate refers to the list
    // in `below` and makes no copy.
    auto new_entries = [](const std::vector<std::string>& held_list) {
      return [&held_list](const ordered_json& v) {
        for (const auto& entry : TrustTextList(v)) {
          if (!TrustContains(held_list, entry)) return true;
        }
        return false;
      };
    };
    // Reached only while the user's sandbox is on, so anything other than a plain true is a change
    // that could turn it off.
    check("enabled", [](const ordered_json& v) { return !(v.is_boolean() && v.get<bool>()); });
    // Only leaving "strict" counts here; a project that asks for "strict" over a lower level
    // tightens the sandbox and passes.
    check("level", [&](const ordered_json& v) {
      return held.level == "strict" && TrustText(v) != "strict";
    });
    // The negative form is on purpose: with the network closed below, only an explicit false
    // passes, so a value of the wrong type is gated too.
    check("allowNetwork", [&](const ordered_json& v) {
      return !held.allowNetwork && !(v.is_boolean() && !v.get<bool>());
    });
    check("allowedRead", new_entries(held.allowedRead));
    check("allowedWrite", new_entries(held.allowedWrite));
    check("passEnv", new_entries(held.passEnv));
    // The test runs the other way round from the allow lists: the key is gated when a path the
    // user denies is absent from the project's list. Extra denied paths pass, and a value that is
    // not an array lacks every held path.
    check("deniedPaths", [&](const ordered_json& v) {
      auto given = TrustTextList(v);
      for (const auto& entry : held.deniedPaths) {
        if (!TrustContains(given, entry)) return true;
      }
      return false;
    });
    check("protectGit", [&](const ordered_json& v) {
      return held.protectGit && !(v.is_boolean() && v.get<bool>());
    });
  }

  void Approval(const ordered_json& document) {
    std::string record_key;
    const ordered_json* record = TrustFindFold(document, "approval", &record_key);
    if (record == nullptr || !record->is_object()) return;
    const ApprovalSettings& held = below.approval;
    std::string spelled;
    if (const ordered_json* list = TrustFindFold(*record, "bashWhitelist", &spelled);
        list != nullptr && !list->is_null()) {
      // One new entry gates the whole list, and the break keeps the key from being added once per
      // entry.
      for (const auto& entry : TrustTextList(*list)) {
        if (!TrustContains(held.bashWhitelist, entry)) {
          Add({record_key, spelled}, *list);
          break;
        }
      }
    }
    if (const ordered_json* list = TrustFindFold(*record, "bashBlacklist", &spelled);
        list != nullptr && !list->is_null()) {
      auto given = TrustTextList(*list);
      // Here absence loosens: with {"x", "y"} held, a project list of {"x"} drops "y" and is
      // gated, while {"x", "y", "z"} passes.
      for (const auto& entry : held.bashBlacklist) {
        if (!TrustContains(given, entry)) {
          Add({record_key, spelled}, *list);
          break;
        }
      }
    }
    // An unset choice of the user counts as false, and then there is no confirmation a project
    // could take away.
    if (const ordered_json* confirm = TrustFindFold(*record, "confirmBeforeWrite", &spelled);
        confirm != nullptr && !confirm->is_null() && held.confirmBeforeWrite.value_or(false) &&
        !(confirm->is_boolean() && confirm->get<bool>())) {
      Add({record_key, spelled}, *confirm);
    }
  }
};

Result<ordered_json> ReadTrustRecord() {
  auto data = ReadFileLimited(TrustRecordPath());
  if (!data) {
    // No record yet simply means no answers yet. Other failures are passed on, so RecordFileAnswer
    // does not replace a record it could not read with a new one.
    if (IsError(data.error(), kNotExist)) return ordered_json::object();
    return Fail(data.error());
  }
  auto parsed = ParseJSON(*data);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("expected an object");
  return std::move(*parsed);
}

// The keys this process has named in a warning, per project root.
std::mutex& WarnedMutex() {
  static std::mutex mu;
  return mu;
}
// Hold WarnedMutex() while using the returned set.
std::set<std::string>& WarnedKeys() {
  static std::set<std::string> keys;
  return keys;
}

// Parses into `storage` and returns a pointer to it, so the caller's storage must live as long as
// the result is used. Unreadable, malformed and non-object input all give null.
const ordered_json* ParsedObject(const Result<std::string>& data, ordered_json& storage) {
  if (!data) return nullptr;
  auto parsed = ParseJSON(*data);
  if (!parsed || !parsed->is_object()) return nullptr;
  storage = std::move(*parsed);
  return &storage;
}

// A missing or unreadable file counts as off, and then a project that turns autoEdit on is gated.
bool GlobalAutoEdit() {
  ordered_json storage;
  const ordered_json* document = ParsedObject(ReadFileLimited(GlobalAllowPath()), storage);
  if (document == nullptr) return false;
  auto it = document->find("autoEdit");
  return it != document->end() && it->is_boolean() && it->get<bool>();
}

MCPConfig GlobalMCP() {
  auto loaded = LoadMCPConfig(GlobalMCPPath());
  // With an empty list no server counts as already run by the user, so the project's stdio servers
  // are gated.
  if (!loaded) return {};
  NormalizeMCPConfig(&*loaded);
  return *loaded;
}

std::vector<GatedKey> FileGates(ProjectFile file, std::string_view project_dir,
                                const Settings* below) {
  // Handles settings, allow and MCP files. Do not pass kServe: it would fall through to the MCP
  // check, and InspectProjectTrust takes those keys from its callback instead.
  std::string path = ProjectPathFor(project_dir, {ProjectFileName(file)});
  ordered_json storage;
  if (file == ProjectFile::kSettings) {
    auto data = ReadFileLimited(path);
    if (!data) return {};
    auto document = ParseSettingsJSON(*data);
    // `below` is needed for the settings file alone, so callers that ask for the other kinds may
    // pass null.
    if (!document || !document->is_object() || below == nullptr) return {};
    return GatedSettingsKeys(*document, *below);
  }
  const ordered_json* document = ParsedObject(ReadFileLimited(path), storage);
  if (document == nullptr) return {};
  if (file == ProjectFile::kAllow) return GatedAllowKeys(*document, GlobalAutoEdit());
  return GatedMCPKeys(*document, GlobalMCP());
}

Settings GlobalLayer() {
  Settings settings = DefaultSettings();
  if (auto data = ReadFileLimited(GlobalSettingsPath())) {
    // Decodes into a copy so that a failure halfway through leaves the plain defaults, not a
    // mixture of both.
    Settings layered = settings;
    if (UnmarshalSettings(*data, layered)) settings = std::move(layered);
  }
  return settings;
}

}  // namespace

std::string_view ProjectFileName(ProjectFile file) {
  switch (file) {
    case ProjectFile::kSettings:
      return "settings.json";
    case ProjectFile::kAllow:
      return "allow.json";
    case ProjectFile::kMCP:
      return "mcp.json";
    case ProjectFile::kServe:
      return "serve.json";
  }
  return "settings.json";
}

// Plan changes nothing, agent asks before it does, the others (yolo, os, anything unknown)
// never ask.
int ModeReach(std::string_view mode) {
  std::string_view m = TrimSpace(mode);
  if (m == "plan") return 0;
  if (m == "agent") return 1;
  return 2;
}

std::string TrustRecordPath() { return JoinPath(platform::ConfigDir(), "trusted-projects.json"); }

std::string ProjectRootOf(std::string_view project_dir) {
  // An empty folder name stands for the current folder.
  std::string dir = CleanPath(project_dir.empty() ? std::string_view(".") : project_dir);
  if (auto abs = Abs(dir)) dir = *abs;
  std::error_code ec;
  // Resolves links so that a project reached by two paths has one entry in the trust record;
  // weakly_canonical also accepts a path whose last parts do not exist. On an error the cleaned
  // path serves as the key.
  auto real = std::filesystem::weakly_canonical(dir, ec);
  return ec ? dir : CleanPath(real.string());
}

// The keys come back in the order of the calls below, but GatedValuesHash sorts them, so the order
// does not affect trust.
std::vector<GatedKey> GatedSettingsKeys(const ordered_json& document, const Settings& below) {
  SettingsGateWalk walk{.below = below, .out = {}};
  if (!document.is_object()) return {};
  walk.Providers(document);
  walk.ImageGeneration(document);
  walk.Mode(document);
  walk.Sandbox(document);
  walk.Approval(document);
  return std::move(walk.out);
}

std::vector<GatedKey> GatedAllowKeys(const ordered_json& document, bool global_auto_edit) {
  std::vector<GatedKey> out;
  if (!document.is_object()) return out;
  auto add = [&](const char* key) {
    out.push_back(
        {.file = ProjectFile::kAllow, .key = key, .value = document.at(key), .where = {}});
  };
  // Turning autoEdit on is gated unless the user has it on already; false is let through.
  if (auto it = document.find("autoEdit");
      it != document.end() && it->is_boolean() && it->get<bool>() && !global_auto_edit) {
    add("autoEdit");
  }
  // These lists are not compared with the user's own: one entry is enough to gate the whole key.
  for (const char* key : {"bashCommands", "bashPrefixes"}) {
    auto it = document.find(key);
    if (it != document.end() && it->is_array() && !it->empty()) add(key);
  }
  return out;
}

// Pairs each parsed server with its raw JSON, because the raw value is what gets hashed and shown
// in a report.
std::vector<GatedKey> GatedMCPKeys(const ordered_json& document, const MCPConfig& global_mcp) {
  std::vector<GatedKey> out;
  auto parsed = ParseMCPConfig(document);
  auto it = document.find("mcpServers");
  if (!parsed || it == document.end() || !it->is_array()) return out;
  MCPConfig& project = *parsed;
  NormalizeMCPConfig(&project);
  for (std::size_t i = 0; i < project.MCPServers.size(); ++i) {
    const MCPServer& server = project.MCPServers[i];
    // The index links the two lists, so parsing and normalizing must keep the number and order of
    // the servers.
    const ordered_json& raw = (*it)[i];
    bool gated = false;
    if (server.Type == "stdio") {
      // A command the user's own list already runs under that name is no new power.
      gated = std::none_of(global_mcp.MCPServers.begin(), global_mcp.MCPServers.end(),
                           [&](const MCPServer& g) {
                             // Name, type, command and arguments must all agree; the same command
                             // with one more argument is gated again.
                             return g.Name == server.Name && g.Type == "stdio" &&
                                    g.Command == server.Command && g.Args == server.Args;
                           });
    } else {
      // Servers of other types start no command here, but "${" anywhere in a header or variable
      // would draw on the user's environment, so such a server is gated.
      for (const auto* pairs : {&server.Headers, &server.Env}) {
        for (const auto& pair : *pairs) {
          if (pair.Value.find("${") != std::string::npos) gated = true;
        }
      }
    }
    if (gated) {
      out.push_back({.file = ProjectFile::kMCP,
                     .key = "mcpServers." + server.Name,
                     .value = raw,
                     .where = {}});
    }
  }
  return out;
}

void EraseGatedKeys(ordered_json& document, const std::vector<GatedKey>& keys) {
  for (const auto& key : keys) {
    // Allow and MCP keys carry no path and are skipped, so in practice this edits settings
    // documents.
    if (key.where.empty()) continue;
    ordered_json* parent = &document;
    // Walks down to the parent of the last part: for {"sandbox", "level"} it stops at "sandbox"
    // and erases "level" there. A step that is missing ends the walk and leaves the document
    // unchanged.
    for (std::size_t i = 0; i + 1 < key.where.size() && parent != nullptr; ++i) {
      auto it = parent->find(key.where[i]);
      parent = it == parent->end() ? nullptr : &*it;
    }
    if (parent != nullptr && parent->is_object()) parent->erase(key.where.back());
  }
}

// Pass the gated keys of one file. The file is not part of the hashed text, and trust is stored
// per file.
std::string GatedValuesHash(const std::vector<GatedKey>& keys) {
  std::vector<std::string> lines;
  for (const auto& key : keys) {
    // The zero byte marks where the key ends, so a key and value cannot run together into the text
    // of another pair.
    lines.push_back(key.key + '\0' + WriteJSON(SortedDeep(key.value)));
  }
  // Sorted so that the same keys and values give the same hash wherever they stand in the
  // project's file.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + '\n';
  return Sha256Hex(text);
}

// A file without gated keys needs no trust and passes before the record is read. Every failure
// after that, from an unreadable record to a missing entry, means not trusted.
bool IsFileTrusted(std::string_view root, ProjectFile file, const std::vector<GatedKey>& keys) {
  if (keys.empty()) return true;
  auto record = ReadTrustRecord();
  if (!record) return false;
  auto projects = record->find("projects");
  if (projects == record->end() || !projects->is_object()) return false;
  auto entry = projects->find(std::string(root));
  if (entry == projects->end() || !entry->is_object()) return false;
  auto hash = entry->find(std::string(ProjectFileName(file)));
  return hash != entry->end() && hash->is_string() &&
         ConstantTimeEquals(hash->get<std::string>(), GatedValuesHash(keys));
}

namespace {

// Trust lives under "projects"; a declined answer under "declined", which no trust check reads.
Status RecordFileAnswer(std::string_view section, std::string_view root, ProjectFile file,
                        std::string_view hash) {
  // Stores one hash per section, root and file, replacing an earlier one. Answers for other
  // projects and files are carried over.
  std::string path = TrustRecordPath();
  if (auto st = EnsureDir(platform::ConfigDir(), 0700); !st) {
    return Fail(Errorf("create config directory: %w", st.error()));
  }
  // The ten seconds limit the wait for the lock, not the work done under it, so the context is
  // cancelled as soon as LockFile returns.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  auto lock = LockFile(ctx, path + ".lock");
  cancel();
  if (!lock) return Fail(Errorf("lock trust record: %w", lock.error()));
  // Read after the lock is taken; a record read earlier could miss another process's answer, which
  // the write below would then drop.
  auto record = ReadTrustRecord();
  if (!record) return Fail(Errorf("read trust record: %w", record.error()));
  ordered_json& projects = (*record)[std::string(section)];
  // A section or entry that is missing or of the wrong type starts over as an empty object.
  if (!projects.is_object()) projects = ordered_json::object();
  ordered_json& entry = projects[std::string(root)];
  if (!entry.is_object()) entry = ordered_json::object();
  entry[std::string(ProjectFileName(file))] = std::string(hash);
  if (auto st = WritePrivateFile(path, WriteJSON(*record, kIndentedJSON)); !st) {
    return Fail(Errorf("replace trust record: %w", st.error()));
  }
  return Ok();
}

}  // namespace

Status RecordFileTrust(std::string_view root, ProjectFile file, std::string_view hash) {
  return RecordFileAnswer("projects", root, file, hash);
}

// Mirrors IsFileTrusted but answers false when there are no keys, since nothing was there to
// decline.
bool IsFileDeclined(std::string_view root, ProjectFile file, const std::vector<GatedKey>& keys) {
  if (keys.empty()) return false;
  auto record = ReadTrustRecord();
  if (!record) return false;
  auto declined = record->find("declined");
  if (declined == record->end() || !declined->is_object()) return false;
  auto entry = declined->find(std::string(root));
  if (entry == declined->end() || !entry->is_object()) return false;
  auto hash = entry->find(std::string(ProjectFileName(file)));
  return hash != entry->end() && hash->is_string() &&
         hash->get<std::string>() == GatedValuesHash(keys);
}

// True only if each file with untrusted keys was declined with exactly these values. If
// settings.json was declined and mcp.json has since gained a gated server, the answer is false and
// the user can be asked again.
bool IsProjectTrustDeclined(const ProjectTrustReport& report) {
  if (report.untrusted.empty()) return false;
  for (ProjectFile file : kProjectFiles) {
    std::vector<GatedKey> keys = OfFile(report.untrusted, file);
    if (!keys.empty() && !IsFileDeclined(report.root, file, keys)) return false;
  }
  return true;
}

// Saves the hash of the values declined, so a later change to one of them no longer matches and
// reopens the question.
Status DeclineProjectTrust(const ProjectTrustReport& report) {
  for (ProjectFile file : kProjectFiles) {
    std::vector<GatedKey> keys = OfFile(report.untrusted, file);
    if (keys.empty()) continue;
    QUARN_TRY(RecordFileAnswer("declined", report.root, file, GatedValuesHash(keys)));
  }
  return Ok();
}

ProjectTrustReport InspectProjectTrust(std::string_view project_dir,
                                       const ExtraProjectGates& more) {
  ProjectTrustReport report{.root = ProjectRootOf(project_dir), .gated = {}, .untrusted = {}};
  Settings below = GlobalLayer();
  // Serve keys are found by the caller's function; without one, serve.json has no gated keys in
  // the report.
  std::vector<GatedKey> found = more ? more(project_dir) : std::vector<GatedKey>{};
  for (ProjectFile file : kProjectFiles) {
    auto keys = file == ProjectFile::kServe ? OfFile(found, file)
                                            : FileGates(file, project_dir, &below);
    // Trust is decided for a whole file: either all of its gated keys go to `untrusted` or none
    // do.
    bool trusted = IsFileTrusted(report.root, file, keys);
    for (auto& key : keys) {
      // The copy has to come before the move in the next statement.
      if (!trusted) report.untrusted.push_back(key);
      report.gated.push_back(std::move(key));
    }
  }
  return report;
}

// Records the values held in the report and does not read the files again. If a file changes
// between inspection and this call, its new hash will not match and it stays untrusted.
Status TrustReport(const ProjectTrustReport& report) {
  for (ProjectFile file : kProjectFiles) {
    auto keys = OfFile(report.gated, file);
    if (keys.empty()) continue;
    QUARN_TRY(RecordFileTrust(report.root, file, GatedValuesHash(keys)));
  }
  return Ok();
}

Status TrustProject(std::string_view project_dir, const ExtraProjectGates& more) {
  return TrustReport(InspectProjectTrust(project_dir, more));
}

std::vector<GatedKey> UntrustedAllowAndMCPKeys(std::string_view project_dir,
                                               std::string_view root) {
  // Unlike InspectProjectTrust, it leaves the settings file out, so no user layer has to be built.
  std::vector<GatedKey> out;
  for (ProjectFile file : {ProjectFile::kAllow, ProjectFile::kMCP}) {
    auto keys = FileGates(file, project_dir, nullptr);
    if (IsFileTrusted(root, file, keys)) continue;
    out.insert(out.end(), keys.begin(), keys.end());
  }
  return out;
}

Result<std::vector<MCPServer>> LoadMCPServers(std::string_view work_dir) {
  std::vector<MCPServer> out;
  MCPConfig global;
  // The user's file goes first: its servers fill `global`, which the project's servers are then
  // compared with.
  for (bool project : {false, true}) {
    std::string path = project ? ProjectPathFor(work_dir, {"mcp.json"}) : GlobalMCPPath();
    auto data = ReadFileLimited(path);
    if (!data) {
      // A missing file is skipped, while one that cannot be read or parsed fails the whole load,
      // even if the other file is fine.
      if (IsError(data.error(), kNotExist)) continue;
      return Fail(Errorf("load MCP config %s: %w", path, data.error()));
    }
    auto document = ParseJSON(*data);
    if (!document) {
      return Fail(
          Errorf("load MCP config %s: %w", path, Errorf("parse MCP config: %w", document.error())));
    }
    auto loaded = ParseMCPConfig(*document);
    if (!loaded) return Fail(Errorf("load MCP config %s: %w", path, loaded.error()));
    NormalizeMCPConfig(&*loaded);
    std::set<std::string> held_back;
    if (project) {
      std::string root = ProjectRootOf(work_dir);
      auto gated = GatedMCPKeys(*document, global);
      if (!IsFileTrusted(root, ProjectFile::kMCP, gated)) {
        WarnUntrustedProject(root, gated);
        // The rest of the project's servers still load; only the gated ones are held back, by the
        // same "mcpServers." name that GatedMCPKeys gave them.
        for (const auto& key : gated) held_back.insert(key.key);
      }
    } else {
      global = *loaded;
    }
    for (auto& server : loaded->MCPServers) {
      // A server that does not say whether it is enabled counts as enabled.
      if (!server.Enabled.value_or(true)) continue;
      if (held_back.contains("mcpServers." + server.Name)) continue;
      out.push_back(std::move(server));
    }
  }
  return out;
}

// Pass every gated key of a file, not just some: the hash offered in the message must equal the
// one IsFileTrusted computes over the full set.
void WarnUntrustedProject(std::string_view root, const std::vector<GatedKey>& ignored) {
  std::vector<std::string> named;
  {
    std::lock_guard lock(WarnedMutex());
    for (const auto& key : ignored) {
      std::string id =
          std::string(root) + '\0' + std::string(ProjectFileName(key.file)) + '\0' + key.key;
      // insert reports whether the key is new, so each root, file and key is named once per
      // process and a repeated call with the same keys logs nothing.
      if (WarnedKeys().insert(id).second) {
        named.push_back(Sprintf(".quarn/%s %s", ProjectFileName(key.file), key.key));
      }
    }
  }
  if (named.empty()) return;
  ordered_json entry = ordered_json::object();
  for (ProjectFile file : kProjectFiles) {
    // Hashes all ignored keys of the file, including those named in an earlier warning, because a
    // hash over the newly named ones alone would not match.
    std::vector<GatedKey> of_file = OfFile(ignored, file);
    if (!of_file.empty()) entry[std::string(ProjectFileName(file))] = GatedValuesHash(of_file);
  }
  std::string list;
  for (const auto& name : named) list += (list.empty() ? "" : ", ") + name;
  log::Warning(Sprintf(
      "project %s is not trusted, so these keys are ignored: %s. To trust them, add %s: %s "
      "under \"projects\" in %s (see \"Trusting a project\" in the README)",
      root, list, WriteJSON(ordered_json(std::string(root))), WriteJSON(entry), TrustRecordPath()));
}

}  // namespace quarn::config
