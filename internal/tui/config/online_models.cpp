// The online model list: a background fetch of the provider's models endpoint, a scored
// search over the answer, and adding or removing the listed models.
#include <algorithm>
#include <chrono>

#include "internal/config/resolve.hpp"
#include "internal/tui/config/dialog.hpp"
#include "internal/util/context.hpp"
#include "internal/util/strings.hpp"

namespace quarn::tui::configdlg {

namespace {

// Bounds the whole discovery, redirects and slow answers included.
constexpr auto kDiscoveryLimit = std::chrono::seconds(90);

// Lower is better: 0 for equal, 1 for a prefix, 2 for a match further in, -1 for none. Only the
// field is lowered here, so the query must come in lower case. "mini" scores 0 on "Mini", 1 on
// "mini-2" and 2 on "big-mini".
int fieldMatchScore(std::string_view lower_query, std::string_view field) {
  const std::string lower = ToLowerASCII(field);
  if (lower == lower_query) return 0;
  if (lower.starts_with(lower_query)) return 1;
  if (lower.find(lower_query) != std::string::npos) return 2;
  return -1;
}

}  // namespace

term::Cmd AuthDialog::startFetchOnlineModels() {
  // One fetch at a time: further requests are dropped until handleOnlineModelsLoaded clears the
  // flag.
  if (auth.OnlineLoading) return nullptr;
  const providerEditState& p = auth.Provider;
  if (TrimSpace(p.BaseURL).empty() || TrimSpace(p.API).empty()) {
    auth.Error = text("auth.online_models.need_base_url");
    host_.scheduleRender();
    return nullptr;
  }
  auth.OnlineLoading = true;
  auth.Error.clear();
  host_.scheduleRender();
  // The command works on copies only, so edits made meanwhile cannot race with it.
  provider::DiscoverModelsOptions options;
  options.API = p.API;
  options.BaseURL = p.BaseURL;
  options.APIKey = p.APIKey;
  options.HTTPProxy = p.HTTPProxy;
  options.ForceHTTP11 = p.ForceHTTP11;
  if (p.Headers) options.Headers.insert(p.Headers->begin(), p.Headers->end());
  // Travels with the answer, so the handler can tell whether the dialog still shows the provider
  // that was asked.
  std::string provider_id = auth.ProviderID;
  return [options = std::move(options), provider_id = std::move(provider_id)]() -> term::Msg {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDiscoveryLimit);
    auto models = provider::DiscoverModels(ctx, options);
    cancel();
    onlineModelsLoadedMsg msg;
    msg.providerID = provider_id;
    if (models) {
      msg.models = std::move(*models);
    } else {
      msg.err = models.error();
    }
    return msg;
  };
}

void AuthDialog::handleOnlineModelsLoaded(const onlineModelsLoadedMsg& msg) {
  // Cleared before the check below, since a dropped answer would otherwise block every later
  // fetch.
  auth.OnlineLoading = false;
  // An answer that comes after the dialog was closed or moved to another provider is dropped
  // without a message.
  if (!auth.Open || msg.providerID != auth.ProviderID) return;
  if (msg.err) {
    auth.Error = textf("auth.online_models.fetch_failed", msg.err->message());
    return;
  }
  // An empty list is reported as an error, and the models of an earlier fetch stay in place.
  if (msg.models.empty()) {
    auth.Error = text("auth.online_models.empty");
    return;
  }
  auth.OnlineModels = msg.models;
  // A search left from the previous list would hide part of the new one.
  auth.OnlineSearch.clear();
  pushAuthView(authViewOnlineModels);
}

// Returns positions in `models`, best match first, so they hold only for that same vector. For
// "mini" and the unnamed models "big-mini", "mini-2", "mini" the scores are 2, 1, 0 and the result
// is 2, 1, 0. A blank search keeps all models in their order.
std::vector<std::size_t> filterOnlineModels(const std::vector<provider::DiscoveredModel>& models,
                                            std::string_view search) {
  const std::string query = ToLowerASCII(TrimSpace(search));
  std::vector<std::size_t> out;
  if (query.empty()) {
    for (std::size_t i = 0; i < models.size(); ++i) out.push_back(i);
    return out;
  }
  std::vector<std::pair<std::size_t, int>> hits;
  for (std::size_t i = 0; i < models.size(); ++i) {
    const int score = onlineModelMatchScore(query, models[i]);
    if (score >= 0) hits.emplace_back(i, score);
  }
  // The stable sort leaves models with equal scores in the endpoint's order.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [index, score] : hits) out.push_back(index);
  return out;
}

// The better score of ID and name. -1 has to be ruled out before std::min, which would otherwise
// prefer "no match" to a real one: ID 2 and name -1 must give 2.
int onlineModelMatchScore(std::string_view lower_query, const provider::DiscoveredModel& model) {
  const int by_id = fieldMatchScore(lower_query, model.ID);
  if (by_id == 0) return 0;
  const int by_name = fieldMatchScore(lower_query, model.Name);
  if (by_id < 0) return by_name;
  if (by_name < 0) return by_id;
  return std::min(by_id, by_name);
}

// A zero limit is shown as "auto". An unnamed model with a window of 8000, no output limit and two
// modalities gives "ctx=8000  max=auto  in=text,image".
std::string onlineModelSummary(const provider::DiscoveredModel& model) {
  std::vector<std::string> parts;
  if (!model.Name.empty() && model.Name != model.ID) parts.push_back(model.Name);
  parts.push_back("ctx=" + (model.ContextWindow == 0 ? std::string("auto")
                                                     : std::to_string(model.ContextWindow)));
  parts.push_back("max=" +
                  (model.MaxTokens == 0 ? std::string("auto") : std::to_string(model.MaxTokens)));
  if (model.Reasoning) parts.push_back("reasoning");
  if (!model.Input.empty()) {
    std::string kinds;
    for (const auto& k : model.Input) kinds += (kinds.empty() ? "" : ",") + k;
    parts.push_back("in=" + kinds);
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "  ") + p;
  return out;
}

// A model counts as added only if it is in both the map and the order list, as the model lists
// show no row otherwise.
bool AuthDialog::isAuthModelAdded(const std::string& id) const {
  return auth.Models.contains(id) &&
         std::find(auth.ModelOrder.begin(), auth.ModelOrder.end(), id) != auth.ModelOrder.end();
}

std::vector<authOption> AuthDialog::authOnlineModelOptions() const {
  std::vector<authOption> out;
  for (std::size_t index : filterOnlineModels(auth.OnlineModels, auth.OnlineSearch)) {
    const provider::DiscoveredModel& m = auth.OnlineModels[index];
    // The two spaces take the place of the check mark, so the IDs stay aligned.
    out.push_back(
        {(isAuthModelAdded(m.ID) ? "✓ " : "  ") + m.ID, onlineModelSummary(m), "online:" + m.ID});
  }
  out.push_back({text("auth.done"), text("auth.done"), "done"});
  return out;
}

// The pointer leads into auth.OnlineModels and lasts until the next fetch replaces the list. If an
// ID is listed twice, the first entry wins.
const provider::DiscoveredModel* AuthDialog::findOnlineModel(const std::string& id) const {
  for (const auto& m : auth.OnlineModels) {
    if (m.ID == id) return &m;
  }
  return nullptr;
}

// Selecting a model toggles it: an added one is removed, along with its edits, and another is
// added from the fetched data.
void AuthDialog::selectOnlineModel(const std::string& value) {
  if (value == "done") {
    popAuthView();
    return;
  }
  if (!value.starts_with("online:")) return;
  const std::string id = value.substr(7);
  if (isAuthModelAdded(id)) {
    removeAuthModel(id);
  } else if (const provider::DiscoveredModel* found = findOnlineModel(id)) {
    addAuthModelFromDiscovered(*found);
  }
  host_.scheduleRender();
}

// Only removes, where selectOnlineModel would add. The row stays listed without its mark, so the
// cursor needs no correction.
bool AuthDialog::deleteSelectedOnlineModel() {
  const std::vector<authOption> options = authOptions();
  if (auth.Cursor < 0 || auth.Cursor >= static_cast<int>(options.size())) return false;
  const std::string& value = options[auth.Cursor].Value;
  if (!value.starts_with("online:")) return false;
  const std::string id = value.substr(7);
  if (!isAuthModelAdded(id)) return false;
  return removeAuthModel(id);
}

void AuthDialog::addAuthModelFromDiscovered(const provider::DiscoveredModel& model) {
  if (isAuthModelAdded(model.ID)) return;
  modelEditState state = initModelFromDefault(model.ID);
  // A model the catalogue or the settings know keeps their values; only an unknown one
  // takes what the endpoint said.
  if (!cfg::ResolveModelConfig(auth.ProviderID, model.ID, &settings())) {
    // Empty names, zero limits and empty modality lists mean the endpoint said nothing, so the
    // defaults stay. Reasoning has no such unset value and is always taken.
    if (!model.Name.empty()) state.Name = model.Name;
    if (model.ContextWindow > 0) state.ContextWindow = model.ContextWindow;
    if (model.MaxTokens > 0) {
      state.MaxTokens = model.MaxTokens;
      state.MaxTokensEdited = true;
    }
    state.Reasoning = model.Reasoning;
    if (!model.Input.empty()) state.Input = model.Input;
  }
  auth.Models[model.ID] = std::move(state);
  // The check at the top keeps an ID from entering the order list twice.
  auth.ModelOrder.push_back(model.ID);
}

// Takes the model out of both containers, which must stay in step. Callers pass their own copy of
// the ID, since a reference into auth.ModelOrder would change while std::erase shifts the
// elements.
bool AuthDialog::removeAuthModel(const std::string& id) {
  auto it = auth.Models.find(id);
  if (it == auth.Models.end()) return false;
  auth.Models.erase(it);
  std::erase(auth.ModelOrder, id);
  // The selection moves to the first model left, or becomes empty, for which currentModelEdit
  // returns null.
  if (auth.CurrentModelID == id) {
    auth.CurrentModelID = auth.ModelOrder.empty() ? "" : auth.ModelOrder.front();
  }
  return true;
}

}  // namespace quarn::tui::configdlg
