// The skill hub section of the global settings: a view without market tokens, and a patch
// that merges market records into the stored ones, keeping what the editor did not send.
#include "internal/acp/manage/skillhub.hpp"

#include "internal/acp/manage/manage.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

const std::set<std::string, std::less<>>& SkillHubPatchMembers() {
  static const std::set<std::string, std::less<>> members{"defaultMarket", "defaultInstallScope",
                                                          "officialHandles", "markets"};
  return members;
}

const std::set<std::string, std::less<>>& SkillHubMarketMembers() {
  static const std::set<std::string, std::less<>> members{
      "id", "name", "siteURL", "apiURL", "enabled", "apiToken", "clearApiToken"};
  return members;
}

rpc::RPCError SkillHubFieldInvalid(std::string field, std::string message,
                                   ordered_json extra = ordered_json::object()) {
  extra["field"] = std::move(field);
  return manageRPCError(rpc::kInvalidParams, std::move(message), "skillhub_field_invalid", extra);
}

rpc::RPCError SkillHubPatchRequired() {
  return manageRPCError(rpc::kInvalidParams,
                        "patch object with at least one supported skillHub field is required",
                        "invalid_params");
}

struct SkillHubMarketDraft {
  std::string id;
  std::string name;
  std::string siteURL;
  std::string apiURL;
  bool enabled = false;
  std::optional<std::string> apiToken;
  bool clearApiToken = false;
};

rpc::RPCError manageSkillHubMarketFieldError(std::size_t index, std::string_view member,
                                             std::string message) {
  return SkillHubFieldInvalid(Sprintf("markets[%d].%s", index, member), std::move(message));
}

std::expected<std::vector<SkillHubMarketDraft>, rpc::RPCError> manageDecodeSkillHubMarkets(
    std::string_view raw) {
  auto doc = ParseJSON(raw);
  if (!doc || !doc->is_array()) {
    return std::unexpected(SkillHubFieldInvalid("markets", "markets must be an array of objects"));
  }
  std::vector<SkillHubMarketDraft> drafts;
  for (std::size_t i = 0; i < doc->size(); ++i) {
    const std::string element = (*doc)[i].dump();
    auto object = manageDecodeWhitelist(element, SkillHubMarketMembers(),
                                        "skillhub_market_field_not_allowed");
    // A null element decodes as an empty object in the whitelist decoder; it is no object.
    if (object && (*doc)[i].is_null()) {
      object = std::unexpected(
          manageRPCError(rpc::kInvalidParams, "params must be a JSON object", "invalid_params"));
    }
    if (!object) {
      rpc::RPCError err = object.error();
      err.data["field"] = Sprintf("markets[%d]", i);
      return std::unexpected(std::move(err));
    }
    SkillHubMarketDraft draft;
    const auto text_member = [&](std::string_view member, std::string& out,
                                 std::string_view message) -> std::optional<rpc::RPCError> {
      auto it = object->find(member);
      if (it == object->end()) return std::nullopt;
      auto doc_value = ParseJSON(RawText(it->second));
      if (!doc_value || !(doc_value->is_string() || doc_value->is_null())) {
        return manageSkillHubMarketFieldError(i, member, std::string(message));
      }
      out = doc_value->is_string() ? doc_value->get<std::string>() : "";
      return std::nullopt;
    };
    const auto bool_member = [&](std::string_view member, bool& out,
                                 std::string_view message) -> std::optional<rpc::RPCError> {
      auto it = object->find(member);
      if (it == object->end()) return std::nullopt;
      auto flag = manageDecodeOptionalBool(RawText(it->second));
      if (!flag) return manageSkillHubMarketFieldError(i, member, std::string(message));
      out = flag->value;
      return std::nullopt;
    };

    auto id = object->find("id");
    if (id == object->end()) {
      return std::unexpected(
          manageSkillHubMarketFieldError(i, "id", "market id must be a non-empty string"));
    }
    auto id_value = ParseJSON(RawText(id->second));
    if (!id_value || !(id_value->is_string() || id_value->is_null())) {
      return std::unexpected(
          manageSkillHubMarketFieldError(i, "id", "market id must be a non-empty string"));
    }
    draft.id = id_value->is_string() ? std::string(TrimSpace(id_value->get<std::string>())) : "";
    if (draft.id.empty()) {
      return std::unexpected(manageSkillHubMarketFieldError(i, "id", "market id is required"));
    }
    if (auto err = text_member("name", draft.name, "market name must be a string")) {
      return std::unexpected(*err);
    }
    if (auto err = text_member("siteURL", draft.siteURL, "site URL must be a string")) {
      return std::unexpected(*err);
    }
    if (auto err = text_member("apiURL", draft.apiURL, "API URL must be a string")) {
      return std::unexpected(*err);
    }
    if (auto err = bool_member("enabled", draft.enabled, "enabled must be a boolean")) {
      return std::unexpected(*err);
    }
    if (object->contains("apiToken")) {
      std::string token;
      if (auto err = text_member("apiToken", token, "API token must be a string")) {
        return std::unexpected(*err);
      }
      draft.apiToken = std::move(token);
    }
    if (auto err =
            bool_member("clearApiToken", draft.clearApiToken, "clearApiToken must be a boolean")) {
      return std::unexpected(*err);
    }
    if (draft.clearApiToken && draft.apiToken) {
      return std::unexpected(manageSkillHubMarketFieldError(
          i, "apiToken", "apiToken and clearApiToken cannot be set together"));
    }
    drafts.push_back(std::move(draft));
  }
  return drafts;
}

std::optional<rpc::RPCError> manageValidateSkillHubPatch(const RawObject& patch) {
  for (const auto& [key, value] : patch) {
    const std::string text = RawText(value);
    if (key == "defaultMarket") {
      auto decoded = manageDecodeOptionalString(text);
      if (!decoded || TrimSpace(decoded->value).empty()) {
        return SkillHubFieldInvalid(key, "a non-empty string value is required");
      }
    } else if (key == "defaultInstallScope") {
      auto decoded = ParseJSON(text);
      const std::string scope = decoded && decoded->is_string()
                                    ? std::string(TrimSpace(decoded->get<std::string>()))
                                    : std::string();
      if (scope != "project" && scope != "global") {
        return SkillHubFieldInvalid(key, "install scope must be one of project, global");
      }
    } else if (key == "officialHandles") {
      auto decoded = ParseJSON(text);
      if (!decoded || !decoded->is_array()) {
        return SkillHubFieldInvalid(key, "an array of strings is required");
      }
      for (const auto& entry : *decoded) {
        if (!entry.is_string()) return SkillHubFieldInvalid(key, "an array of strings is required");
      }
      for (const auto& entry : *decoded) {
        if (TrimSpace(entry.get<std::string>()).empty()) {
          return SkillHubFieldInvalid(key, "array entries must be non-empty strings");
        }
      }
    } else if (key == "markets") {
      auto drafts = manageDecodeSkillHubMarkets(text);
      if (!drafts) return drafts.error();
      std::set<std::string, std::less<>> seen;
      for (const auto& draft : *drafts) {
        if (!seen.insert(draft.id).second) {
          return SkillHubFieldInvalid("markets", Sprintf("duplicate market id %q", draft.id),
                                      {{"id", draft.id}});
        }
      }
    }
  }
  return std::nullopt;
}

// The stored records by trimmed id, with every member; nothing when "markets" is no array of
// objects.
std::map<std::string, RawObject, std::less<>> manageSkillHubExistingMarkets(
    const RawObject& section) {
  std::map<std::string, RawObject, std::less<>> out;
  auto it = section.find("markets");
  if (it == section.end()) return out;
  auto doc = ParseJSON(RawText(it->second), {.keep_number_text = true});
  if (!doc || !doc->is_array()) return out;
  std::vector<RawObject> records;
  for (const auto& element : *doc) {
    auto record = DecodeRawObject(WriteJSON(element));
    if (!element.is_object() || !record) return {};
    records.push_back(std::move(*record));
  }
  for (auto& record : records) {
    auto id = record.find("id");
    if (id == record.end()) continue;
    auto text = ParseJSON(RawText(id->second));
    if (!text || !text->is_string()) continue;
    std::string key(TrimSpace(text->get<std::string>()));
    if (key.empty()) continue;
    out.insert_or_assign(std::move(key), std::move(record));
  }
  return out;
}

Result<ordered_json> manageMergeSkillHubMarkets(
    const std::map<std::string, RawObject, std::less<>>& existing,
    const std::vector<SkillHubMarketDraft>& drafts) {
  ordered_json list = ordered_json::array();
  std::set<std::string, std::less<>> seen;
  for (const auto& draft : drafts) {
    if (!seen.insert(draft.id).second) return Fail(Sprintf("duplicate market id %q", draft.id));
    RawObject record;
    if (auto it = existing.find(draft.id); it != existing.end()) record = it->second;
    record.insert_or_assign("id", ordered_json(draft.id));
    record.insert_or_assign("name", ordered_json(draft.name));
    record.insert_or_assign("siteURL", ordered_json(draft.siteURL));
    record.insert_or_assign("apiURL", ordered_json(draft.apiURL));
    record.insert_or_assign("enabled", ordered_json(draft.enabled));
    if (draft.clearApiToken) {
      record.erase("apiToken");
    } else if (draft.apiToken) {
      record.insert_or_assign("apiToken", ordered_json(*draft.apiToken));
    }
    list.push_back(EncodeRawObject(record));
  }
  return list;
}

ordered_json manageSkillHubView(const config::Settings& settings) {
  const config::SkillHubSettings& hub = settings.skillHub;
  ordered_json markets = ordered_json::array();
  for (const auto& market : hub.markets) {
    ordered_json view = {{"id", market.id}};
    if (!market.name.empty()) view["name"] = market.name;
    if (!market.siteURL.empty()) view["siteURL"] = market.siteURL;
    if (!market.apiURL.empty()) view["apiURL"] = market.apiURL;
    view["enabled"] = market.enabled;
    view["apiTokenConfigured"] = manageSecretUsable(market.apiToken);
    markets.push_back(std::move(view));
  }
  ordered_json handles = ordered_json::array();
  for (const auto& handle : hub.officialHandles) handles.push_back(handle);
  const std::string scope = TrimSpace(hub.defaultInstallScope).empty()
                                ? std::string(kDefaultSkillInstallScope)
                                : hub.defaultInstallScope;
  return {{"defaultMarket", manageSkillHubDefaultMarket(&settings)},
          {"defaultInstallScope", scope},
          {"officialHandles", std::move(handles)},
          {"markets", std::move(markets)}};
}

// Rewrites the stored section with the patch's members.
Status ApplySkillHubPatch(RawObject& section, const RawObject& patch) {
  for (const auto& [key, value] : patch) {
    const std::string text = RawText(value);
    if (key == "defaultMarket" || key == "defaultInstallScope") {
      auto decoded = ParseJSON(text);
      const std::string trimmed(
          TrimSpace(decoded && decoded->is_string() ? decoded->get<std::string>() : ""));
      section.insert_or_assign(key, ordered_json(trimmed));
    } else if (key == "officialHandles") {
      section.insert_or_assign(key, RawJSON(text));
    } else if (key == "markets") {
      auto drafts = manageDecodeSkillHubMarkets(text);
      if (!drafts) return Fail(drafts.error().message);
      auto merged =
          QUARN_TRY(manageMergeSkillHubMarkets(manageSkillHubExistingMarkets(section), *drafts));
      section.insert_or_assign(key, std::move(merged));
    }
  }
  return Ok();
}

// A stored section that is not an object fails here, before the settings loader would set
// the user's file aside over it.
Status CheckStoredSkillHub() {
  RawObject raw = QUARN_TRY(manageRawGlobalSettings());
  return manageMergeRawObject(raw, "skillHub", [](RawObject&) { return Ok(); });
}

}  // namespace

std::string manageSkillHubDefaultMarket(const config::Settings* settings) {
  if (settings != nullptr) {
    std::string market(TrimSpace(settings->skillHub.defaultMarket));
    if (!market.empty()) return market;
  }
  return std::string(config::kDefaultSkillMarket);
}

void handleManageSkillHubGet(Host&, const rpc::rpcRequest&, Reply& reply) {
  if (auto stored = CheckStoredSkillHub(); !stored) {
    return reply.Error(settingsUnavailable(stored.error()));
  }
  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  reply.Result(manageSkillHubView(*settings));
}

void handleManageSkillHubPatch(Host&, const rpc::rpcRequest& req, Reply& reply) {
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(SkillHubPatchRequired());
  const ordered_json* patch_raw = FindRawMemberFold(*params, "patch");
  if (patch_raw == nullptr || TrimASCIISpace(RawText(*patch_raw)).empty()) {
    return reply.Error(SkillHubPatchRequired());
  }
  auto patch = manageDecodeWhitelist(RawText(*patch_raw), SkillHubPatchMembers(),
                                     "skillhub_field_not_allowed");
  if (!patch) return reply.Error(patch.error());
  if (patch->empty()) return reply.Error(SkillHubPatchRequired());

  if (auto stored = CheckStoredSkillHub(); !stored) {
    return reply.Error(settingsUnavailable(stored.error()));
  }
  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  auto raw = manageRawGlobalSettings();
  if (!raw) return reply.Error(settingsUnavailable(raw.error()));
  if (auto err = manageValidateSkillHubPatch(*patch)) return reply.Error(*err);

  auto merged = manageMergeRawObject(
      *raw, "skillHub", [&](RawObject& section) { return ApplySkillHubPatch(section, *patch); });
  if (!merged) return reply.Error(settingsUnavailable(merged.error()));

  config::SettingsPatch save;
  save["skillHub"] = (*raw)["skillHub"];
  if (auto saved = config::SaveGlobalSettingsPatch(save); !saved) {
    return reply.Error(manageRPCError(rpc::kServerError,
                                      manageRedactSecrets(saved.error().message(), &*settings),
                                      "settings_save_failed"));
  }
  auto after = manageSettings();
  if (!after) return reply.Error(settingsUnavailable(after.error()));
  reply.Result(manageSkillHubView(*after));
}

}  // namespace quarn::acp::manage
