// Creating, changing, renaming and deleting the provider entries of the global settings file.
#include "internal/acp/manage/knowledge_bases.hpp"
#include "internal/acp/manage/manage.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

const std::set<std::string, std::less<>>& ProviderDraftMembers() {
  static const std::set<std::string, std::less<>> members = {
      "vendor",         "baseUrl",      "httpProxy",           "forceHTTP11", "headers", "api",
      "thinkingFormat", "cacheControl", "maxImagesPerRequest", "responses",   "models"};
  return members;
}

// A string member of a request record; empty when absent or null, none when not a string.
std::optional<std::string> StringMember(const RawObject& object, std::string_view name) {
  const ordered_json* value = FindRawMemberFold(object, name);
  if (value == nullptr) return std::string();
  auto decoded = manageDecodeOptionalString(RawText(*value));
  if (!decoded) return std::nullopt;
  return decoded->value;
}

rpc::RPCError ProviderFieldInvalid(std::string message, std::string_view field = {}) {
  ordered_json extra = ordered_json::object();
  if (!field.empty()) extra["field"] = std::string(field);
  return manageRPCError(rpc::kInvalidParams, std::move(message), "provider_field_invalid", extra);
}

}  // namespace

std::expected<RawObject, rpc::RPCError> manageDecodeProviderDraft(std::string_view raw) {
  auto draft = manageDecodeWhitelist(raw, ProviderDraftMembers(), "provider_field_not_allowed");
  if (!draft) return draft;
  config::ProviderConfig entry;
  if (auto st = config::UnmarshalProviderConfig(WriteJSON(EncodeRawObject(*draft)), entry); !st) {
    return std::unexpected(ProviderFieldInvalid(st.error().message()));
  }
  std::set<std::string, std::less<>> seen;
  for (const auto& model : entry.models) {
    const std::string id(TrimSpace(model.id));
    if (id.empty()) return std::unexpected(ProviderFieldInvalid("model id is required", "models"));
    if (!seen.insert(id).second) {
      return std::unexpected(ProviderFieldInvalid(Sprintf("duplicate model id %q", id), "models"));
    }
  }
  return draft;
}

namespace {

// Drops a URL member whose value is the masked form of the effective URL: the view showed it
// masked, and sending it back means "unchanged".
void KeepMaskedURLs(RawObject& draft, const config::ProviderConfig& current) {
  for (const auto& [member, stored] :
       {std::pair<std::string_view, const std::string*>{"baseUrl", &current.baseUrl},
        {"httpProxy", &current.httpProxy}}) {
    auto it = draft.find(member);
    if (it == draft.end()) continue;
    auto sent = manageDecodeOptionalString(RawText(it->second));
    if (!sent || sent->value == *stored) continue;
    if (MaskURLPassword(*stored) == sent->value) draft.erase(it);
  }
}

// Saves the patch, rebuilds the server's providers and answers the catalogue.
void SaveAndAnswerCatalog(Host& host, Reply& reply, const config::SettingsPatch& patch,
                          const config::Settings& before) {
  if (auto st = config::SaveGlobalSettingsPatch(patch); !st) {
    return reply.Error(manageRPCError(rpc::kServerError,
                                      manageRedactSecrets(st.error().message(), &before),
                                      "settings_save_failed"));
  }
  host.refreshProviderCatalog();
  manageKnowledgeSettingsChanged(host);
  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  auto catalog = manageProvidersCatalog(*settings);
  if (!catalog) return reply.Error(settingsUnavailable(catalog.error()));
  reply.Result(*catalog);
}

}  // namespace

void handleManageProvidersSave(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const auto required = [] {
    return manageRPCError(rpc::kInvalidParams, "id and provider are required", "invalid_params");
  };
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(required());
  auto id_text = StringMember(*params, "id");
  auto previous_text = StringMember(*params, "previousId");
  const ordered_json* provider_raw = FindRawMemberFold(*params, "provider");
  if (!id_text || !previous_text || provider_raw == nullptr) return reply.Error(required());
  const std::string id(TrimSpace(*id_text));
  const std::string provider_text = RawText(*provider_raw);
  if (id.empty() || TrimASCIISpace(provider_text).empty()) return reply.Error(required());
  std::optional<std::string> api_key;
  if (const ordered_json* key = FindRawMemberFold(*params, "apiKey")) {
    auto decoded = manageDecodeOptionalString(RawText(*key));
    if (!decoded) return reply.Error(required());
    if (TrimASCIISpace(RawText(*key)) != "null") api_key = decoded->value;
  }
  if (id.find('/') != std::string::npos) {
    return reply.Error(ProviderFieldInvalid("provider id must not contain '/'", "id"));
  }
  auto draft = manageDecodeProviderDraft(provider_text);
  if (!draft) return reply.Error(draft.error());

  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  auto raw = manageRawGlobalSettings();
  if (!raw) return reply.Error(settingsUnavailable(raw.error()));

  const std::string previous(TrimSpace(*previous_text));
  const std::string source = previous.empty() ? id : previous;
  const bool rename = source != id;
  if (rename && !manageProviderKnown(*settings, source)) {
    return reply.Error(manageRPCError(rpc::kInvalidParams,
                                      Sprintf("provider %q is not configured", source),
                                      "provider_not_found"));
  }
  KeepMaskedURLs(*draft, config::ResolveProviderConfig(source, &*settings));

  auto merged = manageMergeRawObject(*raw, "providers", [&](RawObject& providers) -> Status {
    if (rename) {
      if (!providers.contains(source))
        return Fail("only a global provider override can be renamed");
      if (providers.contains(id)) {
        return Fail(Sprintf("provider %q already exists in global settings", id));
      }
    }
    RawObject entry;
    if (auto it = providers.find(source); it != providers.end()) {
      const std::string text = RawText(it->second);
      const std::string_view trimmed = TrimASCIISpace(text);
      if (!trimmed.empty() && trimmed != "null") {
        auto decoded = DecodeRawObject(trimmed);
        if (!decoded) return Fail(Sprintf("parse provider %s: expected an object", source));
        entry = std::move(*decoded);
      }
    }
    for (const auto& [member, value] : *draft) entry.insert_or_assign(member, value);
    if (api_key) entry.insert_or_assign("apiKey", ordered_json(*api_key));
    if (rename) providers.erase(source);
    providers.insert_or_assign(id, EncodeRawObject(entry));
    return Ok();
  });
  if (!merged) {
    return reply.Error(
        manageRPCError(rpc::kInvalidParams, merged.error().message(), "provider_save_failed"));
  }
  config::SettingsPatch patch;
  patch["providers"] = (*raw)["providers"];
  if (rename && source == settings->defaultProvider) patch["defaultProvider"] = ordered_json(id);
  SaveAndAnswerCatalog(host, reply, patch, *settings);
}

void handleManageProvidersDelete(Host& host, const rpc::rpcRequest& req, Reply& reply) {
  const auto required = [] {
    return manageRPCError(rpc::kInvalidParams, "provider id is required", "invalid_params");
  };
  auto params = DecodeRawObject(TrimASCIISpace(req.Params));
  if (!params) return reply.Error(required());
  auto id_text = StringMember(*params, "id");
  if (!id_text) return reply.Error(required());
  const std::string id(TrimSpace(*id_text));
  if (id.empty()) return reply.Error(required());

  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  if (id == settings->defaultProvider) {
    return reply.Error(manageRPCError(rpc::kInvalidParams,
                                      "choose another default provider before deleting this one",
                                      "provider_default_in_use"));
  }
  auto raw = manageRawGlobalSettings();
  if (!raw) return reply.Error(settingsUnavailable(raw.error()));
  bool removed = false;
  auto merged = manageMergeRawObject(*raw, "providers", [&](RawObject& providers) -> Status {
    removed = providers.erase(id) > 0;
    return Ok();
  });
  if (!merged) return reply.Error(settingsUnavailable(merged.error()));
  if (!removed) {
    return reply.Error(manageRPCError(rpc::kInvalidParams,
                                      Sprintf("provider %q has no global override to delete", id),
                                      "provider_not_custom"));
  }
  config::SettingsPatch patch;
  patch["providers"] = (*raw)["providers"];
  SaveAndAnswerCatalog(host, reply, patch, *settings);
}

}  // namespace quarn::acp::manage
