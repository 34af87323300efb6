/*
 * Keeps extra environment variables in a JSON file and edits them in memory. Each changing method
 * updates the map and then rewrites the complete file from it, so a caller should load first or
 * the variables already on disk are replaced. There are two ways to load: one turns every failure
 * into an empty set, the other reports it so that a later save does not wipe a file that could not
 * be understood.
 */
#include "internal/config/env.hpp"

#include <set>

#include "internal/config/text.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/bounded_read.hpp"
#include "internal/util/files.hpp"
#include "internal/util/json.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"

namespace quarn::config {

std::string GlobalEnvPath() { return JoinPath(platform::ConfigDir(), "env.json"); }

Status ValidateEnvName(std::string_view name) {
  std::string_view trimmed = TrimSpace(name);
  // The explicit length 4 is needed because the set contains a NUL, at which a plain C string
  // would end after "=".
  if (trimmed.empty() ||
      trimmed.find_first_of(std::string_view("=\0\r\n", 4)) != std::string_view::npos) {
    return Fail(kInvalidEnvName);
  }
  return Ok();
}

EnvConfig LoadEnv() {
  EnvConfig config;
  auto data = ReadFileLimited(GlobalEnvPath());
  if (!data) return config;
  auto document = ParseJSON(*data);
  if (!document) return config;
  // Decoding goes into a local map, so a failure partway through, as with {"vars": {"A": 1}},
  // cannot leave some entries in the result.
  std::map<std::string, std::string, std::less<>> vars;
  if (ReadField(*document, "vars", vars)) config.Vars = std::move(vars);
  return config;
}

Result<EnvConfig> LoadEnvStrict() {
  EnvConfig config;
  auto data = ReadFileLimited(GlobalEnvPath());
  if (!data) {
    // Only a missing file counts as empty; another read error, such as denied access, must reach
    // the caller.
    if (IsError(data.error(), kNotExist)) return config;
    return Fail(data.error());
  }
  // Nothing to lose in a blank file.
  if (TrimSpace(*data).empty()) return config;
  auto document = QUARN_TRY(ParseJSON(*data));
  if (document.is_null()) return config;
  if (!document.is_object()) {
    return Fail(Sprintf("expected an object, got %s", JSONTypeName(document)));
  }
  QUARN_TRY(ReadField(document, "vars", config.Vars));
  return config;
}

Status EnvConfig::ApplyPatch(const std::map<std::string, std::string, std::less<>>& set,
                             const std::vector<std::string>& unset) {
  // The first phase only validates and collects into local containers. Any return from the two
  // loops therefore leaves Vars and the file as they were.
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> set_names;
  std::vector<std::pair<std::string, std::string>> to_set;
  for (const auto& [name, value] : set) {
    QUARN_TRY(ValidateEnvName(name));
    std::string trimmed(TrimSpace(name));
    // The map's keys are distinct only before trimming: "A" and " A" are two keys that would end
    // up as one variable.
    if (!seen.insert(trimmed).second) {
      return Fail(Errorf("duplicate environment variable name %q", trimmed));
    }
    set_names.insert(trimmed);
    to_set.emplace_back(trimmed, value);
  }
  std::vector<std::string> to_unset;
  for (const auto& name : unset) {
    QUARN_TRY(ValidateEnvName(name));
    std::string trimmed(TrimSpace(name));
    if (set_names.contains(trimmed)) {
      return Fail(Errorf("environment variable %q cannot be both set and unset", trimmed));
    }
    seen.insert(trimmed);
    to_unset.push_back(std::move(trimmed));
  }
  // From here on Vars changes, and it keeps the changes even if the save then fails.
  for (auto& [name, value] : to_set) Vars[name] = std::move(value);
  for (const auto& name : to_unset) Vars.erase(name);
  return Save();
}

Status EnvConfig::Set(std::string_view name, std::string_view value) {
  QUARN_TRY(ValidateEnvName(name));
  Vars[std::string(TrimSpace(name))] = std::string(value);
  return Save();
}

Status EnvConfig::Unset(std::string_view name) {
  // The map's transparent comparator lets find take the string_view directly. An absent name is no
  // error, and the file is written all the same.
  auto it = Vars.find(TrimSpace(name));
  if (it != Vars.end()) Vars.erase(it);
  return Save();
}

Status EnvConfig::Clear() {
  Vars.clear();
  return Save();
}

Status EnvConfig::Save() const {
  ordered_json vars = ordered_json::object();
  // The map iterates in byte order and ordered_json keeps insertion order, so equal variables give
  // equal files.
  for (const auto& [name, value] : Vars) vars[name] = value;
  ordered_json document = ordered_json::object();
  document["vars"] = std::move(vars);
  JSONWriteOptions options = kIndentedJSON;
  options.trailing_newline = true;
  return WritePrivateFile(GlobalEnvPath(), WriteJSON(document, options));
}

}  // namespace quarn::config
