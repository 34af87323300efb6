// The provider catalogue: the default provider and model chosen at start-up, every provider
// that could be constructed, and why the default is unusable when it is. The map is never
// changed in place: every change swaps in a new one, so a snapshot reads it without a lock.
#include "internal/acp/server/catalog.hpp"

#include <mutex>

#include "internal/acp/server/server.hpp"
#include "internal/config/settings_files.hpp"
#include "internal/provider/debug.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/util/log.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::acp::server {

namespace {

// Folds ASCII letters only; other bytes must match exactly. Provider ids are compared this way
// throughout the catalogue, though the map's keys keep their spelling.
bool EqualFold(std::string_view a, std::string_view b) {
  return ToLowerASCII(a) == ToLowerASCII(b);
}

}  // namespace

// Without a requested model the options are returned trimmed, and either may be empty. A requested
// one must parse and agree with whatever the options name. Case is ignored in that test and the
// requested spelling is returned: "Alpha" in the options and "alpha" in the request give "alpha".
Result<std::pair<std::string, std::string>> resolveACPModelSelection(std::string_view requested,
                                                                     bool set,
                                                                     const RunOptions& opts) {
  std::string provider(TrimSpace(opts.Provider));
  std::string model(TrimSpace(opts.Model));
  if (!set) return std::pair{provider, model};
  auto parsed = provider::factory::ParseQualifiedModel(requested);
  if (!parsed) return Fail(Errorf("parse ROVUDE_ACP_REQUESTED_MODEL: %w", parsed.error()));
  if (!provider.empty() && !EqualFold(provider, parsed->provider)) {
    return Fail(
        Errorf("ROVUDE_ACP_REQUESTED_MODEL provider %q conflicts with configured provider %q",
               parsed->provider, provider));
  }
  if (!model.empty() && !EqualFold(model, parsed->model)) {
    return Fail(Errorf("ROVUDE_ACP_REQUESTED_MODEL model %q conflicts with configured model %q",
                       parsed->model, model));
  }
  return std::pair{parsed->provider, parsed->model};
}

Result<std::pair<std::string, std::string>> resolveACPProviderSelection(
    const config::Settings* settings, std::string_view requested, bool set,
    const RunOptions& opts) {
  auto [provider, model] = QUARN_TRY(resolveACPModelSelection(requested, set, opts));
  // The settings are consulted only when no provider was named. A named provider without a model
  // keeps the model empty, so that the default model of another provider is not paired with it.
  if (!provider.empty() || settings == nullptr) return std::pair{provider, model};
  provider = std::string(TrimSpace(settings->defaultProvider));
  // A model given alone survives: model "m1" with the defaults "alpha" and "m2" gives "alpha" and
  // "m1".
  if (model.empty()) model = std::string(TrimSpace(settings->defaultModel));
  return std::pair{provider, model};
}

Result<providerChoice> createProvider(const config::Settings& settings, std::string_view id,
                                      std::string_view model) {
  // Prompt caching is on unless the provider entry says otherwise; an unlisted model fails
  // rather than being guessed.
  auto created = QUARN_TRY(provider::factory::CreateWithOptions(settings, id, model, true, true));
  return providerChoice{created.provider, std::make_shared<provider::Model>(created.model)};
}

std::pair<std::optional<providerChoice>, std::optional<startupError>> resolveDefaultProvider(
    const config::Settings& settings, std::string_view id, std::string_view model) {
  // The diagnostics run first because they yield a finished record of what is wrong. An error from
  // construction has to be classified into one afterwards.
  if (auto rec = startupErrorFromDoctor(doctor::ValidateProvider(&settings, id, model))) {
    return {std::nullopt, std::move(rec)};
  }
  auto created = createProvider(settings, id, model);
  if (!created) return {std::nullopt, classifyACPStartupError(created.error())};
  return {std::move(*created), std::nullopt};
}

// Builds a complete view without touching the server's own fields or lock, so slow construction
// does not hold up readers. The caller publishes the result. `startup` affects only what is
// logged.
catalogView server::buildCatalog(std::shared_ptr<const config::Settings> s,
                                 const std::string& default_id, const std::string& default_model,
                                 bool startup) {
  catalogView view;
  view.settings = s;
  view.providerName = default_id;
  auto map = std::make_shared<ProviderMap>();
  // A failing default does not end the build. The view then has no default provider or model but
  // keeps the reason, and the other providers are still tried.
  auto [choice, rec] = resolveDefaultProvider(*s, default_id, default_model);
  if (choice) {
    view.p = choice->provider;
    view.m = choice->model;
    (*map)[default_id] = choice->provider;
  } else {
    const std::string cause = rec ? rec->Text() : "ACP startup failed";
    provider::DebugLogf(startup ? "ACP default provider %q unavailable: %v"
                                : "ACP default provider %q still unavailable: %v",
                        default_id, cause);
    view.providerStartup = std::move(rec);
  }
  for (const auto& [id, entry] : s->providers) {
    // The default was handled above, under the spelling of `default_id`. Skipping it regardless of
    // case avoids a second entry, and keeps a failed default out of the map so that `providerFor`
    // can report the stored reason.
    if (EqualFold(id, default_id)) continue;
    auto other = createProvider(*s, id, "");
    if (!other) {
      // Logged at start-up only, so that refreshes do not repeat the same line for a provider that
      // is still not configured.
      if (startup) provider::DebugLogf("ACP provider %q unavailable: %v", id, other.error());
      continue;
    }
    (*map)[id] = other->provider;
  }
  view.providers = std::move(map);
  return view;
}

// Copies the fields under one shared lock, so they belong to the same published state. The braces
// fill the view by position, so their order matters.
catalogView server::catalogSnapshot() {
  std::shared_lock lock(catalogMu);
  return {settings, p, providerName, m, providers, providerStartup};
}

// One exclusive lock covers the whole swap. Otherwise a reader could see the new provider together
// with the old start-up error.
void server::publishCatalog(catalogView view) {
  std::unique_lock lock(catalogMu);
  settings = std::move(view.settings);
  p = std::move(view.p);
  providerName = std::move(view.providerName);
  m = std::move(view.m);
  // The map pointer is kept non-null because `cacheProvider` and `providerFor` dereference it
  // without a test.
  providers = view.providers ? std::move(view.providers) : std::make_shared<const ProviderMap>();
  providerStartup = std::move(view.providerStartup);
}

// Replaces the settings alone; providers already built keep running with what they were
// constructed from.
void server::publishSettings(std::shared_ptr<const config::Settings> s) {
  std::unique_lock lock(catalogMu);
  settings = std::move(s);
}

void server::cacheProvider(const std::string& id, std::shared_ptr<provider::Provider> created) {
  if (id.empty() || !created) return;
  std::unique_lock lock(catalogMu);
  // Copying and swapping happen under the same exclusive lock, so two threads adding providers at
  // once cannot lose one another's entry. The copy shares the providers themselves, and older
  // snapshots keep the old map.
  auto next = std::make_shared<ProviderMap>(*providers);
  (*next)[id] = std::move(created);
  providers = std::move(next);
}

void server::refreshProviderCatalog() {
  const catalogView current = catalogSnapshot();
  if (!current.settings) return;
  auto loaded = config::LoadSettingsWithMeta();
  // Settings that cannot be loaded leave the present catalogue in use.
  if (!loaded) return;
  // The published settings are shared and must not change, so a copy is edited. Just the providers
  // and the two defaults come from the files; the other settings keep their current values.
  auto next = std::make_shared<config::Settings>(*current.settings);
  next->providers = loaded->settings.providers;
  next->defaultProvider = loaded->settings.defaultProvider;
  next->defaultModel = loaded->settings.defaultModel;
  catalogView view = buildCatalog(next, std::string(TrimSpace(loaded->settings.defaultProvider)),
                                  std::string(TrimSpace(loaded->settings.defaultModel)), false);
  // Must be read before the move below, which empties both pointers.
  const bool usable = view.p && view.m;
  publishCatalog(std::move(view));
  // Scheduled jobs waited for a default provider since start-up; with one they start now.
  if (cronEnabled && usable) {
    if (Status cron = ensureManageCron(); !cron) {
      log::Info("acp", Sprintf("start management cron runtime: %v", cron.error()));
    }
  }
}

Result<providerChoice> server::providerFor(std::string_view provider_id,
                                           std::string_view model_id) {
  const catalogView view = catalogSnapshot();
  std::string id(TrimSpace(provider_id));
  if (id.empty()) id = view.providerName;
  // The map is searched entry by entry because its keys are exact spellings, while ids match
  // regardless of case.
  for (const auto& [key, found] : *view.providers) {
    if (!found || !EqualFold(key, id)) continue;
    if (!model_id.empty()) {
      auto model = QUARN_TRY(provider::factory::ResolveModel(found.get(), key, model_id));
      return providerChoice{found, std::make_shared<provider::Model>(*model)};
    }
    // Without a model id the provider's first listed model is taken, also when the default
    // provider is asked for.
    auto models = found->Models();
    if (models.empty() || !models.front()) {
      return Fail(Errorf("provider %q has no usable model", id));
    }
    return providerChoice{found, std::make_shared<provider::Model>(*models.front())};
  }
  if (!view.settings) {
    return Fail(Errorf("ACP settings are required to construct provider %q", id));
  }
  // A default known to be unusable returns its recorded reason instead of being constructed again.
  // A refresh that publishes a new catalogue replaces that reason.
  if (view.providerStartup && EqualFold(id, view.providerName)) {
    return Fail(StartupFailure(*view.providerStartup));
  }
  auto created = QUARN_TRY(createProvider(*view.settings, id, model_id));
  // Only a success is stored, so a provider that failed here is tried again on the next call.
  cacheProvider(id, created.provider);
  return created;
}

bool server::providerUnavailable() {
  std::shared_lock lock(catalogMu);
  return !p && providerStartup.has_value();
}

// Copies the record under the lock and builds the error outside it. The code and the fix fall back
// separately, so a record with an empty fix still keeps its own code.
rpc::RPCError server::providerGateError() {
  std::optional<startupError> rec;
  {
    std::shared_lock lock(catalogMu);
    rec = providerStartup;
  }
  rpc::RPCError err{rpc::kServerError, rec ? rec->Message : "no usable provider is configured",
                    nullptr};
  err.data = {
      {"code", rec && !rec->Code.empty() ? rec->Code : "provider_unusable"},
      {"fix", rec && !rec->Fix.empty() ? rec->Fix
                                       : "Configure a provider and its API key through settings"}};
  return err;
}

}  // namespace quarn::acp::server
