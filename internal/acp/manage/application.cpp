// The application settings page: ten fixed sections of the settings shown from the effective
// settings, and a patch that checks every value on its raw JSON text before merging the
// sections into the global settings file in one save.
#include "internal/acp/manage/application.hpp"

#include <charconv>

#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

// The kinds differ in how they treat null and spaces: a string, integer or list may be null, a
// boolean may not; kMode ignores surrounding spaces, kExecutionMode does not. AppValueProblem
// holds the rule for each.
enum class AppKind { kBool, kString, kInt, kList, kMode, kExecutionMode };

// One writable field. The name is both the key accepted in a patch and the key written to the
// settings file, so changing it changes the stored format.
struct AppKey {
  std::string_view name;
  AppKind kind;
  // Smallest value accepted. Null is checked as 0, so a minimum of 1 also refuses null.
  std::int64_t min = 0;  // for kInt
};

struct AppSection {
  std::string_view name;
  std::vector<AppKey> keys;
};

// The writable keys of each section; "defaults" keys are top-level settings keys.
const std::vector<AppSection>& AppSections() {
  using K = AppKind;
  // Built once, on the first call, and not changed afterwards, so the pointers FindAppSection and
  // FindAppKey return into it stay valid. The table decides what a patch may write;
  // manageApplicationView lists separately what is shown, so a new field needs an entry in both.
  // The two differ on purpose for the image token, which can be written but is shown as the flag
  // tokenConfigured.
  static const std::vector<AppSection> sections = {
      {"approval",
       {{"bashBlacklist", K::kList},
        {"bashWhitelist", K::kList},
        {"confirmBeforeWrite", K::kBool}}},
      {"compaction",
       {{"enabled", K::kBool},
        {"keepRecentTokens", K::kInt, 0},
        {"reserveTokens", K::kInt, 0},
        {"template", K::kString},
        {"tokenizer", K::kString},
        {"tokenizerModel", K::kString}}},
      {"contextFiles", {{"enabled", K::kBool}, {"extraFiles", K::kList}}},
      {"defaults",
       {{"authored", K::kBool},
        {"defaultMode", K::kMode},
        {"enableACPArtifact", K::kBool},
        {"enableArtifact", K::kBool},
        {"enablePlanTool", K::kBool},
        {"updateCheck", K::kBool}}},
      {"imageGeneration",
       {{"apiType", K::kString},
        {"baseUrl", K::kString},
        {"enabled", K::kBool},
        {"model", K::kString},
        {"provider", K::kString},
        {"token", K::kString}}},
      {"retry", {{"baseDelayMs", K::kInt, 0}, {"enabled", K::kBool}, {"maxRetries", K::kInt, 0}}},
      {"sandbox",
       {{"allowNetwork", K::kBool},
        {"allowedRead", K::kList},
        {"allowedWrite", K::kList},
        {"bwrapPath", K::kString},
        {"deniedPaths", K::kList},
        {"enabled", K::kBool},
        {"level", K::kString},
        {"protectGit", K::kBool},
        {"tmpSize", K::kString}}},
      {"statusLine",
       {{"command", K::kString},
        {"enabled", K::kBool},
        {"fallback", K::kString},
        {"padding", K::kInt, 0},
        {"refreshInterval", K::kInt, 0},
        {"timeoutMs", K::kInt, 0},
        {"type", K::kString}}},
      {"toolExecution", {{"maxConcurrency", K::kInt, 1}, {"mode", K::kExecutionMode}}},
      {"webSearch",
       {{"enabled", K::kBool},
        {"model", K::kString},
        {"provider", K::kString},
        {"providerType", K::kString}}},
  };
  return sections;
}

// Returns null for an unknown name. The patch handler dereferences the result directly because the
// names have passed the whitelist built from this same table.
const AppSection* FindAppSection(std::string_view name) {
  for (const AppSection& s : AppSections()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// The pointer refers into `section.keys`, so it lives as long as the section, which for the static
// table is the rest of the program.
const AppKey* FindAppKey(const AppSection& section, std::string_view name) {
  for (const AppKey& k : section.keys) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

// Copies the views into owned strings; the std::less<> comparator allows lookups by string view
// without building a string first.
std::set<std::string, std::less<>> NameSet(const std::vector<std::string_view>& names) {
  return {names.begin(), names.end()};
}

const std::set<std::string, std::less<>>& AppSectionNames() {
  // The lambda runs once, on the first call, so later patches share the same set and the returned
  // reference stays valid.
  static const auto names = [] {
    std::vector<std::string_view> list;
    for (const AppSection& s : AppSections()) list.push_back(s.name);
    return NameSet(list);
  }();
  return names;
}

std::set<std::string, std::less<>> AppKeyNames(const AppSection& section) {
  std::vector<std::string_view> list;
  for (const AppKey& k : section.keys) list.push_back(k.name);
  return NameSet(list);
}

// An empty list is shown as null, not as []. AppValueProblem accepts null for a list, so a client
// can send back what it was shown.
ordered_json AppList(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  ordered_json out = ordered_json::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

// The detail text when `raw` does not satisfy `key`'s kind.
std::optional<std::string> AppValueProblem(const AppKey& key, std::string_view raw) {
  // The comparisons below are made on raw text, so surrounding whitespace has to go first or "
  // true" would be refused.
  raw = TrimASCIISpace(raw);
  switch (key.kind) {
    case AppKind::kBool:
      // Just the two bare JSON words pass: null, 1 and the quoted "true" are all refused.
      if (raw == "true" || raw == "false") return std::nullopt;
      return "a boolean value is required";
    case AppKind::kString:
      if (raw == "null" || rpc::DecodeJSONString(raw)) return std::nullopt;
      return "a string value is required";
    case AppKind::kInt: {
      const std::string problem = Sprintf("an integer >= %d is required", key.min);
      // Null is checked as 0. It therefore passes for retry.maxRetries, whose minimum is 0, and
      // fails for toolExecution.maxConcurrency, whose minimum is 1. Text that is not a whole
      // number, or does not fit 64 bits, comes back empty and gets the same message as a value
      // that is too small.
      const std::optional<std::int64_t> value =
          raw == "null" ? std::optional<std::int64_t>(0) : ManageRawJSONInteger(raw);
      if (!value || *value < key.min) return problem;
      return std::nullopt;
    }
    case AppKind::kList: {
      if (raw == "null") return std::nullopt;
      auto parsed = ParseJSON(raw, {.keep_number_text = true});
      if (!parsed || !parsed->is_array()) return "an array of strings is required";
      // A blank entry is noted rather than reported at once, so that a wrong type later in the
      // list takes precedence: ["", 5] gives "an array of strings is required", while ["", "a"]
      // gives the message about non-empty entries. An empty array passes.
      bool blank = false;
      for (const auto& entry : *parsed) {
        // Null is fine in place of the whole list but not inside it, where it counts as a blank
        // entry.
        if (entry.is_null()) {
          blank = true;
        } else if (!entry.is_string()) {
          return "an array of strings is required";
        } else if (TrimSpace(entry.get<std::string>()).empty()) {
          blank = true;
        }
      }
      if (blank) return "array entries must be non-empty strings";
      return std::nullopt;
    }
    case AppKind::kMode: {
      auto text = rpc::DecodeJSONString(raw);
      static const std::set<std::string, std::less<>> modes = {"agent", "plan", "yolo", "os"};
      // The check ignores surrounding spaces, but the value is stored as sent, so " plan " reaches
      // the file with its spaces. manageApplicationView trims the mode again before showing it.
      if (text && modes.contains(TrimSpace(*text))) return std::nullopt;
      return "must be one of agent, plan, yolo, os";
    }
    case AppKind::kExecutionMode: {
      auto text = rpc::DecodeJSONString(raw);
      // Compared without trimming, unlike the mode above, so "parallel " is refused.
      if (text && (*text == "parallel" || *text == "sequential")) return std::nullopt;
      return "must be parallel or sequential";
    }
  }
  return std::nullopt;
}

// Builds the reply of both handlers from loaded settings. Optional switches that are unset are
// shown with a default: false for most of them, but true for updateCheck. The image token itself
// is left out; the client just learns whether a usable one is configured.
ordered_json manageApplicationView(const config::Settings& s) {
  // A mode that is empty or all spaces is shown as "yolo".
  const std::string mode(TrimSpace(s.defaultMode));
  const config::ImageGenerationSettings& image = s.imageGeneration;
  // Nested braces whose entries are all pairs starting with a string become JSON objects, and the
  // ordered type keeps the sections in the order written here.
  return {
      {"defaults",
       {{"defaultMode", mode.empty() ? std::string("yolo") : mode},
        {"enablePlanTool", s.enablePlanTool.value_or(false)},
        {"enableArtifact", s.enableArtifact.value_or(false)},
        {"enableACPArtifact", s.enableACPArtifact.value_or(false)},
        {"authored", s.authored},
        {"updateCheck", s.updateCheck.value_or(true)}}},
      {"contextFiles",
       {{"enabled", s.contextFiles.enabled}, {"extraFiles", AppList(s.contextFiles.extraFiles)}}},
      {"compaction",
       {{"enabled", s.compaction.enabled},
        {"reserveTokens", s.compaction.reserveTokens},
        {"keepRecentTokens", s.compaction.keepRecentTokens},
        {"tokenizer", s.compaction.tokenizer},
        {"tokenizerModel", s.compaction.tokenizerModel},
        {"template", s.compaction.template_}}},
      {"toolExecution",
       {{"mode", s.toolExecution.EffectiveMode()},
        {"maxConcurrency", s.toolExecution.EffectiveMaxConcurrency()}}},
      {"webSearch",
       {{"enabled", s.webSearch.enabled.value_or(false)},
        {"provider", s.webSearch.provider},
        {"providerType", s.webSearch.providerType},
        {"model", s.webSearch.model}}},
      {"imageGeneration",
       {{"enabled", image.enabled.value_or(false)},
        {"provider", image.provider},
        {"apiType", image.apiType},
        {"baseUrl", image.baseUrl},
        {"model", image.model},
        {"tokenConfigured", manageSecretUsable(config::ResolveImageGenerationToken(&s))}}},
      {"retry",
       {{"enabled", s.retry.enabled},
        {"maxRetries", s.retry.maxRetries},
        {"baseDelayMs", s.retry.baseDelayMs}}},
      {"statusLine",
       {{"enabled", s.statusLine.enabled},
        {"type", s.statusLine.type},
        {"command", s.statusLine.command},
        {"padding", s.statusLine.padding},
        {"refreshInterval", s.statusLine.refreshInterval},
        {"timeoutMs", s.statusLine.timeoutMs},
        {"fallback", s.statusLine.fallback}}},
      {"sandbox",
       {{"enabled", s.sandbox.enabled},
        {"level", s.sandbox.level},
        {"bwrapPath", s.sandbox.bwrapPath},
        {"allowNetwork", s.sandbox.allowNetwork},
        {"allowedRead", AppList(s.sandbox.allowedRead)},
        {"allowedWrite", AppList(s.sandbox.allowedWrite)},
        {"deniedPaths", AppList(s.sandbox.deniedPaths)},
        {"tmpSize", s.sandbox.tmpSize},
        {"protectGit", s.sandbox.protectGit}}},
      {"approval",
       {{"bashWhitelist", AppList(s.approval.bashWhitelist)},
        {"bashBlacklist", AppList(s.approval.bashBlacklist)},
        {"confirmBeforeWrite", s.approval.confirmBeforeWrite.value_or(false)}}},
  };
}

// Shared by the cases where there is no patch to work on: params that do not decode, a missing or
// blank "patch" member, and a patch without sections.
rpc::RPCError AppInvalidPatch() {
  return manageRPCError(rpc::kInvalidParams,
                        "patch object with at least one supported application section is required",
                        "invalid_params");
}

}  // namespace

// Accepts an optional minus sign followed by decimal digits and nothing else, so 1.0, 1e3 and "5"
// in quotes give no value even though some of them equal whole numbers. Working on the raw text
// avoids a detour through floating point, which would lose digits in large values.
std::optional<std::int64_t> ManageRawJSONInteger(std::string_view raw) {
  raw = TrimASCIISpace(raw);
  std::string_view digits = raw.starts_with('-') ? raw.substr(1) : raw;
  // Catches both empty text and a lone "-".
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  // The digits are known to be good here, so what can still fail is the range: 9223372036854775807
  // is accepted, and one more gives no value.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), value);
  if (ec != std::errc() || end != raw.data() + raw.size()) return std::nullopt;
  return value;
}

// Loads the settings on every request, so the page shows the current state without keeping
// anything between calls.
void handleManageApplicationGet(Host&, const rpc::rpcRequest&, Reply& reply) {
  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  reply.Result(manageApplicationView(*settings));
}

// Works in stages: decode and check the whole patch, merge it into the stored sections, save, then
// reload and tell the host. An error in the first stages returns before the save, so one bad field
// leaves the settings file without any part of the patch.
void handleManageApplicationPatch(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(AppInvalidPatch());
  const ordered_json* patch_raw = FindRawMemberFold(*params, "patch");
  if (patch_raw == nullptr) return reply.Error(AppInvalidPatch());
  const std::string patch_text = RawText(*patch_raw);
  if (TrimASCIISpace(patch_text).empty()) return reply.Error(AppInvalidPatch());
  // Section names are checked against the table here, which is what makes the lookup in the loop
  // below sure to succeed.
  auto patch =
      manageDecodeWhitelist(patch_text, AppSectionNames(), "application_section_not_allowed");
  if (!patch) return reply.Error(patch.error());
  if (patch->empty()) return reply.Error(AppInvalidPatch());

  // Every section and value is checked before any file is read for the merge.
  std::vector<std::pair<std::string, RawObject>> sections;
  for (const auto& [section_name, section_value] : *patch) {
    // Dereferenced without a null check because the whitelist above let through names from
    // AppSections() alone; the same holds for FindAppKey further down.
    const AppSection& section = *FindAppSection(section_name);
    auto keys = manageDecodeWhitelist(RawText(section_value), AppKeyNames(section),
                                      "application_field_not_allowed");
    if (!keys) return reply.Error(keys.error());
    for (const auto& [key_name, value] : *keys) {
      // The first bad value ends the request. A patch of retry.maxRetries to -1, for example, is
      // answered with "field retry.maxRetries: an integer >= 0 is required", with section and
      // field also given separately for the client.
      if (auto problem = AppValueProblem(*FindAppKey(section, key_name), RawText(value))) {
        return reply.Error(manageRPCError(
            rpc::kInvalidParams, Sprintf("field %s.%s: %s", section_name, key_name, *problem),
            "application_field_invalid", {{"section", section_name}, {"field", key_name}}));
      }
    }
    sections.emplace_back(section_name, std::move(*keys));
  }

  // A stored section that is not an object fails here, before the settings loader sees the
  // file (which would set a file it cannot read aside).
  auto raw = manageRawGlobalSettings();
  if (!raw) return reply.Error(settingsUnavailable(raw.error()));
  // Collects the touched top-level keys alone; sections the patch does not name are not put into
  // the save.
  config::SettingsPatch save;
  for (const auto& [section_name, keys] : sections) {
    // Values are stored as sent, their raw text included.
    if (section_name == "defaults") {
      // "defaults" exists in the protocol but not in the file: its keys go to the top level, so no
      // "defaults" object is written.
      for (const auto& [key_name, value] : keys) save[key_name] = value;
      continue;
    }
    auto merged = manageMergeRawObject(*raw, section_name, [&](RawObject& stored) -> Status {
      // Replaces the sent keys and keeps the rest of the stored section. With
      // {"enabled":true,"maxRetries":3} stored and {"maxRetries":5} sent, the result is
      // {"enabled":true,"maxRetries":5}. Stored keys that the table does not know survive as well.
      for (const auto& [key_name, value] : keys) stored.insert_or_assign(key_name, value);
      return Ok();
    });
    if (!merged) return reply.Error(settingsUnavailable(merged.error()));
    // Takes the complete merged section from `raw`, not just the keys that were sent, so the
    // fields left out of the patch go into the save too.
    save[section_name] = (*raw)[section_name];
  }

  // Only to keep secrets out of a save error.
  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  if (auto st = config::SaveGlobalSettingsPatch(save); !st) {
    return reply.Error(manageRPCError(rpc::kServerError,
                                      manageRedactSecrets(st.error().message(), &*settings),
                                      "settings_save_failed"));
  }
  // Reads the settings back so that the host and the reply get the effective values rather than
  // the ones sent. The save is already done at this point, so an error reply from here on does not
  // mean that the patch was not stored.
  auto reloaded = manageSettings();
  if (!reloaded) return reply.Error(settingsUnavailable(reloaded.error()));
  // Runs after the reload so that the host follows what was actually saved; an unset switch counts
  // as false, the same default the view shows.
  host.applyACPArtifactSetting(reloaded->enableACPArtifact.value_or(false));
  manageKnowledgeSettingsChanged(host);
  reply.Result(manageApplicationView(*reloaded));
}

}  // namespace quarn::acp::manage
