/*
 * Keeps the approvals for file edits and shell commands in memory and moves them between two JSON
 * files. Load reads the global switch first, then lays the project file over it, dropping gated
 * values while the project is not trusted. The setters and list methods change memory only, under
 * the lock; a Save operation must follow for a change to reach disk. SaveProject merges back what
 * is still held, and records trust for the new content only when nothing was held. The match
 * methods answer from the lists in memory, and edit paths reach globMatch only after being
 * confined to the project.
 */
#include "internal/config/allow.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "internal/config/command_rules.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/text.hpp"
#include "internal/config/trust.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/bounded_read.hpp"
#include "internal/util/context.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::config {

namespace {

// The switch under its exact key, when the document holds it as a boolean.
std::optional<bool> readAllowAutoEdit(std::string_view data) {
  auto document = ParseJSON(data);
  if (!document || !document->is_object()) return std::nullopt;
  // The key must match in case here, while ReadField also accepts spellings such as "EditPaths". A
  // missing key and a value like "yes" both give nullopt, so callers can tell "not set" from
  // false.
  auto it = document->find("autoEdit");
  if (it == document->end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string_view StripDotSlash(std::string_view text) {
  if (text.size() >= 2 && text.substr(0, 2) == "./") text.remove_prefix(2);
  return text;
}

// Allow files are small documents of sorted keys, replaced atomically (0600, folder 0700).
Status writeJSONFile(const std::string& path, const ordered_json& value) {
  return WritePrivateFile(path, WriteJSON(SortKeys(value), kIndentedJSON));
}

Status writeGlobalAllowAutoEdit(bool on) {
  std::string path = GlobalAllowPath();
  // The lock file sits in this folder, so the folder has to exist before LockFile runs.
  QUARN_TRY(EnsureDir(platform::ConfigDir(), 0700));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  // The lock object lives until the function returns, which covers both the read and the
  // replacement: two writers coming through here cannot drop each other's members. The wait is
  // bounded by the context, and a failure returns before anything is written.
  auto lock = LockFile(ctx, path + ".lock");
  cancel();
  if (!lock) return Fail(lock.error());
  ordered_json document = ordered_json::object();
  // A file that is missing or does not parse to an object leaves the empty document, so the save
  // still goes through and the result holds just the switch.
  if (auto data = ReadFileLimited(path)) {
    if (auto parsed = ParseJSON(*data, {.keep_number_text = true}); parsed && parsed->is_object()) {
      document = std::move(*parsed);
    }
  }
  document["autoEdit"] = on;
  for (const char* key : {"editPaths", "bashCommands", "bashPrefixes"}) document.erase(key);
  return writeJSONFile(path, document);
}

bool AddUnique(std::vector<std::string>& list, std::string_view text) {
  if (std::find(list.begin(), list.end(), text) != list.end()) return false;
  list.emplace_back(text);
  return true;
}

// Takes out one occurrence per call. Load does not filter repeats, so a list read as ["a", "a"]
// still holds one "a" afterwards.
bool RemoveFirst(std::vector<std::string>& list, std::string_view text) {
  auto it = std::find(list.begin(), list.end(), text);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

std::string GlobalAllowPath() { return JoinPath(platform::ConfigDir(), "allow.json"); }

std::unique_ptr<AllowConfig> LoadAllow() { return AllowConfig::Load("."); }

std::unique_ptr<AllowConfig> AllowConfig::Load(std::string_view project_dir) {
  std::string dir = CleanPath(project_dir.empty() ? std::string_view(".") : project_dir);
  if (auto abs = Abs(dir)) dir = *abs;
  // The constructor is private, so std::make_unique cannot reach it. No lock is taken while
  // loading because no other thread can see the object yet.
  std::unique_ptr<AllowConfig> config(new AllowConfig(dir));
  std::error_code ec;
  auto real = std::filesystem::weakly_canonical(dir, ec);
  // When links cannot be resolved, the plain folder stands in, so the trust lookup and the
  // containment check still have a base.
  config->project_real_dir_ = ec ? dir : CleanPath(real.string());

  // Without a file, edits need approval: the same default as confirmBeforeWrite.
  if (auto data = ReadFileLimited(GlobalAllowPath())) {
    if (auto on = readAllowAutoEdit(*data)) config->auto_edit_ = *on;
  }

  auto data = ReadFileLimited(ProjectPathFor(dir, {"allow.json"}));
  if (!data) return config;
  auto document = ParseJSON(*data);
  if (!document || !document->is_object()) return config;
  // Decoded for its type check alone; the value used comes from readAllowAutoEdit below, which
  // insists on the exact key.
  bool decoded_switch = false;
  std::vector<std::string> edit_paths, commands, prefixes;
  if (!ReadField(*document, "autoEdit", decoded_switch) ||
      !ReadField(*document, "editPaths", edit_paths) ||
      !ReadField(*document, "bashCommands", commands) ||
      !ReadField(*document, "bashPrefixes", prefixes)) {
    return config;  // a member of the wrong type: the whole project file is ignored
  }
  // The file comes with the work tree: what it approves counts once the project is trusted.
  bool held_switch = false;
  // At this point auto_edit_ still holds the global value, which is what the project's switch is
  // judged against. Applying the project's switch earlier would compare it with itself.
  auto gated = GatedAllowKeys(*document, config->auto_edit_);
  if (!IsFileTrusted(config->project_real_dir_, ProjectFile::kAllow, gated)) {
    WarnUntrustedProject(config->project_real_dir_, gated);
    for (const auto& key : gated) {
      if (key.key == "autoEdit") held_switch = true;
      if (key.key == "bashCommands") commands.clear();
      if (key.key == "bashPrefixes") prefixes.clear();
    }
  }
  // A held switch leaves both the global value and project_auto_edit_set_ untouched, so
  // SetGlobalAutoEdit keeps working for an untrusted project.
  if (auto on = readAllowAutoEdit(*data); on && !held_switch) {
    config->auto_edit_ = *on;
    config->project_auto_edit_set_ = true;
  }
  config->edit_paths_ = std::move(edit_paths);
  config->bash_commands_ = std::move(commands);
  config->bash_prefixes_ = std::move(prefixes);
  return config;
}

// The source flag stays as it was: if the project already governs the switch, a later SaveProject
// writes this new value.
void AllowConfig::SetAutoEdit(bool on) {
  std::unique_lock lock(mu_);
  auto_edit_ = on;
}

void AllowConfig::SetProjectAutoEdit(bool on) {
  std::unique_lock lock(mu_);
  auto_edit_ = on;
  project_auto_edit_set_ = true;
}

// The result is read under the same lock as the change, so it cannot reflect another thread's
// later call.
bool AllowConfig::SetGlobalAutoEdit(bool on) {
  std::unique_lock lock(mu_);
  if (!project_auto_edit_set_) auto_edit_ = on;
  return auto_edit_;
}

bool AllowConfig::GetAutoEdit() const {
  std::shared_lock lock(mu_);
  return auto_edit_;
}

std::vector<std::string> AllowConfig::EditPathList() const {
  std::shared_lock lock(mu_);
  return edit_paths_;
}

bool AllowConfig::AddEditPath(std::string_view pattern) {
  std::string_view text = TrimSpace(pattern);
  if (text.empty()) return false;
  std::unique_lock lock(mu_);
  return AddUnique(edit_paths_, text);
}

bool AllowConfig::RemoveEditPath(std::string_view pattern) {
  std::unique_lock lock(mu_);
  return RemoveFirst(edit_paths_, TrimSpace(pattern));
}

bool AllowConfig::AddBashCommand(std::string_view command) {
  std::string_view text = TrimSpace(command);
  if (text.empty()) return false;
  std::unique_lock lock(mu_);
  return AddUnique(bash_commands_, text);
}

bool AllowConfig::RemoveBashCommand(std::string_view command) {
  std::unique_lock lock(mu_);
  return RemoveFirst(bash_commands_, TrimSpace(command));
}

// The blank test trims both ends, but the stored text keeps its tail: "  git " is stored as "git
// ", a different entry from "git".
bool AllowConfig::AddBashPrefix(std::string_view prefix) {
  if (TrimSpace(prefix).empty()) return false;
  std::string_view text = TrimLeadingBlanks(prefix);
  std::unique_lock lock(mu_);
  return AddUnique(bash_prefixes_, text);
}

bool AllowConfig::RemoveBashPrefix(std::string_view prefix) {
  std::unique_lock lock(mu_);
  return RemoveFirst(bash_prefixes_, TrimLeadingBlanks(prefix));
}

void AllowConfig::ClearEditPaths() {
  std::unique_lock lock(mu_);
  edit_paths_.clear();
}

bool AllowConfig::MatchBashCommand(std::string_view command) const {
  if (TrimSpace(command).empty()) return false;
  std::shared_lock lock(mu_);
  return MatchCommandRules(command, bash_commands_, bash_prefixes_);
}

bool AllowConfig::MatchEditPath(std::string_view path) const {
  // Works on a copy, so the file system calls and the matching below run without holding the lock.
  std::vector<std::string> patterns = EditPathList();
  if (patterns.empty()) return false;

  // The path comes from the model: clean it and keep it inside the project, links included.
  std::string_view given = StripDotSlash(path);
  if (given.empty()) return false;
  std::string abs = IsAbs(given) ? CleanPath(given) : JoinPath(project_dir_, given);
  // This first check looks at the cleaned text only: "src/../../x" has already lost its dots and
  // falls outside the folder.
  if (!IsWithin(project_dir_, abs)) return false;
  std::error_code ec;
  // weakly_canonical resolves the part that exists and accepts a missing tail, so a file about to
  // be created can be checked too. The result is compared with the resolved project folder, since
  // the project itself may be reached through a link.
  auto real = std::filesystem::weakly_canonical(abs, ec);
  if (ec || !IsWithin(project_real_dir_, CleanPath(real.string()))) return false;
  // Patterns see the path as it was named, not the target of a link inside the project.
  auto rel = Rel(project_dir_, abs);
  if (!rel) return false;

  for (const auto& pattern : patterns) {
    std::string_view p = StripDotSlash(pattern);
    if (globMatch(p, IsAbs(p) ? abs : *rel)) return true;
  }
  return false;
}

Status AllowConfig::SaveProject() const {
  const std::string path = ProjectPathFor(project_dir_, {"allow.json"});
  bool global_switch = false;
  // Read afresh from disk, because auto_edit_ may by now hold the project's or the session's
  // value.
  if (auto data = ReadFileLimited(GlobalAllowPath())) {
    global_switch = readAllowAutoEdit(*data).value_or(false);
  }
  // Entries Load held back as untrusted are still in the file: they are written back as they
  // were (the file is the project's) and still count only once the project is trusted.
  std::vector<GatedKey> held;
  if (auto data = ReadFileLimited(path)) {
    if (auto old = ParseJSON(*data); old && old->is_object()) {
      auto gated = GatedAllowKeys(*old, global_switch);
      if (!IsFileTrusted(project_real_dir_, ProjectFile::kAllow, gated)) held = std::move(gated);
    }
  }
  ordered_json document = ordered_json::object();
  {
    std::shared_lock lock(mu_);
    std::vector<std::string> commands, prefixes;
    bool held_switch = false;
    for (const auto& key : held) {
      if (key.key == "autoEdit") held_switch = true;
      for (const auto& item : key.value) {
        if (!item.is_string()) continue;
        if (key.key == "bashCommands") AddUnique(commands, item.get<std::string>());
        if (key.key == "bashPrefixes") AddUnique(prefixes, item.get<std::string>());
      }
    }
    // Held entries go in first and AddUnique drops repeats: held ["make"] with ["make", "ls"] in
    // memory writes ["make", "ls"].
    for (const auto& c : bash_commands_) AddUnique(commands, c);
    for (const auto& p : bash_prefixes_) AddUnique(prefixes, p);
    // A project switch set in memory takes precedence over the held one.
    if (project_auto_edit_set_) {
      document["autoEdit"] = auto_edit_;
    } else if (held_switch) {
      document["autoEdit"] = true;
    }
    if (!edit_paths_.empty()) document["editPaths"] = edit_paths_;
    if (!commands.empty()) document["bashCommands"] = commands;
    if (!prefixes.empty()) document["bashPrefixes"] = prefixes;
  }
  QUARN_TRY(writeJSONFile(path, document));
  // The document just written contains the held entries as well, so recording its hash would
  // approve values the user has not accepted.
  if (!held.empty()) return Ok();
  // What the user approved here is the user's word: the new content is trusted as written.
  auto gated = GatedAllowKeys(document, global_switch);
  if (gated.empty()) return Ok();
  // Runs after the write, so an error here means the file is already replaced but its trust was
  // not recorded.
  if (auto st = RecordFileTrust(project_real_dir_, ProjectFile::kAllow, GatedValuesHash(gated));
      !st) {
    return Fail(Errorf("record trust of %s: %w", path, st.error()));
  }
  return Ok();
}

Status AllowConfig::SaveGlobalAutoEdit() const { return writeGlobalAllowAutoEdit(GetAutoEdit()); }

Status AllowConfig::SaveGlobalAutoEditValue(bool on) const { return writeGlobalAllowAutoEdit(on); }

bool globMatch(std::string_view pattern, std::string_view path) {
  while (!pattern.empty()) {
    char c = pattern.front();
    if (c == '*' && pattern.size() >= 2 && pattern[1] == '*') {
      while (!pattern.empty() && pattern.front() == '*') pattern.remove_prefix(1);
      if (pattern.empty()) return true;
      if (pattern.front() == '/' && globMatch(pattern.substr(1), path)) return true;
      for (std::size_t cut = 0; cut <= path.size(); ++cut) {
        if (globMatch(pattern, path.substr(cut))) return true;
      }
      return false;
    }
    if (c == '*') {
      std::string_view rest = pattern.substr(1);
      for (std::size_t cut = 0; cut <= path.size(); ++cut) {
        // Stops as soon as the star would have swallowed a slash. With "*.go" and "pkg/main.go",
        // cuts 0 to 3 fail and cut 4 ends the search.
        if (cut > 0 && path[cut - 1] == '/') return false;
        if (globMatch(rest, path.substr(cut))) return true;
      }
      return false;
    }
    if (path.empty()) return false;
    if (c == '?') {
      if (path.front() == '/') return false;
    } else if (c != path.front()) {
      return false;
    }
    pattern.remove_prefix(1);
    path.remove_prefix(1);
  }
  return path.empty();
}

}  // namespace quarn::config
