// Provider summary views, the provider catalogue and the usage order of providers.
#include <algorithm>
#include <filesystem>
#include <tuple>

#include "internal/acp/manage/manage.hpp"
#include "internal/acp/manage/stats_db.hpp"
#include "internal/config/resolve.hpp"
#include "internal/config/settings_json.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::manage {

namespace {

std::vector<std::string> ProviderIDsInOrder(const config::Settings& settings) {
  std::vector<std::string> ids;
  ids.reserve(settings.providers.size());
  for (const auto& [id, entry] : settings.providers) ids.push_back(id);
  provider::factory::SortProviderIDs(ids);
  return ids;
}

ordered_json MaskedKeyJSON(const std::optional<std::string>& masked) {
  return masked ? ordered_json(*masked) : ordered_json(nullptr);
}

std::map<std::string, ProviderUsageRow, std::less<>> ProviderUsageByName(
    const config::Settings& settings) {
  std::map<std::string, ProviderUsageRow, std::less<>> usage;
  auto opened = openManageStatsDB(&settings);
  if (!opened || !opened->found) return usage;
  auto rows = opened->db->ProviderUsage({});
  if (!rows) {
    log::Warn("acp", Sprintf("provider usage: %v", rows.error()));
    return usage;
  }
  for (const auto& row : *rows) {
    usage.insert_or_assign(row.Provider,
                           ProviderUsageRow{row.Provider, row.Requests, row.LastUsedAt});
  }
  return usage;
}

ordered_json ProviderConfigView(const config::Settings& settings, const std::string& id,
                                const RawObject& stored_providers) {
  config::ProviderConfig record = config::ResolveProviderConfig(id, &settings);
  record.apiKey.clear();
  record.headers.clear();
  record.responses = config::ResponsesConfig{};
  record.baseUrl = MaskURLPassword(record.baseUrl);
  record.httpProxy = MaskURLPassword(record.httpProxy);
  const auto masked = manageMaskedKey(settings, id);
  ordered_json view = {{"id", id},
                       {"provider", config::ProviderConfigToJSON(record)},
                       {"maskedKey", MaskedKeyJSON(masked)},
                       {"apiKeyConfigured", masked.has_value()}};
  if (id == settings.defaultProvider) view["isDefault"] = true;
  if (stored_providers.contains(id)) view["globalOverride"] = true;
  return view;
}

Result<std::vector<ordered_json>> ProviderConfigViews(const config::Settings& settings) {
  RawObject raw = QUARN_TRY(manageRawGlobalSettings());
  RawObject stored;
  if (auto it = raw.find("providers"); it != raw.end()) {
    const std::string text = RawText(it->second);
    const std::string_view trimmed = TrimASCIISpace(text);
    if (!trimmed.empty() && trimmed != "null") {
      auto decoded = DecodeRawObject(trimmed);
      if (!decoded) return Fail("parse settings providers: expected an object");
      stored = std::move(*decoded);
    }
  }
  std::vector<ordered_json> views;
  for (const std::string& id : ProviderIDsInOrder(settings)) {
    views.push_back(ProviderConfigView(settings, id, stored));
  }
  return views;
}

ordered_json ModelEntry(const provider::Model& model, const std::string& provider_id) {
  ordered_json input = nullptr;
  if (!model.Input.empty()) input = model.Input;
  return {{"id", model.ID},
          {"name", model.Name},
          {"provider", provider_id},
          {"input", std::move(input)},
          {"reasoning", model.Reasoning},
          {"contextWindow", model.ContextWindow},
          {"maxTokens", model.MaxTokens}};
}

}  // namespace

std::vector<ordered_json> manageProviderViews(const config::Settings& settings) {
  std::vector<ordered_json> views;
  for (const std::string& id : ProviderIDsInOrder(settings)) {
    const auto masked = manageMaskedKey(settings, id);
    ordered_json view = {{"name", id}, {"maskedKey", MaskedKeyJSON(masked)}};
    const std::string base_url = config::ResolveProviderConfig(id, &settings).baseUrl;
    if (!base_url.empty()) view["baseUrl"] = MaskURLPassword(base_url);
    view["modelCount"] = provider::factory::ResolvedModels(&settings, id).size();
    view["apiKeyConfigured"] = masked.has_value();
    if (id == settings.defaultProvider) view["isDefault"] = true;
    view["usageCount"] = 0;
    views.push_back(std::move(view));
  }
  return views;
}

std::vector<ProviderUsageRow> sortedProviderUsage(
    const std::map<std::string, ProviderUsageRow, std::less<>>& usage) {
  std::vector<ProviderUsageRow> rows;
  for (const auto& [id, row] : usage) rows.push_back(row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProviderUsageRow& a, const ProviderUsageRow& b) {
                     if (a.lastUsedAt != b.lastUsedAt) return a.lastUsedAt > b.lastUsedAt;
                     if (a.requests != b.requests) return a.requests > b.requests;
                     return a.provider < b.provider;
                   });
  return rows;
}

std::vector<ordered_json> manageOrderProviderViews(
    std::vector<ordered_json> views, std::string_view default_provider,
    const std::map<std::string, ProviderUsageRow, std::less<>>& usage) {
  std::map<std::string, std::size_t, std::less<>> rank;
  const auto ranked = sortedProviderUsage(usage);
  for (std::size_t i = 0; i < ranked.size(); ++i) rank[ranked[i].provider] = i;
  auto key = [&](const ordered_json& view) {
    const std::string name = view.value("name", "");
    const bool is_default = name == default_provider;
    auto it = rank.find(name);
    const bool used = it != rank.end();
    return std::tuple(!is_default, !used, used ? it->second : 0);
  };
  std::stable_sort(views.begin(), views.end(),
                   [&](const ordered_json& a, const ordered_json& b) { return key(a) < key(b); });
  for (ordered_json& view : views) {
    auto it = usage.find(view.value("name", ""));
    if (it == usage.end()) continue;
    view["usageCount"] = it->second.requests;
    if (!it->second.lastUsedAt.IsZero()) {
      view["lastUsedAt"] = FormatRFC3339(it->second.lastUsedAt.UTC());
    }
  }
  return views;
}

Result<ordered_json> manageProvidersCatalog(const config::Settings& settings) {
  std::vector<ordered_json> views = manageOrderProviderViews(
      manageProviderViews(settings), settings.defaultProvider, ProviderUsageByName(settings));
  std::vector<ordered_json> configs = QUARN_TRY(ProviderConfigViews(settings));
  ordered_json models = ordered_json::array();
  for (const ordered_json& view : views) {
    const std::string id = view.value("name", "");
    for (const auto& model : provider::factory::ResolvedModels(&settings, id)) {
      if (model) models.push_back(ModelEntry(*model, id));
    }
  }
  const config::ModelConfig preset = config::PresetModelConfig("", "", &settings);
  return ordered_json{{"providers", views},
                      {"providerConfigs", configs},
                      {"models", std::move(models)},
                      {"defaultProvider", settings.defaultProvider},
                      {"defaultModel", settings.defaultModel},
                      {"modelDefaults",
                       {{"reasoning", preset.reasoning},
                        {"contextWindow", preset.contextWindow},
                        {"maxTokens", preset.maxTokens},
                        {"input", preset.input}}}};
}

void handleManageProvidersList(Host&, const rpc::rpcRequest&, Reply& reply) {
  auto settings = manageSettings();
  if (!settings) return reply.Error(settingsUnavailable(settings.error()));
  auto catalog = manageProvidersCatalog(*settings);
  if (!catalog) return reply.Error(settingsUnavailable(catalog.error()));
  reply.Result(*catalog);
}

}  // namespace quarn::acp::manage
