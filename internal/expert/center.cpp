/*
 * Bundles are read from three layers and written to two of them. Center looks across all three and
 * lets a project bundle win over a global one and a global one over a built-in, while Manager
 * works inside one named scope. Create and Update check the name and scope, build the bundle in a
 * staging folder inside the layer, load it back to validate it, and only then rename it into
 * place. Names pass through one path check before they are joined to a folder, and results are
 * returned as errors, not exceptions.
 */
#include "internal/expert/center.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "internal/config/settings_files.hpp"
#include "internal/platform/platform.hpp"
#include "internal/util/files.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::expert {
namespace fs = std::filesystem;
namespace {

// Returns the trimmed name if it is a single path component. Both slash kinds are refused on every
// platform, so a/b and a\b fail alike. The format argument takes the trimmed name, not the raw
// one.
Result<std::string> validatePathName(std::string_view raw, std::string_view blank_message,
                                     std::string_view invalid_format) {
  const std::string name(TrimSpace(raw));
  if (name.empty()) return Fail(std::string(blank_message));
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || Base(name) != name) {
    return Fail(Errorf(invalid_format, name));
  }
  return name;
}

Result<std::string> validateAgentID(std::string_view id) {
  const std::string trimmed(TrimSpace(id));
  // Blank ids are caught here so that the message quotes the raw text; validatePathName would
  // answer with its blank message, which is empty in this call.
  if (trimmed.empty()) return Fail(Errorf("invalid agent id %q", id));
  return validatePathName(id, "", "invalid agent id %q");
}

// The row is named after the folder, never after the manifest, so a bundle with a wrong name
// inside is still listed where it can be found. When decoding fails, type and display name stay
// empty and only the reason is filled.
Summary summaryFromManifest(const std::string& dir_name, std::string_view source,
                            std::string_view bytes) {
  Summary summary;
  summary.name = dir_name;
  summary.source = source;
  auto manifest = DecodeManifest(bytes);
  if (!manifest) {
    summary.invalid = true;
    summary.invalidReason = Sprintf("%s 解析失败: %v", "expert.json", manifest.error());
    return summary;
  }
  summary.expertType = manifest->ExpertType;
  summary.displayName = manifest->DisplayName;
  // An empty problem text is what marks the manifest as valid.
  summary.invalidReason = ManifestProblem(*manifest, dir_name);
  summary.invalid = !summary.invalidReason.empty();
  return summary;
}

// Directories are taken as they are: a symbolic link in a layer is not followed.
bool isRealDir(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

// Unlike isRealDir this follows links, so a link to a file counts as a file. A missing path or a
// failed stat gives false.
bool isFile(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Lists one disk layer and never fails: an empty dir, a missing folder or a path that is not a
// folder gives no rows. Names are gathered first and sorted, because directory order is
// unspecified.
std::vector<Summary> listOSLayer(const std::string& dir, std::string_view source) {
  std::vector<Summary> out;
  if (dir.empty()) return out;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path bundle = fs::path(dir) / name;
    if (!isRealDir(bundle)) continue;
    auto bytes = ReadFile(bundle / "expert.json");
    // A folder without a readable expert.json directly inside is no bundle. This also keeps
    // staging folders out of the list, since their manifest lies one level deeper.
    if (!bytes) continue;
    out.push_back(summaryFromManifest(name, source, *bytes));
  }
  return out;
}

Status makeDir(const fs::path& path) {
  QUARN_TRY(EnsureDir(path, 0755));
  // The mode given at creation is cut by the umask, so it is set again here to get exactly 0755.
  if (::chmod(path.c_str(), 0755) != 0) return Fail(ErrnoError("chmod", path.string(), errno));
  return Ok();
}

Status writePrivate(const fs::path& path, std::string_view data) {
  return WriteFileAtomic(path, data, AtomicWriteOptions{.mode = 0600});
}

// Writes the manifest and agent files under target and stops at the first failure, leaving what
// was written so far. It must therefore be pointed at a staging path that the caller removes, as
// publish does.
Status writeManagedBundle(const fs::path& target, const ManagedBundle& draft) {
  if (Status st = makeDir(target); !st)
    return Fail(Errorf("create agents directory: %w", st.error()));
  if (Status st = makeDir(target / "agents"); !st) {
    return Fail(Errorf("create agents directory: %w", st.error()));
  }
  const std::string manifest =
      WriteJSON(ToJSON(draft.Manifest), JSONWriteOptions{.indent = 2, .trailing_newline = true});
  if (Status st = writePrivate(target / "expert.json", manifest); !st) {
    return Fail(Errorf("write expert manifest: %w", st.error()));
  }
  for (const auto& [raw_id, text] : draft.Agents) {
    // The id becomes a file name, so it is checked before the join: solo gives agents/solo.md,
    // while ../evil is refused because of its slash.
    const std::string id = QUARN_TRY(validateAgentID(raw_id));
    if (Status st = writePrivate(target / "agents" / (id + ".md"), text); !st) {
      return Fail(Errorf("write agent %q: %w", id, st.error()));
    }
  }
  return Ok();
}

// Copies regular files and folders only: a link could point outside the layer.
Status copySkillsTree(const fs::path& from, const fs::path& to) {
  QUARN_TRY(makeDir(to));
  std::error_code ec;
  // The entries are collected before anything is copied, so an error while reading the folder is
  // reported before any child is written. Each subfolder is then handled by recursion.
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return Fail(ErrnoError("open", from.string(), ec.value()));
  for (const auto& entry : entries) {
    const auto type = entry.symlink_status(ec).type();
    const fs::path dest = to / entry.path().filename();
    if (type == fs::file_type::directory) {
      QUARN_TRY(copySkillsTree(entry.path(), dest));
    } else if (type == fs::file_type::regular) {
      auto data = QUARN_TRY(ReadFile(entry.path()));
      // Copies get mode 0600 and folders 0755, whatever the source had.
      QUARN_TRY(writePrivate(dest, data));
    }
  }
  return Ok();
}

// Maps agent id to full file text for the .md files directly in agents/. Other files and
// subfolders are skipped, but a missing agents/ folder, a bad id or an unreadable file fails the
// whole read.
Result<std::map<std::string, std::string>> readAgentSources(const fs::path& bundle) {
  const fs::path dir = bundle / "agents";
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) {
    return Fail(Errorf("read agents directory: %w", ErrnoError("open", dir.string(), ec.value())));
  }
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    const std::string file = entry.path().filename().string();
    if (entry.is_directory(ec) || !file.ends_with(".md")) continue;
    // Drops the three characters of .md, so solo.md gives the id solo.
    const std::string id = QUARN_TRY(validateAgentID(file.substr(0, file.size() - 3)));
    auto text = ReadFile(entry.path());
    if (!text) return Fail(Errorf("read agent %q: %w", id, text.error()));
    out.emplace(id, std::move(*text));
  }
  return out;
}

Status defaultRename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Fail(ErrnoError("rename", from.string() + " " + to.string(), ec.value()));
  return Ok();
}

enum class Lookup { kMissing, kDir, kOther };

// Tells a free name from a taken one without following links: a link or a plain file is kOther,
// even if the link leads to a folder. Only a missing path counts as free; other errors, such as no
// permission, are returned so that they are not mistaken for a free name.
Result<Lookup> lookupBundleDir(const fs::path& path, const std::string& name) {
  std::error_code ec;
  auto st = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(
        Errorf("inspect expert %q: %w", name, ErrnoError("stat", path.string(), ec.value())));
  }
  if (!fs::exists(st)) return Lookup::kMissing;
  return st.type() == fs::file_type::directory ? Lookup::kDir : Lookup::kOther;
}

// Precondition of Update and Delete: the path is returned only for a real folder. It does not ask
// for a valid manifest, so a broken bundle can still be replaced or deleted.
Result<std::string> existingBundleDir(std::string_view scope, const std::string& dir,
                                      const std::string& name) {
  const fs::path path = fs::path(dir) / name;
  switch (QUARN_TRY(lookupBundleDir(path, name))) {
    case Lookup::kMissing:
      return Fail(Errorf("%s expert %q not found", scope, name));
    case Lookup::kOther:
      return Fail(Errorf("%s expert %q is not a directory", scope, name));
    case Lookup::kDir:
      break;
  }
  return path.string();
}

}  // namespace

Result<std::string> ValidateBundleName(std::string_view name) {
  return validatePathName(name, "expert name 不能为空", "invalid expert name %q");
}

ordered_json ToJSON(const Summary& s) {
  ordered_json out = ordered_json::object();
  out["name"] = s.name;
  out["expertType"] = s.expertType;
  out["displayName"] = ordered_json{{"zh", s.displayName.zh}, {"en", s.displayName.en}};
  out["source"] = s.source;
  out["invalid"] = s.invalid;
  // The key is left out for a valid bundle, so readers must not expect it.
  SetUnlessEmpty(out, "invalidReason", s.invalidReason);
  return out;
}

ordered_json ToJSON(const ManagedBundle& b) {
  ordered_json agents = ordered_json::object();
  for (const auto& [id, text] : b.Agents) agents[id] = text;
  return ordered_json{{"scope", b.Scope}, {"manifest", ToJSON(b.Manifest)}, {"agents", agents}};
}

// Stops at the first field that fails, so out can then hold new values for the earlier fields and
// old ones for the rest.
Status ReadOver(const ordered_json& object, ManagedBundle& out) {
  QUARN_TRY(ReadField(object, "scope", out.Scope));
  QUARN_TRY(ReadField(object, "manifest", out.Manifest));
  return ReadField(object, "agents", out.Agents);
}

// ---------------------------------------------------------------------------------------
// Center

Center::Center(std::string project_dir, std::shared_ptr<const skills::FileSystem> builtin)
    : ProjectDir(std::move(project_dir)), builtin_(builtin ? std::move(builtin) : BuiltinFS()) {}

std::string Center::ProjectExpertsDir() const {
  // The empty result means that there is no project layer; List and Get both rely on it to skip
  // the layer.
  if (TrimSpace(ProjectDir).empty()) return {};
  return config::ProjectPathFor(ProjectDir, {"experts"});
}

std::string Center::GlobalExpertsDir() { return JoinPath(platform::ConfigDir(), "experts"); }

std::vector<Summary> Center::List() const {
  // Keyed by bundle name. Layers are entered from weakest to strongest and each assignment
  // replaces the whole row, so an invalid project bundle hides a valid built-in one too.
  std::map<std::string, Summary> table;
  if (auto entries = builtin_->ReadDir(".")) {
    for (const auto& entry : *entries) {
      if (!entry.is_dir) continue;
      auto bytes = builtin_->ReadFile(entry.name + "/expert.json");
      if (!bytes) continue;
      table[entry.name] = summaryFromManifest(entry.name, kScopeBuiltin, *bytes);
    }
  }
  for (auto& s : listOSLayer(GlobalExpertsDir(), kScopeGlobal)) table[s.name] = std::move(s);
  for (auto& s : listOSLayer(ProjectExpertsDir(), kScopeProject)) table[s.name] = std::move(s);
  std::vector<Summary> out;
  // Map order is byte order by name, which gives the sorting that Catalogue promises.
  for (auto& [name, summary] : table) out.push_back(std::move(summary));
  return out;
}

Result<std::shared_ptr<const Bundle>> Center::Get(const std::string& raw_name) const {
  const std::string name = QUARN_TRY(ValidateBundleName(raw_name));
  // Strongest layer first, the reverse of List, because the first hit ends the search. Once
  // expert.json is found, a load error is returned and weaker layers are not tried; a folder
  // without that file hides nothing.
  for (const std::string& layer : {ProjectExpertsDir(), GlobalExpertsDir()}) {
    if (layer.empty()) continue;
    const fs::path dir = fs::path(layer) / name;
    if (isFile(dir / "expert.json")) {
      return std::make_shared<const Bundle>(QUARN_TRY(LoadBundle(dir.string())));
    }
  }
  // The read serves only as an existence test; LoadBundleFS does the loading.
  if (builtin_->ReadFile(name + "/expert.json")) {
    return std::make_shared<const Bundle>(QUARN_TRY(LoadBundleFS(builtin_, name)));
  }
  return Fail(Errorf("expert %q not found", name));
}

// ---------------------------------------------------------------------------------------
// Manager

Result<std::string> Manager::scopeDir(std::string_view scope) const {
  if (scope == kScopeGlobal) {
    // The override is used only for the global scope. A blank one falls back to the folder that
    // Center reads.
    if (!TrimSpace(GlobalDir).empty()) return CleanPath(GlobalDir);
    return Center::GlobalExpertsDir();
  }
  if (scope == kScopeProject) {
    if (TrimSpace(ProjectDir).empty()) {
      // A blank project is an error here, while Center just goes on without that layer.
      return Fail("project scope requires an absolute workspace directory");
    }
    return config::ProjectPathFor(ProjectDir, {"experts"});
  }
  return Fail(Errorf("expert scope %q is not writable; builtin experts are read-only", scope));
}

Result<std::vector<Summary>> Manager::ListScope(std::string_view scope) const {
  const std::string dir = QUARN_TRY(scopeDir(scope));
  // Only the scope can fail; a layer folder that does not exist yet gives an empty list.
  return listOSLayer(dir, scope);
}

Result<ManagedBundle> Manager::Get(std::string_view scope, std::string_view raw_name) const {
  const std::string name = QUARN_TRY(ValidateBundleName(raw_name));
  const std::string dir = QUARN_TRY(scopeDir(scope));
  const fs::path bundle_dir = fs::path(dir) / name;
  if (!isRealDir(bundle_dir) || !isFile(bundle_dir / "expert.json")) {
    return Fail(Errorf("%s expert %q not found", scope, name));
  }
  Bundle bundle = QUARN_TRY(LoadBundle(bundle_dir.string()));
  // An invalid bundle is an error here, whereas Center::Get hands it back for its caller to judge.
  if (bundle.Invalid) {
    return Fail(Errorf("expert bundle %q is invalid: %s", name, bundle.InvalidReason));
  }
  ManagedBundle out;
  out.Scope = scope;
  out.Manifest = std::move(bundle.Manifest);
  // The agent texts are read from the files again so that an editor gets each source as it stands
  // on disk.
  out.Agents = QUARN_TRY(readAgentSources(bundle_dir));
  return out;
}

namespace {
// The bundle name of a draft for `scope`, after the draft checks.
Result<std::string> draftName(std::string_view scope, const ManagedBundle& draft) {
  // A draft without a scope fits any requested one; a filled one must match it.
  if (!draft.Scope.empty() && draft.Scope != scope) {
    return Fail(Errorf("bundle scope %q does not match requested scope %q", draft.Scope, scope));
  }
  // The result is trimmed but the draft keeps its own spelling. A manifest name with spaces around
  // it passes here and is refused in publish, where it no longer equals the folder name.
  return ValidateBundleName(draft.Manifest.Name);
}
}  // namespace

Result<ManagedBundle> Manager::Create(std::string_view scope, const ManagedBundle& draft) const {
  const std::string name = QUARN_TRY(draftName(scope, draft));
  const std::string dir = QUARN_TRY(scopeDir(scope));
  // Anything at that path blocks the creation, a plain file or a link as well as a bundle. Other
  // layers are not consulted, so the name of a built-in may be reused.
  if (QUARN_TRY(lookupBundleDir(fs::path(dir) / name, name)) != Lookup::kMissing) {
    return Fail(Errorf("%s expert %q already exists", scope, name));
  }
  QUARN_TRY(publish(dir, name, false, draft));
  // The result is read back from disk, so the caller sees what was stored, not its own draft.
  return Get(scope, name);
}

Result<ManagedBundle> Manager::Update(std::string_view scope, const ManagedBundle& draft) const {
  const std::string name = QUARN_TRY(draftName(scope, draft));
  const std::string dir = QUARN_TRY(scopeDir(scope));
  QUARN_TRY(existingBundleDir(scope, dir, name));
  QUARN_TRY(publish(dir, name, true, draft));
  return Get(scope, name);
}

Status Manager::Delete(std::string_view scope, std::string_view raw_name) const {
  const std::string name = QUARN_TRY(ValidateBundleName(raw_name));
  const std::string dir = QUARN_TRY(scopeDir(scope));
  const std::string path = QUARN_TRY(existingBundleDir(scope, dir, name));
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Fail(ErrnoError("remove", path, ec.value()));
  return Ok();
}

// Builds and validates the bundle in staging, then moves it into place. With replace set, the
// caller must already have made sure that the target exists.
Status Manager::publish(const std::string& dir, const std::string& name, bool replace,
                        const ManagedBundle& draft) const {
  if (Status st = EnsureDir(dir, 0755); !st) {
    return Fail(Errorf("create experts directory: %w", st.error()));
  }
  // Staging sits inside the layer because a rename cannot cross file systems.
  std::string pattern = (fs::path(dir) / ".expert-write-XXXXXX").string();
  // mkdtemp overwrites the six X characters in the buffer with a unique suffix, so pattern holds
  // the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Fail(Errorf("create expert staging directory: %w", ErrnoError("mkdir", pattern, errno)));
  }
  const fs::path staging = pattern;
  // Clears the staging folder on every return, success included. Errors are swallowed, as a
  // destructor must not throw.
  struct RemoveStaging {
    fs::path path;
    ~RemoveStaging() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{staging};

  // The staged folder carries the final name because validation compares the manifest name with
  // the folder name.
  const fs::path staged = staging / name;
  const fs::path target = fs::path(dir) / name;
  QUARN_TRY(writeManagedBundle(staged, draft));
  // A draft holds no skills, so those of the current bundle are copied in before validation and
  // the check sees the complete result.
  if (replace && isRealDir(target / "skills")) {
    if (Status st = copySkillsTree(target / "skills", staged / "skills"); !st) {
      return Fail(Errorf("copy expert skills: %w", st.error()));
    }
  }
  Bundle check = QUARN_TRY(LoadBundle(staged.string()));
  // Up to this point the target has only been read, so an invalid draft leaves it unchanged.
  if (check.Invalid) return Fail(Errorf("expert bundle is invalid: %s", check.InvalidReason));

  const auto& rename = PublishRename ? PublishRename : defaultRename;
  if (!replace) {
    if (Status st = rename(staged, target); !st) {
      return Fail(Errorf("publish expert bundle: %w", st.error()));
    }
    return Ok();
  }
  // A folder cannot be renamed onto one that has content, so the old bundle is first moved aside.
  // Lying inside staging, it is deleted by the cleanup once the new one is in place.
  const fs::path previous = staging / ".previous";
  // Uses defaultRename directly, so a replaced PublishRename affects only the final move.
  if (Status st = defaultRename(target, previous); !st) {
    return Fail(Errorf("stage previous expert bundle: %w", st.error()));
  }
  // On failure the old bundle has to leave staging before this function returns, because the
  // cleanup deletes whatever is still in there.
  if (Status st = rename(staged, target); !st) {
    (void)defaultRename(previous, target);
    return Fail(Errorf("publish expert bundle: %w", st.error()));
  }
  return Ok();
}

}  // namespace quarn::expert
