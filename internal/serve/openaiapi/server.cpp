/*
 * Holds the server's shared state, replaces it when configuration or settings change, and answers
 * the health, model list and provider probe requests. Configuration, settings, provider, model and
 * their companions are guarded by mu_: readers take a copy or a shared pointer under a shared lock
 * and work on it after letting go. ApplySettings builds a new provider and its resources first and
 * then swaps them in under one exclusive lock, so a failed build leaves the old state serving. The
 * probe handlers work from the request body alone and leave the server's state untouched.
 */
#include "internal/serve/openaiapi/server.hpp"

#include <chrono>

#include "internal/agent/session_stores.hpp"
#include "internal/agentruntime/execution/recovery_coordinator.hpp"
#include "internal/agentruntime/session/resources.hpp"
#include "internal/config/resolve.hpp"
#include "internal/provider/discovery.hpp"
#include "internal/provider/factory/factory.hpp"
#include "internal/provider/message_ops.hpp"
#include "internal/provider/openai/responses_runtime.hpp"
#include "internal/sandbox/manager.hpp"
#include "internal/serve/openaiapi/replies.hpp"
#include "internal/skills/manager.hpp"
#include "internal/util/sprintf.hpp"
#include "internal/util/strings.hpp"

namespace quarn::serve::openaiapi {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// A longer probe body is cut to this many bytes and not refused for its size; the cut normally
// leaves incomplete JSON, so the client gets a parse error.
constexpr size_t kProbeBodyLimit = 1048576;

// The enabled flag comes first: a disabled sandbox gives kNone whatever its level says. Any level
// text other than "strict", an empty one included, means standard.
sandbox::Level LevelFor(const config::SandboxConfig& s) {
  if (!s.enabled) return sandbox::Level::kNone;
  return s.level == "strict" ? sandbox::Level::kStrict : sandbox::Level::kStandard;
}

// The time and the provider ID come from the caller, so all items of one reply share a timestamp,
// and the catalog can name the provider it lists a model under. "created" is thus the time of the
// reply, not of the model.
ordered_json ModelItemJSON(const provider::Model& m, std::string_view provider_id, int64_t now) {
  ordered_json j = ordered_json::object();
  j["id"] = m.ID;
  SetUnlessEmpty(j, "name", m.Name);
  j["object"] = "model";
  j["created"] = now;
  j["owned_by"] = "loomcrafts";
  SetUnlessEmpty(j, "provider", std::string(provider_id));
  if (!m.Input.empty()) j["input"] = m.Input;
  j["reasoning"] = m.Reasoning;
  SetUnlessEmpty(j, "contextWindow", m.ContextWindow);
  SetUnlessEmpty(j, "maxTokens", m.MaxTokens);
  return j;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void MethodNotAllowedJSON(ResponseWriter& w) {
  writeError(w, 405, "method not allowed", "invalid_request_error");
}

struct ProbeRequest {
  std::string api, baseUrl, apiKey, httpProxy, model;
  bool forceHTTP11 = false;
  std::map<std::string, std::string> headers;
};

// Shared by both probe handlers. A field that is absent or null keeps its default, while one of
// the wrong type fails the whole request. The model is not required here, because model discovery
// has none to give; handleProviderModelTest checks it itself.
Result<ProbeRequest> decodeProbeRequest(const Request& r) {
  std::string_view body = r.body;
  if (body.size() > kProbeBodyLimit) body = body.substr(0, kProbeBodyLimit);
  auto doc = ParseJSON(body);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object())
    return Fail(Sprintf("invalid JSON: expected an object, got %s", JSONTypeName(*doc)));
  ProbeRequest p;
  auto str = [&](std::string_view key, std::string& out) -> Status {
    const ordered_json* v = FindKeyFold(*doc, key);
    if (!v || v->is_null()) return Ok();
    if (!v->is_string()) return Fail(Sprintf("invalid JSON: %s: expected string", key));
    out = v->get<std::string>();
    return Ok();
  };
  QUARN_TRY(str("api", p.api));
  QUARN_TRY(str("baseUrl", p.baseUrl));
  QUARN_TRY(str("apiKey", p.apiKey));
  QUARN_TRY(str("httpProxy", p.httpProxy));
  QUARN_TRY(str("model", p.model));
  if (const ordered_json* v = FindKeyFold(*doc, "forceHTTP11"); v && !v->is_null()) {
    if (!v->is_boolean()) return Fail("invalid JSON: forceHTTP11: expected boolean");
    p.forceHTTP11 = v->get<bool>();
  }
  if (const ordered_json* v = FindKeyFold(*doc, "headers"); v && !v->is_null()) {
    if (!v->is_object()) return Fail("invalid JSON: headers: expected object");
    for (const auto& [k, val] : v->items()) {
      if (!val.is_string()) return Fail("invalid JSON: headers: expected string values");
      p.headers[k] = val.get<std::string>();
    }
  }
  // Trimming comes before the check so that values made of blanks count as missing.
  p.api = std::string(TrimSpace(p.api));
  p.baseUrl = std::string(TrimSpace(p.baseUrl));
  if (p.api.empty() || p.baseUrl.empty()) return Fail("api and baseUrl are required");
  return p;
}

}  // namespace

Result<WorkDirContext> buildWorkDirContext(const quarn::config::Settings& settings,
                                           const std::string& work_dir, bool workflows,
                                           bool browser,
                                           const agentruntime::session::RuntimeServices& services) {
  auto resources = QUARN_TRY(agentruntime::session::LoadContextResourcesWithExpert(
      settings, work_dir, workflows, browser, nullptr, services.CoreTools));
  return WorkDirContext{resources.SkillsMgr, resources.ExtraContext};
}

// Override, server config and settings are tried in that order. The settings' default model is
// used only when the provider is the settings' default too, since it need not exist elsewhere:
// with cfg.provider "p1" and no model named, the result is "p1" with an empty model.
std::pair<std::string, std::string> chooseProviderAndModel(const std::string& provider_override,
                                                           const std::string& model_override,
                                                           const config::Config& cfg,
                                                           const quarn::config::Settings& s) {
  std::string provider = !provider_override.empty() ? provider_override
                         : !cfg.provider.empty()    ? cfg.provider
                                                    : s.defaultProvider;
  std::string model;
  if (!model_override.empty()) {
    model = model_override;
  } else if (!cfg.model.empty()) {
    model = cfg.model;
  } else if (provider_override.empty() && cfg.provider.empty()) {
    model = s.defaultModel;  // a named provider picks its own default model
  }
  return {provider, model};
}

// Returns null unless the provider is the OpenAI class and also speaks the responses API;
// hasResponsesRuns reports that null as false. A null provider is handled too, because the cast
// then gives null and p->API() is not reached.
std::shared_ptr<provider::openai::ResponsesRunManager> responsesRunsFor(
    const std::shared_ptr<provider::Provider>& p, const std::string& session_dir,
    const std::string& provider_id) {
  auto openai = std::dynamic_pointer_cast<const provider::openai::Provider>(p);
  if (!openai || p->API() != "openai-responses") return nullptr;
  return provider::openai::NewResponsesRunManager(openai, session_dir,
                                                  agent::NewSessionResponseStore(), provider_id);
}

// A run slot count of zero or less leaves runSlots_ null, which acquireRunSlot reads as no limit.
// The body uses cfg_ and not p.cfg, which has been moved from by then.
Server::Server(Parts p)
    : cfg_(std::move(p.cfg)),
      settings_(std::move(p.settings)),
      allow_(std::move(p.allow)),
      version_(std::move(p.version)),
      provider_(std::move(p.provider)),
      providerName_(std::move(p.providerName)),
      providerOverride_(std::move(p.providerOverride)),
      modelOverride_(std::move(p.modelOverride)),
      model_(std::move(p.model)),
      sandboxMgr_(std::move(p.sandboxMgr)),
      skillsMgr_(std::move(p.skillsMgr)),
      extraContext_(std::move(p.extraContext)),
      services_(std::move(p.services)),
      runComplete_(std::move(p.runComplete)),
      runSlots_(p.runSlots > 0 ? std::make_unique<Semaphore>(p.runSlots) : nullptr),
      webUIAuth_(WebUIAuthState::New(std::move(p.logoutRecordPath))),
      responsesRuns_(std::move(p.responsesRuns)),
      broker_(p.broker ? std::move(p.broker) : broker::EventBroker::New()),
      cronStore_(std::move(p.cronStore)),
      cronScheduler_(std::move(p.cronScheduler)),
      esmSnapshot_(std::move(p.esmSnapshot)) {
  SessionPoolOptions po;
  // Explicit pool options replace the configured limits as a whole; with neither, the defaults of
  // SessionPoolOptions stand.
  if (p.poolOptions) {
    po = *p.poolOptions;
  } else if (cfg_) {
    po.MaxSessions = cfg_->session.maxSessions;
    po.IdleTTL = std::chrono::seconds(cfg_->session.idleTimeoutSeconds);
  }
  pool_ = std::make_unique<SessionPool>(std::move(po));
  // SessionDir reads settings_, so this has to wait until the members above are set.
  runs_ = std::make_unique<RunManager>(SessionDir());
}

Server::~Server() = default;

// This and the getters below hand out a snapshot that stays valid after ApplySettings swaps in a
// new object. Two calls in a row may straddle a swap, so code that needs matching values must read
// them under one lock. Do not call a getter while holding mu_: a standard shared mutex must not be
// locked twice by one thread.
std::shared_ptr<const config::Config> Server::Config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}
std::shared_ptr<const quarn::config::Settings> Server::Settings() const {
  std::shared_lock lock(mu_);
  return settings_;
}
std::shared_ptr<provider::Provider> Server::Provider() const {
  std::shared_lock lock(mu_);
  return provider_;
}
std::string Server::ProviderName() const {
  std::shared_lock lock(mu_);
  return providerName_;
}
provider::ModelPtr Server::Model() const {
  std::shared_lock lock(mu_);
  return model_;
}
// A stored name may be either the configured provider ID or the provider's own name, so both are
// compared, in any letter case. An empty name matches nothing.
bool Server::isOwnRemoteProvider(std::string_view stored) const {
  std::shared_lock lock(mu_);
  if (stored.empty() || !provider_) return false;
  const std::string name = ToLowerASCII(stored);
  return name == ToLowerASCII(providerName_) || name == ToLowerASCII(provider_->Name());
}
bool Server::hasResponsesRuns() const {
  std::shared_lock lock(mu_);
  return responsesRuns_ != nullptr;
}
std::shared_ptr<provider::openai::ResponsesRunManager> Server::responsesRuns() const {
  std::shared_lock lock(mu_);
  return responsesRuns_;
}
void Server::setResponsesBackgroundRunner(ResponsesBackgroundRunner fn) {
  std::unique_lock lock(mu_);
  responsesBackgroundRunner_ = std::move(fn);
}
// Returns a copy, so the caller can run the function after the lock is released.
Server::ResponsesBackgroundRunner Server::responsesBackgroundRunner() const {
  std::shared_lock lock(mu_);
  return responsesBackgroundRunner_;
}
// Both members are read under one lock, so the answer does not mix the run manager of one
// ApplySettings with the provider of another.
bool Server::responsesBackgroundEnabled() const {
  std::shared_lock lock(mu_);
  if (!responsesRuns_) return false;
  auto* p = dynamic_cast<provider::openai::Provider*>(provider_.get());
  return p != nullptr && p->ResponsesBackgroundEnabled();
}

config::AuthConfig Server::authConfig() const {
  std::shared_lock lock(mu_);
  if (!cfg_) return {};
  return cfg_->auth;
}

bool Server::IsWebSearchAvailable() const {
  std::shared_lock lock(mu_);
  if (cfg_ && cfg_->enableWebSearch) return true;
  return settings_ && settings_->webSearch.enabled.value_or(false);
}

quarn::config::SkillHubSettings Server::SettingsSkillHub() const {
  std::shared_lock lock(mu_);
  return settings_ ? settings_->skillHub : quarn::config::SkillHubSettings{};
}

std::string Server::SessionDir() const {
  std::shared_lock lock(mu_);
  return settings_ ? settings_->GetSessionDir() : "";
}

void Server::SetRunCompleteObserver(RunCompleteFunc fn) {
  std::unique_lock lock(mu_);
  runComplete_ = std::move(fn);
}

// The flag tells whether the run may start; the release function can be called in either case and
// does nothing if no slot was taken. It does not wait for a free slot. The release holds a plain
// pointer to the semaphore, so it must be called before the server is destroyed.
std::pair<ReleaseFunc, bool> Server::acquireRunSlot() {
  if (!runSlots_) return {[] {}, true};
  if (!runSlots_->TryAcquire()) return {[] {}, false};
  Semaphore* sem = runSlots_.get();
  return {chainReleases({[sem] { sem->Release(); }}), true};
}

// Null changes nothing. Before there are settings the config is just stored, since the sandbox
// manager needs the settings' sandbox options.
Status Server::ApplyServeConfig(std::shared_ptr<const config::Config> cfg) {
  if (!cfg) return Ok();
  std::unique_lock lock(mu_);
  if (!settings_) {
    cfg_ = std::move(cfg);
    return Ok();
  }
  auto mgr = sandbox::NewManagerWithOptions(cfg->GetWorkDir(), settings_->sandbox.Options());
  // The level is set on the new manager before either member is replaced, so an error keeps the
  // old config and sandbox together.
  if (Status st = mgr->SetLevel(LevelFor(cfg->sandbox)); !st) {
    return Fail(Wrap(st.error(), "apply serve sandbox"));
  }
  cfg_ = std::move(cfg);
  sandboxMgr_ = std::move(mgr);
  // Pooled sessions get their new sandbox here once the pool holds sessions.
  return Ok();
}

// Null settings, or a server without a config, leave everything as it is and still report success.
// The lock is held just long enough to fetch the config: creating the provider and loading
// resources can be slow, and requests go on with the old state meanwhile.
Status Server::ApplySettings(std::shared_ptr<const quarn::config::Settings> settings) {
  if (!settings) return Ok();
  std::shared_ptr<const config::Config> cfg;
  {
    std::shared_lock lock(mu_);
    cfg = cfg_;
  }
  if (!cfg) return Ok();
  // The caller's settings are const and may be shared, so the server's web search flag is carried
  // into a private copy.
  auto copy = std::make_shared<quarn::config::Settings>(*settings);
  if (cfg->enableWebSearch) copy->webSearch.enabled = true;
  auto [provider_id, model_id] =
      chooseProviderAndModel(providerOverride_, modelOverride_, *cfg, *copy);
  auto created =
      provider::factory::CreateWithOptions(*copy, provider_id, model_id, std::nullopt, false);
  if (!created) return Fail(Wrap(created.error(), "create provider"));
  auto ctx = buildWorkDirContext(*copy, cfg->GetWorkDir(), cfg->enableWorkflows, cfg->enableBrowser,
                                 *services_);
  if (!ctx) return Fail(ctx.error());
  if (provider_id.empty()) provider_id = copy->defaultProvider;
  auto responses = responsesRunsFor(created->provider, copy->GetSessionDir(), provider_id);
  // From here nothing returns an error, and the swap is a single step for readers: provider, name,
  // model and run manager change together.
  std::unique_lock lock(mu_);
  settings_ = copy;
  provider_ = created->provider;
  providerName_ = provider_id;
  model_ = std::make_shared<provider::Model>(created->model);
  skillsMgr_ = ctx->skills;
  extraContext_ = ctx->extraContext;
  responsesRuns_ = std::move(responses);
  return Ok();
}

// Reports that the process answers and how many sessions are pooled; the provider is not
// contacted, so "ok" says nothing about the upstream.
void Server::handleHealth(ResponseWriter& w, const Request& r) {
  if (r.method != "GET") return MethodNotAllowedJSON(w);
  writeJSON(w, 200,
            {{"status", "ok"},
             {"version", version_},
             {"sessions", static_cast<int64_t>(pool_->Count())}});
}

// Lists the models of the active provider alone, unlike the catalog below. Without a provider the
// reply is an empty list with status 200.
void Server::handleModels(ResponseWriter& w, const Request& r) {
  if (r.method != "GET") return MethodNotAllowedJSON(w);
  auto p = Provider();
  ordered_json data = ordered_json::array();
  int64_t now = UnixNow();
  if (p) {
    for (const auto& m : p->Models()) {
      if (m) data.push_back(ModelItemJSON(*m, m->Provider, now));
    }
  }
  writeJSON(w, 200, {{"object", "list"}, {"data", data}});
}

void Server::handleModelCatalog(ResponseWriter& w, const Request& r) {
  if (r.method != "GET") return MethodNotAllowedJSON(w);
  std::shared_ptr<const quarn::config::Settings> settings;
  std::string default_provider, default_model;
  {
    // Settings and defaults are taken under one lock so that the default model belongs to the
    // default provider; the rest runs on this snapshot.
    std::shared_lock lock(mu_);
    settings = settings_;
    default_provider = providerName_;
    if (model_) default_model = model_->ID;
  }
  std::vector<std::string> ids;
  if (settings) {
    for (const auto& [id, _] : settings->providers) {
      if (!id.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  }
  // The active provider may come from an override and be missing in the settings, and it is still
  // listed. With settings for "a" and "b" and the active provider "c", the reply covers all three.
  if (!default_provider.empty() &&
      std::find(ids.begin(), ids.end(), default_provider) == ids.end()) {
    ids.push_back(default_provider);
  }
  provider::factory::SortProviderIDs(ids);
  ordered_json data = ordered_json::array();
  int64_t now = UnixNow();
  for (const std::string& id : ids) {
    for (const auto& m : provider::factory::ResolvedModels(settings.get(), id)) {
      if (m) data.push_back(ModelItemJSON(*m, id, now));
    }
  }
  quarn::config::ModelConfig preset = quarn::config::PresetModelConfig("", "", settings.get());
  ordered_json defaults = {{"reasoning", preset.reasoning},
                           {"contextWindow", preset.contextWindow}};
  SetUnlessEmpty(defaults, "maxTokens", preset.maxTokens);
  defaults["input"] = preset.input;
  ordered_json out = {{"object", "list"}};
  SetUnlessEmpty(out, "defaultProvider", default_provider);
  SetUnlessEmpty(out, "defaultModel", default_model);
  out["providers"] = ids;
  out["data"] = data;
  out["modelDefaults"] = defaults;
  writeJSON(w, 200, out);
}

// Separates the two kinds of failure: a malformed request is a 400, while an upstream that does
// not deliver its model list is a 502.
void Server::handleProviderModels(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") return MethodNotAllowedJSON(w);
  auto probe = decodeProbeRequest(r);
  if (!probe) return writeError(w, 400, probe.error().message(), "invalid_request_error");
  provider::DiscoverModelsOptions o;
  o.API = probe->api;
  o.BaseURL = probe->baseUrl;
  o.APIKey = probe->apiKey;
  o.HTTPProxy = probe->httpProxy;
  o.ForceHTTP11 = probe->forceHTTP11;
  o.Headers = probe->headers;
  auto models = provider::DiscoverModels(r.ctx, o);
  if (!models) return writeError(w, 502, models.error().message(), "upstream_error");
  ordered_json data = ordered_json::array();
  for (const auto& m : *models) {
    ordered_json j = {{"id", m.ID}};
    SetUnlessEmpty(j, "name", m.Name);
    SetUnlessEmpty(j, "contextWindow", m.ContextWindow);
    SetUnlessEmpty(j, "maxTokens", m.MaxTokens);
    if (!m.Input.empty()) j["input"] = m.Input;
    SetUnlessEmpty(j, "reasoning", m.Reasoning);
    data.push_back(j);
  }
  writeJSON(w, 200, {{"object", "list"}, {"data", data}});
}

// Sends one tiny chat request through a provider built from the probe's data. A local Settings
// object with a single provider lets the ordinary factory do the work without the probe entering
// the server's own settings.
void Server::handleProviderModelTest(ResponseWriter& w, const Request& r) {
  if (r.method != "POST") return MethodNotAllowedJSON(w);
  auto probe = decodeProbeRequest(r);
  if (!probe) return writeError(w, 400, probe.error().message(), "invalid_request_error");
  if (TrimSpace(probe->model).empty()) {
    return writeError(w, 400, "model is required", "invalid_request_error");
  }
  quarn::config::Settings s;
  quarn::config::ProviderConfig pc;
  pc.api = probe->api;
  pc.baseUrl = probe->baseUrl;
  pc.apiKey = provider::ResolveSecretRef(probe->apiKey);
  pc.httpProxy = probe->httpProxy;
  pc.forceHTTP11 = probe->forceHTTP11;
  for (const auto& [k, v] : probe->headers) pc.headers[k] = v;
  quarn::config::ModelConfig mc;
  mc.id = probe->model;
  mc.name = probe->model;
  mc.input = {"text"};
  pc.models.push_back(mc);
  s.providers["webui-probe"] = pc;
  s.defaultProvider = "webui-probe";
  auto created =
      provider::factory::CreateWithOptions(s, "webui-probe", probe->model, std::nullopt, false);
  if (!created) {
    return writeError(w, 400, "create provider: " + created.error().message(),
                      "invalid_request_error");
  }
  // The limit covers the whole stream, not each event, and derives from the request's context.
  // Every way out below calls cancel so that the upstream call is not left running.
  auto [ctx, cancel] = Context::WithTimeout(r.ctx, std::chrono::seconds(30));
  provider::ChatParams params;
  params.Messages.push_back(provider::NewUserMessage("ping"));
  params.ThinkingLevel = "off";
  params.MaxTokens = 1;
  params.ModelID = probe->model;
  auto events = created->provider->Chat(ctx, params);
  // Events other than an error or the end are skipped, since the text of the answer does not
  // matter. A null stream skips the loop and ends in the final 502.
  while (events) {
    auto ev = events->Recv();
    if (!ev) break;
    if (ev->Type == provider::StreamEventType::kError) {
      cancel();
      std::string text = ev->Error ? ev->Error->message() : "";
      if (text.empty()) text = "model request failed";
      return writeJSON(w, 502, {{"ok", false}, {"error", text}});
    }
    // The end of the stream is the proof of success, so an answer cut short by the limit of one
    // token still passes.
    if (ev->Type == provider::StreamEventType::kDone) {
      cancel();
      return writeJSON(w, 200, {{"ok", true}, {"model", probe->model}});
    }
  }
  cancel();
  writeJSON(w, 502, {{"ok", false}, {"error", "model request ended without a completion"}});
}

}  // namespace quarn::serve::openaiapi
