/*
 * Reads, validates and changes what a session runs with: provider, model, mode, thinking level,
 * capability flags and additional directories. Readers copy the fields under a shared lock on mu_.
 * The option setters hold config_mu_ for their whole read, store and apply sequence, write to the
 * session's manager or capability store first, and then take mu_ exclusively to update memory.
 * That last step checks closed_ again, since the runtime can close while no lock on mu_ is held.
 * Reloading goes the other way and lays the latest recorded changes over the current values.
 */
#include "internal/agentruntime/session/config.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "internal/agentruntime/session/session_store.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/session/manager.hpp"
#include "internal/tools/registry.hpp"
#include "internal/util/paths.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::agentruntime::session {
namespace {

// Accepted spellings, all lower case. The thinking level choices in
// SessionConfigOptionsWithProviders repeat them, so a new level has to be added in both places or
// it is either not offered or refused.
constexpr std::string_view kThinkingLevels[] = {"off",  "minimal", "low", "medium",
                                                "high", "xhigh",   "max"};

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which a plain char above 127 can have.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Provider names are matched with this, so "Acme" and "acme" mean the same provider. Letters
// outside single-byte characters are not folded.
bool equalFold(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

}  // namespace

// Gives a sorted list without duplicates: {"/b", " /a ", "/b"} becomes {"/a", "/b"}. One bad entry
// fails the whole call, and an empty input gives an empty list, which is how a session's
// directories are cleared.
Result<std::vector<std::string>> NormalizeAdditionalDirectories(
    const std::vector<std::string>& directories) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& entry : directories) {
    std::string_view trimmed = TrimSpace(entry);
    // The empty test must come first, as front() on an empty view is undefined.
    if (trimmed.empty() || trimmed.front() != '/') {
      return Fail(Errorf("additional directory must be an absolute path: %q", entry));
    }
    std::string cleaned = CleanPath(trimmed);
    // Duplicates are judged after cleaning, so two spellings that clean to the same path count
    // once.
    if (seen.insert(cleaned).second) out.push_back(std::move(cleaned));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Blank input means "medium". Anything else must match a known level exactly after trimming, so "
// high " is accepted and "High" is refused.
Result<std::string> ValidateThinkingLevel(std::string_view level) {
  std::string_view trimmed = TrimSpace(level);
  if (trimmed.empty()) return std::string("medium");
  for (std::string_view known : kThinkingLevels) {
    if (trimmed == known) return std::string(trimmed);
  }
  return Fail(Errorf("invalid thinking level %q", trimmed));
}

// Splits the id at '-', '_' and '.', then joins the words with spaces: "some-api" becomes "Some
// API" and "my_host.x" becomes "My Host X".
std::string providerDisplayName(std::string_view id) {
  std::vector<std::string> words;
  std::string word;
  for (char c : id) {
    if (c == '-' || c == '_' || c == '.') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // collected. Runs of separators add no empty words, which the w[0] access below relies on.
      word.clear();
      continue;
    }
    word += c;
  }
  if (!word.empty()) words.push_back(std::move(word));
  // An id that is empty or made up of separators has no words and is shown as it is.
  if (words.empty()) return std::string(id);
  std::string out;
  for (auto& w : words) {
    std::string low = lower(w);
    if (low == "api") {
      w = "API";
    } else if (low == "openai") {
      w = "OpenAI";
    } else if (low == "rivududuz") {
      w = "RivudUduz";
    } else {
      // Just the first letter changes, so capitals inside a word survive: "fooBar" becomes
      // "FooBar".
      w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    }
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Builds the "provider/id" form used as the option value for models. An empty provider name falls
// back to the model's own provider, and if that is empty too the bare ID is returned. Slashes in
// the ID are kept, so provider "p" with ID "a/b" gives "p/a/b". No model gives an empty string.
std::string qualifiedModelValue(std::string_view provider_name, const provider::Model* model) {
  if (!model) return {};
  std::string prefix(provider_name.empty() ? std::string_view(model->Provider) : provider_name);
  if (prefix.empty()) return model->ID;
  return prefix + "/" + model->ID;
}

std::vector<SessionConfigOption> SessionConfigOptionsWithProviders(
    std::string_view provider_name, const ProviderCatalog& providers,
    const std::vector<provider::ModelPtr>& models, const provider::Model* model,
    std::string_view mode, std::string_view thinking_level) {
  // The options come out in a fixed order: provider, model, mode, then thinking level if the model
  // supports it. Current values are copied in without checking that they appear among the choices.
  std::vector<SessionConfigOption> out;
  SessionConfigOption prov{"select", "provider", "Provider", "", "provider",
                           std::string(provider_name), {}};
  std::vector<std::string> keys;
  for (const auto& [key, value] : providers) {
    std::string trimmed(TrimSpace(key));
    // Catalogue entries with a blank name or no provider behind them are not offered.
    if (trimmed.empty() || !value) continue;
    keys.push_back(trimmed);
  }
  std::sort(keys.begin(), keys.end());
  // Trimming can make two different keys equal, so duplicates are removed here. std::unique drops
  // only neighbours and therefore needs the sort before it.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const auto& key : keys) prov.options.push_back({key, providerDisplayName(key), ""});
  out.push_back(std::move(prov));

  SessionConfigOption models_option{"select", "model", "Model", "", "model",
                                    qualifiedModelValue(provider_name, model), {}};
  std::set<std::string> taken;
  for (const auto& m : models) {
    if (!m || m->ID.empty()) continue;
    std::string value = qualifiedModelValue(provider_name, m.get());
    // The first model with a given value wins, and a later one is dropped even if its display name
    // differs.
    if (!taken.insert(value).second) continue;
    models_option.options.push_back({value, m->Name.empty() ? m->ID : m->Name, ""});
  }
  std::stable_sort(models_option.options.begin(), models_option.options.end(),
                   [](const auto& a, const auto& b) { return a.value < b.value; });
  out.push_back(std::move(models_option));

  out.push_back({"select", "mode", "Mode", "", "mode", std::string(mode),
                 {{"agent", "Agent", ""}, {"plan", "Plan", ""}, {"yolo", "Yolo", ""},
                  {"os", "OS", ""}}});
  // Without a reasoning model the option is left out, in line with SetConfigOption, which refuses
  // to set it in that case.
  if (model && model->Reasoning) {
    out.push_back({"select", "thinking_level", "Thinking level", "", "thought_level",
                   std::string(thinking_level),
                   {{"off", "Off", ""},
                    {"minimal", "Minimal", ""},
                    {"low", "Low", ""},
                    {"medium", "Medium", ""},
                    {"high", "High", ""},
                    {"xhigh", "XHigh", ""},
                    {"max", "Max", ""}}});
  }
  return out;
}

// ----- Hub operations -----

Status SessionRuntime::ConfigureSession(std::shared_ptr<provider::Provider> provider,
                                        std::string_view provider_name, provider::ModelPtr model,
                                        std::string_view mode, std::string_view thinking_level) {
  // Sets the whole model configuration in memory and writes nothing to the session's manager.
  // Every check runs before the exclusive lock is taken, so a refused argument leaves the previous
  // configuration complete.
  QUARN_TRY(ensureOpen());
  if (!provider || !model) return Fail("session provider and model are required");
  std::string name(provider_name.empty() ? provider->Name() : std::string(provider_name));
  if (!provider->GetModel(model->ID)) {
    return Fail(Errorf("model %q is not available for provider %q", model->ID, name));
  }
  std::string requested(TrimSpace(mode));
  // A blank mode means "yolo", whereas a blank thinking level becomes "medium" in
  // ValidateThinkingLevel.
  if (requested.empty()) requested = "yolo";
  auto [resolved, err] = ResolvePolicy("", requested, "yolo");
  if (err) return Fail(*err);
  auto level = QUARN_TRY(ValidateThinkingLevel(thinking_level));

  std::unique_lock lock(mu_);
  // ensureOpen ran before the lock was taken, so the runtime may have been closed since.
  if (closed_) return Fail(kRuntimeClosed);
  provider_ = provider;
  provider_name_ = name;
  // A name the catalogue already holds in any letter case is not added again. Otherwise a copy is
  // extended and swapped in, so anyone holding the old catalogue pointer does not see it change.
  bool known = false;
  for (const auto& [key, value] : *providers_) known = known || equalFold(key, name);
  if (!known) {
    auto copy = std::make_shared<ProviderCatalog>(*providers_);
    (*copy)[name] = provider;
    providers_ = std::move(copy);
  }
  model_ = std::move(model);
  mode_ = resolved.Mode;
  thinking_level_ = std::move(level);
  last_used_ = Time::Now();
  return Ok();
}

// One lock covers all the fields, so the provider, model and mode returned belong to the same
// moment. Separate getters could straddle a change and pair a provider with another one's model.
SessionConfigSnapshot SessionRuntime::ConfigSnapshot() const {
  std::shared_lock lock(mu_);
  return {provider_, provider_name_, *providers_, model_, mode_, thinking_level_};
}

std::shared_ptr<const config::Settings> SessionRuntime::SettingsSnapshot() const {
  std::shared_lock lock(mu_);
  if (!resource_settings_) return nullptr;
  // Callers get their own copy, which stays the same when the runtime's settings are replaced.
  // Null means no settings are held.
  return std::make_shared<const config::Settings>(*resource_settings_);
}

// Looks up a provider by name in any letter case and returns it with the spelling stored here. It
// locks mu_ itself, so a caller must not hold that lock.
Result<std::pair<std::shared_ptr<provider::Provider>, std::string>> SessionRuntime::providerByName(
    std::string_view name) const {
  std::string_view trimmed = TrimSpace(name);
  if (trimmed.empty()) return Fail("provider is required");
  std::shared_lock lock(mu_);
  for (const auto& [key, value] : *providers_) {
    if (value && equalFold(key, trimmed)) return std::pair{value, key};
  }
  // Reached when the catalogue has no usable entry under the name; the active provider can still
  // be found by its own name.
  if (provider_ && equalFold(provider_name_, trimmed)) return std::pair{provider_, provider_name_};
  return Fail(Errorf("provider %q is not available", trimmed));
}

// Takes both names or neither. Two blank names select the session's current pair, while one alone
// is an error, since a model ID has no meaning here without its provider. The session itself is
// not changed.
Result<std::tuple<std::shared_ptr<provider::Provider>, std::string, provider::ModelPtr>>
SessionRuntime::ResolveProviderModel(std::string_view provider_name, std::string_view model) const {
  QUARN_TRY(ensureOpen());
  auto snapshot = ConfigSnapshot();
  std::string_view name = TrimSpace(provider_name);
  std::string_view id = TrimSpace(model);
  if (name.empty() && id.empty()) {
    if (!snapshot.Provider || !snapshot.Model) {
      return Fail("session provider and model are required");
    }
    return std::tuple{snapshot.Provider, snapshot.ProviderName, snapshot.Model};
  }
  if (name.empty() || id.empty()) return Fail("provider and model must be specified together");
  auto [found, key] = QUARN_TRY(providerByName(name));
  (void)key;
  auto resolved = QUARN_TRY(provider::factory::ResolveModel(found.get(), name, id));
  // Returns the name as the caller wrote it, apart from trimming, rather than the catalogue's
  // spelling in key.
  return std::tuple{found, std::string(name), resolved};
}

Capabilities SessionRuntime::CapabilitySnapshot() const {
  std::shared_lock lock(mu_);
  return {sandbox_enabled_, browser_enabled_, web_search_enabled_};
}

bool SessionRuntime::ArtifactCapabilitySnapshot() const {
  std::shared_lock lock(mu_);
  return artifact_enabled_;
}

// Changes the flag in memory; unlike SetCapabilityOption, it saves no row.
Status SessionRuntime::SetArtifactEnabled(bool enabled) {
  std::unique_lock lock(mu_);
  if (closed_) return Fail(kRuntimeClosed);
  artifact_enabled_ = enabled;
  last_used_ = Time::Now();
  return Ok();
}

// Picks the sandbox for the tool registry; the caller must hold mu_ exclusively. With sandboxing
// off it asks for level kNone. With sandboxing on it keeps the manager's active sandbox, unless
// there is none or its level is kNone, in which case it asks for kStandard. An active sandbox of
// another level is therefore not replaced by the standard one.
void SessionRuntime::applySandboxChoiceLocked() {
  if (!registry_ || !sandbox_mgr_) return;
  std::shared_ptr<sandbox::Sandbox> start = sandbox_mgr_->GetActive();
  std::shared_ptr<sandbox::Sandbox> chosen = start;
  if (!sandbox_enabled_) {
    if (auto none = sandbox_mgr_->GetForLevel(sandbox::Level::kNone)) chosen = *none;
  } else if (!start || start->Level() == sandbox::Level::kNone) {
    if (auto standard = sandbox_mgr_->GetForLevel(sandbox::Level::kStandard)) chosen = *standard;
  }
  registry_->SetSandbox(chosen);
}

// Applies the starting flags of a session. A stored row takes precedence over the browser and
// web_search arguments, so a user's earlier choice survives a restart with other defaults. The
// sandbox flag is always taken from the argument.
Status SessionRuntime::ConfigureCapabilities(bool sandbox, bool browser, bool web_search) {
  QUARN_TRY(ensureOpen());
  std::shared_ptr<quarn::session::Manager> manager;
  std::string id;
  {
    // Copies what the store call needs and lets go of mu_, so that readers are not held up while
    // the row is loaded.
    std::shared_lock lock(mu_);
    manager = manager_;
    id = id_;
  }
  // Without a manager or a load function there is nothing to consult and the arguments stand.
  if (const auto& load = Services().Store.LoadSessionCapabilities; manager && load) {
    auto row = QUARN_TRY(load(manager->GetSessionDir(), id));
    if (row) {
      browser = row->Browser;
      web_search = row->WebSearch;
    }
  }
  std::unique_lock lock(mu_);
  if (closed_) return Fail(kRuntimeClosed);
  sandbox_enabled_ = sandbox;
  browser_enabled_ = browser;
  web_search_enabled_ = web_search;
  applySandboxChoiceLocked();
  synchronizeCoreToolsLocked(browser, resource_settings_);
  last_used_ = Time::Now();
  return Ok();
}

// Switches one capability and keeps the others. The id is checked before any lock is taken or
// anything is stored.
Status SessionRuntime::SetCapabilityOption(std::string_view id, bool value) {
  QUARN_TRY(ensureOpen());
  std::string trimmed(TrimSpace(id));
  if (trimmed != "sandbox" && trimmed != "browser" && trimmed != "web_search") {
    return Fail(Errorf("unknown capability config option %q", trimmed));
  }
  // Held from reading the flags to applying them. Otherwise two calls, one switching browser and
  // one web_search, could both start from the same old flags, and the later one would undo the
  // earlier.
  std::lock_guard serial(config_mu_);
  Capabilities wanted = CapabilitySnapshot();
  if (trimmed == "sandbox") wanted.Sandbox = value;
  if (trimmed == "browser") wanted.Browser = value;
  if (trimmed == "web_search") wanted.WebSearch = value;
  std::shared_ptr<quarn::session::Manager> manager;
  std::string session_id;
  {
    std::shared_lock lock(mu_);
    manager = manager_;
    session_id = id_;
  }
  // The row is stored first so that a storage error leaves memory and disk agreeing.
  if (manager) {
    const SessionStoreOps& ops = Services().Store;
    // Both functions are required up front, because the row is loaded, altered and saved back.
    if (!ops.LoadSessionCapabilities || !ops.SaveSessionCapabilities) {
      return Fail("session capabilities store is not available");
    }
    const std::string dir = manager->GetSessionDir();
    auto stored = QUARN_TRY(ops.LoadSessionCapabilities(dir, session_id));
    // Starting from the stored row preserves the fields not set here. A session without a row gets
    // a default one stamped with the current time, while a loaded row keeps its UpdatedAt. The row
    // receives no sandbox value, so that choice lives in memory.
    SessionCapabilities row = stored.value_or(SessionCapabilities{});
    if (!stored) row.UpdatedAt = Time::Now();
    row.SessionID = session_id;
    row.Browser = wanted.Browser;
    row.WebSearch = wanted.WebSearch;
    QUARN_TRY(ops.SaveSessionCapabilities(dir, row));
  }
  std::unique_lock lock(mu_);
  if (closed_) return Fail(kRuntimeClosed);
  sandbox_enabled_ = wanted.Sandbox;
  browser_enabled_ = wanted.Browser;
  web_search_enabled_ = wanted.WebSearch;
  applySandboxChoiceLocked();
  // Like applySandboxChoiceLocked, this runs under the exclusive lock, so the flags and the
  // registry change together for anyone who takes mu_.
  synchronizeCoreToolsLocked(browser_enabled_, resource_settings_);
  last_used_ = Time::Now();
  return Ok();
}

std::vector<std::string> SessionRuntime::AdditionalDirectoriesSnapshot() const {
  std::shared_lock lock(mu_);
  return additional_directories_;
}

// Replaces the whole list rather than adding to it. Bad paths are refused before the session's
// record is touched.
Status SessionRuntime::SetAdditionalDirectories(const std::vector<std::string>& directories) {
  QUARN_TRY(ensureOpen());
  auto normalized = QUARN_TRY(NormalizeAdditionalDirectories(directories));
  std::lock_guard serial(config_mu_);
  std::vector<std::string> current;
  std::shared_ptr<quarn::session::Manager> manager;
  {
    std::shared_lock lock(mu_);
    current = additional_directories_;
    manager = manager_;
  }
  // Nothing is recorded when the list was empty and stays empty. Clearing a non-empty list is
  // recorded, because otherwise a reload would find the older entry and bring its directories
  // back.
  if (manager && (!normalized.empty() || !current.empty())) {
    QUARN_TRY(manager->Reload());
    QUARN_TRY(manager->AppendAdditionalDirectories(normalized));
  }
  std::unique_lock lock(mu_);
  if (closed_) return Fail(kRuntimeClosed);
  additional_directories_ = std::move(normalized);
  last_used_ = Time::Now();
  return Ok();
}

// Takes the list from the manager's latest entry. No manager or no entry leaves the current list
// alone, but an entry without directories counts as an empty list and clears it.
Status SessionRuntime::ReloadAdditionalDirectories(quarn::session::Manager* manager) {
  if (!manager) return Ok();
  auto entry = manager->GetLatestAdditionalDirectories();
  if (!entry) return Ok();
  auto normalized =
      QUARN_TRY(NormalizeAdditionalDirectories(entry->Directories.value_or(std::vector<std::string>{})));
  std::unique_lock lock(mu_);
  additional_directories_ = std::move(normalized);
  return Ok();
}

// Brings memory in line with the latest changes the manager holds; a setting with no recorded
// change keeps its current value. New values are gathered in locals and stored together at the
// end, so an error leaves provider, model, mode and level as they were. The additional directories
// are replaced first and stay replaced even if a later step fails.
Status SessionRuntime::reloadPersistedConfig(quarn::session::Manager* manager) {
  if (!manager) return Ok();
  QUARN_TRY(ReloadAdditionalDirectories(manager));
  auto snapshot = ConfigSnapshot();
  if (!snapshot.Provider) return Fail("session provider is unavailable");
  auto prov = snapshot.Provider;
  auto name = snapshot.ProviderName;
  auto model = snapshot.Model;
  auto mode = snapshot.Mode;
  auto level = snapshot.ThinkingLevel;
  if (auto change = manager->GetLatestModelChange()) {
    // The provider has to be settled before the model, which is resolved against it. An empty or
    // matching recorded name keeps the current provider.
    if (!change->Provider.empty() && !equalFold(change->Provider, name)) {
      auto found = QUARN_TRY(providerByName(change->Provider));
      prov = found.first;
      name = change->Provider;
    }
    model = QUARN_TRY(provider::factory::ResolveModel(prov.get(), name, change->ModelID));
  }
  // A blank recorded mode is skipped, so it cannot replace the current one with the default.
  if (auto change = manager->GetLatestModeChange(); change && !TrimSpace(change->Mode).empty()) {
    auto [resolved, err] = ResolvePolicy("", change->Mode, "yolo");
    if (err) return Fail(*err);
    mode = resolved.Mode;
  }
  if (auto change = manager->GetLatestThinkingLevelChange();
      change && !TrimSpace(change->ThinkingLevel).empty()) {
    level = QUARN_TRY(ValidateThinkingLevel(change->ThinkingLevel));
  }
  std::unique_lock lock(mu_);
  provider_ = std::move(prov);
  provider_name_ = std::move(name);
  model_ = std::move(model);
  mode_ = std::move(mode);
  thinking_level_ = std::move(level);
  last_used_ = Time::Now();
  return Ok();
}

// Describes the current settings for a front end; without a provider the list is empty. The models
// offered are those of the active provider, so choosing one from another provider takes a provider
// change or a qualified value.
std::vector<SessionConfigOption> SessionRuntime::ConfigOptions() const {
  auto snapshot = ConfigSnapshot();
  if (!snapshot.Provider) return {};
  ProviderCatalog catalog = snapshot.Providers;
  // With an empty catalogue the active provider is still listed, as the single choice.
  if (catalog.empty()) catalog[snapshot.ProviderName] = snapshot.Provider;
  auto out = SessionConfigOptionsWithProviders(snapshot.ProviderName, catalog,
                                               snapshot.Provider->Models(), snapshot.Model.get(),
                                               snapshot.Mode, snapshot.ThinkingLevel);
  out.push_back(expertConfigOption());
  Capabilities flags = CapabilitySnapshot();
  // Booleans travel as the strings "true" and "false". These two are changed through
  // SetCapabilityOption, as SetConfigOption does not accept their ids.
  out.push_back({"boolean", "browser", "Browser", "", "browser", flags.Browser ? "true" : "false", {}});
  out.push_back({"boolean", "web_search", "Web search", "", "web_search",
                 flags.WebSearch ? "true" : "false", {}});
  return out;
}

// Changes one option from its text form. Each branch below validates the value, appends the change
// to the manager if there is one, and then updates memory, so a failed append leaves the old value
// in force.
Status SessionRuntime::SetConfigOption(std::string_view id_arg, std::string_view value_arg) {
  QUARN_TRY(ensureOpen());
  std::string id(TrimSpace(id_arg));
  std::string value(TrimSpace(value_arg));
  // A blank value is let through for "expert" alone and passed on to SetExpert.
  if (id.empty() || (value.empty() && id != "expert")) {
    return Fail("config option id and value are required");
  }
  std::lock_guard serial(config_mu_);
  // SetExpert is entered with config_mu_ already held.
  if (id == "expert") return SetExpert(value);
  auto snapshot = ConfigSnapshot();
  if (!snapshot.Provider) return Fail("session provider is unavailable");
  std::shared_ptr<quarn::session::Manager> manager = Manager();
  // Recorded changes are applied before the new one, and the snapshot is taken again afterwards.
  // Without this, a model ID could be resolved against a provider that the session's record has
  // already replaced.
  if (manager) {
    QUARN_TRY(manager->Reload());
    QUARN_TRY(reloadPersistedConfig(manager.get()));
    snapshot = ConfigSnapshot();
  }
  if (id == "mode") {
    // Passes the current mode as well, where ConfigureSession and reloadPersistedConfig pass an
    // empty string.
    auto [resolved, err] = ResolvePolicy(snapshot.Mode, value, "yolo");
    if (err) return Fail(*err);
    if (manager) QUARN_TRY(manager->AppendModeChange(resolved.Mode));
    std::unique_lock lock(mu_);
    if (closed_) return Fail(kRuntimeClosed);
    mode_ = resolved.Mode;
    last_used_ = Time::Now();
    return Ok();
  }
  if (id == "model" || id == "provider") {
    auto prov = snapshot.Provider;
    std::string name = snapshot.ProviderName;
    provider::ModelPtr model;
    if (id == "model") {
      // A value with a slash may name another provider. With "acme" active, "other/m1" switches to
      // "other" before the model is resolved, while "ACME/m1" stays with the active one.
      // ResolveModel then receives the full value, prefix included.
      if (value.find('/') != std::string::npos) {
        auto qualified = QUARN_TRY(provider::factory::ParseQualifiedModel(value));
        if (!equalFold(qualified.provider, name)) {
          auto found = QUARN_TRY(providerByName(qualified.provider));
          prov = found.first;
          name = qualified.provider;
        }
      }
      model = QUARN_TRY(provider::factory::ResolveModel(prov.get(), name, value));
    } else {
      auto found = QUARN_TRY(providerByName(value));
      prov = found.first;
      // Prefers the catalogue's spelling of the name, then the provider's own name, and last the
      // text the caller typed.
      bool keyed = false;
      for (const auto& [key, entry] : snapshot.Providers) {
        if (equalFold(key, value)) {
          name = key;
          keyed = true;
          break;
        }
      }
      if (!keyed) name = prov->Name().empty() ? value : prov->Name();
      // Keeps the current model if the new provider has the same ID, otherwise takes its first
      // one. With "m1" active, a provider offering m2 and m1 stays on m1, and one offering m2 and
      // m3 moves to m2. A provider without models is refused before anything is recorded.
      if (snapshot.Model) model = prov->GetModel(snapshot.Model->ID);
      if (!model) {
        auto models = prov->Models();
        if (!models.empty()) model = models.front();
      }
      if (!model) return Fail(Errorf("provider %q has no usable model", name));
    }
    // Provider and model are recorded as one change, even if just one of them differs, because
    // reloadPersistedConfig restores them as a pair.
    if (manager) QUARN_TRY(manager->AppendModelChange(name, model->ID));
    std::unique_lock lock(mu_);
    if (closed_) return Fail(kRuntimeClosed);
    provider_ = std::move(prov);
    provider_name_ = std::move(name);
    model_ = std::move(model);
    last_used_ = Time::Now();
    return Ok();
  }
  if (id == "thinking_level") {
    // Checked against the refreshed snapshot, so a recorded switch to a model without reasoning
    // counts here.
    if (!snapshot.Model || !snapshot.Model->Reasoning) {
      return Fail(Errorf("config option %q is unavailable for model %q", "thinking_level",
                         qualifiedModelValue(snapshot.ProviderName, snapshot.Model.get())));
    }
    auto level = QUARN_TRY(ValidateThinkingLevel(value));
    if (manager) QUARN_TRY(manager->AppendThinkingLevelChange(level));
    std::unique_lock lock(mu_);
    if (closed_) return Fail(kRuntimeClosed);
    thinking_level_ = std::move(level);
    last_used_ = Time::Now();
    return Ok();
  }
  return Fail(Errorf("unsupported config option %q", id));
}

}  // namespace quarn::agentruntime::session
