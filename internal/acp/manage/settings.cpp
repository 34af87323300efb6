// The settings an editor's settings page shows, and the patch of its eight writable keys.
#include <algorithm>

#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/acp/manage/manage.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

const std::set<std::string, std::less<>>& WritableSettingsKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "defaultProvider", "defaultModel",    "defaultMode",    "thinkingLevel",
      "providerKey",     "providerBaseUrl", "sandboxEnabled", "webSearchEnabled"};
  return keys;
}

const std::set<std::string, std::less<>>& ThinkingLevels() {
  static const std::set<std::string, std::less<>> levels = {"off",  "minimal", "low", "medium",
                                                            "high", "xhigh",   "max"};
  return levels;
}

const std::set<std::string, std::less<>>& ExecutionModes() {
  static const std::set<std::string, std::less<>> modes = {"agent", "plan", "yolo", "os"};
  return modes;
}

rpc::RPCError SettingsFieldInvalid(std::string_view key, std::string_view reason) {
  return manageRPCError(rpc::kInvalidParams, Sprintf("field %s: %s", key, reason),
                        "settings_field_invalid", {{"field", std::string(key)}});
}

// A trimmed string value of the patch; the reason when it is not a string.
std::optional<std::string> TrimmedString(const ordered_json& value) {
  auto decoded = manageDecodeOptionalString(RawText(value));
  if (!decoded) return std::nullopt;
  return std::string(TrimSpace(decoded->value));
}

// The trimmed provider name and the raw value of `member` of a providerKey or providerBaseUrl
// object; the field error when the shape is wrong.
struct ProviderMember {
  std::string name;
  std::string value;
};
std::expected<ProviderMember, rpc::RPCError> DecodeProviderMember(const config::Settings& settings,
                                                                  std::string_view key,
                                                                  const ordered_json& value,
                                                                  std::string_view member) {
  const auto shape_error = [&] {
    return SettingsFieldInvalid(key, "an object with a non-empty provider name is required");
  };
  auto object = DecodeRawObject(RawText(value));
  if (!object) return std::unexpected(shape_error());
  std::string name;
  if (const ordered_json* raw_name = FindRawMemberFold(*object, "name")) {
    auto decoded = manageDecodeOptionalString(RawText(*raw_name));
    if (!decoded) return std::unexpected(shape_error());
    name = std::string(TrimSpace(decoded->value));
  }
  if (name.empty()) return std::unexpected(shape_error());
  if (!manageProviderKnown(settings, name)) {
    return std::unexpected(SettingsFieldInvalid(key, Sprintf("unknown provider %q", name)));
  }
  const ordered_json* raw_value = FindRawMemberFold(*object, member);
  const std::string file_member = member == "key" ? "apiKey" : "baseUrl";
  const auto missing = [&] {
    return SettingsFieldInvalid(
        key, Sprintf("%s requires a %s value (use an empty string to clear)", key, file_member));
  };
  if (raw_value == nullptr) return std::unexpected(missing());
  const std::string text = RawText(*raw_value);
  if (TrimASCIISpace(text) == "null") return std::unexpected(missing());
  auto decoded = manageDecodeOptionalString(text);
  if (!decoded) return std::unexpected(shape_error());
  return ProviderMember{std::move(name), std::move(decoded->value)};
}

// Sets `member` of the provider's entry in the raw "providers" object.
Status SetProviderMember(RawObject& raw, const std::string& provider_id, std::string_view member,
                         const std::string& value) {
  return manageMergeRawObject(raw, "providers", [&](RawObject& providers) -> Status {
    auto st = manageMergeRawObject(providers, provider_id, [&](RawObject& entry) -> Status {
      entry.insert_or_assign(std::string(member), ordered_json(value));
      return Ok();
    });
    if (!st) return Fail(Sprintf("parse provider %s: %s", provider_id, st.error().message()));
    return Ok();
  });
}

}  // namespace

Result<ordered_json> manageSettingsView() {
  config::Settings settings = QUARN_TRY(manageSettings());
  std::string mode(TrimSpace(settings.defaultMode));
  ordered_json disabled = ordered_json::array();
  for (const auto& name : settings.SkillsDisabled()) disabled.push_back(name);
  return ordered_json{{"defaultProvider", settings.defaultProvider},
                      {"defaultModel", settings.defaultModel},
                      {"defaultMode", mode.empty() ? std::string("yolo") : settings.defaultMode},
                      {"thinkingLevel", settings.defaultThinkingLevel},
                      {"providers", manageProviderViews(settings)},
                      {"sandboxEnabled", settings.sandbox.enabled},
                      {"sandboxLevel", settings.sandbox.level},
                      {"webSearchEnabled", settings.webSearch.enabled.value_or(false)},
                      {"skillsDisabled", std::move(disabled)},
                      {"memoryEnabled", manageServeMemoryEnabled()}};
}

void handleManageSettingsGet(Host&, const rpc::rpcRequest&, Reply& reply) {
  auto view = manageSettingsView();
  if (!view) return reply.Error(settingsUnavailable(view.error()));
  reply.Result(*view);
}

void handleManageSettingsPatch(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const auto invalid = [] {
    return manageRPCError(rpc::kInvalidParams,
                          "patch object with at least one allowed field is required",
                          "invalid_params");
  };
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(invalid());
  const ordered_json* patch_raw = FindRawMemberFold(*params, "patch");
  if (patch_raw == nullptr) return reply.Error(invalid());
  auto patch = DecodeRawObject(RawText(*patch_raw));
  if (!patch || patch->empty()) return reply.Error(invalid());

  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));

  // RawObject keeps its keys in byte order, the order in which keys are checked and applied.
  for (const auto& [key, value] : *patch) {
    if (WritableSettingsKeys().contains(key)) continue;
    std::vector<std::string> allowed(WritableSettingsKeys().begin(), WritableSettingsKeys().end());
    return reply.Error(manageRPCError(
        rpc::kInvalidParams,
        Sprintf("settings field %q is not writable through quarn/manage/settings/patch", key),
        "settings_field_not_allowed", {{"field", key}, {"allowed", allowed}}));
  }

  auto raw = manageRawGlobalSettings();
  if (!raw) return reply.Error(settingsUnavailable(raw.error()));

  config::SettingsPatch save;
  bool providers_changed = false;
  for (const auto& [key, value] : *patch) {
    if (key == "defaultMode" || key == "thinkingLevel") {
      const auto& allowed = key == "defaultMode" ? ExecutionModes() : ThinkingLevels();
      auto text = TrimmedString(value);
      if (!text || !allowed.contains(*text)) {
        return reply.Error(SettingsFieldInvalid(
            key, key == "defaultMode"
                     ? "mode must be one of agent, plan, yolo, os"
                     : "thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max"));
      }
      save[key == "defaultMode" ? "defaultMode" : "defaultThinkingLevel"] = ordered_json(*text);
    } else if (key == "defaultModel") {
      auto text = TrimmedString(value);
      if (!text || text->empty()) {
        return reply.Error(SettingsFieldInvalid(key, "a non-empty model id is required"));
      }
      save["defaultModel"] = ordered_json(*text);
    } else if (key == "defaultProvider") {
      auto text = TrimmedString(value);
      if (!text || text->empty()) {
        return reply.Error(SettingsFieldInvalid(key, "a non-empty provider name is required"));
      }
      if (!manageProviderKnown(*settings, *text)) {
        return reply.Error(SettingsFieldInvalid(key, Sprintf("unknown provider %q", *text)));
      }
      save["defaultProvider"] = ordered_json(*text);
    } else if (key == "providerKey" || key == "providerBaseUrl") {
      const bool is_key = key == "providerKey";
      auto member = DecodeProviderMember(*settings, key, value, is_key ? "key" : "url");
      if (!member) return reply.Error(member.error());
      std::string stored = is_key ? member->value : std::string(TrimSpace(member->value));
      if (!is_key) {
        // The view shows a URL's password masked; sending that form back keeps the URL.
        const std::string current = config::ResolveProviderConfig(member->name, &*settings).baseUrl;
        if (stored != current && MaskURLPassword(current) == stored) stored = current;
      }
      if (auto st = SetProviderMember(*raw, member->name, is_key ? "apiKey" : "baseUrl", stored);
          !st) {
        return reply.Error(settingsUnavailable(st.error()));
      }
      providers_changed = true;
    } else {
      // sandboxEnabled, webSearchEnabled
      auto flag = manageDecodeOptionalBool(RawText(value));
      if (!flag) return reply.Error(SettingsFieldInvalid(key, "a boolean value is required"));
      const std::string section = key == "sandboxEnabled" ? "sandbox" : "webSearch";
      auto st = manageMergeRawObject(*raw, section, [&](RawObject& object) -> Status {
        object.insert_or_assign("enabled", ordered_json(flag->value));
        return Ok();
      });
      if (!st) return reply.Error(settingsUnavailable(st.error()));
      save[section] = (*raw)[section];
    }
  }
  if (providers_changed) save["providers"] = (*raw)["providers"];

  if (auto st = config::SaveGlobalSettingsPatch(save); !st) {
    return reply.Error(manageRPCError(rpc::kServerError,
                                      manageRedactSecrets(st.error().message(), &*settings),
                                      "settings_save_failed"));
  }
  if (providers_changed || save.contains("defaultProvider") || save.contains("defaultModel")) {
    host.refreshProviderCatalog();
  }
  manageKnowledgeSettingsChanged(host);
  auto view = manageSettingsView();
  if (!view) return reply.Error(settingsUnavailable(view.error()));
  reply.Result(*view);
}

}  // namespace quarn::acp::manage
