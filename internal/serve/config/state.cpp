/*
 * Holds the effective serve configuration in memory and keeps it in step with one writable JSON
 * file. A load reads the configuration, lays the run options over it and swaps in a new record.
 * Both updates follow one path, under the exclusive lock from the snapshot on: keep the old file's
 * bytes, build the new text, note the trust state, write, renew the trust, apply, and publish the
 * new record last. The text for the file and the live record are built separately, because the
 * live one also carries the run options. A failure after the write goes through rollBack.
 */
#include "internal/serve/config/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "internal/config/trust.hpp"
#include "internal/serve/config/project_trust.hpp"
#include "internal/util/files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::config {

namespace {

// Any platform other than "wechat" gets the Feishu list, so the caller has to refuse unknown
// platforms first. The returned reference stays valid because both lists are static.
const std::vector<std::string>& AcceptedChannelKeys(const std::string& platform) {
  static const std::vector<std::string> wechat = {
      "enabled", "credPath", "workDir", "autoTyping", "allowedUsers", "ilinkBaseUrl", "cdnBaseUrl"};
  static const std::vector<std::string> feishu = {
      "enabled", "appId", "appSecret", "workDir", "allowedUsers", "allowedChats", "domain"};
  return platform == "wechat" ? wechat : feishu;
}

// The member `key` of `obj` that the reader reads: keys match without regard to letter case
// and the last match wins. Its case twins, which nothing reads, are dropped so that a write
// lands where the next start looks. A missing member is added as `key`.
ordered_json& memberFold(ordered_json& obj, const std::string& key) {
  const ordered_json* read = FindKeyFold(obj, key);
  if (read == nullptr) return obj[key];
  // FindKeyFold gives the value but not how its key is spelled, so the member is found again by
  // comparing addresses.
  std::string kept;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (&it.value() == read) kept = it.key();
  }
  const std::string lower = ToLowerASCII(key);
  // With {"channels": 1, "Channels": 2} the second is read, so kept is "Channels" and the first is
  // erased. Erasing can move the members behind it, so `read` is not used from here on and the
  // result is looked up by name.
  for (auto it = obj.begin(); it != obj.end();) {
    if (it.key() != kept && ToLowerASCII(it.key()) == lower) {
      it = obj.erase(it);
    } else {
      ++it;
    }
  }
  return obj[kept];
}

// memberFold's member, replaced by an empty object when it is not one.
ordered_json& objectField(ordered_json& obj, const std::string& key) {
  ordered_json& v = memberFold(obj, key);
  if (!v.is_object()) v = ordered_json::object();
  return v;
}

// Reads one JSON value from the front of `text`; the rest is left in `rest`.
// Numbers keep their text.
Result<ordered_json> FirstValue(std::string_view text, std::string& rest) {
  std::size_t end = 0;
  auto value = ParseFirstJSON(text, end, {.keep_number_text = true});
  if (!value) return Fail(value.error());
  rest = std::string(text.substr(end));
  return value;
}

bool IsJSONStringValue(const ordered_json& v) { return v.is_string(); }

}  // namespace

// The result has mode 0600 even when the replaced file had a wider one, which is why
// restoreConfigFile sets the old mode again after writing through here.
Status atomicWritePrivateFile(const std::string& path, std::string_view bytes) {
  return WriteFileAtomic(path, bytes,
                         {.mode = 0600,
                          .sync = true,
                          .create_dirs = true,
                          .dir_mode = 0700,
                          .temp_pattern = ".serve-*.tmp"});
}

// Reads no file: effective_ stays null until Reload or SetEffective, and an update made before
// that starts from DefaultConfig.
ServeConfigState::ServeConfigState(std::string writable_path, ConfigLayer layer,
                                   RunOptions overrides, std::string explicit_path)
    : writable_path_(std::move(writable_path)),
      layer_(std::move(layer)),
      overrides_(std::move(overrides)),
      explicit_path_(std::move(explicit_path)) {}

// The returned pointer keeps its record alive after a later update or reload has put another in
// its place.
std::shared_ptr<const Config> ServeConfigState::Effective() const {
  std::shared_lock lock(mu_);
  return effective_;
}

// Leaves the file and reads_ as they are, so Reads still describes the last load and not this
// record.
void ServeConfigState::SetEffective(std::shared_ptr<const Config> cfg) {
  std::unique_lock lock(mu_);
  effective_ = std::move(cfg);
}

Status ServeConfigState::Reload() {
  std::unique_lock lock(mu_);
  return reloadLocked();
}

// Needs mu_ held exclusively. The reads are gathered in a local list and both members are assigned
// after the load succeeded, so a failed load leaves the old pair together.
Status ServeConfigState::reloadLocked() {
  std::vector<ConfigRead> reads;
  Config cfg = QUARN_TRY(loadLocked(reads));
  effective_ = std::make_shared<const Config>(std::move(cfg));
  reads_ = std::move(reads);
  return Ok();
}

std::vector<ConfigRead> ServeConfigState::Reads() const {
  std::shared_lock lock(mu_);
  return reads_;
}

Result<ServeConfigState::fileBefore> ServeConfigState::readWritable() const {
  fileBefore before;
  auto text = ReadFile(writable_path_);
  if (!text) {
    // A file that does not exist is a valid starting point: existed stays false, which later tells
    // restoreConfigFile to delete what the update created.
    if (IsError(text.error(), kNotExist)) return before;
    return Fail(Errorf("read writable serve config %s: %w", writable_path_, text.error()));
  }
  before.existed = true;
  before.bytes = std::move(*text);
  struct stat st {};
  // When stat fails, mode and mtime stay empty and a restore brings back the bytes alone.
  if (::stat(writable_path_.c_str(), &st) == 0) {
    before.mode = st.st_mode;
    before.mtime = st.st_mtim;
  }
  return before;
}

// The restore writes through here too, so an injected writer that fails also makes a rollback
// fail.
Status ServeConfigState::writeConfigFile(std::string_view bytes) const {
  if (write_atomic_) return write_atomic_(writable_path_, bytes);
  return atomicWritePrivateFile(writable_path_, bytes);
}

Status ServeConfigState::restoreConfigFile(const fileBefore& before) const {
  if (!before.existed) {
    // ENOENT counts as success, since the file being gone is the state wanted.
    if (::unlink(writable_path_.c_str()) != 0 && errno != ENOENT) {
      return Fail(ErrnoError("remove", writable_path_, errno));
    }
    return Ok();
  }
  // The bytes go first because the write replaces the file and gives it a new mode and time; set
  // earlier, the old ones would be lost again.
  QUARN_TRY(writeConfigFile(before.bytes));
  if (before.mode && before.mtime) {
    // st_mode also holds the file type, and the mask leaves the permission bits alone: 0100640
    // becomes 0640.
    if (::chmod(writable_path_.c_str(), *before.mode & 0777) != 0) {
      return Fail(ErrnoError("chmod", writable_path_, errno));
    }
    // The first entry is the access time and the second the modification time. The old access time
    // was not kept, so both get the old modification time.
    struct timespec times[2] = {*before.mtime, *before.mtime};
    if (::utimensat(AT_FDCWD, writable_path_.c_str(), times, 0) != 0) {
      return Fail(ErrnoError("chtimes", writable_path_, errno));
    }
  }
  return Ok();
}

// Has to run before the write, because afterwards the gated values on disk are the new ones. For
// the explicit and global layers vouched stays false, which turns the later trust steps into
// no-ops.
ServeConfigState::trustBefore ServeConfigState::inspectTrust() const {
  trustBefore out;
  if (layer_ != "project") return out;
  out.root = quarn::config::ProjectRootOf("");
  auto gates = ProjectServeGates("");
  out.vouched = quarn::config::IsFileTrusted(out.root, quarn::config::ProjectFile::kServe, gates);
  // Without gated values the hash stays empty, and rollBack then has no earlier record to put
  // back.
  if (!gates.empty()) out.hash = quarn::config::GatedValuesHash(gates);
  return out;
}

Status ServeConfigState::vouchForWritten(const trustBefore& trust) const {
  if (!trust.vouched) return Ok();
  // The gates are collected again after the write, so the hash covers the values now in the file
  // and not those inspectTrust saw.
  auto gates = ProjectServeGates("");
  if (gates.empty()) return Ok();
  if (Status st = quarn::config::RecordFileTrust(trust.root, quarn::config::ProjectFile::kServe,
                                                 quarn::config::GatedValuesHash(gates));
      !st) {
    return Fail(Errorf("record project trust: %w", st.error()));
  }
  return Ok();
}

// Puts the file back before the trust hash. If the file cannot be restored, the function stops
// there and the old hash is not recorded for contents it does not match.
Status ServeConfigState::rollBack(const fileBefore& before, const trustBefore& trust) const {
  QUARN_TRY(restoreConfigFile(before));
  if (trust.vouched && !trust.hash.empty()) {
    QUARN_TRY(quarn::config::RecordFileTrust(trust.root, quarn::config::ProjectFile::kServe,
                                             trust.hash));
  }
  return Ok();
}

Result<Config> ServeConfigState::loadLocked(std::vector<ConfigRead>& reads) const {
  Config cfg;
  // An explicit path stands alone: the other layers are not read, and the entry for Reads is built
  // here by hand and marked trusted.
  if (explicit_path_.empty()) {
    cfg = QUARN_TRY(LoadConfig(&reads));
  } else {
    cfg = QUARN_TRY(LoadConfigFrom(explicit_path_));
    reads.push_back({.Path = explicit_path_, .Layer = "explicit", .Trusted = true, .Ignored = {}});
  }
  // The options come after the files so that they win, and the runtime features are worked out
  // from the combined result. Both updates repeat these two calls in this order.
  applyOverrides(cfg, overrides_);
  applyRuntimeFeatures(cfg);
  return cfg;
}

Result<std::shared_ptr<Config>> ServeConfigState::UpdateFull(std::string_view body,
                                                             const ApplyFunc& apply) {
  // Parsing comes before the lock, so a malformed body is refused without waiting for a running
  // update.
  auto doc = ParseJSON(body, {.keep_number_text = true});
  if (!doc) return Fail(Errorf("decode serve config: %w", doc.error()));
  // A body that names no setting would change nothing but could, taken as a whole document,
  // reset the file to the defaults (authentication off, the tokens gone): refused.
  if (!NamesConfigKey(*doc)) {
    return Fail(Sprintf("decode serve config: expected an object with at least one setting, got %s",
                        doc->is_object() ? std::string("none") : JSONTypeName(*doc)));
  }
  std::unique_lock lock(mu_);
  fileBefore before = QUARN_TRY(readWritable());

  // The body's keys are laid over the file's own record, so that a key it leaves out keeps its
  // value. A file that cannot be read as a configuration gives the defaults, as a missing one
  // does; values an option governs come back from it, so that no option (--unsafe above all)
  // is ever written.
  auto from_file = LoadConfigFrom(writable_path_);
  const Config file = from_file ? *from_file : DefaultConfig();
  // `file` stays untouched beside the copy the body is laid over, because stripRunOverrides takes
  // the file's own values from it.
  Config to_write = file;
  if (Status st = DecodeConfigBytesInto(to_write, body); !st) {
    return Fail(Errorf("decode serve config: %w", st.error()));
  }
  normalize(to_write);
  stripRunOverrides(to_write, file, overrides_);

  ordered_json out = CanonicalJSON(to_write);
  // Laying the result over the old document keeps members the configuration does not know, such as
  // "odd": 1. Old text that is blank, broken or not an object is replaced by the canonical form,
  // whereas UpdateChannel refuses the latter two.
  if (before.existed && !TrimSpace(before.bytes).empty()) {
    if (auto existing = ParseJSON(before.bytes, {.keep_number_text = true});
        existing && existing->is_object()) {
      out = LayCanonicalOver(*existing, to_write);
    }
  }
  const trustBefore trust = inspectTrust();
  QUARN_TRY(writeConfigFile(WriteJSON(out, kIndentedJSON) + "\n"));

  // What the user writes through the API into a project file that was trusted stays trusted;
  // an untrusted file's gated keys stay ignored.
  auto undo = [&](const char* what, const Error& why) -> Error {
    if (Status rs = rollBack(before, trust); !rs) {
      return Errorf("%s: %w; restore config: %v", what, why, rs.error());
    }
    return Errorf("%s: %w", what, why);
  };
  if (Status st = vouchForWritten(trust); !st) return Fail(undo("update serve config", st.error()));
  // Live, the body is laid over the configuration in force the same way (the options winning
  // again), and checked as a start would check it.
  Config next = effective_ ? *effective_ : DefaultConfig();
  if (Status st = DecodeConfigBytesInto(next, body); !st) {
    return Fail(undo("decode serve config", st.error()));
  }
  applyOverrides(next, overrides_);
  applyRuntimeFeatures(next);
  // The check runs on the combined result, since a body can be fine alone and still be refused
  // together with the listen address or tokens already in force. The file is written by now, so a
  // refusal has to undo it.
  if (Status st = openaiapi::config::validateListenSecurity(&next.API, overrides_.Unsafe); !st) {
    return Fail(undo("decode serve config", st.error()));
  }
  auto effective = std::make_shared<const Config>(std::move(next));
  // Runs with mu_ held, and mu_ is not recursive: the callback must not call Effective, Reload,
  // Reads or an update on this same state. An empty function skips the step.
  if (apply) {
    if (Status st = apply(effective); !st) return Fail(undo("apply serve config", st.error()));
  }
  // Published only once apply has accepted it, so readers do not see a configuration that was
  // rolled back.
  effective_ = effective;
  return cloneServeConfig(effective.get());
}

Result<ordered_json> parseChannelConfigPatch(const std::string& platform, std::string_view body) {
  std::string rest;
  auto value = FirstValue(body, rest);
  if (!value) return Fail(Errorf("decode %s channel config: %w", platform, value.error()));
  // Null passes here and is refused further down, so that "null {}" is reported as multiple values
  // and a lone null with its own message.
  if (!value->is_null() && !value->is_object()) {
    return Fail(Sprintf("decode %s channel config: expected an object, got %s", platform,
                        JSONTypeName(*value)));
  }
  // For "{} {}" the rest is " {}", which parses and gives the multiple values error; for "{} x"
  // the parse error of the rest is reported.
  if (!TrimSpace(rest).empty()) {
    std::string after;
    auto second = FirstValue(rest, after);
    if (second) return Fail(Sprintf("decode %s channel config: multiple JSON values", platform));
    return Fail(Errorf("decode %s channel config: %w", platform, second.error()));
  }
  if (value->is_null()) return Fail("channel config must be an object");
  // Must come before AcceptedChannelKeys, which would treat an unknown platform as Feishu.
  if (platform != "wechat" && platform != "feishu") {
    return Fail(Sprintf("unsupported channel %q", platform));
  }
  const auto& accepted = AcceptedChannelKeys(platform);
  for (auto it = value->begin(); it != value->end(); ++it) {
    // The match is exact, letter case included: "AppID" is refused in a patch although the same
    // spelling is accepted in the file.
    if (std::find(accepted.begin(), accepted.end(), it.key()) == accepted.end()) {
      return Fail(Sprintf("unsupported %s channel field %q", platform, it.key()));
    }
  }
  if (value->contains("enabled") && !(*value)["enabled"].is_boolean()) {
    return Fail("enabled must be a boolean");
  }
  // Lists the string keys of both platforms. Those foreign to this one were refused above and are
  // simply not found. A null value is not a string and is refused.
  for (const char* key :
       {"credPath", "workDir", "appId", "appSecret", "ilinkBaseUrl", "cdnBaseUrl", "domain"}) {
    if (value->contains(key) && !IsJSONStringValue((*value)[key])) {
      return Fail(Sprintf("%s must be a string", key));
    }
  }
  // A sender list decides who may drive a session: anything but strings is refused whole.
  for (const char* key : {"allowedUsers", "allowedChats"}) {
    if (!value->contains(key)) continue;
    const ordered_json& list = (*value)[key];
    // An empty array passes, and applying it empties the stored list.
    bool ok = list.is_array() &&
              std::all_of(list.begin(), list.end(), [](const auto& v) { return v.is_string(); });
    if (!ok) return Fail(Sprintf("%s must be a list of strings", key));
  }
  if (value->contains("autoTyping") && !(*value)["autoTyping"].is_boolean()) {
    return Fail("autoTyping must be a boolean");
  }
  return std::move(*value);
}

// Expects a patch that parseChannelConfigPatch accepted. Scalars of the wrong type are skipped,
// but a list entry that is not a string would make get throw.
Status applyEffectiveChannelPatch(Config& cfg, const std::string& platform,
                                  const ordered_json& patch) {
  auto str = [&](const char* key, std::string& out) {
    if (patch.contains(key) && patch[key].is_string()) out = patch[key].get<std::string>();
  };
  auto list = [&](const char* key, std::vector<std::string>& out) {
    if (!patch.contains(key) || !patch[key].is_array()) return;
    // The patch's list replaces the old one; entries are not merged.
    out.clear();
    for (const auto& v : patch[key]) out.push_back(v.get<std::string>());
  };
  if (platform == "feishu") {
    if (patch.contains("enabled") && patch["enabled"].is_boolean()) {
      // The switch is stored in two places, the channel and the feature flag, and both have to
      // change together. UpdateChannel mirrors it in the file the same way.
      cfg.Channels.Feishu.Enabled = cfg.Features.feishu = patch["enabled"].get<bool>();
    }
    str("appId", cfg.Channels.Feishu.AppID);
    str("appSecret", cfg.Channels.Feishu.AppSecret);
    str("workDir", cfg.Channels.Feishu.WorkDir);
    list("allowedUsers", cfg.Channels.Feishu.AllowedUsers);
    list("allowedChats", cfg.Channels.Feishu.AllowedChats);
    str("domain", cfg.Channels.Feishu.Domain);
    return Ok();
  }
  if (platform == "wechat") {
    if (patch.contains("enabled") && patch["enabled"].is_boolean()) {
      cfg.Channels.Wechat.Enabled = cfg.Features.wechat = patch["enabled"].get<bool>();
    }
    str("credPath", cfg.Channels.Wechat.CredPath);
    str("workDir", cfg.Channels.Wechat.WorkDir);
    if (patch.contains("autoTyping") && patch["autoTyping"].is_boolean()) {
      cfg.Channels.Wechat.AutoTyping = patch["autoTyping"].get<bool>();
    }
    list("allowedUsers", cfg.Channels.Wechat.AllowedUsers);
    str("ilinkBaseUrl", cfg.Channels.Wechat.IlinkBaseURL);
    str("cdnBaseUrl", cfg.Channels.Wechat.CdnBaseURL);
    return Ok();
  }
  return Fail(Sprintf("unsupported channel %q", platform));
}

ordered_json effectiveChannelConfig(const Config& cfg, const std::string& platform) {
  if (platform == "wechat") {
    const auto& w = cfg.Channels.Wechat;
    return {{"enabled", w.Enabled},
            {"cred_path", w.CredPath},
            {"work_dir", w.WorkDir},
            {"auto_typing", w.AutoTyping},
            {"allowed_users", w.AllowedUsers},
            {"ilink_base_url", w.IlinkBaseURL},
            {"cdn_base_url", w.CdnBaseURL}};
  }
  const auto& f = cfg.Channels.Feishu;
  return {{"enabled", f.Enabled},
          {"app_id", f.AppID},
          {"app_secret", f.AppSecret},
          {"work_dir", f.WorkDir},
          {"allowed_users", f.AllowedUsers},
          {"allowed_chats", f.AllowedChats},
          {"domain", f.Domain}};
}

Result<channelConfigPatchResponse> ServeConfigState::UpdateChannel(const std::string& platform,
                                                                   std::string_view body,
                                                                   const ApplyFunc& apply) {
  std::unique_lock lock(mu_);
  ordered_json patch = QUARN_TRY(parseChannelConfigPatch(platform, body));
  fileBefore before = QUARN_TRY(readWritable());
  ordered_json doc = ordered_json::object();
  if (before.existed && !TrimSpace(before.bytes).empty()) {
    auto parsed = ParseJSON(before.bytes, {.keep_number_text = true});
    if (!parsed) {
      return Fail(Errorf("parse writable serve config %s: %w", writable_path_, parsed.error()));
    }
    // Null or any other non-object has nothing to merge into: refused, nothing written.
    if (!parsed->is_object()) {
      return Fail(Sprintf("parse writable serve config %s: expected an object, got %s",
                          writable_path_, JSONTypeName(*parsed)));
    }
    doc = std::move(*parsed);
  }
  // objectField adds a section that does not exist and replaces one that is not an object, so
  // "channels": "text" becomes an object holding just this platform.
  ordered_json& channel = objectField(objectField(doc, "channels"), platform);
  for (auto it = patch.begin(); it != patch.end(); ++it) memberFold(channel, it.key()) = it.value();
  // Copied before "features" is looked up, because adding that member to doc can move the others
  // and leave `channel` dangling.
  ordered_json configured = channel;
  ordered_json& features = objectField(doc, "features");  // `channel` is not used past here
  // Looks at the merged entry and not at the patch, so an "enabled" already in the file is
  // mirrored even when the patch leaves it out. Without one, the features object gets no entry.
  if (const ordered_json* enabled = FindKeyFold(configured, "enabled");
      enabled != nullptr && enabled->is_boolean()) {
    memberFold(features, platform) = *enabled;
  }
  std::string text = WriteJSON(doc, {.indent = 2, .sort_keys = true});

  std::shared_ptr<Config> next =
      effective_ ? cloneServeConfig(effective_.get()) : std::make_shared<Config>(DefaultConfig());
  if (!next) return Fail("marshal serve config patch: copy failed");
  // The live record is completed before the write, so an error here can return directly with
  // nothing to roll back.
  QUARN_TRY(applyEffectiveChannelPatch(*next, platform, patch));
  applyOverrides(*next, overrides_);
  applyRuntimeFeatures(*next);

  const trustBefore trust = inspectTrust();
  QUARN_TRY(writeConfigFile(text + "\n"));
  if (Status st = vouchForWritten(trust); !st) {
    if (Status rs = rollBack(before, trust); !rs) {
      return Fail(Errorf("update channel config: %w; restore config: %v", st.error(), rs.error()));
    }
    return Fail(Errorf("update channel config: %w", st.error()));
  }
  std::shared_ptr<const Config> effective = next;
  if (apply) {
    if (Status st = apply(effective); !st) {
      if (Status rs = rollBack(before, trust); !rs) {
        return Fail(Errorf("apply channel config: %w; restore config: %v", st.error(), rs.error()));
      }
      return Fail(Errorf("apply channel config: %w", st.error()));
    }
  }
  effective_ = effective;
  channelConfigPatchResponse out;
  out.Layer = layer_;
  out.Path = writable_path_;
  out.Platform = platform;
  // Sorted like the text just written, so the reply shows the keys in the file's order.
  out.Configured = SortKeys(configured);
  out.Effective = effectiveChannelConfig(*effective, platform);
  out.Restart = {{"platform", platform}};
  return out;
}

Result<std::shared_ptr<ServeConfigState>> loadServeConfigState(const RunOptions& options) {
  std::string path;
  ConfigLayer layer;
  if (!options.ConfigPath.empty()) {
    path = options.ConfigPath;
    layer = "explicit";
  } else {
    const std::string project = ProjectConfigPath();
    struct stat st {};
    if (::stat(project.c_str(), &st) == 0) {
      path = project;
      // Only ENOENT means there is no project file. Another stat error, such as a denied folder,
      // stops the start instead of silently choosing the global file.
      layer = "project";
    } else if (errno == ENOENT) {
      path = ConfigPath();
      layer = "global";
    } else {
      return Fail(Errorf("inspect project serve config: %w", ErrnoError("stat", project, errno)));
    }
  }
  // The last argument is empty unless a path was given, and that is what makes loadLocked choose
  // between the layered load and the single file.
  auto state = std::make_shared<ServeConfigState>(path, layer, options, options.ConfigPath);
  QUARN_TRY(state->Reload());
  return state;
}

}  // namespace quarn::serve::config
