/*
 * Implements the settings' fallback getters, the built-in defaults and the provider map, which
 * shares its data between copies until one of them changes. Sharing has two levels: copies hold
 * the same table, and separate tables can still hold the same entries. Reads go through view();
 * changes go through own(), which separates the table, and Edit also separates the single entry it
 * hands out. The getters turn unset, blank or out-of-range values into usable ones, so callers
 * should prefer them to the raw fields.
 */
#include "internal/config/settings.hpp"

#include <stdexcept>

#include "internal/config/catalogue.hpp"
#include "internal/config/text.hpp"
#include "internal/platform/platform.hpp"

namespace quarn::config {

// Case and surrounding spaces are ignored, so " Sequential " counts. Any other text, including a
// misspelling, means parallel.
std::string ToolExecutionSettings::EffectiveMode() const {
  return EqualFold(TrimSpace(mode), "sequential") ? "sequential" : "parallel";
}

// Zero and negative values mean 10; there is no upper limit.
std::int64_t ToolExecutionSettings::EffectiveMaxConcurrency() const {
  return maxConcurrency > 0 ? maxConcurrency : 10;
}

// The switch is tested before the level. Once enabled, exactly "strict" selects the strict level
// and any other text, "none" included, gives the standard one.
sandbox::Level SandboxSettings::EffectiveLevel() const {
  if (!enabled) return sandbox::Level::kNone;
  return level == "strict" ? sandbox::Level::kStrict : sandbox::Level::kStandard;
}

sandbox::Options SandboxSettings::Options() const {
  // Designated initializers must follow the declaration order of sandbox::Options. The enabled
  // flag and the level are not carried over; they reach callers through EffectiveLevel.
  return sandbox::Options{.BwrapPath = bwrapPath,
                          .AllowNetwork = allowNetwork,
                          .AllowedRead = allowedRead,
                          .AllowedWrite = allowedWrite,
                          .DeniedPaths = deniedPaths,
                          .PassEnv = passEnv,
                          .TmpSize = tmpSize,
                          .ProtectGit = protectGit};
}

// Tells an explicit 0 from a limit that was never given, which the number alone cannot do.
bool ModelConfig::MaxTokensWasSet() const {
  return fieldSet.has_value() && fieldSet->contains("maxTokens");
}

// Assigning maxTokens directly would leave MaxTokensWasSet unchanged; this keeps the value and its
// record in step.
void ModelConfig::SetMaxTokens(std::int64_t value) {
  maxTokens = value;
  if (!fieldSet) fieldSet.emplace();
  fieldSet->insert("maxTokens");
}

ProviderMap::ProviderMap(std::initializer_list<value_type> entries) {
  // When an id is repeated, the later entry wins.
  for (const auto& [id, entry] : entries) insert_or_assign(id, entry);
}

const ProviderMap::Entries& ProviderMap::view() const {
  // One shared empty table stands in for a map that holds none, so reading never allocates and
  // iterators from repeated view() calls remain comparable.
  static const Entries empty;
  return entries_ ? *entries_ : empty;
}

// The map, held by this copy alone. Its entries may still be shared.
ProviderMap::Entries& ProviderMap::own() {
  if (!entries_) {
    entries_ = std::make_shared<Entries>();
  } else if (entries_.use_count() > 1) {
    // Copies the table of pointers, not the provider entries, so every entry is now shared by the
    // old and the new table. Iterators taken from the old table must not be used with the new one.
    entries_ = std::make_shared<Entries>(*entries_);
  }
  // Sole owner of an object made non-const: no other copy can see a change.
  return const_cast<Entries&>(*entries_);
}

const ProviderConfig& ProviderMap::at(std::string_view id) const {
  auto it = view().find(id);
  if (it == view().end()) throw std::out_of_range("provider map: no entry");
  return *it->second;
}

// Returns null for an unknown id without separating anything. Fetch the pointer again after
// copying the map: the copy shares the entry, and a write through the older pointer would show in
// both.
ProviderConfig* ProviderMap::Edit(std::string_view id) {
  if (!contains(id)) return nullptr;
  // own() must run before the count is read. If two maps share one table, an entry's count may be
  // 1 although both reach it; copying the table raises it to 2, and the next line then clones the
  // entry.
  std::shared_ptr<const ProviderConfig>& slot = own().find(id)->second;
  if (slot.use_count() > 1) slot = std::make_shared<ProviderConfig>(*slot);
  return const_cast<ProviderConfig*>(slot.get());
}

ProviderConfig& ProviderMap::operator[](std::string_view id) {
  if (ProviderConfig* held = Edit(id)) return *held;
  // The new entry is held by this table alone, so it can be handed out for writing without a
  // clone.
  auto [it, added] = own().emplace(std::string(id), std::make_shared<ProviderConfig>());
  return const_cast<ProviderConfig&>(*it->second);
}

bool ProviderMap::emplace(std::string id, ProviderConfig entry) {
  // Checked before own(), so a refused insert leaves both the existing entry and the sharing
  // untouched.
  if (contains(id)) return false;
  own().emplace(std::move(id), std::make_shared<ProviderConfig>(std::move(entry)));
  return true;
}

bool ProviderMap::insert_or_assign(std::string id, ProviderConfig entry) {
  // Has to be worked out before the id is moved from and the entry stored. Replacing swaps the
  // pointer, so other maps keep the old entry.
  const bool added = !contains(id);
  own().insert_or_assign(std::move(id), std::make_shared<ProviderConfig>(std::move(entry)));
  return added;
}

ProviderMap::size_type ProviderMap::erase(std::string_view id) {
  if (!contains(id)) return 0;
  Entries& entries = own();
  // The search is repeated in the table own() returned, because an iterator from view() could
  // belong to the table just left behind.
  entries.erase(entries.find(id));
  return 1;
}

// Compares identity, not content: two equal entries built separately give false, and so does an id
// missing from either map.
bool ProviderMap::SharesEntry(const ProviderMap& other, std::string_view id) const {
  auto mine = view().find(id);
  auto theirs = other.view().find(id);
  return mine != view().end() && theirs != other.view().end() && mine->second == theirs->second;
}

const ProviderConfig* Settings::GetProviderConfig(std::string_view provider_id) const {
  auto it = providers.find(provider_id);
  return it == providers.end() ? nullptr : &it->second;
}

// Searches the settings' own entry alone, with an exact id match, and returns a copy of the first
// hit. ResolveModelConfig is the lookup that also merges in the catalogue.
std::optional<ModelConfig> Settings::GetModelConfig(std::string_view provider_id,
                                                    std::string_view model_id) const {
  const ProviderConfig* entry = GetProviderConfig(provider_id);
  if (entry == nullptr) return std::nullopt;
  for (const auto& model : entry->models) {
    if (model.id == model_id) return model;
  }
  return std::nullopt;
}

std::string Settings::GetShell() const {
  return shellPath.empty() ? platform::DefaultShell() : shellPath;
}

std::string Settings::GetSessionDir() const {
  // Just a configured path goes through ExpandHome; the platform's default is used as it is
  // returned.
  return sessionDir.empty() ? platform::SessionDir() : platform::ExpandHome(sessionDir);
}

std::string Settings::GetGlobalSkillsDir() const {
  return skillsDir.empty() ? platform::SkillsDir() : platform::ExpandHome(skillsDir);
}

// These switches are optionals, so an unset one takes the fallback written here. Keep the
// fallbacks in agreement with DefaultSettings where it sets the same switch.
bool Settings::IsPlanToolEnabled() const { return enablePlanTool.value_or(true); }
bool Settings::IsArtifactEnabled() const { return enableArtifact.value_or(false); }
bool Settings::IsACPArtifactEnabled() const { return enableACPArtifact.value_or(false); }
bool Settings::IsUpdateCheckEnabled() const { return updateCheck.value_or(true); }
bool Settings::IsWebSearchEnabled() const { return webSearch.enabled.value_or(false); }
bool Settings::IsImageGenerationEnabled() const { return imageGeneration.enabled.value_or(false); }
bool Settings::IsWorktreeEnabled() const { return worktree.enabled.value_or(true); }

std::string Settings::WorktreeBranchPrefix() const {
  std::string prefix(TrimSpace(worktree.branchPrefix));
  return prefix.empty() ? "quarn" : prefix;
}

std::string Settings::WorktreeStartCommand() const {
  return std::string(TrimSpace(worktree.startCommand));
}

bool Settings::WorktreePerChildSubagents() const { return worktree.perChildSubagents; }
bool Settings::WorktreeESMEnabled() const { return worktree.esm; }

// Only an explicit false turns this off; a missing section and a section without the key both mean
// on.
bool Settings::IsAttachmentStorageReclaimEnabled() const {
  if (!maintenance) return true;
  return maintenance->reclaimAttachmentStorage.value_or(true);
}

std::string Settings::AttachmentStorageReclaimSchedule() const {
  if (!maintenance) return {};
  return std::string(TrimSpace(maintenance->storageReconcileSchedule));
}

std::vector<std::string> Settings::SkillsDisabled() const {
  if (!skills) return {};
  return skills->disabled;
}

Settings DefaultSettings() {
  Settings s;
  // Cheap despite the size of the catalogue, and later edits to these settings separate the
  // affected entry first, so the catalogue's own rows stay as they are.
  s.providers = BuiltinProviders();  // entries shared until changed
  s.defaultProvider = "deepseek-openai";
  s.defaultModel = "deepseek-v4-flash";
  s.defaultThinkingLevel = "medium";
  s.defaultMode = "yolo";
  s.tuilang = "auto";
  s.toolExecution.mode = "parallel";
  s.toolExecution.maxConcurrency = 10;
  s.statusLine.type = "command";
  s.statusLine.timeoutMs = 800;
  s.statusLine.fallback = "builtin";
  s.enablePlanTool = true;
  s.enableArtifact = false;
  s.enableACPArtifact = false;
  s.webSearch.enabled = false;
  s.webSearch.provider = "openai";
  s.webSearch.providerType = "openai-responses";
  s.imageGeneration.enabled = false;
  s.imageGeneration.provider = "openai";
  s.imageGeneration.apiType = "openai-images";
  s.imageGeneration.baseUrl = std::string(kDefaultImageBaseURL);
  s.imageGeneration.model = "gpt-image-1";
  s.contextFiles.enabled = true;
  s.skillsDir = platform::SkillsDir();
  s.skillHub.defaultMarket = std::string(kDefaultSkillMarket);
  s.skillHub.defaultInstallScope = "project";
  s.skillHub.officialHandles = {std::string(kOfficialSkillHandle)};
  s.compaction.enabled = true;
  s.compaction.reserveTokens = 16384;
  s.compaction.keepRecentTokens = 20000;
  s.sandbox.level = "none";
  s.sandbox.allowedRead = {"/usr",      "/lib",
                           "/lib64",    "/bin",
                           "/sbin",     "/etc/ld.so.cache",
                           "/etc/ssl",  "/etc/ca-certificates",
                           "/dev/null", "/dev/urandom",
                           "/dev/zero"};
  s.sandbox.deniedPaths = {"/etc/shadow", "/etc/gshadow", "/etc/passwd", "/root"};
  s.sandbox.passEnv = {"PATH",  "HOME",   "USER",   "LANG",    "LC_ALL",     "TERM",
                       "SHELL", "GOPATH", "GOROOT", "GOPROXY", "GOMODCACHE", "NODE_PATH"};
  s.sandbox.tmpSize = "100m";
  s.sandbox.protectGit = true;
  s.sessionDir = platform::SessionDir();
  s.theme = "dark";
  s.retry.enabled = true;
  s.retry.maxRetries = 5;
  s.retry.baseDelayMs = 3000;
  // The trailing space is part of each entry: "go " is not a prefix of "gofmt".
  s.approval.bashWhitelist = {"go ", "make ", "git ", "npm ", "yarn ", "node ", "python ", "pip "};
  s.approval.confirmBeforeWrite = true;
  s.worktree.enabled = true;
  s.worktree.branchPrefix = "quarn";
  return s;
}

ProviderMap cloneProviderConfigs(const ProviderMap* providers) {
  // The result shares its entries with the source until either side changes them, whereas
  // cloneProviderConfig below copies the entry at once.
  return providers == nullptr ? ProviderMap{} : *providers;
}

std::optional<ProviderConfig> cloneProviderConfig(const ProviderConfig* config) {
  if (config == nullptr) return std::nullopt;
  return *config;
}

}  // namespace quarn::config
